#!/usr/bin/env bash
# Against this machine: `list` without filters and `pci` name exactly the functions
# that `lspci -n` names (bus, device, function, vendor and device IDs), and `config`
# shows the same bytes as `lspci -xxx` for each of them.
# Usage: system_test.sh path/to/ktx740upd
# Exits 77 (skipped) on a machine without PCI functions in sysfs.
set -euo pipefail
tool="$1"
command -v lspci >/dev/null || { echo "lspci is missing (apt-get install pciutils)" >&2; exit 1; }
if [ -z "$(ls -A /sys/bus/pci/devices 2>/dev/null)" ]; then
  echo "no PCI functions in /sys/bus/pci/devices: nothing to compare" >&2
  exit 77
fi

fail=0
# mismatch WHAT EXPECTED ACTUAL: reports the difference (lspci's lines with "<").
mismatch() {
  echo "MISMATCH: $1" >&2
  diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2 || true
  fail=1
}
upper() { tr '[:lower:]' '[:upper:]'; }

# "BB DD F VVVV DDDD" per function of domain 0000, in lspci's (location) order.
lspci_ids=$(lspci -Dn | awk '$1 ~ /^0000:/ {
    split($1, a, /[:.]/); split($3, id, ":");
    printf "%s %s %s %s %s\n", a[2], a[3], a[4], id[1], id[2] }' | upper)
count=$(printf '%s\n' "$lspci_ids" | grep -c . || true)
[ "$count" -gt 0 ] || { echo "lspci lists no function" >&2; exit 1; }

# list without filters: "NN  BusBB, DevDD, FunFF, VIDVVVV, DIDDDDD  BAR5 XXXXXXXX" (a KTX740
# adds its flash columns), 64 at most.
list_ids=$("$tool" --backend linux --vendor= --class= list |
  sed -E 's/^ *[0-9]+  Bus(..), Dev(..), Fun(..), VID(....), DID(....)  BAR5 ........(  Flash .*)?$/\1 \2 \3 \4 \5/' |
  awk '{ printf "%s %s %d %s %s\n", $1, $2, $3, $4, $5 }')
expected_list=$(printf '%s\n' "$lspci_ids" | head -n 64)
[ "$list_ids" = "$expected_list" ] || mismatch "list" "$expected_list" "$list_ids"

# pci: "BusBB, DevDD, FunFF, VIDVVVV".
pci_ids=$("$tool" --backend linux pci |
  sed -E 's/^Bus(..), Dev(..), Fun(..), VID(....)$/\1 \2 \3 \4/' |
  awk '{ printf "%s %s %d %s\n", $1, $2, $3, $4 }')
expected_pci=$(printf '%s\n' "$lspci_ids" | cut -d' ' -f1-4)
[ "$pci_ids" = "$expected_pci" ] || mismatch "pci" "$expected_pci" "$pci_ids"

# config: the 16 rows of the table against lspci's hex dump (256 bytes as root, 64
# otherwise: lspci then shows fewer rows, and so many are compared).
while read -r bus dev fn _; do
  bdf="$bus:$dev.$fn"
  ours=$("$tool" --backend linux config "$bdf" | sed -n '2,17p' | cut -d' ' -f2- | upper)
  theirs=$(lspci -xxx -s "0000:$bdf" | sed -n -E 's/^[0-9a-f]{2}: //p' | upper)
  rows=$(printf '%s\n' "$theirs" | grep -c . || true)
  [ "$rows" -ge 4 ] || mismatch "$bdf: lspci -xxx shows $rows rows" "" ""
  ours=$(printf '%s\n' "$ours" | head -n "$rows")
  [ "$ours" = "$theirs" ] || mismatch "config $bdf" "$theirs" "$ours"
  compared_rows=$rows
done <<<"$lspci_ids"

if [ "$fail" -eq 0 ]; then
  echo "ktx740upd list, pci and config agree with lspci on $count functions" \
    "($((compared_rows * 16)) configuration bytes each)"
fi
exit "$fail"
