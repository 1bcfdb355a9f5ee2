#!/usr/bin/env bash
# Cross-builds the Windows tree with mingw-w64 and runs its tests under Wine:
#   scripts/test-windows.sh BUILD_DIR
# The 32-bit program's tree is BUILD_DIR/win, its Wine prefix BUILD_DIR/wineprefix
# (32-bit). Where the kernel can't run 32-bit programs, 32-bit Wine can't start:
# the 32-bit tree is still built, and the same tests run from a 64-bit build
# (BUILD_DIR/win64) under 64-bit Wine in BUILD_DIR/wineprefix64.
# Wine's output is silenced; a failing test is run again with Wine's default
# debug output.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-build}")
jobs=${JOBS:-$(nproc)}

configure_and_build() {  # DIR TOOLCHAIN
  cmake -S "$root" -B "$1" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$2" -DKTX740_WERROR=ON >/dev/null
  cmake --build "$1" -j"$jobs"
}

configure_and_build "$build/win" toolchain-mingw32.cmake

if /usr/lib/wine/wine --version >/dev/null 2>&1; then
  tests="$build/win"
  loader=wine
  export WINEARCH=win32 WINEPREFIX="$build/wineprefix"
else
  echo "test-windows: this kernel can't run 32-bit programs; the 32-bit tree is built," \
    "the tests run from a 64-bit build under 64-bit Wine" >&2
  configure_and_build "$build/win64" toolchain-mingw64.cmake
  tests="$build/win64"
  loader=/usr/lib/wine/wine64
  export WINEARCH=win64 WINEPREFIX="$build/wineprefix64"
fi

export WINEDEBUG=-all
# No prompts to install Mono or Gecko while the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="

# Wine's server and the background processes that wineboot starts would keep
# CTest waiting on their output: start them first, detached, and stop them on
# every way out.
mkdir -p "$WINEPREFIX"
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineserver -p </dev/null >/dev/null 2>&1
"$loader" wineboot.exe </dev/null >/dev/null 2>&1

cd "$tests"
if ! ctest --output-on-failure --no-tests=error --timeout 600; then
  echo "test-windows: running the failed tests again with Wine's debug output" >&2
  env -u WINEDEBUG ctest --rerun-failed --output-on-failure --timeout 600 || true
  exit 1
fi
