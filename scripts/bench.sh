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

# Median wall time of $runs runs of a command, in milliseconds.
median_ms() {
  local times=()
  for ((i = 0; i < runs; i++)); do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 } END {
    m = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2; printf "%.1f", m / 1000 }'
}

echo "== whole processes, median of $runs runs"
sim=$(median_ms "$tool" --backend sim --vendor= --class= list)
linux=$(median_ms "$tool" --backend linux --vendor= --class= list)
lspci=$(median_ms lspci -n)
printf '%-52s %8s ms\n' "ktx740upd --backend sim --vendor= --class= list" "$sim" \
  "ktx740upd --backend linux --vendor= --class= list" "$linux" \
  "lspci -n" "$lspci"
awk -v s="$sim" -v l="$linux" -v p="$lspci" 'BEGIN {
  printf "linux listing / lspci -n: %.1fx   emulated listing / lspci -n: %.1fx\n", l / p, s / p }'
