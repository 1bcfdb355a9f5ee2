#!/usr/bin/env bash
# The performance figures of docs/performance.md, measured in one run on this machine,
# each as a ratio against what it is held to:
#   - an update of a 1 MiB image made by ktx740-mkimage on the emulated machine with
#     the chip's real timings (sim:realtime), wall time, against the floor the chip's
#     timings give for the image's words that are not all 0xFF; and the same update
#     with --program-all (every word, as the window programs);
#   - a full controller listing through the Linux backend, beside `lspci -n`;
#   - one register access through the Linux backend (ktx740_bench, fixture tree);
#   - an update of 512 KiB with its progress on a terminal (a pty from script(1))
#     against the same into a pipe, CPU of the tool alone;
#   - an update of 512 KiB with the emulated flash in a file against in memory;
#   - the driver requests of a 1 MiB update through the WinIo client, counted at its
#     system-call seam (ktx740_bench, the emulated machine behind the seam): the console
#     program's, with one mapping kept for the action, against the window's;
# then the in-process benchmarks (listing, access, update with and without the skip).
# Usage: scripts/bench.sh [BUILD_DIR]   (a Release build with benchmarks; make bench)
# RUNS (default 10) pairs of samples, BATCH (default 5) runs of a command per sample,
# REALTIME_RUNS (default 3) updates on real time (about 2 s each; one more with
# --program-all, about 15 s).
set -euo pipefail
build="${1:-build/release}"
tool="$build/cli/ktx740upd"
bench="$build/ktx740_bench"
mkimage="$build/tools/ktx740-mkimage"
runs="${RUNS:-10}"
batch="${BATCH:-5}"
realtime_runs="${REALTIME_RUNS:-3}"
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

# The tool's own CPU per run, its standard output on a terminal or into a pipe: a
# helper times $batch runs with the output where it is given, and nothing else (not
# script(1), not the reader of the pipe).
cat >"$scratch/cpu.sh" <<'EOF'
#!/usr/bin/env bash
out=$1 n=$2
shift 2
TIMEFORMAT='%3U %3S'
{ time (for ((j = 0; j < n; j++)); do "$@" 2>/dev/null || true; done); } 2>"$out"
EOF
chmod +x "$scratch/cpu.sh"
per_run() { awk -v n="$batch" -v o="$overhead" '{ printf "%.3f\n", ($1 + $2) * 1000 / n - o }' "$1"; }
on_terminal() {
  script -qec "$scratch/cpu.sh $scratch/tty.cpu $batch $*" /dev/null >/dev/null 2>&1 </dev/null
  per_run "$scratch/tty.cpu"
}
into_pipe() {
  "$scratch/cpu.sh" "$scratch/pipe.cpu" "$batch" "$@" | cat >/dev/null
  per_run "$scratch/pipe.cpu"
}

# pair A B (names of arrays holding two commands, or of functions with their
# arguments when SAMPLER_A/SAMPLER_B are set): the two in turn, $runs samples each
# after one warm-up each, so that a drift of the machine's speed hits both alike.
# Prints the medians "A B A/B" in ms of CPU; the ratio is the median of the ratios
# pair by pair.
pair() {
  local -n first=$1 second=$2
  local take_a="${SAMPLER_A:-sample}" take_b="${SAMPLER_B:-sample}"
  local a_cpu=() b_cpu=() ratios=() a b
  "$take_a" "${first[@]}" >/dev/null
  "$take_b" "${second[@]}" >/dev/null
  for ((i = 0; i < runs; i++)); do
    a=$("$take_a" "${first[@]}")
    b=$("$take_b" "${second[@]}")
    a_cpu+=("$a") b_cpu+=("$b")
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", a / (b > 0 ? b : 0.001) }')")
  done
  printf '%s %s %s\n' "$(median "${a_cpu[@]}")" "$(median "${b_cpu[@]}")" "$(median "${ratios[@]}")"
}

# Wall seconds of one run of a command.
wall() {
  local line
  line=$( { TIMEFORMAT='%3R'; time "$@" >/dev/null 2>&1; } 2>&1)
  echo "$line"
}

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "load average before: $(load) ($(nproc) processors)"
calibrate

# 1. The update on real time against the chip's floor.
"$mkimage" --version 1.0.3.0 --option-rom --size 1M "$scratch/image1m.bin" >/dev/null
data_words=$(od -An -v -tx4 "$scratch/image1m.bin" | tr -s ' ' '\n' | grep -c -v -e '^$' -e '^ffffffff$' || true)
all_words=$(($(stat -c %s "$scratch/image1m.bin") / 4))
# The emulated chip's timings (sim:realtime): a chip erase of 1.5 s and 40 us per
# programmed word; the engine polls the status with a fixed 50 us pause, so each word
# sent costs at least one pause.
erase_s=1.5
word_us=50
floor_skip=$(awk -v e="$erase_s" -v n="$data_words" -v w="$word_us" 'BEGIN { printf "%.3f", e + n * w / 1e6 }')
floor_all=$(awk -v e="$erase_s" -v n="$all_words" -v w="$word_us" 'BEGIN { printf "%.3f", e + n * w / 1e6 }')
realtime=("$tool" --backend "sim:realtime,size=1M" update "$scratch/image1m.bin" --controller 0)
skip_walls=()
for ((i = 0; i < realtime_runs; i++)); do skip_walls+=("$(wall "${realtime[@]}")"); done
skip_wall=$(median "${skip_walls[@]}")
all_wall=$(wall "${realtime[@]}" --program-all)

# 2. The listing against lspci -n.
listing=("$tool" --backend linux --vendor= --class= list)
lspci_n=(lspci -n)
read -r list_cpu lspci_cpu list_ratio < <(pair listing lspci_n)

# 3. One register access.
access_free="" access_confined="" plain_load=""
if [ -x "$bench" ]; then
  "$bench" --benchmark_filter='LinuxRegisterAccess|PlainLoad' --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null >"$scratch/access.csv"
  # CPU time (column 4) of each median.
  pick() { awk -F, -v n="$1" '$1 ~ n && $1 ~ /_median"?$/ { printf "%.2f", $4 }' "$scratch/access.csv"; }
  access_free=$(pick 'confined:0')
  access_confined=$(pick 'confined:1')
  plain_load=$(pick 'PlainLoad')
fi

# The WinIo client's driver requests: the console program (kept:1), the window (kept:0).
winio_kept="" winio_window=""
if [ -x "$bench" ]; then
  "$bench" --benchmark_filter='BM_WinIoUpdateRequests' --benchmark_format=csv 2>/dev/null \
    >"$scratch/winio.csv"
  # The counter's column, by its name in the header.
  requests() {
    awk -F, -v n="$1" '{ gsub(/"/, "") }
      NR == 1 { for (i = 1; i <= NF; i++) if ($i == "driver_requests") c = i }
      NR > 1 && $1 ~ n { printf "%.0f", $c }' "$scratch/winio.csv"
  }
  winio_kept=$(requests 'kept:1')
  winio_window=$(requests 'kept:0')
fi

# 4. The progress line: terminal against pipe.
"$mkimage" --version 1.0.3.0 --option-rom --size 512K "$scratch/image.bin" >/dev/null
progress=("$tool" --backend sim update "$scratch/image.bin" --controller 0)
read -r tty_cpu pipe_cpu tty_ratio < <(SAMPLER_A=on_terminal SAMPLER_B=into_pipe pair progress progress)

# 5. The emulated flash in a file against in memory. --force: from the second run on the
# file holds the image already, and an update without it would write nothing.
update_file=("$tool" --backend "sim:flash=$scratch/flash.bin" update --force "$scratch/image.bin"
  --controller 0)
update_memory=("$tool" --backend sim update --force "$scratch/image.bin" --controller 0)
read -r file_cpu memory_cpu update_ratio < <(pair update_file update_memory)

echo
echo "== the measures: CPU figures are medians of $runs pairs (each sample $batch runs in a"
echo "   row, the two commands of a pair in turn; user + system time of the tool, less the"
echo "   shell's own $overhead ms per run); the update on real time is wall time"
row() { printf '%-54s %-58s %s\n' "$@"; }
row "measure" "now" "target"
row "update 1 MiB (mkimage) on sim:realtime, wall" \
  "$(awk -v w="$skip_wall" -v f="$floor_skip" -v n="$data_words" -v a="$all_words" \
    'BEGIN { printf "%.2f s = %.2fx its floor %.2f s (%d of %d words)", w, w / f, f, n, a }')" \
  "the floor, 5x faster"
row "  the same with --program-all (the window's requests)" \
  "$(awk -v w="$all_wall" -v f="$floor_all" -v s="$skip_wall" \
    'BEGIN { printf "%.2f s = %.2fx its floor %.2f s; %.1fx the skip", w, w / f, f, w / s }')" \
  ""
row "ktx740upd --backend linux --vendor= --class= list, cpu" \
  "$(printf '%.2f ms = %.2fx lspci -n (%.2f ms)' "$list_cpu" "$list_ratio" "$lspci_cpu")" \
  "at most 1.0x lspci -n"
if [ -n "$access_free" ]; then
  row "one register access, Linux backend (tmpfs), cpu" \
    "$(awk -v a="$access_free" -v c="$access_confined" -v p="$plain_load" \
      'BEGIN { printf "%.1f ns, confined %.1f ns (plain load %.1f ns)", a, c, p }')" \
    "under 10 ns"
fi
if [ -n "$winio_kept" ]; then
  row "driver requests of a 1 MiB update, ktx740upd.exe" \
    "$(printf '%s for the action (the window: %s)' "$winio_kept" "$winio_window")" \
    "a handful per action"
fi
row "update 512 KiB, progress on a terminal vs a pipe, cpu" \
  "$(printf '%.1f ms = %.2fx the pipe (%.1f ms)' "$tty_cpu" "$tty_ratio" "$pipe_cpu")" \
  "at most 1.05x"
row "update 512 KiB on sim:flash=FILE, cpu" \
  "$(printf '%.1f ms = %.2fx in memory (%.1f ms)' "$file_cpu" "$update_ratio" "$memory_cpu")" \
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
  echo
  echo "== in process: one register access (map, load, unmap), outside and inside a"
  echo "   confinement, and the plain load on the same mapping"
  "$bench" --benchmark_filter='LinuxRegisterAccess|PlainLoad' --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true
  # The update on the emulated chip with its default timings: the chip's own busy
  # time, the simulated time on the virtual clock and the model of the real clock,
  # requests per programmed byte, each update's own peak memory.
  echo
  echo "== update of a 64 KiB and a 1 MiB image (ktx740_bench BM_Update)"
  "$bench" --benchmark_filter='BM_Update/'
  echo
  echo "== update of 1 MiB with and without the skip of 0xFF words: an image as mkimage"
  echo "   makes it, and one with no 0xFF word (ktx740_bench BM_UpdateSkip)"
  "$bench" --benchmark_filter='BM_UpdateSkip'
fi
if [ -x /usr/bin/time ]; then
  /usr/bin/time -f '%M' -o "$scratch/rss" \
    "$tool" --backend "sim:size=1M,flash=$scratch/flash1m.bin" update "$scratch/image1m.bin" \
    --controller 0 >/dev/null
  echo "ktx740upd update of 1 MiB: peak resident $(($(cat "$scratch/rss") / 1024)) MiB" \
    "(target under 3 x 1 MiB + 16 MiB = 19 MiB)"
fi
