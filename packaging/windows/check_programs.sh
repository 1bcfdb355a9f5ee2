#!/usr/bin/env bash
# Checks the Windows programs as Windows would see them:
#   packaging/windows/check_programs.sh VERSION PROGRAM.exe:LEVEL...
# - the embedded manifest (resource type 24, extracted with wrestool) is well-formed
#   XML (xmllint): Windows refuses to start a program whose manifest does not parse,
#   where Wine starts it all the same; it asks for the execution LEVEL
#   (asInvoker, requireAdministrator) and its assembly carries VERSION;
# - the PE header (objdump -p) marks the program relocatable and loaded at a random
#   address (DYNAMIC_BASE, with its relocations kept), with data that never executes
#   (NX_COMPAT), and, for a 64-bit program, a random address above 4 GiB
#   (HIGH_ENTROPY_VA);
# - it imports no DLL outside the KnownDLLs but the common controls, which the
#   manifest finds in the side-by-side store: any other is looked for in the program's
#   folder first, where a planted copy would load with the program's rights;
# - it carries none of the window's test aids (--test-dump, --test-show-all);
# - built hardened: where the program keeps its symbol table (the build tree; the zip's
#   are stripped), the stack protector's __stack_chk_fail and _FORTIFY_SOURCE's
#   __chk_fail are in it.
# Prints one line per program; exits 1 at the first fault.
set -euo pipefail

[ $# -ge 2 ] || {
  echo "usage: $0 VERSION PROGRAM.exe:LEVEL..." >&2
  exit 2
}
version=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check_programs: $*" >&2
  exit 1
}

# The DLLs Windows always loads from System32 (KnownDLLs), and the common controls.
allowed_dlls=(advapi32.dll comctl32.dll comdlg32.dll gdi32.dll kernel32.dll msvcrt.dll
  ntdll.dll ole32.dll oleaut32.dll rpcrt4.dll sechost.dll shell32.dll shlwapi.dll user32.dll
  ws2_32.dll)

for program in "$@"; do
  exe=${program%:*}
  level=${program##*:}
  name=$(basename "$exe")
  [ -f "$exe" ] || fail "$exe: no such file"

  manifest="$work/$name.manifest"
  wrestool -x --raw --type=24 "$exe" >"$manifest" 2>/dev/null || true
  [ -s "$manifest" ] || fail "$name holds no manifest"
  xmllint --noout "$manifest" 2>"$work/xmllint.log" ||
    fail "$name: its manifest is not well-formed XML: $(head -3 "$work/xmllint.log")"
  got_level=$(xmllint --xpath \
    "string(//*[local-name()='requestedExecutionLevel']/@level)" "$manifest")
  [ "$got_level" = "$level" ] ||
    fail "$name: its manifest asks for the execution level '$got_level', not '$level'"
  got_version=$(xmllint --xpath \
    "string(/*[local-name()='assembly']/*[local-name()='assemblyIdentity']/@version)" "$manifest")
  [ "$got_version" = "$version" ] ||
    fail "$name: its manifest's version is '$got_version', not '$version'"

  objdump -p "$exe" >"$work/headers"
  magic=$(awk '$1 == "Magic" { print $2; exit }' "$work/headers")
  characteristics=$(awk '$1 == "DllCharacteristics" { print $2; exit }' "$work/headers")
  file_flags=$(awk '$1 == "Characteristics" { sub(/^0x/, "", $2); print $2; exit }' "$work/headers")
  [ -n "$characteristics" ] && [ -n "$file_flags" ] || fail "$name: no PE header found"
  (((0x$characteristics & 0x40) != 0)) || fail "$name is not marked DYNAMIC_BASE (ASLR)"
  (((0x$file_flags & 0x1) == 0)) || fail "$name has its relocations stripped: ASLR can't move it"
  (((0x$characteristics & 0x100) != 0)) || fail "$name is not marked NX_COMPAT (DEP)"
  if [ "$magic" = "020b" ]; then
    (((0x$characteristics & 0x20) != 0)) || fail "$name (64-bit) is not marked HIGH_ENTROPY_VA"
  fi

  while read -r dll; do
    dll=$(tr '[:upper:]' '[:lower:]' <<<"$dll")
    [[ " ${allowed_dlls[*]} " == *" $dll "* ]] ||
      fail "$name imports $dll, which is no KnownDLL: a copy beside the program would load"
  done < <(awk '/DLL Name:/ { print $3 }' "$work/headers")

  # grep reads to the end (no -q): under pipefail, strings cut off by an early exit
  # would make a match look like none.
  if strings -e l "$exe" | grep -e '--test-dump' -e '--test-show-all' >/dev/null; then
    fail "$name carries the window's test aids"
  fi
  hardened=""
  objdump -t "$exe" >"$work/symbols" 2>/dev/null || true
  if grep -q 'CRTStartup$' "$work/symbols"; then
    for check in __stack_chk_fail __chk_fail; do
      grep -q "[ _]$check\$" "$work/symbols" ||
        fail "$name holds no $check: it was not built with the stack protector and _FORTIFY_SOURCE"
    done
    hardened="; stack protector and _FORTIFY_SOURCE"
  fi
  echo "check_programs: $name: manifest parses ($level, $version); DllCharacteristics" \
    "0x$characteristics; imports only KnownDLLs$hardened"
done
