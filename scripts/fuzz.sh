#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in BUILD_DIR and runs each for
# a bounded time, starting from its committed regression corpus. Fails on any crash,
# sanitizer report, time-out or out-of-memory.
#   scripts/fuzz.sh [BUILD_DIR] [SECONDS]     (defaults: build/fuzz, 60)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/fuzz}
seconds=${2:-60}
jobs=${JOBS:-2}

# target name, then its regression corpus (tiny committed files)
targets=(
  "header_fuzz flash/fuzz_corpus"
)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKTX740_FUZZ=ON >/dev/null
for entry in "${targets[@]}"; do
  read -r name _ <<<"$entry"
  cmake --build "$build" --target "$name" -j"$jobs"
done

status=0
for entry in "${targets[@]}"; do
  read -r name corpus <<<"$entry"
  # New inputs go to a scratch corpus; crashes land in the build directory.
  work="$build/$name.corpus"
  artifacts="$build/$name.artifacts/"
  mkdir -p "$work" "$artifacts"
  echo "fuzzing $name for ${seconds}s from $corpus"
  if ! "$build/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -max_len=4096 -print_final_stats=1 -artifact_prefix="$artifacts" \
       "$work" "$root/$corpus" >"$build/$name.log" 2>&1; then
    echo "FAILED: $name found a fault; its input is in $artifacts" >&2
    grep -E 'ERROR|runtime error|SUMMARY|Test unit written' "$build/$name.log" >&2 || true
    status=1
  else
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$build/$name.log" || true
  fi
done
exit $status
