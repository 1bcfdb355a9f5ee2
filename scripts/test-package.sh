#!/usr/bin/env bash
# make test-package: checks what scripts/package.sh made in BUILD_DIR/package.
# - The .deb: its files; lintian reports no error and no warning. As root, it is
#   installed for real with dpkg -i: ktx740upd on the PATH runs --version and
#   --backend sim list, its manual page renders at 80 columns without a warning, and
#   bash completion completes "ktx740upd up" to "update"; the package is removed again
#   on every way out. Not as root, or where a ktx740upd is installed already (it is left
#   as it is), the install is skipped and says so.
# - The zip holds exactly the Windows program (a 32-bit PE carrying the version), its
#   sample settings file in the default mode and README.txt, both texts in Windows
#   line endings.
# - The Ansible playbook of contrib/ansible on two emulated machines
#   (scripts/test-ansible.sh), through the installed tool when there is one.
# Usage: scripts/test-package.sh BUILD_DIR
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-build}")
out="$build/package"
jobs=${JOBS:-$(nproc)}

fail() {
  echo "test-package: $*" >&2
  exit 1
}

shopt -s nullglob
debs=("$out"/ktx740upd_*.deb)
zips=("$out"/ktx740upd-*-win32.zip)
if [ ${#debs[@]} -ne 1 ] || [ ${#zips[@]} -ne 1 ]; then
  fail "expected one .deb and one zip in $out; run make package first"
fi
deb=${debs[0]}
zip=${zips[0]}
version=$(dpkg-deb -f "$deb" Version)
[ "$(basename "$deb")" = "ktx740upd_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "$(basename "$deb") is not named after its version $version"
[ "$(basename "$zip")" = "ktx740upd-$version-win32.zip" ] ||
  fail "$(basename "$zip") does not carry the package's version $version"

# --- The Debian package ----------------------------------------------------------
expected_files="./usr/bin/ktx740upd
./usr/share/bash-completion/completions/ktx740upd
./usr/share/doc/ktx740upd/README.md.gz
./usr/share/doc/ktx740upd/changelog.gz
./usr/share/doc/ktx740upd/copyright
./usr/share/man/man1/ktx740upd.1.gz"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | LC_ALL=C sort)
[ "$files" = "$expected_files" ] ||
  fail "the .deb holds"$'\n'"$files"$'\n'"instead of"$'\n'"$expected_files"
dpkg-deb -f "$deb" Depends | grep -q 'libc6 (>= ' ||
  fail "the .deb's Depends ($(dpkg-deb -f "$deb" Depends)) misses the C library"

# lintian's information tags are shown, not held against the package: the one it
# gives, spelling-error-in-binary "Updateed", reads across the two overlapping 16-byte
# pieces from which the compiler builds "SPI Flash Updated Successfully.", and the
# window's own texts ("Comparision is failed") are kept as they are anyway.
lintian --display-info --fail-on error,warning "$deb" || fail "lintian: errors or warnings above"

installed=0
remove_package() {
  if [ "$installed" -eq 1 ]; then
    installed=0
    dpkg --purge ktx740upd >"$out/dpkg-purge.log" 2>&1 ||
      echo "test-package: could not remove the package: dpkg --purge ktx740upd" \
        "($out/dpkg-purge.log)" >&2
  fi
}
trap remove_package EXIT
trap 'remove_package; exit 130' INT
trap 'remove_package; exit 143' TERM
trap 'remove_package; exit 129' HUP

tool=""
if [ "$(id -u)" -ne 0 ]; then
  echo "test-package: skipped: installing the .deb with dpkg -i (needs root)"
elif dpkg-query -W -f='${Status}' ktx740upd 2>/dev/null | grep -q 'ok installed' ||
  [ -e /usr/bin/ktx740upd ]; then
  echo "test-package: skipped: installing the .deb with dpkg -i (this machine has a" \
    "ktx740upd already, which is left as it is)"
else
  installed=1
  dpkg -i "$deb" >"$out/dpkg-install.log" 2>&1 ||
    fail "dpkg -i $deb failed ($out/dpkg-install.log)"
  hash -r
  [ "$(command -v ktx740upd)" = /usr/bin/ktx740upd ] ||
    fail "ktx740upd on the PATH is '$(command -v ktx740upd)', not /usr/bin/ktx740upd"
  [ "$(ktx740upd --version)" = "ktx740upd $version" ] ||
    fail "ktx740upd --version says '$(ktx740upd --version)', the package is $version"
  listing=$(ktx740upd --backend sim list) || fail "ktx740upd --backend sim list failed"
  grep -q '^ 0  Bus02, Dev00, Fun00, VID1CE5, DID0740' <<<"$listing" ||
    fail "ktx740upd --backend sim list shows"$'\n'"$listing"

  # A system whose dpkg leaves manual pages out (path-exclude) gets the page
  # rendered from the package.
  page=/usr/share/man/man1/ktx740upd.1.gz
  if [ ! -f "$page" ]; then
    echo "test-package: this system's dpkg leaves manual pages out; rendering the .deb's"
    mkdir -p "$out/deb-contents"
    dpkg-deb -x "$deb" "$out/deb-contents"
    page="$out/deb-contents/usr/share/man/man1/ktx740upd.1.gz"
  fi
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >"$out/ktx740upd.1.txt") ||
    fail "man -l $page failed: $warnings"
  [ -z "$warnings" ] || fail "man --warnings -l $page:"$'\n'"$warnings"
  grep -q 'ktx740upd - list KTX740 SATA controllers' "$out/ktx740upd.1.txt" ||
    fail "the rendered manual page lacks its NAME line ($out/ktx740upd.1.txt)"

  # The completion as bash-completion loads it on first use, called as readline calls
  # it for "ktx740upd up<TAB>".
  completed=$(bash -c '
    source /usr/share/bash-completion/bash_completion
    _completion_loader ktx740upd
    function=$(complete -p ktx740upd | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
    COMP_WORDS=(ktx740upd up) COMP_CWORD=1 COMP_LINE="ktx740upd up" COMP_POINT=12
    "$function" ktx740upd up ktx740upd
    echo "${COMPREPLY[*]}"
  ')
  [ "$completed" = update ] || fail "ktx740upd up<TAB> completes to '$completed', not 'update'"
  tool=/usr/bin/ktx740upd
  echo "test-package: the installed package runs, its manual page renders, its completion completes"
fi

# --- The Windows zip -------------------------------------------------------------
contents=$(unzip -Z1 "$zip" | LC_ALL=C sort)
expected="README.txt
ktx740upd_win.exe
ktx740upd_win.ini"
[ "$contents" = "$expected" ] || fail "the zip holds"$'\n'"$contents"$'\n'"instead of"$'\n'"$expected"
unzipped="$out/zip-contents"
rm -rf "$unzipped"
mkdir -p "$unzipped"
unzip -q "$zip" -d "$unzipped"
kind=$(file -b "$unzipped/ktx740upd_win.exe")
[[ $kind == "PE32 executable (GUI) Intel 80386"* ]] ||
  fail "ktx740upd_win.exe is '$kind', not a 32-bit Windows program"
strings -e l "$unzipped/ktx740upd_win.exe" | grep -qxF "$version" ||
  fail "ktx740upd_win.exe does not carry the version $version"
for text in README.txt ktx740upd_win.ini; do
  lines=$(wc -l <"$unzipped/$text")
  if [ "$lines" -eq 0 ] || [ "$(grep -c $'\r$' "$unzipped/$text")" -ne "$lines" ]; then
    fail "$text has lines without Windows line endings"
  fi
done
if ! grep -qx $'\\[KESTREL\\]\r' "$unzipped/ktx740upd_win.ini" ||
  ! grep -qx $'RDVersion=0\r' "$unzipped/ktx740upd_win.ini"; then
  fail "ktx740upd_win.ini does not set RDVersion=0 in section KESTREL"
fi
echo "test-package: the zip holds the 32-bit program, its settings and README.txt"

# --- The Ansible playbook --------------------------------------------------------
# Without the installed package, the tool as the package holds it.
[ -n "$tool" ] || tool="$out/deb-root/usr/bin/ktx740upd"
cmake --build "$build/deb" -j"$jobs" --target ktx740-mkimage >/dev/null
"$root/scripts/test-ansible.sh" "$tool" "$build/deb/tools/ktx740-mkimage" "$build/ansible-test"
