#!/bin/sh
# The cases of make test-kernel, run by busybox sh inside the QEMU guest that
# scripts/test-kernel.sh boots (q35: the AHCI controller 00:1f.2, vendor 8086, is the
# "KTX740" of this build). Which cases run depends on the boot (ktx.boot= on the kernel
# command line). Each case prints one line on the console: "KTX-CASE PASS NAME" or
# "KTX-CASE FAIL NAME: why".

AT=00:1f.2
DEV=0000:$AT
SYSDEV=/sys/bus/pci/devices/$DEV
TOOL=ktx740upd
BOOT=$(sed -n 's/.*ktx\.boot=\([a-z]*\).*/\1/p' /proc/cmdline)
STATE_UNTOUCHED="ktx740upd: The flash is untouched."
LOCKFILE=/run/ktx740upd/ktx740-$DEV.lock
# Where setpci moves BAR5 behind the kernel: free, in the PCI window that q35 opens
# above the guest's 384 MiB of memory.
MOVED_BAR5=20000000

pass() { echo "KTX-CASE PASS $1"; }
fail() {
  echo "KTX-CASE FAIL $1: $2"
  echo "--- exit $code; stdout:"; cat /tmp/out; echo "--- stderr:"; cat /tmp/err; echo "---"
}
note() { echo "KTX-CASE NOTE $1: $2"; }

# run CMD...: runs it, stdout in /tmp/out, stderr in /tmp/err, exit code in $code.
run() {
  "$@" >/tmp/out 2>/tmp/err
  code=$?
}
# check NAME CODE [FILE TEXT]...: the exit code, and each TEXT a line part of FILE.
check() {
  local name=$1 want=$2 why=""
  shift 2
  [ "$code" = "$want" ] || why="exit $code, not $want"
  while [ $# -ge 2 ]; do
    grep -qF -- "$2" "$1" || why="${why:+$why; }$1 lacks '$2'"
    shift 2
  done
  if [ -z "$why" ]; then pass "$name"; else fail "$name" "$why"; fi
}
# absent NAME FILE TEXT: TEXT is nowhere in FILE.
absent() {
  if grep -qF -- "$3" "$2"; then fail "$1" "$2 holds '$3'"; else pass "$1"; fi
}

# as_nobody CMD...: runs it as the user nobody (no argument holds a blank).
as_nobody() { su nobody -s /bin/sh -c "$*"; }

bar5() { sed -n '6s/^0x0*\([0-9a-f]*\) .*/\1/p' "$SYSDEV/resource" | tr a-f A-F; }
unbind() { [ -e "$SYSDEV/driver" ] && echo "$DEV" >/sys/bus/pci/drivers/ahci/unbind; }
bind() { [ -e "$SYSDEV/driver" ] || echo "$DEV" >/sys/bus/pci/drivers/ahci/bind; }

# "BB DD F VVVV DDDD" for every function, from lspci and from the tool.
listing_cases() {
  lspci -n | awk '{ split($1, a, /[:.]/); split($3, id, ":");
    printf "%s %s %s %s %s\n", a[1], a[2], a[3], id[1], id[2] }' | tr a-f A-F >/tmp/lspci
  $TOOL --vendor= --class= list 2>/dev/null |
    sed -E 's/^ *[0-9]+  Bus(..), Dev(..), Fun(..), VID(....), DID(....)  BAR5 .*$/\1 \2 \3 \4 \5/' |
    awk '{ printf "%s %s %d %s %s\n", $1, $2, $3, $4, $5 }' >/tmp/ours
  code=0
  if [ -s /tmp/lspci ] && cmp -s /tmp/lspci /tmp/ours; then pass "list = lspci -n"; else
    diff /tmp/lspci /tmp/ours >/tmp/out; fail "list = lspci -n" "the functions differ"; fi
  # config: 256 bytes of every function against lspci -xxx (64 bytes for a non-root user).
  for user in root nobody; do
    local as="" bad=""
    [ $user = nobody ] && as=as_nobody
    while read -r bus dev fn _; do
      $as $TOOL config "$bus:$dev.$fn" | sed -n '2,17p' | cut -d' ' -f2- | tr a-f A-F >/tmp/ours
      $as lspci -xxx -s "$bus:$dev.$fn" | sed -n -E 's/^[0-9a-f]{2}: //p' | tr a-f A-F >/tmp/theirs
      rows=$(wc -l </tmp/theirs)
      head -n "$rows" /tmp/ours >/tmp/ours.cut
      [ "$rows" -ge 4 ] && cmp -s /tmp/ours.cut /tmp/theirs || bad="$bad $bus:$dev.$fn"
      if [ $user = nobody ] && [ "$rows" -lt 16 ]; then
        # beyond what the kernel gives a user: all FF
        sed -n "$((rows + 1)),16p" /tmp/ours | grep -qv '^FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF$' &&
          bad="$bad $bus:$dev.$fn(not FF)"
      fi
    done </tmp/lspci
    if [ -z "$bad" ]; then pass "config = lspci -xxx as $user"; else
      fail "config = lspci -xxx as $user" "differs at$bad"; fi
  done
}

# The flash actions as a user who is not root: root's lock file is not theirs to open
# (nor to hold with flock(1), which opens it for reading), nothing touched.
non_root_cases() {
  [ -e "$LOCKFILE" ] || $TOOL list >/dev/null 2>&1
  local mode
  mode=$(stat -c %a "$LOCKFILE" 2>&1)
  [ "$mode" = 600 ] && pass "lock file mode 0600" || fail "lock file mode 0600" "mode $mode"
  if as_nobody "exec 3<$LOCKFILE" 2>/dev/null; then
    fail "non-root: lock file not readable" "nobody opened $LOCKFILE"
  else
    pass "non-root: lock file not readable"
  fi
  run as_nobody $TOOL erase --at $AT
  check "non-root erase" 1 /tmp/err "ktx740upd: cannot lock controller $AT" \
    /tmp/err "The lock files are root's: run ktx740upd as root."
}

# The AHCI driver owns BAR5 and /dev/mem is strict: the kernel refuses, the tool names
# the driver first and shows no header it never read.
bound_strict_cases() {
  run $TOOL list
  check "list, ahci bound: refusal named, flash not shown as empty" 1 \
    /tmp/out "  Flash not read: KTX740 header error: unable to read header version!" \
    /tmp/err "controller 0: cannot map physical address 0x" /tmp/err "through $SYSDEV/resource5" \
    /tmp/err 'is claimed by the driver "ahci"' /tmp/err "The flash was not asked"
  absent "list, ahci bound: no 'No Header'" /tmp/out "No Header"
  run $TOOL --json list
  check "--json list, ahci bound: null version" 1 /tmp/out '"flashHeaderVersion": null' \
    /tmp/out '"flashContainsOptionRom": null' /tmp/out 'claimed by the driver \"ahci\"'
  run $TOOL erase --at $AT
  check "erase, ahci bound: refused first, nothing touched" 1 \
    /tmp/err "ktx740upd: cannot map physical address 0x" /tmp/err 'claimed by the driver "ahci"' \
    /tmp/err "The flash was not asked" /tmp/err "$STATE_UNTOUCHED"
  absent "erase, ahci bound: no 'No flash' before the refusal" /tmp/err "ktx740upd: Error! No flash"
  run $TOOL update /image.bin --at $AT
  check "update, ahci bound: version not read" 1 /tmp/out "Flash Header Ver.: not read" \
    /tmp/err "The flash was not asked" /tmp/err "$STATE_UNTOUCHED"
  [ -e "$SYSDEV/driver" ] && [ -d /sys/class/scsi_host/host0 ] && pass "ahci still bound" ||
    fail "ahci still bound" "the driver or its hosts went away"
}

# A sysfs tree that is the kernel's except for 00:1f.2's config, which gains a
# power-management capability in D3hot (QEMU's AHCI has none).
d3hot_tree() {
  rm -rf /tmp/d3 && mkdir -p /tmp/d3/bus/pci/devices
  for path in /sys/bus/pci/devices/*; do
    ln -s "$(readlink -f "$path")" "/tmp/d3/bus/pci/devices/${path##*/}"
  done
  rm /tmp/d3/bus/pci/devices/$DEV && mkdir /tmp/d3/bus/pci/devices/$DEV
  for path in "$SYSDEV"/*; do ln -s "$path" "/tmp/d3/bus/pci/devices/$DEV/${path##*/}"; done
  rm /tmp/d3/bus/pci/devices/$DEV/config
  cp "$SYSDEV/config" /tmp/d3/bus/pci/devices/$DEV/config
  local first
  first=$(od -An -tx1 -j52 -N1 "$SYSDEV/config" | tr -d ' ')
  # at 0xD0: PM capability (ID 1, next = the old first), PMC, PMCSR = 3 (D3hot)
  printf "\\001\\$(printf %03o 0x$first)\\003\\000\\003\\000\\000\\000" |
    dd of=/tmp/d3/bus/pci/devices/$DEV/config bs=1 seek=208 conv=notrunc 2>/dev/null
  printf '\320' | dd of=/tmp/d3/bus/pci/devices/$DEV/config bs=1 seek=52 conv=notrunc 2>/dev/null
  ln -s /sys/class /tmp/d3/class
  ln -s /sys/kernel /tmp/d3/kernel
}

# unbind BAR5: the mapping works, and what the kernel then lets happen.
unbound_cases() {
  unbind
  run $TOOL list
  # QEMU's AHCI has no SPI engine: the flash is said not to answer, never "No Header".
  check "list, ahci unbound: BAR5 mapped and read" 1 /tmp/out \
    "Flash not read: no SPI flash answers at BAR5"
  absent "list, ahci unbound: no 'No Header'" /tmp/out "No Header"

  # A function without a SPI engine behind BAR5 (reads 0 at 0xB4/0xC0/0xCC): the erase
  # must not claim success.
  run $TOOL erase --at $AT
  check "erase without a SPI engine fails" 1 /tmp/err "no SPI flash answers at BAR5" \
    /tmp/err "ktx740upd: The flash is"

  # The lock between two processes, and SIGINT: a 16 MiB backup holds the controller
  # (read twice, word by word, it takes long enough under emulation to be caught
  # reading).
  rm -f "$LOCKFILE"
  $TOOL backup --size 16384 --at $AT /tmp/held.bin >/tmp/held.out 2>/tmp/held.err &
  local holder=$!
  while kill -0 $holder 2>/dev/null && ! [ -e "$LOCKFILE" ]; do usleep 20000; done
  run $TOOL erase --at $AT
  check "second process: controller in use" 1 \
    /tmp/err "ktx740upd: controller $AT is in use by process $holder (ktx740upd); nothing was done"
  # SIGTERM, not SIGINT: this script's background jobs start with SIGINT ignored (no job
  # control), and the tool keeps a signal ignored that its caller ignored.
  kill -TERM $holder
  wait $holder
  code=$?
  cp /tmp/held.out /tmp/out; cp /tmp/held.err /tmp/err
  check "SIGTERM during a backup: stops at once" 143 /tmp/err "ktx740upd: interrupted by SIGTERM"

  # SIGINT during the flash write: held until the write is over.
  $TOOL update /image.bin --at $AT >/tmp/upd.out 2>/tmp/upd.err &
  local updater=$! waited=0
  while kill -0 $updater 2>/dev/null && ! grep -q "programming flash" /tmp/upd.out; do
    usleep 20000
  done
  kill -INT $updater 2>/dev/null
  wait $updater
  code=$?
  cp /tmp/upd.out /tmp/out; cp /tmp/upd.err /tmp/err
  if grep -q "programming flash" /tmp/out; then
    check "SIGINT during the write: held, then 130" 130 \
      /tmp/err "ktx740upd: SIGINT received; finishing the flash write first" \
      /tmp/err "ktx740upd: The flash is programmed but not verified: run compare."
  else
    check "update without a SPI engine stops before the write" 1 /tmp/err "no SPI flash answers at BAR5"
    note "SIGINT during the write" "not reached: no flash write on a function without a SPI engine"
  fi

  # D3hot without a SCSI host to ask (the driver is unbound).
  d3hot_tree
  run $TOOL --backend linux:sysfs=/tmp/d3 erase --at $AT
  check "D3hot, no SCSI host: said" "$code" /tmp/out "Power Status: 3" /tmp/out "Scan all device." \
    /tmp/err "ktx740upd: no SCSI host in /tmp/d3/class/scsi_host was asked to rescan"

  # The function leaves the bus during an action: stopped within seconds, the removal
  # named, /dev/mem never opened (it is a folder here: opening it would be named).
  mkdir -p /tmp/devmem-trap
  removal_case "backup" "The flash routine stopped there" "" backup --size 16384 --at $AT /tmp/gone.bin
  removal_case "update's backup" "ktx740upd: the backup failed; the flash is untouched" "" \
    update --backup-to /tmp/before.bin --backup-size 16384 /image.bin --at $AT
  removal_case "update's write" "ktx740upd: The flash is erased or partly written" \
    "programming flash" update /image.bin --at $AT

  # Changed behind the kernel's back during an action: named at the next look.
  local command bar5_now
  command=$(setpci -s $AT COMMAND)
  behind_case "memory decoding turned off" "COMMAND=0:2" "COMMAND=$command" \
    "ktx740upd: memory decoding of $DEV was turned off behind the kernel (command register 0x"
  bar5_now=$(printf %08X 0x$(bar5))
  behind_case "BAR5 moved" "BASE_ADDRESS_5=$MOVED_BAR5" "BASE_ADDRESS_5=$bar5_now" \
    "ktx740upd: BAR5 of $DEV was moved behind the kernel (its configuration space says 0x$MOVED_BAR5, the kernel placed it at 0x$bar5_now)"

  withdrawn_case
}

# started ARGS...: the tool with ARGS in the background ($pid), output in /tmp/bg.out
# and /tmp/bg.err, half a second into its action (it holds the lock by then).
started() {
  rm -f "$LOCKFILE"
  $TOOL "$@" >/tmp/bg.out 2>/tmp/bg.err &
  pid=$!
  while kill -0 $pid 2>/dev/null && ! [ -e "$LOCKFILE" ]; do usleep 20000; done
  usleep 500000
}

# behind_case NAME CHANGE RESTORE TEXT: setpci CHANGE on the function during a backup:
# stopped within 5 s with TEXT; RESTORE puts it back.
behind_case() {
  local name=$1 change=$2 restore=$3 text=$4 begun
  started backup --size 16384 --at $AT /tmp/behind.bin
  begun=$(date +%s)
  setpci -s $AT "$change"
  wait $pid
  code=$?
  setpci -s $AT "$restore"
  cp /tmp/bg.out /tmp/out; cp /tmp/bg.err /tmp/err
  sed "s/^/KTX-OUT $name: /" /tmp/err
  check "$name during a backup: stopped, named" 1 /tmp/err "$text" \
    /tmp/err "The flash routine stopped there"
  [ $(($(date +%s) - begun)) -le 5 ] && pass "$name during a backup: within 5 s" ||
    fail "$name during a backup: within 5 s" "$(($(date +%s) - begun)) s"
}

# ahci bound again during a backup: the kernel withdraws the mapping of resource5
# (strict /dev/mem) and the next access faults. The backup fails with the cause named,
# its JSON object and its log record, never "Bus error".
withdrawn_case() {
  syslogd -n -O /tmp/syslog &
  local syslogd=$! waited=0
  started --json backup --size 16384 --at $AT /tmp/claimed.bin
  bind
  wait $pid
  code=$?
  cp /tmp/bg.out /tmp/out; cp /tmp/bg.err /tmp/err
  while [ $waited -lt 20 ] && ! grep -q "ktx740upd" /tmp/syslog 2>/dev/null; do
    usleep 50000
    waited=$((waited + 1))
  done
  kill $syslogd
  sed "s/^/KTX-OUT withdrawn: /" /tmp/err /tmp/syslog
  grep '"reason"' /tmp/out | sed "s/^/KTX-OUT withdrawn: /"
  check "ahci bound during a backup: a failed access, logged" 1 \
    /tmp/out '"reason": "the kernel withdrew the mapping of BAR5: a driver claimed it?"' \
    /tmp/out '"exitCode": 1' \
    /tmp/err "ktx740upd: the kernel withdrew the mapping of BAR5: a driver claimed it? The flash routine stopped there" \
    /tmp/syslog "the kernel withdrew the mapping of BAR5: a driver claimed it?"
  unbind
}

# removal_case NAME STATE WAIT ARGS...: removes the function once the action's output
# holds WAIT (empty: 1 s into it), then rescans. STATE: the flash-state line expected.
removal_case() {
  local name=$1 state=$2 wait_for=$3 before started ended
  shift 3
  before=$(bar5)
  rm -f "$LOCKFILE"
  $TOOL --backend linux:devmem=/tmp/devmem-trap "$@" >/tmp/rm.out 2>/tmp/rm.err &
  local pid=$!
  if [ -z "$wait_for" ]; then
    # the action has locked the controller: its reads are under way half a second later
    while kill -0 $pid 2>/dev/null && ! [ -e "$LOCKFILE" ]; do usleep 20000; done
    usleep 500000
  else
    while kill -0 $pid 2>/dev/null && ! grep -q "$wait_for" /tmp/rm.out; do usleep 20000; done
  fi
  started=$(date +%s)
  if kill -0 $pid 2>/dev/null; then
    echo 1 >"$SYSDEV/remove"
    wait $pid
    code=$?
    ended=$(date +%s)
    cp /tmp/rm.out /tmp/out; cp /tmp/rm.err /tmp/err
    sed "s/^/KTX-OUT $name: /" /tmp/err
    check "removed during $name: stopped, removal named" 1 \
      /tmp/err "ktx740upd: $DEV has left the PCI bus (/sys/bus/pci/devices/$DEV is gone)" \
      /tmp/err "$state"
    absent "removed during $name: /dev/mem never opened" /tmp/err /tmp/devmem-trap
    [ $((ended - started)) -le 5 ] && pass "removed during $name: within 5 s" ||
      fail "removed during $name: within 5 s" "$((ended - started)) s"
  else
    wait $pid
    code=$?
    cp /tmp/rm.out /tmp/out; cp /tmp/rm.err /tmp/err
    check "$name ended before the removal: no SPI engine" 1 /tmp/err "no SPI flash answers at BAR5"
    note "removed during $name" "not reached: no flash write on a function without a SPI engine"
    echo 1 >"$SYSDEV/remove"
  fi
  # Found again: the next listing shows it at the BAR5 the kernel gave it now.
  echo 1 >/sys/bus/pci/rescan
  run $TOOL --vendor= --class= list
  local now
  now=$(bar5)
  check "removed during $name, rescanned: listed at its BAR5 ($before, now $now)" 1 \
    /tmp/out "Bus00, Dev1F, Fun02, VID8086, DID2922  BAR5 $now"
  unbind
}

relaxed_cases() {
  run $TOOL list
  check "iomem=relaxed, ahci bound: BAR5 mapped and read" 1 /tmp/out \
    "Flash not read: no SPI flash answers at BAR5"
  [ -e "$SYSDEV/driver" ] && pass "iomem=relaxed: ahci bound" || fail "iomem=relaxed: ahci bound" ""
  # D3hot with the SCSI hosts of the bound driver: each one asked, nothing said, and the
  # disk that was taken away before comes back.
  d3hot_tree
  run $TOOL --backend linux:sysfs=/tmp/d3 list
  local disk waited=0
  disk=$(ls /sys/block | grep '^sd' | head -n 1)
  [ -n "$disk" ] && echo 1 >"/sys/block/$disk/device/delete"
  [ -n "$disk" ] && ! [ -e "/sys/block/$disk" ] && pass "D3hot: disk $disk deleted before" ||
    fail "D3hot: disk $disk deleted before" "${disk:-no disk}; $(ls /sys/block | tr '\n' ' ')"
  run $TOOL --backend linux:sysfs=/tmp/d3 backup --size 1 --at $AT /tmp/d3.bin
  check "D3hot with SCSI hosts: rescan asked" "$code" /tmp/out "Power Status: 3" \
    /tmp/out "Scan all device."
  absent "D3hot with SCSI hosts: no rescan note" /tmp/err "rescan"
  while [ $waited -lt 50 ] && ! [ -e "/sys/block/$disk" ]; do usleep 100000; waited=$((waited + 1)); done
  [ -n "$disk" ] && [ -e "/sys/block/$disk" ] && pass "D3hot: the disk is back after the rescan" ||
    fail "D3hot: the disk is back after the rescan" "${disk:-no disk} before, $(ls /sys/block | tr '\n' ' ')after"
}

lockdown_cases() {
  mkdir -p /sys/kernel/security
  mount -t securityfs securityfs /sys/kernel/security
  # Booted with lockdown=confidentiality lockdown=integrity: the kernel keeps the
  # highest, and so does the tool, from securityfs and from the command line alike.
  run $TOOL list
  check "lockdown, securityfs: named" 1 \
    /tmp/err "The kernel is locked down (confidentiality), which forbids mapping" \
    /tmp/err "The flash was not asked"
  absent "lockdown, securityfs: no 'No Header'" /tmp/out "No Header"
  umount /sys/kernel/security
  run $TOOL erase --at $AT
  check "lockdown, no securityfs: named" 1 \
    /tmp/err "The kernel is locked down (confidentiality, says the kernel's command line)" \
    /tmp/err "$STATE_UNTOUCHED"
  unbind
  run $TOOL erase --at $AT
  check "lockdown, unbound: still lockdown" 1 \
    /tmp/err "The kernel is locked down (confidentiality, says the kernel's command line)"
}

echo "KTX-BOOT $BOOT $(uname -r)"
case "$BOOT" in
  strict)
    listing_cases
    non_root_cases
    bound_strict_cases
    unbound_cases
    ;;
  relaxed) relaxed_cases ;;
  lockdown) lockdown_cases ;;
  *) echo "KTX-CASE FAIL boot: unknown ktx.boot '$BOOT'" ;;
esac
