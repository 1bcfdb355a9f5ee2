#!/usr/bin/env bash
# The performance figures of the README, measured in one run on this machine:
#   - a full controller listing through the Linux backend, beside `lspci -n`;
#   - one register access through the Linux backend (ktx740_bench, fixture tree);
#   - an update of a 512 KiB image on the emulated machine with its flash in a file,
#     beside the same update with the flash in memory;
# then the in-process benchmarks (listing, update with its timing model and memory).
# Usage: scripts/bench.sh [BUILD_DIR]   (a Release build with benchmarks; make bench)
# RUNS (default 10) pairs of samples, BATCH (default 5) runs of a command per sample.
set -euo pipefail
build="${1:-build/release}"
tool="$build/cli/ktx740upd"
bench="$build/ktx740_bench"
mkimage="$build/tools/ktx740-mkimage"
runs="${RUNS:-10}"
batch="${BATCH:-5}"
for binary in "$tool" "$mkimage"; do
  [ -x "$binary" ] || { echo "bench: $binary is missing; build first (make release)" >&2; exit 1; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

median() {
  printf '%s\n' "$@" | sort -g | awk '{ t[NR] = $1 } END {
    printf "%.3f", (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'
}

# The CPU time (user + system) in milliseconds per run of a command, over $batch runs
# in a row (the shell's times have a resolution of 1 ms; a batch makes it finer).
# What the shell itself spends per run (fork, exec), measured on /bin/true below, is
# taken off.
overhead=0
sample() {
  local line
  line=$( { TIMEFORMAT='%3U %3S'; time (for ((j = 0; j < batch; j++)); do
    "$@" >/dev/null 2>&1 || true
  done); } 2>&1)
  awk -v n="$batch" -v o="$overhead" '{ printf "%.3f\n", ($1 + $2) * 1000 / n - o }' <<<"$line"
}
calibrate() {
  local cpus=()
  for ((i = 0; i < 5; i++)); do cpus+=("$(sample /bin/true)"); done
  overhead=$(median "${cpus[@]}")
}

# pair A B (names of arrays holding two commands): the two in turn, $runs samples each
# after one warm-up each, so that a drift of the machine's speed hits both alike.
# Prints the medians "A B A/B" in ms of CPU; the ratio is the median of the ratios
# pair by pair.
pair() {
  local -n first=$1 second=$2
  local a_cpu=() b_cpu=() ratios=() a b
  sample "${first[@]}" >/dev/null
  sample "${second[@]}" >/dev/null
  for ((i = 0; i < runs; i++)); do
    a=$(sample "${first[@]}")
    b=$(sample "${second[@]}")
    a_cpu+=("$a") b_cpu+=("$b")
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", a / (b > 0 ? b : 0.001) }')")
  done
  printf '%s %s %s\n' "$(median "${a_cpu[@]}")" "$(median "${b_cpu[@]}")" "$(median "${ratios[@]}")"
}

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "load average before: $(load) ($(nproc) processors)"
calibrate

listing=("$tool" --backend linux --vendor= --class= list)
lspci_n=(lspci -n)
"$mkimage" --version 1.0.3.0 --option-rom --size 512K "$scratch/image.bin" >/dev/null
update_file=("$tool" --backend "sim:flash=$scratch/flash.bin" update "$scratch/image.bin"
  --controller 0)
update_memory=("$tool" --backend sim update "$scratch/image.bin" --controller 0)

read -r list_cpu lspci_cpu list_ratio < <(pair listing lspci_n)
read -r file_cpu memory_cpu update_ratio < <(pair update_file update_memory)
access_ns=""
if [ -x "$bench" ]; then
  access_ns=$("$bench" --benchmark_filter='LinuxRegisterAccess' --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, '$1 ~ /_median"?$/ { printf "%.1f", $3 }')
fi

echo
echo "== the three measures, medians of $runs pairs (each sample $batch runs in a row, the"
echo "   two commands of a pair in turn); cpu = user + system time of the whole process,"
echo "   less the shell's own $overhead ms per run (a run of /bin/true)"
row() { printf '%-50s %-47s %s\n' "$@"; }
row "measure" "now" "target"
row "ktx740upd --backend linux --vendor= --class= list" \
  "$(printf '%.1f ms cpu = %.2fx lspci -n (%.1f ms)' "$list_cpu" "$list_ratio" "$lspci_cpu")" \
  "at most 1.5x lspci -n"
if [ -n "$access_ns" ]; then
  row "one register access, Linux backend (tmpfs)" \
    "$(awk -v ns="$access_ns" 'BEGIN { printf "%.1f ns = %.3fx the target", ns, ns / 1000 }')" \
    "under 1 us"
fi
row "update of 512 KiB on sim:flash=FILE" \
  "$(printf '%.1f ms cpu = %.2fx in memory (%.1f ms)' "$file_cpu" "$update_ratio" "$memory_cpu")" \
  "at most 1.5x"
echo "load average after: $(load)"

echo
echo "== whole processes: the listing on the emulated machine (median of 5 samples)"
sim_cpus=()
for ((i = 0; i < 5; i++)); do sim_cpus+=("$(sample "$tool" --backend sim --vendor= --class= list)"); done
printf '%-52s %8.1f ms cpu\n' "ktx740upd --backend sim --vendor= --class= list" \
  "$(median "${sim_cpus[@]}")"

if [ -x "$bench" ]; then
  echo
  echo "== in process: ScanControllers over every location, every function listed"
  "$bench" --benchmark_filter='Listing' --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true
  # The update on the emulated chip with its default timings: the chip's own busy
  # time, the simulated time on the virtual clock and the model of the real clock,
  # requests per programmed byte, each update's own peak memory.
  echo
  echo "== update of a 64 KiB and a 1 MiB image (ktx740_bench BM_Update)"
  "$bench" --benchmark_filter='Update'
fi
if [ -x /usr/bin/time ]; then
  "$mkimage" --version 1.0.3.0 --option-rom --size 1M "$scratch/image1m.bin" >/dev/null
  /usr/bin/time -f '%M' -o "$scratch/rss" \
    "$tool" --backend "sim:size=1M,flash=$scratch/flash1m.bin" update "$scratch/image1m.bin" \
    --controller 0 >/dev/null
  echo "ktx740upd update of 1 MiB: peak resident $(($(cat "$scratch/rss") / 1024)) MiB" \
    "(target under 3 x 1 MiB + 16 MiB = 19 MiB)"
fi
