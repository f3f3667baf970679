#!/usr/bin/env bash
# Rebuilds the optimised program and rewrites the golden outputs of the fixed-seed whole runs
# (tests/golden/). Only after a change meant to alter an output: review `git diff tests/golden`
# and check that it is exactly that change. Case names after the command limit it to those cases.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j 4 --target tovek
python3 tests/golden/golden.py regen build/release/tovek "$@"
