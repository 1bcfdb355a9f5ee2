#!/usr/bin/env bash
# make demo: ktx740upd on the emulated machine, with the flash chip's real timings and
# the first controller's flash in a file under the build folder (made fresh each run):
# list, a new sample image and its version, update, list again, compare, backup.
# Usage: scripts/demo.sh BUILD_DIR   (after the build, e.g. build/release)
set -euo pipefail
build="$1"
tool="$build/cli/ktx740upd"
mkimage="$build/tools/ktx740-mkimage"
demo="$(dirname "$build")/demo"
for binary in "$tool" "$mkimage"; do
  [ -x "$binary" ] || { echo "demo: $binary is missing; build first (make release)" >&2; exit 1; }
done

rm -rf "$demo"
mkdir -p "$demo"
backend="--backend=sim:realtime,flash=$demo/flash0.bin"

bold="" plain=""
if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; fi
# Shows a command as typed, then runs it.
show() { printf '\n%s$ %s%s\n' "$bold" "$*" "$plain"; }
run() {
  show ktx740upd "$@"
  "$tool" "$backend" "$@"
}

echo "The emulated machine: two KTX740 controllers, the first with header version"
echo "01.00.02.05 in its flash ($demo/flash0.bin), the second erased and in D3hot."
run list

show ktx740-mkimage --version 1.0.3.0 --option-rom "$demo/new.bin"
"$mkimage" --version 1.0.3.0 --option-rom "$demo/new.bin"
run info "$demo/new.bin"

run update "$demo/new.bin" --controller 0
run list
run compare "$demo/new.bin" --controller 0
run backup "$demo/backup.bin" --size 64 --controller 0

# The backup holds the first 64 KiB of the flash file, byte for byte.
cmp -n 65536 "$demo/backup.bin" "$demo/flash0.bin"
echo
echo "demo: $demo/backup.bin ($(stat -c %s "$demo/backup.bin") bytes) equals the first 64 KiB of the flash"
