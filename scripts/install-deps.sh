#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian 12 machine. Run as
# root it installs the missing packages with apt-get; otherwise it only says which
# are missing. With "demo", only what make demo builds with: the compiler, CMake and
# pkg-config, the header-only CLI11 and nlohmann-json, and the headers of sd-bus and
# sd-journal (libsystemd-dev) and of nettle's SHA-256 (nettle-dev), which the tool is
# compiled against (the libraries are loaded when first needed).
#   scripts/install-deps.sh [demo]
set -euo pipefail

demo_packages=(
  build-essential cmake pkg-config
  libcli11-dev nlohmann-json3-dev libsystemd-dev nettle-dev
)
packages=(
  "${demo_packages[@]}"
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  pciutils
  qemu-system-x86 busybox-static
  qt6-base-dev libudev-dev fonts-liberation
  dbus-daemon python3-dbusmock
  g++-mingw-w64-i686-posix mingw-w64-tools icoutils libxml2-utils
  wine wine32:i386 wine64
  xvfb xdotool imagemagick x11-utils
  desktop-file-utils polkitd pkexec appstream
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
  # wine32:i386, for the Windows tests.
  if [[ " $* " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${apt_options[@]}" "$@" >/dev/null
}

apt_options=()

if [ "${1-}" = demo ]; then
  # What the packages recommend (git, man pages, ...) the demo does without.
  apt_options=(--no-install-recommends)
  missing=($(missing_of "${demo_packages[@]}"))
  [ ${#missing[@]} -eq 0 ] || install "${missing[@]}"
  exit 0
fi

missing=($(missing_of "${packages[@]}"))
[ ${#missing[@]} -eq 0 ] || install "${missing[@]}"

# A kernel without 32-bit support can't start 32-bit Wine: there the Windows
# tests run from a 64-bit build under 64-bit Wine (scripts/test-windows.sh). With it,
# wine64 (in the list above) makes the 64-bit prefix of the WOW64 pass.
if ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
  missing=($(missing_of g++-mingw-w64-x86-64-posix))
  [ ${#missing[@]} -eq 0 ] || install "${missing[@]}"
fi
