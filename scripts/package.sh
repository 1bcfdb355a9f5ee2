#!/usr/bin/env bash
# make package: builds what users install, into BUILD_DIR/package:
#   ktx740upd_VERSION-REV_ARCH.deb      the command-line tool with its manual page, bash
#                                       completion, README and docs/, copyright and
#                                       changelog
#   ktx740upd-gui_VERSION-REV_ARCH.deb  the window (Qt) with its manual page, desktop
#                                       entry, icon, README and docs/, copyright and
#                                       changelog
#   ktx740upd-VERSION-win32.zip         the 32-bit Windows program with a sample settings
#                                       file and README.txt, from the mingw tree BUILD_DIR/win
# The .debs are built as Debian builds packages, by dpkg-buildpackage from debian/ on a
# copy of the sources in BUILD_DIR/deb/ktx740upd, which leaves its .changes (with the
# debug symbols' package) in BUILD_DIR/deb. VERSION is the project() version of
# CMakeLists.txt, which debian/changelog must carry too; REV is the Debian revision.
# What goes into each is the install rules (packaging/CMakeLists.txt).
# Usage: scripts/package.sh BUILD_DIR
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-build}")
jobs=${JOBS:-$(nproc)}
out="$build/package"

# The dates inside both (changelog, file times) are the last commit's, so the same
# sources make the same files.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

project_version() {  # BUILD_TREE
  sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt"
}

mkdir -p "$out"

# --- The Debian packages ---------------------------------------------------------
# The sources as they are in the work tree (build folders and git's own files aside),
# so that uncommitted changes are packaged as they would be tested.
src="$build/deb/ktx740upd"
rm -rf "$build/deb"
mkdir -p "$src"
tar -C "$root" --exclude=./build --exclude=./.git --exclude='./obj-*' -cf - . | tar -C "$src" -xf -

version=$(sed -n 's/^project([^)]*VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
deb_version=$(cd "$src" && dpkg-parsechangelog -S Version)
if [ "${deb_version%-*}" != "$version" ]; then
  echo "package: debian/changelog is at $deb_version, CMakeLists.txt's project() at $version;" \
    "add a changelog entry (dch -v $version-1)" >&2
  exit 1
fi
# The tests run in make test (ASan + UBSan); the package build runs them only when
# DEB_BUILD_OPTIONS asks for them. Without them the nocheck profile is on too, so that
# the tests' Build-Depends (<!nocheck>) are not asked for.
options="${DEB_BUILD_OPTIONS:-nocheck} parallel=$jobs"
profiles=()
if [[ " $options " == *" nocheck "* ]]; then profiles=(-Pnocheck); fi
(cd "$src" && DEB_BUILD_OPTIONS="$options" \
  dpkg-buildpackage -b -us -uc "${profiles[@]}" >"$build/deb/dpkg-buildpackage.log" 2>&1) ||
  { tail -40 "$build/deb/dpkg-buildpackage.log" >&2; echo "package: dpkg-buildpackage failed ($build/deb/dpkg-buildpackage.log)" >&2; exit 1; }
rm -f "$out"/ktx740upd*_*.deb
cp "$build/deb"/ktx740upd_*.deb "$build/deb"/ktx740upd-gui_*.deb "$out/"

# --- The Windows zip -------------------------------------------------------------
# The tree that make test-windows builds and tests, configured as it configures it.
cmake -S "$root" -B "$build/win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw32.cmake" \
  -DKTX740_WERROR=ON >/dev/null
cmake --build "$build/win" -j"$jobs" --target ktx740upd_win ktx740upd
win_version=$(project_version "$build/win")
if [ "$win_version" != "$version" ]; then
  echo "package: the Windows tree has version $win_version, the Linux tree $version;" \
    "configure both from the same sources" >&2
  exit 1
fi

zip_root="$out/win-root"
rm -rf "$zip_root"
cmake --install "$build/win" --prefix "$zip_root" --strip >/dev/null
zip="$out/ktx740upd-$version-win32.zip"
rm -f "$out"/ktx740upd-*-win32.zip
(
  cd "$zip_root"
  find . -type f -exec touch -d "@$SOURCE_DATE_EPOCH" {} +
  find . -type f -printf '%P\n' | LC_ALL=C sort | zip -X -q -D "$zip" -@
)

for file in "$out"/ktx740upd*_*.deb "$zip" "$build"/deb/ktx740upd_*.changes; do
  echo "package: $file"
done
