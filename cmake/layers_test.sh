#!/usr/bin/env bash
# Checks the includes of the product's sources against the order of the floors:
#   hw -> sim -> flash -> ops -> session -> {cli, ui/Main} -> {ui/qt, ui/win32}
# A product file (any .cc, .c or .h of those folders and of tools/ that is not a
# *_test.cc, *_bench.cc, *_fuzz.cc or *_testutil.{cc,h}) may include from its own
# floor's folder and from the floors below it, except that
#   - it never includes a test helper (*_testutil.h);
#   - cli and ui/* never include each other (ui/qt and ui/win32 include ui/Main), nor
#     do ui/qt and ui/win32;
#   - only sim/ and session/ include sim/ (the emulated machine is reached through the
#     session's choice of backend);
#   - tools/ (developer programs) may include anything below cli, sim/ too.
# Test files include what they test. Prints each violation as "file: include" and
# fails if there is one.
#   cmake/layers_test.sh SOURCE_DIR     checks that tree
#   cmake/layers_test.sh --self-test    checks the check on a small tree of its own
set -euo pipefail

# Prints "file: include (why)" for each refused include of the files named on
# standard input (paths relative to the current folder); the rules above.
check_files() {
  xargs -r awk '
    function folder(path,   parts) {
      split(path, parts, "/")
      if (parts[1] == "ui" && (parts[2] == "Main" || parts[2] == "qt" || parts[2] == "win32"))
        return "ui/" parts[2]
      if (parts[1] ~ /^(hw|sim|flash|ops|session|cli|tools)$/ && path ~ /\//) return parts[1]
      return ""
    }
    # A higher floor may include a lower one.
    function floor(dir) {
      if (dir == "hw") return 0
      if (dir == "sim") return 1
      if (dir == "flash") return 2
      if (dir == "ops") return 3
      if (dir == "session") return 4
      if (dir == "cli" || dir == "ui/Main" || dir == "tools") return 5
      return 6  # ui/qt, ui/win32
    }
    function refusal(from, to, include) {
      if (include ~ /_testutil\.h$/) return "a test helper"
      if (to == "" || from == to) return ""
      if (from == "tools") return floor(to) < 5 ? "" : "tools/ include only what lies below cli"
      if (to == "sim" && from != "session") return "only session/ reaches sim/"
      if (floor(to) >= floor(from)) return "up the floors"
      if (to == "cli" && from ~ /^ui\//) return "the windows never use the command line"
      return ""
    }
    FNR == 1 { from = folder(FILENAME) }
    /^[ \t]*#[ \t]*include[ \t]+"/ {
      include = $0
      sub(/^[^"]*"/, "", include)
      sub(/".*/, "", include)
      why = refusal(from, folder(include), include)
      if (why != "") print FILENAME ": " include " (" why ")"
    }'
}

check_tree() {  # ROOT
  local found folders=() folder
  for folder in hw sim flash ops session cli ui tools; do
    [ ! -d "$1/$folder" ] || folders+=("$folder")
  done
  found=$(cd "$1" && find "${folders[@]}" -type f \( -name '*.cc' -o -name '*.c' -o -name '*.h' \) |
          { grep -vE '_(test|bench|fuzz|testutil)\.(cc|c|h)$' || true; } | sort | check_files)
  [ -z "$found" ] || {
    echo "$found"
    echo "layers_test: $(wc -l <<<"$found") include(s) against the floors" >&2
    return 1
  }
}

# A tree with one include of each kind that is refused, and one of each kind that is
# not; the check must name exactly the refused ones.
tree=
self_test() {
  tree=$(mktemp -d)
  trap 'rm -rf "$tree"' EXIT
  add() {  # FILE INCLUDES...
    mkdir -p "$tree/$(dirname "$1")"
    local file=$1
    shift
    printf '#include "%s"\n' "$@" >"$tree/$file"
  }
  # Allowed.
  add hw/pci.h
  add flash/spi.cc hw/pci.h flash/spi.h
  add session/choice.cc sim/machine.h ops/run.h
  add cli/app.cc session/choice.h ops/run.h hw/pci.h
  add ui/qt/view.cc ui/Main/form.h session/choice.h
  add ui/win32/view.cc ui/Main/form.h layout.h
  add tools/mkimage.cc sim/image_builder.h session/choice.h
  add ops/run_test.cc ops/run_testutil.h sim/machine.h cli/app.h
  add ops/run_testutil.h sim/machine.h
  add ui/Main/form_testutil.h ui/qt/view.h
  check_tree "$tree" || { echo "layers_test: the self-test's clean tree failed" >&2; return 1; }
  # Refused.
  add ops/run.cc ops/run_testutil.h
  add hw/backend.cc flash/spi.h
  add flash/controller.cc sim/chip.h
  add ui/Main/form.cc sim/machine.h
  add ui/qt/app.cc cli/held_signals.h
  add ui/win32/main.cc cli/backend_factory.h
  add cli/cmd.cc ui/Main/form.h
  add ui/Main/view.cc ui/qt/view.h
  add ui/qt/other.cc ui/win32/view.h
  add session/choice.h cli/app.h
  add tools/mkimage2.cc cli/app.h
  local expected="cli/cmd.cc: ui/Main/form.h (up the floors)
flash/controller.cc: sim/chip.h (only session/ reaches sim/)
hw/backend.cc: flash/spi.h (up the floors)
ops/run.cc: ops/run_testutil.h (a test helper)
session/choice.h: cli/app.h (up the floors)
tools/mkimage2.cc: cli/app.h (tools/ include only what lies below cli)
ui/Main/form.cc: sim/machine.h (only session/ reaches sim/)
ui/Main/view.cc: ui/qt/view.h (up the floors)
ui/qt/app.cc: cli/held_signals.h (the windows never use the command line)
ui/qt/other.cc: ui/win32/view.h (up the floors)
ui/win32/main.cc: cli/backend_factory.h (the windows never use the command line)"
  local got status=0
  got=$(check_tree "$tree" 2>/dev/null) || status=$?
  if [ "$got" != "$expected" ] || [ "$status" -eq 0 ]; then
    echo "layers_test: the self-test's tree gave (status $status):" >&2
    diff <(echo "$expected") <(echo "$got") >&2 || true
    return 1
  fi
  echo "layers_test: the self-test passed"
}

if [ "${1:-}" = --self-test ]; then
  self_test
else
  check_tree "${1:?usage: layers_test.sh SOURCE_DIR | --self-test}"
fi
