#!/usr/bin/env bash
# One full controller listing on the emulated machine and on this machine (sysfs),
# and `lspci -n`, timed in the same run: in-process (Google Benchmark) and as whole
# processes. Usage: scripts/bench.sh [BUILD_DIR]   (a Release build; make bench)
set -euo pipefail
build="${1:-build/release}"
tool="$build/cli/ktx740upd"
bench="$build/ktx740_bench"
runs="${RUNS:-10}"

if [ -x "$bench" ]; then
  echo "== in process: ScanControllers over every location, every function listed"
  "$bench" --benchmark_filter='Listing' --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true
  echo
fi

# "WALL CPU": medians over $runs runs of a command's wall time and of its user+system
# time, in milliseconds. On a busy machine the CPU time is the steadier figure.
measure() {
  local walls=() cpus=() line
  for ((i = 0; i < runs; i++)); do
    line=$( { TIMEFORMAT='%R %U %S'; time "$@" >/dev/null 2>&1; } 2>&1 )
    walls+=("$(awk '{ print $1 * 1000 }' <<<"$line")")
    cpus+=("$(awk '{ print ($2 + $3) * 1000 }' <<<"$line")")
  done
  printf '%s %s\n' "$(median "${walls[@]}")" "$(median "${cpus[@]}")"
}
median() {
  printf '%s\n' "$@" | sort -g | awk '{ t[NR] = $1 } END {
    printf "%.1f", (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'
}

echo "== whole processes, median of $runs runs (wall, user+system)"
read -r sim_wall sim_cpu < <(measure "$tool" --backend sim --vendor= --class= list)
read -r linux_wall linux_cpu < <(measure "$tool" --backend linux --vendor= --class= list)
read -r lspci_wall lspci_cpu < <(measure lspci -n)
row() { printf '%-52s %8s ms wall %8s ms cpu\n' "$@"; }
row "ktx740upd --backend sim --vendor= --class= list" "$sim_wall" "$sim_cpu"
row "ktx740upd --backend linux --vendor= --class= list" "$linux_wall" "$linux_cpu"
row "lspci -n" "$lspci_wall" "$lspci_cpu"
awk -v lw="$linux_wall" -v lc="$linux_cpu" -v pw="$lspci_wall" -v pc="$lspci_cpu" 'BEGIN {
  printf "linux listing / lspci -n: %.1fx wall, %.1fx cpu\n", lw / pw, lc / (pc > 0 ? pc : 1) }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
