#!/usr/bin/env bash
# Checks that the manual page and the bash completion keep up with the tool: the
# commands and options that "ktx740upd --help" and each command's --help show, the
# keys of --backend linux:... and sim:... that the tool accepts (those of the
# emulated machine also as its option parser names them), and that the page renders
# at 80 columns without a warning. Prints what differs.
#   packaging/docs_test.sh TOOL MANPAGE COMPLETION SIM_OPTIONS_SOURCE
set -euo pipefail

tool=$1 manpage=$2 completion=$3 sim_source=$4
failures=0

fail() {
  echo "docs_test: $*" >&2
  failures=$((failures + 1))
}

# WHAT FROM_A LIST_A FROM_B LIST_B: the two lists (one item a line) hold the same items.
same() {
  if ! diff -u --label "$1 in $2" --label "$1 in $4" <(sort -u <<<"$3") <(sort -u <<<"$5") >&2; then
    fail "$1 differ"
  fi
}

# The commands and options of --help: the subcommands' names, and the long options
# that begin the lines of the "Options:" block ("-h,--help" gives --help).
help_commands() {
  "$tool" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }'
}
help_options() {  # [COMMAND]
  "$tool" "$@" --help | sed -n '/^Options:/,/^$/p' | awk '/^  -/ { print $1 }' |
    tr ',' '\n' | grep -- '^--'
}

# WORD...: what the completion offers for the last word of "WORD...", through the
# function that "complete -p ktx740upd" names, in a bash of its own.
complete_words() {
  bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"
    shift
    function=$(complete -p ktx740upd | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"
  ' docs_test "$completion" "$@"
}

# The tags of the manual page's tagged paragraphs as "SECTION|SUBSECTION|TAG", the
# tag as it reads on the page (the arguments of an alternating-font macro such as
# .BI run together; \- is a hyphen).
man_tags() {
  awk '
    function tag(line,   macro, rest, out, quoted, i, c) {
      macro = line
      sub(/[ \t].*/, "", macro)
      rest = line
      sub(/^[^ \t]*[ \t]*/, "", rest)
      quoted = 0
      out = ""
      for (i = 1; i <= length(rest); i++) {
        c = substr(rest, i, 1)
        if (c == "\"") { quoted = !quoted; continue }
        if (c == " " && !quoted && length(macro) == 3) continue
        out = out c
      }
      gsub(/\\-/, "-", out)
      gsub(/\\&/, "", out)
      return out
    }
    /^\.SH / { section = substr($0, 5); subsection = ""; gsub(/"/, "", section) }
    /^\.SS / { subsection = substr($0, 5) }
    after_tp { print section "|" subsection "|" tag($0); after_tp = 0; next }
    /^\.TP/ { after_tp = 1 }
  ' "$manpage"
}

# SECTION [SUBSECTION]: the keys of that part's tags ("erase_ms=N, erase_us=N" gives
# erase_ms and erase_us; flashN stands for flash).
man_keys() {
  man_tags | awk -F'|' -v s="$1" -v ss="${2-}" '$1 == s && $2 == ss { print $3 }' |
    sed 's/, /\n/g' | sed 's/=.*//; s/^flash[N0-9]*$/flash/'
}

# The manual page renders without a warning.
if ! warnings=$(MANWIDTH=80 man --warnings -l "$manpage" 2>&1 >/dev/null) || [ -n "$warnings" ]; then
  fail "man --warnings -l $manpage: ${warnings:-failed}"
fi

# Commands.
help_list=$(help_commands)
completion_list=$(complete_words ktx740upd "")
man_list=$(man_tags | awk -F'|' '$1 == "COMMANDS" { split($3, words, " "); print words[1] }')
same commands --help "$help_list" "the completion" "$completion_list"
same commands --help "$help_list" "the manual page" "$man_list"

# Global options, then each command's: the completion offers the command's own and
# the global ones; the manual page documents each once.
global_help=$(help_options)
completion_list=$(complete_words ktx740upd --)
same "global options" --help "$global_help" "the completion" "$completion_list"
all_help=$global_help
for command in $(help_commands); do
  help_list=$(printf '%s\n%s\n' "$(help_options "$command")" "$global_help")
  completion_list=$(complete_words ktx740upd "$command" --)
  same "options of $command" --help "$help_list" "the completion" "$completion_list"
  all_help=$(printf '%s\n%s\n' "$all_help" "$help_list")
done
man_list=$(man_tags | awk -F'|' '$1 == "OPTIONS" { print $3 }' | grep -o -- '--[a-z][a-z-]*')
same options --help "$all_help" "the manual page" "$man_list"

# Backend keys. The emulated machine's come from its option parser: the flags and
# the keys that take a value, and flash (flashN).
source_keys=$(
  awk '/k(Flags|Valued)\[\] = \{/, /\};/' "$sim_source" | grep -o '"[a-z0-9_]*"' | tr -d '"'
  echo flash
)
completion_list=$(complete_words ktx740upd --backend sim: | sed 's/=$//; s/^flash[0-9]*$/flash/')
man_list=$(man_keys BACKENDS sim)
same "sim options" "$sim_source" "$source_keys" "the completion" "$completion_list"
same "sim options" "$sim_source" "$source_keys" "the manual page" "$man_list"
completion_list=$(complete_words ktx740upd --backend linux: | sed 's/=$//')
man_list=$(man_keys BACKENDS linux)
same "linux options" "the completion" "$completion_list" "the manual page" "$man_list"

# Every key the completion offers is one the tool knows (a flag is taken as it is; a
# key that needs a value is refused for lacking one, not as unknown).
for key in $(complete_words ktx740upd --backend sim:); do
  if "$tool" --backend "sim:$key" config 00:00.0 2>&1 >/dev/null | grep -q 'unknown sim option'; then
    fail "the completion offers sim option $key, which the tool does not know"
  fi
done
for key in $(complete_words ktx740upd --backend linux:); do
  if "$tool" --backend "linux:$key/nonexistent" config 00:00.0 2>&1 >/dev/null |
    grep -q 'unknown or malformed option'; then
    fail "the completion offers linux option $key, which the tool does not know"
  fi
done

# --at: the locations of the controllers that list shows, from the tool itself (the
# first word), with the backend typed; the emulated machine's flash file is not made.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
locations=$(complete_words "$tool" --backend "sim:flash=$scratch/flash.bin" update image.bin --at "")
listed=$("$tool" --backend sim list | sed -n 's/^ *[0-9]*  Bus\(..\), Dev\(..\), Fun0\(.\),.*/\L\1:\2.\3/p')
same "locations of --at" "the completion" "$locations" "list" "$listed"
[ "$(wc -l <<<"$locations")" -eq 2 ] || fail "the completion offers '$locations' for --at, not the two controllers"
[ ! -e "$scratch/flash.bin" ] || fail "the completion of --at made the emulated machine's flash file"

if [ "$failures" -ne 0 ]; then
  echo "docs_test: $failures difference(s): bring packaging/ktx740upd.1.in and" \
    "packaging/ktx740upd.bash-completion in step with the tool" >&2
  exit 1
fi
echo "docs_test: the manual page and the completion match the tool"
