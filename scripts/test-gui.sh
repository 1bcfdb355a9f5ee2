#!/usr/bin/env bash
# Uses the window as a person would, under Xvfb and Wine:
#   scripts/test-gui.sh BUILD_DIR
# Builds ktx740upd_win.exe (BUILD_DIR/win; where the kernel can't run 32-bit programs,
# the same program built for 64-bit Windows in BUILD_DIR/win64 runs under 64-bit Wine)
# and ktx740-mkimage (BUILD_DIR/asan). Then, with xdotool: without --simulate the
# driver planting check asks whether to load the driver from a folder the user owns
# (Enter, the default, says No), and the "Error" box with the finding comes before the
# window and at every listing; on the emulated machine it measures every control of each mode
# against the form's table (ui/Main/form_layout.h: place and size within its parent,
# visibility, the labels of the labelled boxes, the client area), checks that the first
# focus is the controller box and walks the tab order (no hidden, disabled or
# read-only version box on the way), runs an erase on a controller that another
# program holds (the short status text, the whole one as the box's tooltip), picks
# each controller and reads its flash header version, loads an image through the
# file dialog, edits the loaded path (the version boxes empty and Run is disabled),
# loads it again, updates the flash and, the controller free again while the reboot
# box is open, dismisses the box, checks the emulated
# flash file and that the keyboard focus is back on Run, compares from the keyboard,
# presses Run after the loaded file changed on the disk (the check at Run refuses it),
# compares on the controller in D3hot (the power status, "Scan all device." and the
# emulated rescan in that order), backs up into a new file named in the Browse dialog,
# answers a size that is not a number with the error box, erases with Enter on Run
# (the controller free while its reboot box is open). Last, in a window
# enlarged by the test aid --test-show-all, it reaches the diagnostics panel by Tab,
# lists the PCI functions, dumps two of them, reads the first controller's BAR5
# registers, and checks the grid's column widths and row height on the screen.
# The controls' state is read from the window's --test-dump file, effects from the
# flash files and the boxes' window titles. Screenshots of both modes
# (window-default.png, window-advanced.png), of the edited path (window-edited-path.png),
# of the diagnostics panel (diagnostics-pci.png, diagnostics-memory.png) and of the
# screen under each message box (box-*.png) are left in BUILD_DIR/gui-test.
# Wine's output is silenced; a failing run is repeated with Wine's default debug
# output in BUILD_DIR/gui-test/wine.log.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-build}")
jobs=${JOBS:-$(nproc)}
work="$build/gui-test"
started=$(date +%s)

# --- Build -----------------------------------------------------------------------

configure_and_build() {  # DIR TARGET CMAKE-ARGS...
  local dir=$1 target=$2
  shift 2
  [ -f "$dir/CMakeCache.txt" ] || cmake -S "$root" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" --target "$target" -j"$jobs" >/dev/null
}

# The test build of the window (ui/win32/CMakeLists.txt): the shipped one has no test aids.
configure_and_build "$build/win" ktx740upd_win_test \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw32.cmake" -DKTX740_WERROR=ON
if /usr/lib/wine/wine --version >/dev/null 2>&1; then
  exe="$build/win/ui/win32/test-aids/ktx740upd_win.exe"
  loader=wine
  export WINEARCH=win32 WINEPREFIX="$build/wineprefix-gui"
else
  echo "test-gui: this kernel can't run 32-bit programs; the 32-bit program is built," \
    "the window is tested from its 64-bit build under 64-bit Wine" >&2
  configure_and_build "$build/win64" ktx740upd_win_test \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" -DKTX740_WERROR=ON
  exe="$build/win64/ui/win32/test-aids/ktx740upd_win.exe"
  loader=/usr/lib/wine/wine64
  export WINEARCH=win64 WINEPREFIX="$build/wineprefix64-gui"
fi
configure_and_build "$build/asan" ktx740-mkimage \
  -DCMAKE_BUILD_TYPE=Debug -DKTX740_WERROR=ON -DKTX740_SANITIZE=ON
mkimage="$build/asan/tools/ktx740-mkimage"

# --- The session: Xvfb, Wine, clean-up on every way out -----------------------------

rm -rf "$work"
mkdir -p "$work" "$WINEPREFIX"
xvfb_pid=
cleanup() {
  if [ -f "$work/app.pid" ]; then kill "$(cat "$work/app.pid")" 2>/dev/null || true; fi
  if [ -s "$work/held" ]; then kill "$(cat "$work/held")" 2>/dev/null || true; fi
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

# --- Test data -------------------------------------------------------------------

cp "$exe" "$work/ktx740upd_win.exe"
chip=524288
# The update image: header version 02.00.00.07 with a 4K option ROM, 8K in all.
"$mkimage" "$work/new.bin" --version 2.0.0.7 --option-rom --rom-offset 0x1000 --rom-size 4K \
  >/dev/null
# The second controller's flash: header version 03.02.01.00, the rest erased.
"$mkimage" "$work/flash1.orig.bin" --version 3.2.1.0 --size "$chip" >/dev/null

winpath() { printf 'Z:%s' "${1//\//\\}"; }
simulate="--simulate=flash=$(winpath "$work/flash0.bin"),flash1=$(winpath "$work/flash1.bin"),erase_ms=200"
dump="$work/dump.txt"
title="ktx740upd_win"  # the program's name: the caption of its message boxes
caption="KTX740 Header Update Tool v1.0.0.1"

# --- Steps -----------------------------------------------------------------------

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

# A control's state as the window last wrote it ("StatusEdit.text").
field() { sed -n "s/^$1=//p" "$dump" 2>/dev/null | head -n 1; }
field_is() { [ "$(field "$1")" = "$2" ]; }
expect() {  # KEY VALUE, within 10 s
  local tries=100
  while ! field_is "$1" "$2"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "$1 is '$(field "$1")', expected '$2'"
    sleep 0.1
  done
}
# The dump escapes a backslash as two.
escaped() { printf '%s' "${1//\\/\\\\}"; }

# Clicks the middle of a control, or a point DX, DY inside it.
click() {  # CONTROL [DX DY]
  local x y w h
  IFS=, read -r x y w h <<<"$(field "$1.rect")"
  [ -n "$h" ] || fail "no place for $1"
  point $((x + ${2:-$((w / 2))})) $((y + ${3:-$((h / 2))}))
}

# Moves the pointer onto X, Y and clicks. It always arrives from a pixel away: a
# window that opened under a resting pointer hears of it only when it moves.
point() {  # X Y
  timeout 10 xdotool mousemove --sync $(($1 + 1)) $(($2 + 1)) mousemove --sync "$1" "$2" click 1
}

window_named() { timeout 10 xdotool search --name "^$1\$" 2>/dev/null | head -n 1; }
window_exists() { [ -n "$(window_named "$1")" ]; }
window_gone() { [ -z "$(window_named "$1")" ]; }
# True once window ID has the keyboard; otherwise asks for it (Wine normally gives
# a new box or dialog the keyboard itself) and is false.
has_keyboard() {  # ID
  [ "$(timeout 10 xdotool getwindowfocus 2>/dev/null)" = "$1" ] && return 0
  timeout 10 xdotool windowfocus "$1" >/dev/null 2>&1 || true
  return 1
}

# Waits for the box or dialog NAME and gives it the keyboard.
take_keyboard() {  # NAME
  wait_for 60 "the window '$1' to open" window_exists "$1"
  wait_for 10 "the keyboard on '$1'" has_keyboard "$(window_named "$1")"
}

# The operator reads a message box and presses Enter; the screen is kept as FILE.
dismiss_box() {  # FILE
  take_keyboard "$title"
  sleep 0.2  # let the box paint
  import -window root "$work/$1"
  timeout 10 xdotool key Return
  wait_for 10 "the box to close" window_gone "$title"
}

# Picks item INDEX of the controller combo box with the mouse.
pick_controller() {  # INDEX
  local x y w h item
  IFS=, read -r x y w h <<<"$(field comboPCIeDeviceList.rect)"
  click comboPCIeDeviceList $((w - 8)) $((h / 2))
  expect comboPCIeDeviceList.dropped 1
  item=$(field comboPCIeDeviceList.itemHeight)
  point $((x + w / 2)) $((y + h + 1 + $1 * item + item / 2))
  expect comboPCIeDeviceList.dropped 0
  expect comboPCIeDeviceList.index "$1"
}

# Starts the program with ARGS and the state dump.
launch() {  # ARGS...
  rm -f "$dump" "$work/app.pid"
  (cd "$work" && exec "$loader" ./ktx740upd_win.exe "$@" "--test-dump=$(winpath "$dump")" \
    </dev/null >>"$work/wine.log" 2>&1) &
  echo $! >"$work/app.pid"
}

start_window() {  # MODE [ARGS...]
  local mode=$1
  shift
  launch "$simulate" "$@"
  wait_for 60 "the window to open ($mode mode)" field_is caption "$caption"
  wait_for 10 "the window on the screen" window_exists "$caption"
}

# Exit, as the operator closes the program; it must end by itself, with 0.
exit_window() {
  local pid
  pid=$(cat "$work/app.pid")
  click ExitBtn
  wait_for 20 "the program to end after Exit" eval "! kill -0 $pid 2>/dev/null"
  wait "$pid" || fail "the program ended with status $?"
  rm -f "$work/app.pid"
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

# The 14 controls that only the advanced mode shows, and the ones always shown.
advanced=(Label2 cbVID txtVID cbClassCode txtClassCode lbltxtBinHasOptionROM
  lbltxtFlashHasOptionROM RadCompareFlash RadEraseFlash RadBackupSpecifiedSize txtBackupSize
  Label1 BackupFileEdit BackupBtn)
always=(diskLabel comboPCIeDeviceList btnRefresh FwFilenameEdit LoadBtn BinHeaderVerLableEdit
  HeaderVerLableEdit StatusEdit GroupBox1 RadUpdateFlash UpdateBtn ExitBtn CGauge1)

expect_shown() {  # 0|1 CONTROLS...
  local shown=$1
  shift
  for control in "$@"; do expect "$control.visible" "$shown"; done
}

# --- The form's table --------------------------------------------------------------

layout="$root/ui/Main/form_layout.h"
# An integer constant of the form's headers.
constant() {
  sed -nE "s/^constexpr int $1 = (-?[0-9]+);.*/\1/p" "$layout" "$root/ui/Main/form_texts.h"
}
# One line per row of the table: NAME KIND LEFT TOP WIDTH HEIGHT STATE.
layout_rows() {
  sed -nE 's/^ *\{Control::(\w+), ControlKind::(\w+), [A-Za-z:0-9]+, "[^"]*", ([0-9]+), ([0-9]+), ([0-9]+), ([0-9]+), [^,]+, ([^,]+), [0-9]+\},$/\1 \2 \3 \4 \5 \6 \7/p' \
    "$layout"
}

# Every control where the form's table puts it, within its parent's client area (the
# window's or its group box's), and shown as MODE shows it; a labelled box's label
# ends the form's spacing left of the box, centred on its height.
check_geometry() {  # default|advanced
  local mode=$1 rows=0 name kind left top width height state shown x y w h
  local spacing label_height
  spacing=$(constant kLabelSpacing)
  label_height=$(constant kLabelHeight)
  expect clientSize "$(constant kClientWidth),$(constant kClientHeight)"
  while read -r name kind left top width height state; do
    rows=$((rows + 1))
    expect "$name.place" "$left,$top,$width,$height"
    shown=1
    [[ $state == *kInvisible* ]] && shown=0
    if [ "$mode" = default ] && [[ " ${advanced[*]} " == *" $name "* ]]; then shown=0; fi
    expect "$name.visible" "$shown"
    if [ "$kind" = kLabelledEdit ]; then
      IFS=, read -r x y w h <<<"$(field "$name.label.place")"
      [ "$((x + w))" -eq "$((left - spacing))" ] && [ "$h" -eq "$label_height" ] &&
        [ "$y" -eq "$((top + (height - label_height) / 2))" ] ||
        fail "$name's label is at $x,$y size ${w}x$h"
      expect "$name.label.visible" "$shown"
    fi
  done < <(layout_rows)
  [ "$rows" -gt 0 ] && [ "$rows" -eq "$(grep -c '^ *{Control::' "$layout")" ] ||
    fail "only $rows rows of the form's table could be read"
}

# The WINIO service's registry key: reg.exe ends with 0 when it is there, 1 when not.
driver_service() {  # 0|1
  local status=0
  timeout 30 "$loader" reg.exe query 'HKLM\System\CurrentControlSet\Services\WINIO' \
    </dev/null >/dev/null 2>&1 || status=$?
  [ "$status" -eq "$1" ]
}

scenario() {
  rm -f "$work/flash0.bin" "$work/backup.bin"  # the machine makes flash0: header 01.00.02.05
  cp "$work/flash1.orig.bin" "$work/flash1.bin"

  # The real way, through the WinIo driver. Under Wine the user owns the program's
  # folder, so the driver planting check asks first, No the default: Enter answers No,
  # and nothing is installed. The first listing then reports the finding in the
  # "Error" box before the window shows, and every later listing again.
  rm -f "$work/ktx740upd_win.ini"
  launch
  dismiss_box box-planting.png
  take_keyboard Error
  [ ! -e "$dump" ] || fail "the window showed before the driver's error"
  sleep 0.2  # let the box paint
  import -window root "$work/box-driver.png"
  timeout 10 xdotool key Return
  wait_for 10 "the Error box to close" window_gone Error
  wait_for 60 "the window to open (no driver)" field_is caption "$caption"
  expect comboPCIeDeviceList.items ""
  expect HeaderVerLableEdit.text ""
  expect BtnReadPci.enabled 0
  expect BtnReadMem.enabled 0
  driver_service 1 || fail "the WINIO service was installed though the operator said No"
  click btnRefresh
  take_keyboard Error
  timeout 10 xdotool key Return
  wait_for 10 "the Error box to close" window_gone Error
  exit_window
  driver_service 1 || fail "the WINIO service is there after the exit"

  # --help: the usage on standard output, and nothing else happens.
  (cd "$work" && timeout 60 "$loader" ./ktx740upd_win.exe --help </dev/null >"$work/help.txt" \
    2>>"$work/wine.log") || fail "--help ended with status $?"
  [ "$(head -n 1 "$work/help.txt" | tr -d '\r')" = "Usage: ktx740upd_win.exe [--simulate[=OPTIONS]]" ] ||
    fail "--help wrote '$(head -n 1 "$work/help.txt")'"
  grep -q -- '--simulate\[=OPTIONS\]  run on the emulated machine' "$work/help.txt" ||
    fail "--help does not describe --simulate"

  # Default mode: no settings file. The first focus is the first control of the tab
  # order that the operator sees (not the diagnostics panel outside the client area).
  start_window default
  expect focus comboPCIeDeviceList
  expect_shown 0 "${advanced[@]}" RadBackupHeader RadBackupOptionROM
  expect_shown 1 "${always[@]}"
  expect BackupFileEdit.label.visible 0
  check_geometry default
  expect HeaderVerLableEdit.text "01.00.02.05"
  screenshot "$work/window-default.png"
  exit_window

  # Advanced mode.
  printf '[KESTREL]\r\nRDVersion=1\r\n' >"$work/ktx740upd_win.ini"
  start_window advanced
  expect_shown 1 "${advanced[@]}" "${always[@]}"
  expect_shown 0 RadBackupHeader RadBackupOptionROM
  check_geometry advanced
  expect UpdateBtn.enabled 0
  expect BackupFileEdit.label.enabled 0
  expect RadUpdateFlash.checked 1
  expect comboPCIeDeviceList.items \
    "Bus02, Dev00, Fun00, VID1CE5, DID0740|Bus05, Dev00, Fun00, VID1CE5, DID0740"
  expect comboPCIeDeviceList.index 0
  expect HeaderVerLableEdit.text "01.00.02.05"
  expect lbltxtFlashHasOptionROM.text "Yes"
  screenshot "$work/window-advanced.png"

  # The tab order, from the controller box round to it again; disabled controls, the
  # radio buttons that are not checked, the boxes that only show a version and the
  # diagnostics panel outside the client area are passed over.
  expect focus comboPCIeDeviceList
  click comboPCIeDeviceList 20
  expect focus comboPCIeDeviceList
  local order=(FwFilenameEdit LoadBtn StatusEdit ExitBtn RadUpdateFlash btnRefresh cbVID txtVID
    cbClassCode txtClassCode comboPCIeDeviceList)
  for control in "${order[@]}"; do
    timeout 10 xdotool key Tab
    expect focus "$control"
  done

  # Another program holds the first controller (the lock on its flash file, as Wine
  # takes it for the program, here taken from Linux): Run says so in words that fit the
  # status box, the whole account in its tooltip, and touches nothing.
  rm -f "$work/held"
  hold_flash "$work/flash0.bin" &
  wait_for 10 "the other program's lock" test -s "$work/held"
  click RadEraseFlash
  cp "$work/flash0.bin" "$work/flash0.before.bin"
  click UpdateBtn
  expect StatusEdit.text "Controller in use by another program"
  expect StatusEdit.hint "Controller 02:00.0 is in use by another program; nothing was done"
  local room
  room=$(field StatusEdit.room)
  [ "$room" -ge 2 ] || fail "the status box's text has $room pixels to spare"
  cmp -s "$work/flash0.bin" "$work/flash0.before.bin" || fail "the held controller's flash changed"
  release_flash
  click RadUpdateFlash

  # Each controller's flash header.
  pick_controller 1
  expect HeaderVerLableEdit.text "03.02.01.00"
  expect lbltxtFlashHasOptionROM.text "No"
  pick_controller 0
  expect HeaderVerLableEdit.text "01.00.02.05"
  expect lbltxtFlashHasOptionROM.text "Yes"

  load_image

  # The operator's mistake: the loaded path edited by hand. The box no longer names
  # the file that was checked, so nothing of it is shown and Run waits for a load.
  click FwFilenameEdit
  timeout 10 xdotool key End
  timeout 10 xdotool type --delay 10 x
  expect FwFilenameEdit.text "$(escaped "$(winpath "$work/new.bin")")x"
  expect BinHeaderVerLableEdit.text ""
  expect lbltxtBinHasOptionROM.text ""
  expect UpdateBtn.enabled 0
  screenshot "$work/window-edited-path.png"
  timeout 10 xdotool key BackSpace
  expect FwFilenameEdit.text "$(escaped "$(winpath "$work/new.bin")")"
  expect UpdateBtn.enabled 0
  load_image

  # Update controller 0, then the reboot notice, while which the controller is free
  # for other programs. The keyboard focus goes back to Run, and Tab goes on from there.
  click UpdateBtn
  take_keyboard "$title"
  lock_is_free "$work/flash0.bin" || fail "the controller stays locked while the reboot box is open"
  dismiss_box box-updated.png
  expect StatusEdit.text "SPI Flash Updated Successfully."
  expect CGauge1.percent 100
  expect focus UpdateBtn
  timeout 10 xdotool key Tab
  expect focus RadUpdateFlash
  local size
  size=$(stat -c %s "$work/new.bin")
  cmp -s -n "$size" "$work/new.bin" "$work/flash0.bin" || fail "flash0.bin does not start with the image"
  [ "$(tail -c +$((size + 1)) "$work/flash0.bin" | tr -d '\377' | wc -c)" -eq 0 ] ||
    fail "flash0.bin is not erased beyond the image"
  [ "$(stat -c %s "$work/flash0.bin")" -eq "$chip" ] || fail "flash0.bin is not the chip's size"
  # Refresh lists again and reads the new header back from the flash.
  click btnRefresh
  expect HeaderVerLableEdit.text "02.00.00.07"

  # Compare, from the keyboard: back from the radio button to Run, then Space.
  click RadCompareFlash
  expect RadCompareFlash.checked 1
  expect UpdateBtn.enabled 1
  expect focus RadCompareFlash
  timeout 10 xdotool key shift+Tab
  expect focus UpdateBtn
  timeout 10 xdotool key space
  expect StatusEdit.text "Compared SPI Flash successfully"
  expect focus UpdateBtn
  window_gone "$title" || fail "a box opened after the compare"

  # The loaded file changed on the disk before Run: Run checks it again, says what Load
  # File would say and stays disabled; the focus goes on to the next control in tab
  # order. Choosing the action again loads the file anew.
  cp "$work/new.bin" "$work/new.bin.orig"
  printf 'not a header image' >"$work/new.bin"
  timeout 10 xdotool key space
  expect StatusEdit.text "The file's format is incorrect"
  expect BinHeaderVerLableEdit.text ""
  expect UpdateBtn.enabled 0
  expect focus RadCompareFlash
  mv "$work/new.bin.orig" "$work/new.bin"
  click RadUpdateFlash
  click RadCompareFlash
  expect BinHeaderVerLableEdit.text "02.00.00.07"
  expect UpdateBtn.enabled 1

  # The controller in D3hot: the power status, "Scan all device." and the disk rescan
  # come before the action, in this order (its flash holds another image).
  pick_controller 1
  expect rescans 0
  click UpdateBtn
  expect StatusEdit.text "Comparision is failed"
  expect rescans 1
  local trace
  trace=$(field trace)
  [[ $trace == *'|Power Status: B\n|Scan all device.|<rescan>||Comparision is failed' ]] ||
    fail "the status texts and the rescan came as '$trace'"
  pick_controller 0

  # Back up 8 KB into a file that does not exist yet, named in the Browse dialog.
  click RadBackupSpecifiedSize
  expect RadBackupSpecifiedSize.checked 1
  expect txtBackupSize.enabled 1
  expect BackupBtn.enabled 1
  expect UpdateBtn.enabled 0
  click txtBackupSize
  timeout 10 xdotool type --delay 10 8
  expect txtBackupSize.text 8
  click BackupBtn
  take_keyboard Open
  timeout 10 xdotool type --delay 10 "$(winpath "$work/backup.bin")"
  timeout 10 xdotool key Return
  wait_for 10 "the file dialog to close" window_gone Open
  expect BackupFileEdit.text "$(escaped "$(winpath "$work/backup.bin")")"
  expect UpdateBtn.enabled 1
  click UpdateBtn
  expect StatusEdit.text "Backup SPI flash successfully"
  cmp -s "$work/backup.bin" "$work/new.bin" || fail "backup.bin is not the flash's first 8 KB"

  # A size that is not a whole number: the error box when the backup is chosen again.
  click txtBackupSize
  timeout 10 xdotool key End BackSpace
  timeout 10 xdotool type --delay 10 abc
  expect txtBackupSize.text abc
  click RadEraseFlash
  expect txtBackupSize.enabled 0
  click RadBackupSpecifiedSize
  dismiss_box box-not-a-number.png
  expect txtBackupSize.enabled 1

  # Erase Flash from the keyboard (back from the radio button to Run, then Enter), then
  # its reboot notice, while which the controller is free.
  click RadEraseFlash
  expect RadEraseFlash.checked 1
  expect UpdateBtn.enabled 1
  timeout 10 xdotool key shift+Tab
  expect focus UpdateBtn
  timeout 10 xdotool key Return
  take_keyboard "$title"
  lock_is_free "$work/flash0.bin" || fail "the controller stays locked while the reboot box is open"
  dismiss_box box-erased.png
  expect StatusEdit.text "SPI Flash Erased successfully"
  [ "$(tr -d '\377' <"$work/flash0.bin" | wc -c)" -eq 0 ] || fail "flash0.bin is not erased"
  cmp -s "$work/flash1.bin" "$work/flash1.orig.bin" || fail "the other controller's flash changed"

  exit_window

  diagnostics
}

# The lock another program takes on an emulated flash file: Wine keeps the byte that
# the program locks (at 2^62) locked for Linux's processes too, so a POSIX lock of it
# from here stands for a second program. hold_flash holds it (its process ID then in
# $work/held) until release_flash; lock_is_free is true when it can be taken now.
lock_byte() {  # FILE hold|try
  python3 - "$1" "$2" "$work/held" <<'PY'
import fcntl, os, sys, time
with open(sys.argv[1], "rb+") as f:
    try:
        fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 1 << 62)
    except OSError:
        sys.exit(1)
    if sys.argv[2] == "hold":
        with open(sys.argv[3], "w") as held:
            held.write(str(os.getpid()))
        while True:
            time.sleep(1)
PY
}
hold_flash() { lock_byte "$1" hold; }
release_flash() {
  if [ -s "$work/held" ]; then kill "$(cat "$work/held")" 2>/dev/null || true; fi
  rm -f "$work/held"
}
lock_is_free() { lock_byte "$1" try; }

# Load File: the path typed into the file dialog.
load_image() {
  click LoadBtn
  take_keyboard Open
  timeout 10 xdotool type --delay 10 "$(winpath "$work/new.bin")"
  timeout 10 xdotool key Return
  wait_for 10 "the file dialog to close" window_gone Open
  expect FwFilenameEdit.text "$(escaped "$(winpath "$work/new.bin")")"
  expect BinHeaderVerLableEdit.text "02.00.00.07"
  expect lbltxtBinHasOptionROM.text "Yes"
  expect UpdateBtn.enabled 1
}

# Where the lines of a grid lie along one pixel row or column (GEOMETRY, as WxH+X+Y)
# of a screenshot: the last pixel of each run of the lines' colour, which is the
# colour of most one-pixel runs.
line_ends() {  # SCREENSHOT GEOMETRY
  convert "$1" -crop "$2" +repage -depth 8 txt:- | awk 'NR > 1 { print $3 }' | awk '
    { colour[NR] = $1 }
    END {
      for (i = 1; i <= NR; i = j + 1) {
        for (j = i; j < NR && colour[j + 1] == colour[i]; ++j) {}
        if (j == i) ++single[colour[i]]
      }
      for (c in single) if (line == "" || single[c] > single[line]) line = c
      for (i = 1; i <= NR; ++i)
        if (colour[i] == line && (i == NR || colour[i + 1] != line))
          printf "%s%d", (n++ ? " " : ""), i - 1
      print ""
    }'
}

# The sizes of the cells between the line ends on standard input.
cell_sizes() {
  awk '{ for (i = 1; i <= NF; ++i)
           printf "%s%d", (i > 1 ? "," : ""), $i - (i > 1 ? $(i - 1) : -1) - 1
         print "" }'
}

# The empty grid as the screen shows it: its column widths along a pixel row through
# its fifth data row, its row heights down a pixel column through its fourth data
# column, measured between the painted lines; the form's table gives column 1 its
# own width.
check_grid() {
  local x y w h columns rows i size
  IFS=, read -r x y w h <<<"$(field GridHex.client)"
  size=$(constant kGridSize)  # rows and columns, the headers' included
  timeout 10 xdotool mousemove --sync 0 0
  sleep 0.3  # let the last paint reach the screen
  import -window root "$work/screen.png"
  columns="$(constant kGridDefaultColumnWidth),$(constant kGridColumn1Width)"
  for ((i = 2; i < size; ++i)); do columns+=",$(constant kGridDefaultColumnWidth)"; done
  rows=$(constant kGridRowHeight)
  for ((i = 1; i < size; ++i)); do rows+=",$(constant kGridRowHeight)"; done
  local measured
  measured=$(line_ends "$work/screen.png" "${w}x1+$x+$((y + 93))" | cell_sizes)
  [ "$measured" = "$columns" ] || fail "the grid's columns are $measured pixels wide, not $columns"
  measured=$(line_ends "$work/screen.png" "1x$h+$((x + 100))+$y" | cell_sizes)
  [ "$measured" = "$rows" ] || fail "the grid's rows are $measured pixels high, not $rows"
}

# A function's summary as the dump shows MemoPci's text.
summary() {  # VENDOR DEVICE CLASS BAR0 BAR1 BAR2 BAR3 BAR4 BAR5 ROM
  local i
  printf 'Vendor ID\\t %s\\r\\nDevice ID\\t %s\\r\\nClass Code\\t %s' "$1" "$2" "$3"
  for i in 0 1 2 3 4 5; do printf '\\r\\nBAR%d\\t\\t %s' "$i" "${*:$((4 + i)):1}"; done
  printf '\\r\\nExpansion ROM\\t %s' "${10}"
}

# Presses KEY COUNT times, then expects the focus on CONTROL.
keys_to() {  # KEY COUNT CONTROL
  local i
  for ((i = 0; i < $2; ++i)); do timeout 10 xdotool key "$1"; done
  expect focus "$3"
}

# The diagnostics panel lies outside the window that the operator has: the test aid
# --test-show-all enlarges it, and the panel is reached by Tab as the operator would.
diagnostics() {
  start_window "diagnostics panel" --test-show-all
  check_grid
  click comboPCIeDeviceList 20
  expect focus comboPCIeDeviceList
  keys_to shift+Tab 2 BtnReadPci

  # Every function of the emulated machine; the first is dumped at once.
  timeout 10 xdotool key space
  local functions="Bus00, Dev00, Fun00, VID8086|Bus00, Dev1F, Fun02, VID8086"
  functions+="|Bus02, Dev00, Fun00, VID1CE5|Bus03, Dev00, Fun00, VID1CE5"
  functions+="|Bus05, Dev00, Fun00, VID1CE5"
  expect ListBoxPci.items "$functions"
  expect ListBoxPci.index 0
  expect GridHex.row0 " 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"
  expect GridHex.row1 "00 86 80 C0 29 06 00 00 00 01 00 00 06 00 00 00 00"
  expect MemoPci.text "$(summary 8086 29C0 060000 00000000 00000000 00000000 00000000 \
    00000000 00000000 00000000)"

  # Another function, picked in the list, with its summary.
  keys_to Tab 1 ListBoxPci
  timeout 10 xdotool key Down Down
  expect ListBoxPci.index 2
  expect GridHex.row1 "00 E5 1C 40 07 06 00 10 00 01 01 06 01 00 00 00 00"
  expect MemoPci.text "$(summary 1CE5 0740 010601 0000C201 0000C211 0000C221 0000C231 \
    0000C241 FEBF0000 00000000)"
  screenshot "$work/diagnostics-pci.png"

  # The first controller's BAR5 registers: at 0xB4 the command word of the last flash
  # read (Read Data, 03E980FF). A memory read empties the PCI list and the summary.
  keys_to shift+Tab 4 EditAddrMem
  timeout 10 xdotool type --delay 10 FEBF0000
  keys_to Tab 1 BtnReadMem
  timeout 10 xdotool key space
  expect ListBoxPci.items ""
  expect MemoPci.text ""
  expect GridHex.row1 "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
  expect GridHex.row12 "B0 00 00 00 00 FF 80 E9 03 00 00 00 00 00 00 00 00"
  screenshot "$work/diagnostics-memory.png"

  # An address that does not read empties the address box and leaves the grid alone.
  keys_to shift+Tab 1 EditAddrMem
  timeout 10 xdotool type --delay 10 G1
  expect EditAddrMem.text G1
  keys_to Tab 1 BtnReadMem
  timeout 10 xdotool key space
  expect EditAddrMem.text ""
  expect GridHex.row12 "B0 00 00 00 00 FF 80 E9 03 00 00 00 00 00 00 00 00"

  exit_window
}

# Runs the scenario in a subshell (fail ends it); on failure the screen and the last
# state are kept, and the scenario runs once more with Wine's debug output.
attempt() {
  set +e
  (scenario)
  local status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    import -window root "$work/failure.png" 2>/dev/null || true
    cp "$dump" "$work/failure-dump.txt" 2>/dev/null || true
    if [ -f "$work/app.pid" ]; then kill "$(cat "$work/app.pid")" 2>/dev/null || true; fi
    rm -f "$work/app.pid"
  fi
  return "$status"
}

if ! attempt; then
  echo "test-gui: the screen is in $work/failure.png, the window's state in" \
    "$work/failure-dump.txt; running again with Wine's debug output" >&2
  export -n WINEDEBUG
  attempt || true
  echo "test-gui: Wine's output is in $work/wine.log:" >&2
  tail -n 40 "$work/wine.log" >&2 || true
  exit 1
fi
echo "test-gui: passed in $(($(date +%s) - started))s; screenshots in $work"
