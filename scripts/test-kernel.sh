#!/usr/bin/env bash
# make test-kernel: --backend linux on a real kernel. Debian's own kernel package is
# downloaded (never installed on this machine) and booted under QEMU's q35 machine with
# software emulation; its built-in AHCI controller at 00:1f.2 has a small disk. An
# initramfs made here holds busybox, the kernel's SATA and SCSI disk modules, lspci,
# setpci and a build of
# ktx740upd whose maker vendor ID is the emulated controller's (0x8086), so that flash
# actions are tried on it. scripts/kernel-guest.sh runs the cases inside, one boot per
# kernel command line, and reports each on the serial console ("KTX-CASE PASS|FAIL
# NAME: ..."); this script reads them back.
# Usage: test-kernel.sh BUILD_DIR. Skips (exit 0, saying why) where QEMU or the kernel
# package cannot be had.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath -m "${1:-build}")/kernel"
started=$(date +%s)

skip() {
  echo "test-kernel: SKIPPED: $*" >&2
  exit 0
}

command -v qemu-system-x86_64 >/dev/null ||
  skip "qemu-system-x86_64 is missing (apt-get install qemu-system-x86)"
busybox=$(command -v busybox || true)
[ -n "$busybox" ] && file -L "$busybox" | grep -q "statically linked" ||
  skip "a static busybox is missing (apt-get install busybox-static)"
command -v lspci >/dev/null && command -v setpci >/dev/null ||
  skip "lspci or setpci is missing (apt-get install pciutils)"

# Debian's kernel, cached in the build folder: the package linux-image-amd64 depends on.
debian="$build/debian"
if ! compgen -G "$debian/root/boot/vmlinuz-*" >/dev/null; then
  package=$(apt-cache depends linux-image-amd64 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  [ -n "$package" ] || skip "apt-cache names no kernel package behind linux-image-amd64"
  rm -rf "$debian" && mkdir -p "$debian/deb"
  (cd "$debian/deb" && apt-get download -q "$package" >/dev/null 2>&1) ||
    skip "apt-get download $package failed (no network or no Debian mirror)"
  dpkg-deb -x "$debian"/deb/*.deb "$debian/root"
fi
vmlinuz=$(ls "$debian"/root/boot/vmlinuz-* | head -n 1)
release=${vmlinuz##*/vmlinuz-}
modules="$debian/root/lib/modules/$release"

# The tool, release-like, with the emulated controller's vendor as the maker's.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKTX740_MAKER_VENDOR_ID=0x8086 \
  -DKTX740_GUI=OFF >/dev/null
cmake --build "$build" --target ktx740upd ktx740-mkimage -j"$(nproc)" >/dev/null

# The initramfs.
stage="$build/initramfs"
rm -rf "$stage"
mkdir -p "$stage"/{bin,sbin,lib,lib64,proc,sys,dev,tmp,run,etc,modules}
cp "$busybox" "$stage/bin/busybox"
cp "$build/cli/ktx740upd" "$(command -v lspci)" "$(command -v setpci)" "$stage/bin/"
# Shared libraries of the three, as the dynamic loader finds them here.
for binary in "$build/cli/ktx740upd" "$(command -v lspci)" "$(command -v setpci)"; do
  ldd "$binary" | awk '/=> \// { print $3 } /^\t\/lib/ { print $1 }' | while read -r lib; do
    mkdir -p "$stage$(dirname "$lib")"
    cp -L "$lib" "$stage$lib"
  done
done
echo "root:x:0:0:root:/:/bin/sh" >"$stage/etc/passwd"
echo "nobody:x:65534:65534:nobody:/:/bin/sh" >>"$stage/etc/passwd"
# The SATA modules and the SCSI disk driver (so that a disk the rescan finds shows as
# /sys/block/sd*) with what they depend on, in load order (from their .modinfo).
order=()
add_module() {
  local name=$1 path dep
  for loaded in "${order[@]}"; do [ "$loaded" = "$name" ] && return; done
  path=$(find "$modules/kernel" -name "$name.ko*" | head -n 1)
  [ -n "$path" ] || { echo "test-kernel: module $name is not in $release" >&2; exit 1; }
  case "$path" in *.xz) xz -dc "$path" >"$stage/modules/$name.ko" ;;
  *.zst) zstd -qdc "$path" >"$stage/modules/$name.ko" ;; *) cp "$path" "$stage/modules/$name.ko" ;; esac
  for dep in $(strings "$stage/modules/$name.ko" | sed -n 's/^depends=//p' | tr ',' ' '); do
    add_module "$dep"
  done
  order+=("$name")
}
add_module ahci
add_module sd_mod
printf '%s\n' "${order[@]}" >"$stage/modules/order"
# The image an update writes: 256 KiB with a header, so that the write takes a while.
"$build/tools/ktx740-mkimage" --version 1.2.3.4 --size 262144 "$stage/image.bin" >/dev/null
cp scripts/kernel-guest.sh "$stage/cases.sh"
cat >"$stage/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
mkdir -p /run/lock && chmod 1777 /run/lock /tmp
for module in $(cat /modules/order); do insmod /modules/$module.ko; done
sh /cases.sh
echo "KTX-END"
poweroff -f
EOF
chmod +x "$stage/init" "$stage/cases.sh"
(cd "$stage" && find . | "$busybox" cpio -o -H newc 2>/dev/null | gzip -1) >"$build/initramfs.gz"

# A small disk on the AHCI controller's first port.
disk="$build/disk.img"
[ -f "$disk" ] || truncate -s 16M "$disk"

total_failed=0
boot() {
  local name=$1 cmdline=$2 log="$build/serial-$1.log"
  local begun
  begun=$(date +%s)
  timeout 300 qemu-system-x86_64 -M q35 -accel tcg -m 384 -smp 1 -nographic -no-reboot \
    -vga none -nic none \
    -kernel "$vmlinuz" -initrd "$build/initramfs.gz" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3 ktx.boot=$name $cmdline" \
    -drive "file=$disk,format=raw,if=none,id=disk0" -device ide-hd,drive=disk0,bus=ide.0 \
    </dev/null >"$log" 2>&1 || true
  tr -d '\r' <"$log" >"$log.txt"
  local passed failed
  passed=$(grep -c '^KTX-CASE PASS ' "$log.txt" || true)
  failed=$(grep -c '^KTX-CASE FAIL ' "$log.txt" || true)
  grep -E '^KTX-CASE (FAIL|NOTE) ' "$log.txt" >&2 || true
  if ! grep -q '^KTX-END' "$log.txt"; then
    echo "test-kernel: boot '$name' did not finish; the serial console said:" >&2
    tail -n 40 "$log.txt" >&2
    failed=$((failed + 1))
  fi
  echo "test-kernel: boot '$name' ($cmdline): $passed passed, $failed failed," \
    "$(($(date +%s) - begun)) s"
  total_failed=$((total_failed + failed))
}

boot strict ""
boot relaxed "iomem=relaxed"
# The kernel keeps the highest level it is asked for, whatever the order.
boot lockdown "lockdown=confidentiality lockdown=integrity"

echo "test-kernel: $release under QEMU, $(($(date +%s) - started)) s in all"
[ "$total_failed" -eq 0 ]
