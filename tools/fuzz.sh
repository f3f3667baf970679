#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz/ with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS (default 20) from its committed seed
# corpus and dictionary, at most TOVEK_FUZZ_JOBS (default: the cores, at most 4) at once.
# Inputs found along the way go to build/fuzz/corpus/<target>, never into the committed corpus.
# A target passes an input that is read or refused with the program's own error; a crash, a
# sanitizer report, any other exception, a hang over 10 s or memory over 2 GB is a finding: its
# input is saved as build/fuzz/findings/<target>-*, and the script fails.
# Usage: bash tools/fuzz.sh [SECONDS] [TARGET ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
TOVEK_NEED_FUZZ=1 . tools/deps.sh
cores=$(nproc 2>/dev/null || echo 2)
jobs=${TOVEK_FUZZ_JOBS:-$((cores < 4 ? cores : 4))}
# Absolute paths: the targets work in a scratch folder of their own.
build=$PWD/build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DTOVEK_FUZZ=ON -DTOVEK_TESTS=OFF -DTOVEK_BENCH=OFF >/dev/null
cmake --build "$build" -j "$cores"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(config alignment tree constraints starting checkpoint_adaptation checkpoint_population
           checkpoint_swaps search)
fi
mkdir -p "$build/findings" "$build/logs"

run_target() {
  local name=$1 work="$build/corpus/$1"
  mkdir -p "$work"
  # Whole runs need small inputs to stay quick; the readers alone take larger ones.
  local max_len=8192
  case $name in search|constraints|starting) max_len=2048 ;; esac
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$max_len" -dict="$PWD/tests/fuzz/$name.dict" -print_final_stats=1 \
    -artifact_prefix="$build/findings/$name-" "$work" "$PWD/tests/fuzz/corpus/$name" \
    >"$build/logs/$name.log" 2>&1
}

failed=0
pids=()
names=()
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.2; done
  run_target "$name" &
  pids+=($!)
  names+=("$name")
done
for k in "${!pids[@]}"; do
  name=${names[$k]}
  log="$build/logs/$name.log"
  if wait "${pids[$k]}"; then status=ok; else status=FINDING; failed=1; fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  printf 'fuzz %-22s %-8s %10s executions  %6s edges  %6s features  (%s s)\n' "$name" "$status" \
    "${execs:-?}" "${cov:-?}" "${ft:-?}" "$seconds"
  if [ "$status" != ok ]; then
    tail -40 "$log"
  fi
done
exit $failed
