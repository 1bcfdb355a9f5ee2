#!/usr/bin/env bash
# make test-package: checks what scripts/package.sh made in BUILD_DIR/package.
# - The two .debs (ktx740upd, ktx740upd-gui): their files; lintian --pedantic on the
#   build's .changes (the .debs, the debug symbols' package, the .buildinfo) reports no
#   error, warning or pedantic tag; appstreamcli validates the window's AppStream
#   metadata. As root, both are installed for real with dpkg -i: ktx740upd on the PATH
#   runs --version and --backend sim list, its manual page renders at 80 columns without
#   a warning, and bash completion completes "ktx740upd up" to "update" and --at to the
#   controllers' locations; ktx740upd-gui starts (on Qt's offscreen platform and the
#   emulated machine) and its manual page renders too. The packages are removed again on
#   every way out. Not as root, or where either is installed already (it is left as it
#   is), the install is skipped and says so.
# - The zip holds exactly the Windows window and console program (32-bit PEs carrying
#   the version), the window's sample settings file in the default mode and README.txt, both texts in Windows
#   line endings.
# - The Ansible playbook of contrib/ansible on two emulated machines
#   (scripts/test-ansible.sh), through the installed tool when there is one.
# Usage: scripts/test-package.sh BUILD_DIR
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-build}")
out="$build/package"
jobs=${JOBS:-$(nproc)}
arch=$(dpkg --print-architecture)

fail() {
  echo "test-package: $*" >&2
  exit 1
}

shopt -s nullglob
cli_debs=("$out"/ktx740upd_*.deb)
gui_debs=("$out"/ktx740upd-gui_*.deb)
zips=("$out"/ktx740upd-*-win32.zip)
if [ ${#cli_debs[@]} -ne 1 ] || [ ${#gui_debs[@]} -ne 1 ] || [ ${#zips[@]} -ne 1 ]; then
  fail "expected the two .debs and the zip in $out; run make package first"
fi
cli_deb=${cli_debs[0]}
gui_deb=${gui_debs[0]}
zip=${zips[0]}
deb_version=$(dpkg-deb -f "$cli_deb" Version)
version=${deb_version%-*}  # the program's own, without the Debian revision
for file in "ktx740upd_${deb_version}_$arch.deb" "ktx740upd-gui_${deb_version}_$arch.deb" \
  "ktx740upd-$version-win32.zip"; do
  [ -f "$out/$file" ] || fail "no $file: the packages do not all carry the version $version"
done

# --- The Debian packages ---------------------------------------------------------
# DEB FILE...: the .deb holds these files (directories aside) and no others, and
# depends on the C library at least. The pages of docs/ are named without the .gz that
# dh_compress gives those over 4 KiB.
holds() {
  local deb=$1 files expected
  shift
  expected=$(printf '%s\n' "$@" | LC_ALL=C sort)
  files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' |
    sed -E 's,^(\./usr/share/doc/[^/]+/docs/.*)\.gz$,\1,' | LC_ALL=C sort)
  [ "$files" = "$expected" ] ||
    fail "$(basename "$deb") holds"$'\n'"$files"$'\n'"instead of"$'\n'"$expected"
  dpkg-deb -f "$deb" Depends | grep -q 'libc6 (>= ' ||
    fail "the Depends of $(basename "$deb") ($(dpkg-deb -f "$deb" Depends)) miss the C library"
}
# PACKAGE: the README's pages (docs/*.md) and the window's pictures, as the package
# installs them beside its README.
doc_pages() {
  local page
  for page in "$root"/docs/*.md "$root"/docs/*.png; do
    echo "./usr/share/doc/$1/docs/$(basename "$page")"
  done
}
mapfile -t cli_docs < <(doc_pages ktx740upd)
mapfile -t gui_docs < <(doc_pages ktx740upd-gui)
holds "$cli_deb" ./usr/bin/ktx740upd ./usr/share/bash-completion/completions/ktx740upd \
  ./usr/share/doc/ktx740upd/README.md.gz ./usr/share/doc/ktx740upd/changelog.Debian.gz \
  ./usr/share/doc/ktx740upd/copyright ./usr/share/lintian/overrides/ktx740upd \
  ./usr/share/man/man1/ktx740upd.1.gz "${cli_docs[@]}"
holds "$gui_deb" ./usr/bin/ktx740upd-gui \
  ./usr/libexec/ktx740upd-gui/ktx740upd-gui-pkexec ./usr/share/applications/org.ktx740upd.gui.desktop \
  ./usr/share/doc/ktx740upd-gui/README.md.gz ./usr/share/doc/ktx740upd-gui/changelog.Debian.gz \
  ./usr/share/doc/ktx740upd-gui/copyright ./usr/share/icons/hicolor/64x64/apps/ktx740upd-gui.png \
  ./usr/share/lintian/overrides/ktx740upd-gui \
  ./usr/share/man/man1/ktx740upd-gui.1.gz ./usr/share/metainfo/org.ktx740upd.gui.metainfo.xml \
  ./usr/share/polkit-1/actions/org.ktx740upd.gui.policy "${gui_docs[@]}"

# The window's AppStream metadata as the package holds it (offline: its screenshot's
# address is not fetched), and the manual pages' dates: the newest changelog entry's
# day, as written there.
rm -rf "$out/deb-contents"
mkdir -p "$out/deb-contents"
dpkg-deb -x "$gui_deb" "$out/deb-contents"
dpkg-deb -x "$cli_deb" "$out/deb-contents"
appstreamcli validate --no-net --pedantic --explain \
  "$out/deb-contents/usr/share/metainfo/org.ktx740upd.gui.metainfo.xml" ||
  fail "appstreamcli validate refuses the window's metadata"
changelog_date=$(LC_ALL=C date -d "$(dpkg-parsechangelog -l "$root/debian/changelog" -S Date |
  cut -d' ' -f2-4)" +%F)
for page in ktx740upd ktx740upd-gui; do
  th=$(zcat "$out/deb-contents/usr/share/man/man1/$page.1.gz" | grep '^\.TH ')
  [[ $th == *" \"$changelog_date\" "* ]] || fail "$page.1 is dated '$th', not $changelog_date"
done

# lintian --pedantic on the .changes of the build: no error, warning or pedantic tag.
# The packages override two warnings (debian/*.lintian-overrides):
# initial-upload-closes-no-bugs (they are not uploaded to Debian) and, for ktx740upd,
# unknown-field Static-Built-Using (a field this lintian predates; debian/rules keeps
# it out of the debug symbols' package). Information tags are shown, not held against
# the packages. It gives one, for both programs: spelling-error-in-binary "Updateed"
# reads across the two overlapping 16-byte pieces from which the compiler builds "SPI
# Flash Updated Successfully." (and the window's own texts, "Comparision is failed",
# are kept as they are anyway).
changes=("$build"/deb/ktx740upd_"${deb_version}"_*.changes)
[ -f "${changes[0]}" ] || fail "no .changes of $deb_version in $build/deb; run make package first"
lintian --pedantic --display-info --fail-on error,warning,pedantic "${changes[0]}" ||
  fail "lintian: errors or warnings above"

installed=0
remove_packages() {
  if [ "$installed" -eq 1 ]; then
    installed=0
    dpkg --purge ktx740upd ktx740upd-gui >"$out/dpkg-purge.log" 2>&1 ||
      echo "test-package: could not remove the packages: dpkg --purge ktx740upd" \
        "ktx740upd-gui ($out/dpkg-purge.log)" >&2
  fi
}
trap remove_packages EXIT
trap 'remove_packages; exit 130' INT
trap 'remove_packages; exit 143' TERM
trap 'remove_packages; exit 129' HUP

# PAGE: the installed manual page renders at 80 columns without a warning. A system
# whose dpkg leaves manual pages out (path-exclude) has the page of the .deb rendered.
renders() {
  local page=/usr/share/man/man1/$1.1.gz deb=$2 warnings
  if [ ! -f "$page" ]; then
    echo "test-package: this system's dpkg leaves manual pages out; rendering the .deb's"
    mkdir -p "$out/deb-contents"
    dpkg-deb -x "$deb" "$out/deb-contents"
    page="$out/deb-contents/usr/share/man/man1/$1.1.gz"
  fi
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >"$out/$1.1.txt") ||
    fail "man -l $page failed: $warnings"
  [ -z "$warnings" ] || fail "man --warnings -l $page:"$'\n'"$warnings"
  grep -q "^NAME" "$out/$1.1.txt" || fail "$page renders without a NAME ($out/$1.1.txt)"
}

tool=""
if [ "$(id -u)" -ne 0 ]; then
  echo "test-package: skipped: installing the .debs with dpkg -i (needs root)"
elif dpkg-query -W -f='${Status}\n' ktx740upd ktx740upd-gui 2>/dev/null | grep -q 'ok installed' ||
  [ -e /usr/bin/ktx740upd ] || [ -e /usr/bin/ktx740upd-gui ]; then
  echo "test-package: skipped: installing the .debs with dpkg -i (this machine has a" \
    "ktx740upd or ktx740upd-gui already, which is left as it is)"
else
  installed=1
  dpkg -i "$cli_deb" "$gui_deb" >"$out/dpkg-install.log" 2>&1 ||
    fail "dpkg -i failed ($out/dpkg-install.log)"
  hash -r
  [ "$(command -v ktx740upd)" = /usr/bin/ktx740upd ] ||
    fail "ktx740upd on the PATH is '$(command -v ktx740upd)', not /usr/bin/ktx740upd"
  [ "$(ktx740upd --version)" = "ktx740upd $version" ] ||
    fail "ktx740upd --version says '$(ktx740upd --version)', the package is $version"
  listing=$(ktx740upd --backend sim list) || fail "ktx740upd --backend sim list failed"
  grep -q '^ 0  Bus02, Dev00, Fun00, VID1CE5, DID0740' <<<"$listing" ||
    fail "ktx740upd --backend sim list shows"$'\n'"$listing"
  renders ktx740upd "$cli_deb"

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
  # --at<TAB> on the emulated machine: its two controllers.
  completed=$(bash -c '
    source /usr/share/bash-completion/bash_completion
    _completion_loader ktx740upd
    function=$(complete -p ktx740upd | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
    COMP_WORDS=(ktx740upd --backend sim erase --at "") COMP_CWORD=5
    COMP_LINE="ktx740upd --backend sim erase --at " COMP_POINT=${#COMP_LINE}
    "$function" ktx740upd "" --at
    echo "${COMPREPLY[*]}"
  ')
  [ "$completed" = "02:00.0 05:00.0" ] ||
    fail "ktx740upd --backend sim erase --at <TAB> completes to '$completed', not the two controllers"

  # The window starts with the libraries its package depends on: it has made the
  # emulated flash file once Qt is up, and a SIGTERM then ends it at once (128 + 15).
  command -v ktx740upd-gui >/dev/null || fail "ktx740upd-gui is not on the PATH"
  flash="$out/gui-flash.bin"
  rm -f "$flash"
  QT_QPA_PLATFORM=offscreen ktx740upd-gui --simulate="flash=$flash" \
    >"$out/gui-start.log" 2>&1 &
  gui=$!
  for _ in $(seq 300); do  # 30 s at most
    if [ -s "$flash" ] || ! kill -0 "$gui" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [ ! -s "$flash" ]; then
    kill "$gui" 2>/dev/null || true
    fail "ktx740upd-gui did not start ($out/gui-start.log)"
  fi
  kill -TERM "$gui"
  status=0
  wait "$gui" || status=$?
  [ "$status" -eq 143 ] || fail "ktx740upd-gui exited $status on SIGTERM ($out/gui-start.log)"
  renders ktx740upd-gui "$gui_deb"
  # The desktop entry's polkit action, as polkit reads it once installed (where polkit
  # runs: a container has none).
  if pkaction >/dev/null 2>&1; then
    pkaction --action-id org.ktx740upd.gui --verbose >"$out/pkaction.log" 2>&1 ||
      fail "polkit does not know the action org.ktx740upd.gui ($out/pkaction.log)"
    grep -q 'org.freedesktop.policykit.exec.path -> /usr/bin/ktx740upd-gui' "$out/pkaction.log" ||
      fail "the action org.ktx740upd.gui does not name /usr/bin/ktx740upd-gui ($out/pkaction.log)"
  else
    echo "test-package: polkit is not running; the action is checked against its DTD only" \
      "(ctest -R desktop_entry)" >&2
  fi
  tool=/usr/bin/ktx740upd
  echo "test-package: the installed packages run, their manual pages render, the completion completes"

  # The source package's autopkgtest on the installed package (autopkgtest's null
  # server: this machine, as it is), into an output folder emptied first, as autopkgtest
  # wants it (a second run would fail on the first one's).
  rm -rf "$out/autopkgtest"
  autopkgtest -B -o "$out/autopkgtest" "$build/deb/ktx740upd" -- null \
    >"$out/autopkgtest.log" 2>&1 || { tail -30 "$out/autopkgtest.log" >&2; fail "autopkgtest failed ($out/autopkgtest.log)"; }
  grep -qE '^emulated-machine +PASS' "$out/autopkgtest.log" ||
    fail "autopkgtest did not pass emulated-machine ($out/autopkgtest.log)"
  echo "test-package: the autopkgtest passes on the installed package"
fi
if [ -z "$tool" ]; then
  # Not installed: the autopkgtest's script on the tool as the package holds it.
  AUTOPKGTEST_TMP=$(mktemp -d) PATH="$build/deb/ktx740upd/debian/ktx740upd/usr/bin:$PATH" \
    "$build/deb/ktx740upd/debian/tests/emulated-machine" >"$out/autopkgtest.log" 2>&1 ||
    { cat "$out/autopkgtest.log" >&2; fail "debian/tests/emulated-machine failed"; }
  echo "test-package: the autopkgtest's script passes on the packaged tool (run directly)"
fi

# --- The Windows zip -------------------------------------------------------------
contents=$(unzip -Z1 "$zip" | LC_ALL=C sort)
expected="README.txt
ktx740upd.exe
ktx740upd_win.exe
ktx740upd_win.ini"
[ "$contents" = "$expected" ] || fail "the zip holds"$'\n'"$contents"$'\n'"instead of"$'\n'"$expected"
unzipped="$out/zip-contents"
rm -rf "$unzipped"
mkdir -p "$unzipped"
unzip -q "$zip" -d "$unzipped"
# PROGRAM SUBSYSTEM: a 32-bit PE of that subsystem (GUI, console) carrying the version.
pe32() {
  local kind
  kind=$(file -b "$unzipped/$1")
  [[ $kind == "PE32 executable ($2) Intel 80386"* ]] ||
    fail "$1 is '$kind', not a 32-bit Windows $2 program"
  # grep reads to the end (no -q), so that strings is never cut off and pipefail fails
  # a version that is there.
  strings -e l "$unzipped/$1" | grep -xF "$version" >/dev/null ||
    fail "$1 does not carry the version $version"
}
pe32 ktx740upd_win.exe GUI
pe32 ktx740upd.exe console
# Their manifests as Windows parses them, their PE flags, their imports, no test aid.
"$root/packaging/windows/check_programs.sh" "$version" "$unzipped/ktx740upd.exe:asInvoker" \
  "$unzipped/ktx740upd_win.exe:requireAdministrator" >/dev/null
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
echo "test-package: the zip holds the two 32-bit programs, the settings and README.txt"

# --- The Ansible playbook --------------------------------------------------------
# Without the installed package, the tool as the package holds it.
[ -n "$tool" ] || tool="$build/deb/ktx740upd/debian/ktx740upd/usr/bin/ktx740upd"
package_tree="$build/deb/ktx740upd/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)"
cmake --build "$package_tree" -j"$jobs" --target ktx740-mkimage >/dev/null
"$root/scripts/test-ansible.sh" "$tool" "$package_tree/tools/ktx740-mkimage" "$build/ansible-test"
