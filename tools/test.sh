#!/usr/bin/env bash
# Builds and runs the whole test suite twice: an optimised build, then one with
# AddressSanitizer and UndefinedBehaviorSanitizer; then every fuzz target for 20 seconds from its
# seed corpus (tools/fuzz.sh), so that a change that breaks a reader fails here. The build folders are the suite's own
# (tools/example.sh builds build/release without tests), and a build without tests fails.
set -euo pipefail
cd "$(dirname "$0")/.."
TOVEK_NEED_GTEST=1 . tools/deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DTOVEK_TESTS=ON -DTOVEK_WERROR=ON -DTOVEK_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs")
}

echo "== optimised build =="
run_suite build/test-release -DCMAKE_BUILD_TYPE=Release
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build =="
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# -O1 with line tables only: the instrumented build compiles about three times faster than at -O2 -g,
# which keeps the whole suite within a few minutes on a two-core machine.
run_suite build/test-sanitize -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DTOVEK_SANITIZE=ON
echo "== fuzz targets, 20 seconds each =="
bash tools/fuzz.sh 20
