#!/usr/bin/env bash
# The Windows window under Xvfb and Wine:
#   scripts/test-gui.sh BUILD_DIR
# Builds ktx740upd_win.exe and its in-process test ktx740upd_win_tests.exe
# (BUILD_DIR/win; where the kernel can't run 32-bit programs, the same sources built for
# 64-bit Windows in BUILD_DIR/win64 run under 64-bit Wine). First the in-process test
# (ui/win32/win32_window_test.cc: the real window and controls against the form's
# table, and the state after each action on the emulated machine), which needs a
# display. Then a smoke test of the real program, with xdotool: without --simulate the
# driver planting check asks whether to load the driver from a folder the user owns
# (Enter, the default, says No), the "Error" box with the finding comes before the
# window, and no driver service is left; --help prints its usage; on the emulated
# machine the window opens in each mode and closes with Alt+F4, ending with 0.
# Screenshots of both modes (window-default.png, window-advanced.png) and of the
# screen under each box (box-*.png) are left in BUILD_DIR/gui-test.
# Wine's output is silenced; a failing run is repeated with Wine's default debug
# output in BUILD_DIR/gui-test/wine.log.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-build}")
jobs=${JOBS:-$(nproc)}
work="$build/gui-test"
started=$(date +%s)

# --- Build -----------------------------------------------------------------------

configure_and_build() {  # DIR CMAKE-ARGS...
  local dir=$1
  shift
  [ -f "$dir/CMakeCache.txt" ] || cmake -S "$root" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" --target ktx740upd_win ktx740upd_win_tests -j"$jobs" >/dev/null
}

configure_and_build "$build/win" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw32.cmake" -DKTX740_WERROR=ON
if /usr/lib/wine/wine --version >/dev/null 2>&1; then
  tree="$build/win"
  loader=wine
  export WINEARCH=win32 WINEPREFIX="$build/wineprefix-gui"
else
  echo "test-gui: this kernel can't run 32-bit programs; the 32-bit program is built," \
    "the window is tested from its 64-bit build under 64-bit Wine" >&2
  configure_and_build "$build/win64" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" -DKTX740_WERROR=ON
  tree="$build/win64"
  loader=/usr/lib/wine/wine64
  export WINEARCH=win64 WINEPREFIX="$build/wineprefix64-gui"
fi
exe="$tree/ui/win32/ktx740upd_win.exe"

# --- The session: Xvfb, Wine, clean-up on every way out -----------------------------

rm -rf "$work"
mkdir -p "$work" "$WINEPREFIX"
xvfb_pid=
cleanup() {
  if [ -f "$work/app.pid" ]; then kill "$(cat "$work/app.pid")" 2>/dev/null || true; fi
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number once it accepts clients.
# Large enough for the window that shows the diagnostics panel too.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" \
  </dev/null >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "test-gui: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver -p </dev/null >/dev/null 2>&1
timeout 300 "$loader" wineboot.exe </dev/null >/dev/null 2>&1 ||
  { echo "test-gui: wineboot failed or hung" >&2; exit 1; }
# Without a window manager Wine draws the frames itself; its message boxes then
# close at once instead of after two seconds.
timeout 60 "$loader" reg.exe add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f \
  </dev/null >/dev/null 2>&1

# --- Steps -----------------------------------------------------------------------

cp "$exe" "$work/ktx740upd_win.exe"
title="ktx740upd_win"  # the program's name: the caption of its message boxes
caption="KTX740 Header Update Tool v1.0.0.1"

fail() {
  echo "test-gui: FAILED: $*" >&2
  exit 1
}

# Polls COMMAND every 0.1 s until it succeeds; fails with WHAT after SECONDS.
wait_for() {  # SECONDS WHAT COMMAND...
  local seconds=$1 what=$2
  shift 2
  local tries=$((seconds * 10))
  while ! "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "$what (waited ${seconds}s)"
    sleep 0.1
  done
}

window_named() { timeout 10 xdotool search --name "^$1\$" 2>/dev/null | head -n 1; }
window_exists() { [ -n "$(window_named "$1")" ]; }
window_gone() { [ -z "$(window_named "$1")" ]; }
# Shown on the screen (a window that exists may still be hidden).
window_shown() { [ -n "$(timeout 10 xdotool search --onlyvisible --name "^$1\$" 2>/dev/null)" ]; }
# True once window ID has the keyboard; otherwise asks for it (Wine normally gives
# a new box or dialog the keyboard itself) and is false.
has_keyboard() {  # ID
  [ "$(timeout 10 xdotool getwindowfocus 2>/dev/null)" = "$1" ] && return 0
  timeout 10 xdotool windowfocus "$1" >/dev/null 2>&1 || true
  return 1
}

# Waits for the box or window NAME and gives it the keyboard.
take_keyboard() {  # NAME
  wait_for 60 "the window '$1' to open" window_exists "$1"
  wait_for 10 "the keyboard on '$1'" has_keyboard "$(window_named "$1")"
}

# The operator reads a box and presses Enter; the screen is kept as FILE.
dismiss_box() {  # NAME FILE
  take_keyboard "$1"
  sleep 0.2  # let the box paint
  import -window root "$work/$2"
  timeout 10 xdotool key Return
  wait_for 10 "the box '$1' to close" window_gone "$1"
}

# Starts the program with ARGS.
launch() {  # ARGS...
  rm -f "$work/app.pid"
  (cd "$work" && exec "$loader" ./ktx740upd_win.exe "$@" </dev/null >>"$work/wine.log" 2>&1) &
  echo $! >"$work/app.pid"
}

# The window with its frame, cut from a screenshot of the whole screen.
screenshot() {  # FILE
  local WINDOW X Y WIDTH HEIGHT SCREEN
  eval "$(timeout 10 xdotool getwindowgeometry --shell "$(window_named "$caption")")"
  timeout 10 xdotool mousemove --sync 0 0  # no button lit up under the pointer
  sleep 0.3  # let the last paint reach the screen
  import -window root "$work/screen.png"
  convert "$work/screen.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$1"
}

# Alt+F4 on the window, as the operator closes it; it must end by itself, with 0.
close_window() {
  local pid
  pid=$(cat "$work/app.pid")
  take_keyboard "$caption"
  timeout 10 xdotool key alt+F4
  wait_for 20 "the program to end after Alt+F4" eval "! kill -0 $pid 2>/dev/null"
  wait "$pid" || fail "the program ended with status $?"
  rm -f "$work/app.pid"
}

# The WINIO service's registry key: reg.exe ends with 0 when it is there, 1 when not.
driver_service() {  # 0|1
  local status=0
  timeout 30 "$loader" reg.exe query 'HKLM\System\CurrentControlSet\Services\WINIO' \
    </dev/null >/dev/null 2>&1 || status=$?
  [ "$status" -eq "$1" ]
}

# The window in this process, against the form's table and after each action.
in_process() {
  local test="$tree/ui/win32/ktx740upd_win_tests.exe"
  (cd "$work" && timeout 600 "$loader" "$test" </dev/null >"$work/window-test.log" 2>&1) || {
    cat "$work/window-test.log" >&2
    fail "ktx740upd_win_tests.exe"
  }
  grep -E '^\[  PASSED  \]' "$work/window-test.log" | tr -d '\r'
}

scenario() {
  in_process

  # The real way, through the WinIo driver. Under Wine the user owns the program's
  # folder, so the driver planting check asks first, No the default: Enter answers No,
  # and nothing is installed. The first listing then reports the finding in the
  # "Error" box before the window shows.
  rm -f "$work/ktx740upd_win.ini"
  launch
  dismiss_box "$title" box-planting.png
  take_keyboard Error
  ! window_shown "$caption" || fail "the window showed before the driver's error"
  dismiss_box Error box-driver.png
  wait_for 60 "the window to open (no driver)" window_shown "$caption"
  driver_service 1 || fail "the WINIO service was installed though the operator said No"
  close_window
  driver_service 1 || fail "the WINIO service is there after the exit"

  # --help: the usage on standard output, and nothing else happens.
  (cd "$work" && timeout 60 "$loader" ./ktx740upd_win.exe --help </dev/null >"$work/help.txt" \
    2>>"$work/wine.log") || fail "--help ended with status $?"
  [ "$(head -n 1 "$work/help.txt" | tr -d '\r')" = "Usage: ktx740upd_win.exe [--simulate[=OPTIONS]]" ] ||
    fail "--help wrote '$(head -n 1 "$work/help.txt")'"
  grep -q -- '--simulate\[=OPTIONS\]  run on the emulated machine' "$work/help.txt" ||
    fail "--help does not describe --simulate"

  # On the emulated machine, in the default mode (no settings file), then the advanced.
  launch --simulate
  wait_for 60 "the window to open (default mode)" window_shown "$caption"
  window_gone "$title" || fail "a box opened with the window"
  screenshot "$work/window-default.png"
  close_window
  printf '[KESTREL]\r\nRDVersion=1\r\n' >"$work/ktx740upd_win.ini"
  launch --simulate
  wait_for 60 "the window to open (advanced mode)" window_shown "$caption"
  screenshot "$work/window-advanced.png"
  close_window
}

# Runs the scenario in a subshell (fail ends it); on failure the screen is kept, and
# the scenario runs once more with Wine's debug output.
attempt() {
  set +e
  (scenario)
  local status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    import -window root "$work/failure.png" 2>/dev/null || true
    if [ -f "$work/app.pid" ]; then kill "$(cat "$work/app.pid")" 2>/dev/null || true; fi
    rm -f "$work/app.pid"
  fi
  return "$status"
}

if ! attempt; then
  echo "test-gui: the screen is in $work/failure.png; running again with Wine's debug output" >&2
  export -n WINEDEBUG
  attempt || true
  echo "test-gui: Wine's output is in $work/wine.log:" >&2
  tail -n 40 "$work/wine.log" >&2 || true
  exit 1
fi
echo "test-gui: passed in $(($(date +%s) - started))s; screenshots in $work"
