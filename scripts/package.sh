#!/usr/bin/env bash
# make package: builds what users install, into BUILD_DIR/package:
#   ktx740upd_VERSION_ARCH.deb      the command-line tool with its manual page, bash
#                                   completion, README, copyright and changelog
#   ktx740upd-gui_VERSION_ARCH.deb  the window (Qt) with its manual page, desktop entry,
#                                   icon, README, copyright and changelog
#   ktx740upd-VERSION-win32.zip     the 32-bit Windows program with a sample settings
#                                   file and README.txt, from the mingw tree BUILD_DIR/win
# The .debs are built with Debian's build flags in BUILD_DIR/deb. VERSION is the
# project() version of CMakeLists.txt. What goes into each is the install rules
# (packaging/CMakeLists.txt); this script only stages and wraps them.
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

# --- The Debian packages ---------------------------------------------------------
flags() {  # NAME...: Debian's build flags of that name, hardened as a package's are
  local name
  for name in "$@"; do DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$name"; done |
    tr '\n' ' '
}
cmake -S "$root" -B "$build/deb" -DCMAKE_BUILD_TYPE=None -DKTX740_WERROR=ON \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$(flags CPPFLAGS CFLAGS)" -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" >/dev/null
cmake --build "$build/deb" -j"$jobs" --target ktx740upd ktx740upd-gui
version=$(project_version "$build/deb")
arch=$(dpkg --print-architecture)
rm -rf "$out/debian" "$out"/ktx740upd*_*.deb

# One changelog for both packages: they come from the same sources.
cat >"$out/changelog" <<EOF
ktx740upd ($version) unstable; urgency=medium

  * Release $version of the KTX740 Header Update Tool for Linux.

 -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")
EOF
# Each package is staged in debian/PACKAGE beside a debian/control, the layout
# dpkg-shlibdeps reads.
mkdir -p "$out/debian"
{
  printf 'Source: ktx740upd\n\nPackage: ktx740upd\nArchitecture: any\n\n'
  printf 'Package: ktx740upd-gui\nArchitecture: any\n'
} >"$out/debian/control"

# PACKAGE: stages the install component PACKAGE of BUILD_DIR/deb and wraps it into
# PACKAGE_VERSION_ARCH.deb, the control file's last fields read from standard input.
make_deb() {
  local package=$1
  local stage="$out/debian/$package"
  local doc="$stage/usr/share/doc/$package"
  DESTDIR="$stage" cmake --install "$build/deb" --prefix /usr --component "$package" >/dev/null

  # What debhelper would do to the installed tree: strip, compress the manual pages and
  # the documentation, add the copyright and the changelog, fix the modes.
  strip --remove-section=.comment --remove-section=.note "$stage"/usr/bin/*
  gzip -9n "$stage"/usr/share/man/man1/*.1 "$doc/README.md"
  # The programs hold the code of two header-only libraries: their terms, as their
  # Debian packages state them, follow the tool's own.
  local library
  {
    cat "$root/packaging/debian/copyright"
    for library in "CLI11:libcli11-dev" "JSON for Modern C++:nlohmann-json3-dev"; do
      printf '\n\nThe programs contain code of %s; its copyright and licence, as the\n' \
        "${library%%:*}"
      printf 'Debian package %s states them:\n\n' "${library#*:}"
      cat "/usr/share/doc/${library#*:}/copyright"
    done
  } >"$doc/copyright"
  gzip -9n -c "$out/changelog" >"$doc/changelog.gz"
  find "$stage" -type d -exec chmod 0755 {} +
  find "$stage" -type f -exec chmod 0644 {} +
  chmod 0755 "$stage"/usr/bin/*
  if [ -d "$stage/usr/libexec" ]; then find "$stage/usr/libexec" -type f -exec chmod 0755 {} +; fi

  # Dependencies as dpkg-shlibdeps finds them from the libraries the programs link
  # (it knows the package's tree by its DEBIAN folder).
  mkdir -p "$stage/DEBIAN"
  local depends
  depends=$(cd "$out" && dpkg-shlibdeps -O "debian/$package"/usr/bin/* |
    sed -n 's/^shlibs:Depends=//p')
  (cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
  {
    printf 'Package: %s\nSource: ktx740upd\nVersion: %s\nArchitecture: %s\n' \
      "$package" "$version" "$arch"
    printf 'Maintainer: %s\nInstalled-Size: %s\nDepends: %s\n' "$maintainer" \
      "$(du -sk --exclude=DEBIAN "$stage" | cut -f1)" "$depends"
    cat
  } >"$stage/DEBIAN/control"
  chmod 0644 "$stage/DEBIAN/md5sums" "$stage/DEBIAN/control"
  dpkg-deb --root-owner-group --build "$stage" "$out/${package}_${version}_$arch.deb" >/dev/null
}

# The command line alone: what servers and the hosts of a fleet install.
make_deb ktx740upd <<'EOF'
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
# The window, with Qt 6 and the graphics stack that the command line does without. It
# lays its controls out for the metrics of Liberation Sans; its desktop entry starts it
# as root through pkexec.
make_deb ktx740upd-gui <<'EOF'
Recommends: fonts-liberation, pkexec
Section: admin
Priority: optional
Description: window to update the SPI flash behind KTX740 SATA controllers
 ktx740upd-gui is the KTX740 Header Update Tool's window on Linux, with the
 controls and texts of the Windows program: it lists the KTX740 PCI Express
 SATA AHCI controllers, shows the header version held in a controller's flash
 and in a header image file, and updates the flash; in advanced mode it also
 compares, erases and backs up the flash.
 .
 The command-line tool is in the package ktx740upd.
EOF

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

for file in "$out"/ktx740upd*_*.deb "$zip"; do echo "package: $file"; done
