#!/usr/bin/env bash
# Builds tovek and runs it on the bundled example alignment with the example configuration,
# in the folder example-run/ (the outputs land there).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTOVEK_TESTS=OFF -DTOVEK_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc 2>/dev/null || echo 2)" --target tovek
# The example run is reproducible, so an earlier one's outputs are replaced rather than refused.
rm -rf example-run
mkdir -p example-run
cp examples/example.nex examples/tovek.conf example-run/
cd example-run
../build/release/tovek -b tovek.conf
