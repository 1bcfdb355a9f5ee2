#!/usr/bin/env bash
# The README's first session, run: every "$ " command of its section "A first session"
# is run in a fresh folder, on a terminal (script(1), answering "y" to a question), and
# what the terminal finally shows must be the lines the README gives after it.
# Usage: scripts/readme_session_test.sh README.md KTX740UPD KTX740-MKIMAGE
set -euo pipefail
readme=$1
tool_dir=$(cd "$(dirname "$2")" && pwd)
mkimage_dir=$(cd "$(dirname "$3")" && pwd)
command -v script >/dev/null || { echo "readme_session: script(1) is missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The section's code blocks: "$ command" lines and the lines each one prints.
awk '/^## A first session/ { on = 1; next }
     /^## / { on = 0 }
     on && /^```/ { block = !block; next }
     on && block' "$readme" >"$work/session.txt"
[ -s "$work/session.txt" ] || { echo "readme_session: no session in $readme" >&2; exit 1; }

# What a terminal shows of a program's output: of a line redrawn with carriage
# returns its last drawing; a question answered, with the answer after it.
render() {
  sed 's/\x1b\[K//g' | awk '{
    sub(/\r$/, "")
    n = split($0, part, "\r")
    for (i = 1; i < n; i++) if (part[i] ~ /\? \[y\/N\] $/) print part[i] "y"
    print part[n]
  }'
}

export PATH="$tool_dir:$mkimage_dir:$PATH" COLUMNS=200
cd "$work"
failures=0 ran=0
check() {
  [ -n "$command" ] || return 0
  ran=$((ran + 1))
  # An answer the README shows is typed before the program starts, so the terminal
  # echoes it first. (script(1) lingers over input that nobody reads: none is given
  # to a command that asks nothing.)
  local answer=""
  grep -q '? \[y/N\] y$' "$work/want.txt" && answer=$'y\n'
  printf '%s' "$answer" | script -q -e -c "$command" /dev/null 2>&1 | render |
    sed '1{/^y$/d}' >"$work/got.txt" || true
  if ! diff -u "$work/want.txt" "$work/got.txt" >"$work/diff.txt"; then
    echo "readme_session: \$ $command" >&2
    cat "$work/diff.txt" >&2
    failures=$((failures + 1))
  fi
}

command=""
: >"$work/want.txt"
while IFS= read -r line; do
  if [[ $line == '$ '* ]]; then
    check
    command=${line#'$ '}
    : >"$work/want.txt"
    # Where the README's reader builds and works, not this test.
    case $command in
      export\ PATH=* | cd\ *) command="" ;;
    esac
  else
    printf '%s\n' "$line" >>"$work/want.txt"
  fi
done <"$work/session.txt"
check

echo "readme_session: $ran commands, $failures differ"
[ "$ran" -gt 0 ] && [ "$failures" -eq 0 ]
