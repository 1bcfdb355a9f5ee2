#!/usr/bin/env bash
# Cross-builds the Windows tree with mingw-w64 and runs its tests under Wine:
#   scripts/test-windows.sh BUILD_DIR
# The 32-bit program's tree is BUILD_DIR/win, its Wine prefix BUILD_DIR/wineprefix
# (32-bit). Then the WOW64 pass: the same 32-bit tree in a 64-bit prefix made by
# wine64 (BUILD_DIR/wineprefix-wow64), as users run the 32-bit programs on 64-bit
# Windows, where the programs choose KtWinIo64.sys and reach diskpart through
# Sysnative; that pass runs the suite and the driver tests, not the console's Ctrl+C
# test a second time. Where the kernel can't run 32-bit programs, 32-bit Wine can't
# start: the 32-bit tree is still built, and the same tests run from a 64-bit build
# (BUILD_DIR/win64) under 64-bit Wine in BUILD_DIR/wineprefix64; there is no WOW64
# pass then.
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
start_prefix() {  # BOOT-LOADER
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1
  "$1" wineboot.exe </dev/null >/dev/null 2>&1
}
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
start_prefix "$loader"

run_tests() {  # CTEST-ARGS...
  if ! ctest --output-on-failure --no-tests=error --timeout 600 "$@"; then
    echo "test-windows: running the failed tests again with Wine's debug output" >&2
    env -u WINEDEBUG ctest --rerun-failed --output-on-failure --timeout 600 || true
    return 1
  fi
}

cd "$tests"
# The window's test needs a display: scripts/test-gui.sh runs it under Xvfb.
run_tests -LE gui

if [ "$loader" = wine ]; then
  # The WOW64 pass. In it the file the programs load as KtWinIo64.sys is the 32-bit
  # test driver (the tests put the driver in under the name the program chooses):
  # Wine 8 starts a driver service that a WOW64 process creates in its 32-bit driver
  # host (syswow64\winedevice.exe), which can't load a 64-bit driver. On Windows the
  # 64-bit driver loads in the 64-bit kernel.
  wineserver -k >/dev/null 2>&1 || true
  export WINEARCH=win64 WINEPREFIX="$build/wineprefix-wow64"
  wow64_started=$(date +%s)
  start_prefix /usr/lib/wine/wine64
  run_tests -R '^(windows_suite|wine_driver)$'
  echo "test-windows: the WOW64 pass took $(($(date +%s) - wow64_started)) s"
fi
