#!/usr/bin/env bash
# Checks the window's desktop entry, its polkit action and the launcher between them,
# and its AppStream metadata, as the desktop, polkit and AppStream read them:
# desktop-file-validate passes the entry, the policy is valid against polkit's DTD, the
# entry starts the launcher, the launcher runs pkexec on the program, and the action
# names that program and lets it use the display; appstreamcli validate (offline,
# pedantic) passes the metadata, whose ID is the entry's file name and whose launchable
# is the entry. Prints what is wrong.
#   packaging/desktop_test.sh DESKTOP_ENTRY POLICY LAUNCHER PROGRAM LAUNCHER_PATH METAINFO
set -euo pipefail

entry=$1 policy=$2 launcher=$3 program=$4 launcher_path=$5 metainfo=$6
dtd=/usr/share/polkit-1/policyconfig-1.dtd
failures=0

fail() {
  echo "desktop_test: $*" >&2
  failures=$((failures + 1))
}

for tool in desktop-file-validate xmllint appstreamcli; do
  command -v "$tool" >/dev/null || { echo "desktop_test: $tool is missing" \
    "(scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[ -f "$dtd" ] || { echo "desktop_test: $dtd is missing (package polkitd)" >&2; exit 1; }

desktop-file-validate "$entry" >&2 || fail "desktop-file-validate refuses $entry"
[ "$(sed -n 's/^Exec=//p' "$entry")" = "$launcher_path" ] ||
  fail "the entry's Exec is '$(sed -n 's/^Exec=//p' "$entry")', not $launcher_path"

xmllint --noout --nonet --dtdvalid "$dtd" "$policy" >&2 || fail "$policy is not a valid policy"
annotation() {  # KEY
  xmllint --nonet --xpath "string(//action/annotate[@key='$1'])" "$policy"
}
[ "$(annotation org.freedesktop.policykit.exec.path)" = "$program" ] ||
  fail "the action's exec.path is '$(annotation org.freedesktop.policykit.exec.path)', not $program"
[ "$(annotation org.freedesktop.policykit.exec.allow_gui)" = true ] ||
  fail "the action does not let the program use the display"

sh -n "$launcher" || fail "$launcher is not a shell script"
[ -x "$launcher" ] || fail "$launcher is not executable"
grep -qx "exec pkexec $program \"\$@\"" "$launcher" || fail "$launcher does not run pkexec $program"

appstreamcli validate --no-net --pedantic --explain "$metainfo" >&2 ||
  fail "appstreamcli validate refuses $metainfo"
id=$(basename "$entry" .desktop)
metadata() {  # XPATH
  xmllint --nonet --xpath "string($1)" "$metainfo"
}
[ "$(metadata /component/id)" = "$id" ] ||
  fail "the metadata's ID is '$(metadata /component/id)', not the entry's name $id"
[ "$(metadata "/component/launchable[@type='desktop-id']")" = "$id.desktop" ] ||
  fail "the metadata launches '$(metadata "/component/launchable[@type='desktop-id']")', not $id.desktop"
grep -q '^Keywords=.' "$entry" || fail "$entry has no Keywords"

[ "$failures" -eq 0 ] || exit 1
echo "desktop_test: the desktop entry, the polkit action, the launcher and the metadata agree"
