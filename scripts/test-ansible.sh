#!/usr/bin/env bash
# The playbook of contrib/ansible on emulated machines: ansible-playbook with
# -c local and the inventory hosts alpha and beta (and delta, epsilon, gamma), whose
# ktx740upd runs on --backend sim with each KTX740's flash in a file named after the
# host; omega is reached through an ssh that never connects. alpha's two flashes are
# older than the image (01.00.02.05 and 01.00.01.00); beta's first is as new
# (01.00.03.00), its second holds no header. Each run starts in a folder of its own,
# which must stay empty. Checks that
# - a dry run (--check) writes nothing, copies nothing to the hosts and would update
#   alpha's two; --tags inventory lists and reports, and updates nothing (its reports
#   in $XDG_STATE_HOME/ktx740/reports); an image whose SHA-256 is not the pinned one
#   stops the run before any host is touched, each host reported as not run;
# - the rollout, run without PWD and without the folder variables, announces and uses
#   ~/.local/state/ktx740/{reports,backups} of the user's HOME; it updates alpha's two
#   and fetches their backups (each the flash as it was), leaves beta's files as they
#   were, reports delta (no KTX740: its ktx740upd lists none) and goes on, names alpha,
#   only, as needing a reboot, and with ktx740_reboot checks alpha's new versions (the
#   local connection is not rebooted); each host's report is written as JSON on this
#   machine;
# - a second rollout changes nothing;
# - when alpha's first update fails (failrequest=), the rollout stops: that flash's
#   backup is fetched, alpha's second flash is untouched and no command runs on beta;
#   every host has its report (epsilon done, alpha failed, beta not run) and the last
#   play names epsilon, updated before alpha, as needing a reboot; in batches of two
#   hosts, alpha failing beside omega, which is unreachable, each is reported, and the
#   last play comes after them; nothing runs on gamma, of the next batch.
# Usage: scripts/test-ansible.sh TOOL MKIMAGE WORK_DIR
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tool=$(realpath "$1")
mkimage=$(realpath "$2")
work=$(realpath -m "$3")
playbook="$root/contrib/ansible/ktx740-update.yml"

rm -rf "$work"
mkdir -p "$work/flash" "$work/host-tmp"
flash="$work/flash"

# omega's ssh: fails as ssh does when it cannot connect (exit 255), which Ansible
# takes for an unreachable host.
printf '%s\n' '#!/bin/sh' 'echo "ssh: connect to host omega port 22: Connection refused" >&2' \
  'exit 255' >"$work/unreachable-ssh"
chmod +x "$work/unreachable-ssh"
omega="omega ansible_connection=ssh ansible_ssh_executable=$work/unreachable-ssh"

# Ansible's own files stay in the work folder, and no ansible.cfg of this machine
# changes what runs.
: >"$work/ansible.cfg"
export ANSIBLE_CONFIG="$work/ansible.cfg" ANSIBLE_HOME="$work/ansible-home"
export ANSIBLE_LOCAL_TEMP="$work/ansible-local" ANSIBLE_REMOTE_TMP="$work/ansible-remote"
export ANSIBLE_PYTHON_INTERPRETER=auto_silent ANSIBLE_NOCOLOR=1
export ANSIBLE_STDOUT_CALLBACK=json

fail() {
  echo "test-ansible: $*" >&2
  exit 1
}

sim() {  # HOST [MORE]: the --backend of that host's emulated machine
  echo "sim:flash=$flash/$1-0.bin,flash1=$flash/$1-1.bin${2-}"
}

# ansible-lint, offline (no collection or version look-ups), with its caches in the work
# folder: it must report nothing.
(cd "$root/contrib/ansible" && HOME="$work/lint-home" XDG_CACHE_HOME="$work/lint-cache" \
  ansible-lint --offline --nocolor -q ./*.yml >"$work/ansible-lint.log" 2>&1) ||
  { cat "$work/ansible-lint.log" >&2; fail "ansible-lint reports the playbook"; }

"$mkimage" --version 1.0.3.0 --option-rom "$work/image.bin" >/dev/null
"$mkimage" --version 1.0.1.0 "$work/old.bin" >/dev/null
# A missing flash file is made with the emulated machine's own contents: 01.00.02.05
# in the first, the second erased.
for host in alpha beta; do "$tool" --backend "$(sim $host)" list >/dev/null; done
"$tool" --backend "$(sim alpha)" update "$work/old.bin" --at 05:00.0 >/dev/null
"$tool" --backend "$(sim beta)" update "$work/image.bin" --at 02:00.0 >/dev/null
mkdir -p "$work/before"
cp "$flash"/*.bin "$work/before/"

# RUN_NAME reports|backups: that folder of the run (see run).
folder_of() {
  case ${folders:-given} in
    given) echo "$work/$1-$2" ;;
    home) echo "$work/$1-home/.local/state/ktx740/$2" ;;
    xdg) echo "$work/$1-state/ktx740/$2" ;;
  esac
}
reports_of() { folder_of "$1" reports; }
backups_of() { folder_of "$1" backups; }

# RUN_NAME BACKEND_OPTIONS_EXPRESSION [ARGS...]: the playbook on the hosts of
# $inventory (alpha and beta unless set: host names, or an inventory file), run from
# $work/RUN_NAME-cwd, which must stay empty; its exit code in $status, its JSON
# account in $work/RUN_NAME.json. The hosts' working folders are made in
# $work/host-tmp. The report and backup folders are given on the command line, unless
# $folders is "home" (the defaults, without PWD or XDG_STATE_HOME, HOME being
# $work/RUN_NAME-home) or "xdg" (the defaults, XDG_STATE_HOME being $work/RUN_NAME-state).
run() {
  local name=$1 backend=$2
  shift 2
  local extra folder_vars=() environment=()
  # delta's ktx740upd looks for another maker's vendor ID: it finds no KTX740.
  extra=$(printf '{"ktx740_become": false, "ktx740upd_path": "%s", "ktx740upd_local_path": "%s", "ktx740_host_tmp": "%s", "ktx740upd_global_options": ["--backend", "%s", "%s"]}' \
    "$tool" "$tool" "$work/host-tmp" "$backend" \
    "{{ '--vendor=0xBEEF' if inventory_hostname == 'delta' else '--class=010601' }}")
  case ${folders:-given} in
    given) folder_vars=(-e "ktx740_backup_dir=$(backups_of "$name")" -e "ktx740_report_dir=$(reports_of "$name")") ;;
    home) environment=(-u PWD -u XDG_STATE_HOME "HOME=$work/$name-home") ;;
    xdg) environment=("XDG_STATE_HOME=$work/$name-state") ;;
  esac
  mkdir -p "$work/$name-cwd"
  status=0
  (cd "$work/$name-cwd" && env "${environment[@]}" ansible-playbook -i "${inventory:-alpha,beta,}" \
    -c local "$playbook" -e "ktx740_image=$work/image.bin" "${folder_vars[@]}" -e "$extra" \
    "$@" >"$work/$name.json" 2>"$work/$name.err") || status=$?
  [ -z "$(ls -A "$work/$name-cwd")" ] ||
    fail "$name wrote into the folder it was run from: $(ls -A "$work/$name-cwd")"
}

# RUN_NAME: what the run did, one fact a line: "host HOST failures=N" for each host
# that ran a task, "tool HOST" for each host on which ktx740upd ran, "report HOST
# KEY=VALUE,..." for each host's report, and from the summing up "reboot HOST,...",
# "result HOST=RESULT" for each host and "last" when it is the run's last play.
summary() {
  python3 - "$work/$1.json" <<'EOF'
import json, sys
run = json.load(open(sys.argv[1]))
for host, stats in sorted(run["stats"].items()):
    print(f"host {host} failures={stats['failures']}")
    print(f"host {host} changed={stats['changed']}")
for number, play in enumerate(run["plays"]):
    for task in play["tasks"]:
        for host, result in task["hosts"].items():
            msg = result.get("msg")
            if task["task"]["name"] == "Check that ktx740upd runs":
                print(f"tool {host}")
            if task["task"]["name"] == "Report this host" and isinstance(msg, dict):
                for key in ("updated", "would_update"):
                    print(f"report {host} {key}=" + ",".join(c["at"] for c in msg[key]))
                print(f"report {host} reboot_needed={msg['reboot_needed']}")
                print(f"report {host} result={msg['result']}")
                print(f"report {host} checked=" + ",".join(f"{c['at']}:{c['version']}" for c in msg["checked_after_reboot"]))
            if task["task"]["name"].startswith("Report the hosts that need a reboot"):
                print("reboot " + ",".join(msg["reboot_needed"]))
                for name, outcome in msg["results"].items():
                    print(f"result {name}={outcome}")
                if number == len(run["plays"]) - 1:
                    print("last")
EOF
}

# RUN_NAME LINE...: the run's summary holds each line.
expect() {
  local name=$1 facts line
  shift
  facts=$(summary "$name")
  for line in "$@"; do
    if ! grep -qxF -- "$line" <<<"$facts"; then
      cat "$work/$name.err" >&2
      fail "$name: expected '$line' in what the run did:"$'\n'"$facts"$'\n'"(the whole account: $work/$name.json)"
    fi
  done
}

unchanged() {  # FILE...: the flash files are as they were before the first run
  local file
  for file in "$@"; do
    cmp -s "$flash/$file" "$work/before/$file" || fail "$file changed"
  done
}

# A backup of 1024 KB is cut to the 512 KB the chip holds (it identifies itself).
backup_of() {  # RUN_NAME HOST FILE FLASH
  local backup
  backup="$(backups_of "$1")/$2/$3"
  [ -f "$backup" ] || fail "$1: no backup $backup"
  cmp -s "$backup" "$work/before/$4" ||
    fail "$1: $backup is not the flash $4 as it was"
}

run dry-run "$(sim '{{ inventory_hostname }}')" --check
[ "$status" -eq 0 ] || { cat "$work/dry-run.err" >&2; fail "the dry run exited $status"; }
expect dry-run "host alpha failures=0" "host beta failures=0" \
  "report alpha would_update=02:00.0,05:00.0" "report beta would_update=" "reboot "
unchanged alpha-0.bin alpha-1.bin beta-0.bin beta-1.bin
[ ! -e "$(backups_of dry-run)" ] || fail "the dry run fetched backups"
[ -z "$(ls -A "$work/host-tmp")" ] || fail "the dry run copied to the hosts: $(ls -A "$work/host-tmp")"

# REPORT_FILE PYTHON_EXPRESSION: the host's JSON report on this machine satisfies it
# (the report is `r`).
report_says() {
  /usr/bin/python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); sys.exit(0 if eval(sys.argv[2]) else 1)' \
    "$1" "$2" || fail "$1 does not say $2: $(cat "$1" 2>&1)"
}
report_says "$(reports_of dry-run)/alpha.json" \
  "r['dry_run'] and [c['at'] for c in r['would_update']] == ['02:00.0', '05:00.0']"

folders=xdg run inventory "$(sim '{{ inventory_hostname }}')" --tags inventory
[ "$status" -eq 0 ] || { cat "$work/inventory.err" >&2; fail "the inventory run exited $status"; }
expect inventory "host alpha failures=0" "host beta failures=0" "host alpha changed=0" \
  "report alpha updated=" "report alpha result=done"
unchanged alpha-0.bin alpha-1.bin beta-0.bin beta-1.bin
report_says "$(folders=xdg reports_of inventory)/alpha.json" \
  "not r['dry_run'] and [c['update'] for c in r['controllers']] == [True, True] and r['updated'] == []"

run wrong-pin "$(sim '{{ inventory_hostname }}')" -e ktx740_image_sha256=0123abcd
[ "$status" -ne 0 ] || fail "a run with a wrong SHA-256 pin exited 0"
grep -q 'not the pinned 0123abcd; nothing was done' "$work/wrong-pin.json" ||
  fail "wrong-pin: the failure does not name the pin"
expect wrong-pin "report alpha result=not run" "report beta result=not run" \
  "result alpha=not run" "result beta=not run" "last"
unchanged alpha-0.bin alpha-1.bin beta-0.bin beta-1.bin
[ ! -e "$(backups_of wrong-pin)" ] || fail "wrong-pin: backups were made"
if grep -q "^tool" <<<"$(summary wrong-pin)"; then fail "wrong-pin: ktx740upd ran on a host"; fi
report_says "$(reports_of wrong-pin)/beta.json" \
  "r['result'] == 'not run' and r['failure'].endswith('not the pinned 0123abcd; nothing was done')"

pin=$(sha256sum "$work/image.bin" | cut -d' ' -f1)
folders=home inventory=alpha,delta,beta, run rollout "$(sim '{{ inventory_hostname }}')" \
  -e "ktx740_image_sha256=${pin^^}" -e ktx740_reboot=true
[ "$status" -eq 0 ] || { cat "$work/rollout.err" >&2; fail "the rollout exited $status"; }
expect rollout "host alpha failures=0" "host beta failures=0" "host delta failures=0" \
  "report alpha updated=02:00.0,05:00.0" "report alpha reboot_needed=True" \
  "report alpha checked=02:00.0:01.00.03.00,05:00.0:01.00.03.00" \
  "report delta result=no KTX740 controller" "report delta updated=" \
  "report beta updated=" "report beta reboot_needed=False" "reboot alpha"
state="$work/rollout-home/.local/state/ktx740"
grep -qF "Each host's report goes to $state/reports/HOST.json, its backups to $state/backups/HOST/" \
  "$work/rollout.json" || fail "rollout: the default folders are not announced"
for host in alpha beta delta; do
  report_says "$state/reports/$host.json" "r['host'] == '$host' and r['image'] == '01.00.03.00'"
done
grep -q 'is reached through the local connection, i.e. it is this machine: not rebooted' \
  "$work/rollout.json" || fail "rollout: the local connection's reboot is not explained"
for file in alpha-0.bin alpha-1.bin; do
  cmp -s -n "$(stat -c %s "$work/image.bin")" "$work/image.bin" "$flash/$file" ||
    fail "$file does not hold the image after the rollout"
done
folders=home backup_of rollout alpha ktx740-02-00.0-01.00.02.05.bin alpha-0.bin
folders=home backup_of rollout alpha ktx740-05-00.0-01.00.01.00.bin alpha-1.bin
unchanged beta-0.bin beta-1.bin
[ ! -e "$state/backups/beta" ] || fail "beta, untouched, has backups"

# Everything is up to date now: a second rollout changes nothing.
mkdir -p "$work/after"
cp "$flash"/*.bin "$work/after/"
run again "$(sim '{{ inventory_hostname }}')"
[ "$status" -eq 0 ] || { cat "$work/again.err" >&2; fail "the second rollout exited $status"; }
expect again "host alpha changed=0" "host beta changed=0" "report alpha updated=" "report beta updated=" "reboot "
for file in alpha-0.bin alpha-1.bin beta-0.bin beta-1.bin; do
  cmp -s "$flash/$file" "$work/after/$file" || fail "again: $file changed"
done

# The first update on alpha fails while it programs the flash: backend requests
# 2,300,000 to 2,300,002 of that run, about half-way through the programming (its
# listing, the backup and the header reads come first, the chip erase at about request
# 2,066,000, the first word at 2,186,000, the read-back from about 2,408,000). Three in a
# row, since one of them is then a mapping, whose loss fails the access, where a lost
# unmapping alone changes nothing. epsilon, before it, has its first flash updated (made
# fresh: 01.00.02.05).
cp "$work/before"/alpha-*.bin "$flash/"
inventory=epsilon,alpha,beta, run failure "$(sim '{{ inventory_hostname }}' \
  "{{ ',failrequest=2300000,failrequest=2300001,failrequest=2300002' if inventory_hostname == 'alpha' else '' }}")"
[ "$status" -ne 0 ] || fail "the rollout with a failing update exited 0"
facts=$(summary failure)
grep -qx "report alpha result=failed" <<<"$facts" ||
  fail "failure: alpha's update did not fail (pick another failrequest=):"$'\n'"$facts"
expect failure "report epsilon result=done" "report epsilon updated=02:00.0" \
  "report beta result=not run" "reboot epsilon" "result epsilon=done" "result alpha=failed" \
  "result beta=not run" "host localhost failures=1" "last"
if grep -q "^tool beta" <<<"$facts"; then fail "failure: ktx740upd ran on beta"; fi
grep -q 'The flash is erased or partly written' "$work/failure.json" ||
  fail "failure: the report does not say what the flash holds"
grep -q 'The rollout stopped at alpha: ktx740upd update of 02:00.0 failed' "$work/failure.json" ||
  fail "failure: the last play does not name the failure"
report_says "$(reports_of failure)/alpha.json" \
  "r['result'] == 'failed' and 'The flash is erased or partly written' in r['failure']"
report_says "$(reports_of failure)/beta.json" \
  "r['result'] == 'not run' and r['failure'] == 'the rollout stopped at alpha before this host'"
report_says "$(reports_of failure)/epsilon.json" "r['result'] == 'done' and r['reboot_needed']"
backup_of failure alpha ktx740-02-00.0-01.00.02.05.bin alpha-0.bin
unchanged alpha-1.bin beta-0.bin beta-1.bin

# Two hosts a batch: alpha's failure, beside omega that does not answer, ends the
# rollout with the batch, before gamma's; each of the three has its report.
cp "$work/before"/alpha-*.bin "$flash/"
printf '%s\n' alpha "$omega" gamma >"$work/batch-hosts.ini"
inventory="$work/batch-hosts.ini" run failure-batch "$(sim '{{ inventory_hostname }}' \
  "{{ ',failrequest=2300000,failrequest=2300001,failrequest=2300002' if inventory_hostname == 'alpha' else '' }}")" -e ktx740_serial=2
[ "$status" -ne 0 ] || fail "the rollout in batches with a failing update exited 0"
expect failure-batch "report alpha result=failed" "report omega result=unreachable" \
  "report gamma result=not run" "result alpha=failed" "result omega=unreachable" \
  "result gamma=not run" "reboot " "last"
facts=$(summary failure-batch)
if grep -q "^tool gamma" <<<"$facts" || [ -e "$flash/gamma-0.bin" ]; then
  fail "failure-batch: the rollout went on to the next batch"
fi
report_says "$(reports_of failure-batch)/omega.json" \
  "r['result'] == 'unreachable' and 'Connection refused' in r['failure'] and not r['tool']"
report_says "$(reports_of failure-batch)/gamma.json" \
  "r['result'] == 'not run' and r['failure'] == 'the rollout stopped at alpha, omega before this host'"

echo "test-ansible: the dry run, the inventory, the pin, the rollout with a host without the card" \
  "in the default folders, the second run, and the stop at the first failure with every" \
  "host's report (an unreachable one too) and the last play behave"
