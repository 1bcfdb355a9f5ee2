#!/bin/sh
# Runs a Windows program under Wine with a console of its own, for tests that send
# console events (Ctrl+C) to the programs it starts:
#   run_with_console.sh LOG WINE PROGRAM [ARGUMENT...]
# Wine gives a program a console only when its standard input is a terminal, so the
# program runs under script(1), which makes one; its output goes to LOG (the terminal
# would add Wine's cursor movements to it) and is shown once it has ended. The exit
# code is the program's.
set -u
log=$1
shift
command=""
for argument in "$@"; do
  command="$command '$argument'"
done
script -qec "$command >'$log' 2>&1" /dev/null >/dev/null 2>&1
status=$?
cat "$log"
exit $status
