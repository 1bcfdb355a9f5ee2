#!/usr/bin/env bash
# make package: builds what users install, into BUILD_DIR/package:
#   ktx740upd_VERSION_ARCH.deb    the command-line tool with its manual page, bash
#                                 completion, README, copyright and changelog, built with
#                                 Debian's build flags in BUILD_DIR/deb
#   ktx740upd-VERSION-win32.zip   the 32-bit Windows program with a sample settings file
#                                 and README.txt, from the mingw tree BUILD_DIR/win
# VERSION is the project() version of CMakeLists.txt. What goes into each is the
# install rules of packaging/CMakeLists.txt; this script only stages and wraps them.
# Usage: scripts/package.sh BUILD_DIR
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-build}")
jobs=${JOBS:-$(nproc)}
out="$build/package"
maintainer=${KTX740_MAINTAINER:-"KTX740 Header Update Tool developers <ktx740upd@example.org>"}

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

# --- The Debian package ----------------------------------------------------------
flags() {  # NAME...: Debian's build flags of that name, hardened as a package's are
  local name
  for name in "$@"; do DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$name"; done |
    tr '\n' ' '
}
cmake -S "$root" -B "$build/deb" -DCMAKE_BUILD_TYPE=None -DKTX740_WERROR=ON \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$(flags CPPFLAGS CFLAGS)" -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" >/dev/null
cmake --build "$build/deb" -j"$jobs" --target ktx740upd
version=$(project_version "$build/deb")
arch=$(dpkg --print-architecture)

stage="$out/deb-root"
rm -rf "$stage"
DESTDIR="$stage" cmake --install "$build/deb" --prefix /usr >/dev/null
doc="$stage/usr/share/doc/ktx740upd"

# What debhelper would do to the installed tree: strip, compress the manual page and
# the documentation, add the copyright and the changelog, fix the modes.
strip --remove-section=.comment --remove-section=.note "$stage/usr/bin/ktx740upd"
gzip -9n "$stage/usr/share/man/man1/ktx740upd.1" "$doc/README.md"
# The tool holds the code of two header-only libraries: their terms as their Debian
# packages state them follow the tool's own.
{
  cat "$root/packaging/debian/copyright"
  for library in "CLI11:libcli11-dev" "JSON for Modern C++:nlohmann-json3-dev"; do
    printf '\n\nThe tool contains code of %s; its copyright and licence, as the Debian\n' \
      "${library%%:*}"
    printf 'package %s states them:\n\n' "${library#*:}"
    cat "/usr/share/doc/${library#*:}/copyright"
  done
} >"$doc/copyright"
cat >"$out/changelog" <<EOF
ktx740upd ($version) unstable; urgency=medium

  * Release $version of the KTX740 Header Update Tool's command-line tool.

 -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")
EOF
gzip -9n -c "$out/changelog" >"$doc/changelog.gz"
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
chmod 0755 "$stage/usr/bin/ktx740upd"

# Dependencies as dpkg-shlibdeps finds them from the libraries the tool links.
shlibdeps="$out/shlibdeps"
mkdir -p "$shlibdeps/debian"
printf 'Source: ktx740upd\n\nPackage: ktx740upd\nArchitecture: any\n' >"$shlibdeps/debian/control"
depends=$(cd "$shlibdeps" && dpkg-shlibdeps -O "$stage/usr/bin/ktx740upd" |
  sed -n 's/^shlibs:Depends=//p')

mkdir -p "$stage/DEBIAN"
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/md5sums"
cat >"$stage/DEBIAN/control" <<EOF
Package: ktx740upd
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $depends
Section: admin
Priority: optional
Description: update the SPI flash behind KTX740 SATA controllers
 ktx740upd lists the KTX740 PCI Express SATA AHCI controllers of a machine,
 shows the header version held in a controller's flash and in a header image
 file, and updates, compares, erases or backs up the flash.
 .
 An emulated machine (--backend sim) runs every command without the card. The
 JSON output (--json) and the fixed exit codes serve scripts and fleet tools.
EOF
chmod 0644 "$stage/DEBIAN/control"

deb="$out/ktx740upd_${version}_${arch}.deb"
rm -f "$out"/ktx740upd_*.deb
dpkg-deb --root-owner-group --build "$stage" "$deb" >/dev/null

# --- The Windows zip -------------------------------------------------------------
# The tree that make test-windows builds and tests, configured as it configures it.
cmake -S "$root" -B "$build/win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw32.cmake" \
  -DKTX740_WERROR=ON >/dev/null
cmake --build "$build/win" -j"$jobs" --target ktx740upd_win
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

echo "package: $deb"
echo "package: $zip"
