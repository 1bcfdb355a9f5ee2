#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian 12 machine. Run as
# root it installs the missing packages with apt-get; otherwise it only says which
# are missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcli11-dev nlohmann-json3-dev
  clang libclang-rt-14-dev
  pciutils
  qemu-system-x86 busybox-static
  qt6-base-dev libudev-dev fonts-liberation
  libsystemd-dev dbus-daemon python3-dbusmock
  g++-mingw-w64-i686-posix mingw-w64-tools icoutils libxml2-utils
  wine wine32:i386 wine64
  xvfb xdotool imagemagick x11-utils
  desktop-file-utils polkitd pkexec
  debhelper dpkg-dev autopkgtest
  lintian man-db bash-completion file zip unzip ansible-core ansible-lint
)

missing_of() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || echo "$p"
  done
}

install() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (run as root to install): $*" >&2
    exit 1
  fi
  echo "installing: $*"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "$@" >/dev/null
}

missing=($(missing_of "${packages[@]}"))
[ ${#missing[@]} -eq 0 ] || install "${missing[@]}"

# A kernel without 32-bit support can't start 32-bit Wine: there the Windows
# tests run from a 64-bit build under 64-bit Wine (scripts/test-windows.sh). With it,
# wine64 (in the list above) makes the 64-bit prefix of the WOW64 pass.
if ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
  missing=($(missing_of g++-mingw-w64-x86-64-posix))
  [ ${#missing[@]} -eq 0 ] || install "${missing[@]}"
fi
