#!/usr/bin/env bash
# Bootstrap replicates per hour of tovek next to IQ-TREE's nonparametric bootstrap
# (iqtree2 -b, GTR+FO+I+G4) on the same number of threads, on two real alignments, and the cost
# of writing one checkpoint set relative to one generation.
#
#   bench/bootstrap_bench.sh [threads] [tovek replicates] [iqtree replicates] [generations]
#
# tovek runs the settings of examples/tovek.conf (GTR+I+G4, estimated frequencies, convergence
# rules) with bootstrapreps set. IQ-TREE's time per replicate is the time of its -b run minus the
# time of a plain run on the same data (its -b run also analyses the real data once), divided by
# the replicates. The checkpoint figure compares runs of a fixed number of generations with
# checkpoints at every generation (intervallength 1, intervalstostore 1) against the same runs
# without; writing checkpoints draws no random numbers, so both runs search the same way and the
# difference is the writing alone (three files, each synced to disk, then renamed). A run of 0
# generations gives the cost outside the generation loop. Each checkpoint run is the best of three.
# The binary is $TOVEK, or build/release/tovek.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tovek=${TOVEK:-$root/build/release/tovek}
threads=${1:-4}
reps=${2:-5}
iqreps=${3:-10}
generations=${4:-2000}
[ -x "$tovek" ] || { echo "no program at $tovek (set TOVEK or build build/release)" >&2; exit 1; }
command -v iqtree2 >/dev/null || { echo "iqtree2 not found (apt-get install -y iqtree)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tovek-bootstrap-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
# Seconds a command takes, with its output discarded.
seconds() {
  local start end
  start=$(now)
  "$@" >/dev/null 2>&1
  end=$(now)
  echo "$end - $start" | bc -l
}
best_of_three() {
  local best="" t
  for _ in 1 2 3; do
    t=$(seconds "$@")
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}
# The example configuration with the data file, the output prefix and further key = value pairs.
config() {
  local data=$1 prefix=$2
  shift 2
  local script=(-e "s|^datafname = .*|datafname = $data|" -e "s|^ofprefix = .*|ofprefix = $prefix|")
  for pair in "$@"; do
    script+=(-e "s|^${pair%%=*} = .*|${pair%%=*} = ${pair#*=}|")
  done
  sed "${script[@]}" "$root/examples/tovek.conf"
}
run_tovek() { (cd "$1" && OMP_NUM_THREADS=$threads "$tovek" -b "$2"); }
# A number computed by bc, printed with that many decimals.
calc() { printf "%.${2}f" "$(echo "$1" | bc -l)"; }

echo "threads $threads, $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "tovek: $reps replicates per alignment; iqtree2 -b $iqreps (scaled to one replicate)"
echo
printf "%-14s %12s %14s %14s %16s %8s\n" alignment "tovek s/rep" "iqtree2 s/rep" \
  "tovek reps/h" "iqtree2 reps/h" "t/iq"
for name in vertebrates17 plants22; do
  dir=$work/$name
  mkdir -p "$dir"
  cp "$root/tests/data/ref/$name.phy" "$dir/"

  config "$name.phy" boot "bootstrapreps=$reps" >"$dir/boot.conf"
  t=$(seconds run_tovek "$dir" boot.conf)
  finished=$(grep -c "^  tree bootrep" "$dir/boot.boot.tre" || true)
  if [ "$finished" != "$reps" ]; then
    echo "tovek finished $finished of $reps replicates on $name" >&2
    exit 1
  fi
  per=$(echo "$t / $reps" | bc -l)

  iq=(iqtree2 -s "$dir/$name.phy" -m GTR+FO+I+G4 -T "$threads" --seed 1 -quiet -redo)
  plain=$(seconds "${iq[@]}" -pre "$dir/iqplain")
  boot=$(seconds "${iq[@]}" -b "$iqreps" -pre "$dir/iqboot")
  iqper=$(echo "($boot - $plain) / $iqreps" | bc -l)

  printf "%-14s %12s %14s %14s %16s %8s\n" "$name" "$(calc "$per" 1)" "$(calc "$iqper" 2)" \
    "$(calc "3600 / $per" 0)" "$(calc "3600 / $iqper" 0)" "$(calc "$per / $iqper" 1)"
done

echo
echo "checkpoint at every generation, $generations generations, best of three"
printf "%-14s %12s %14s %18s\n" alignment "ms/gen" "ms/checkpoint" "checkpoint/gen"
for name in vertebrates17 plants22; do
  dir=$work/$name
  fixed=(enforcetermconditions=0 stoptime=1000000 intervallength=1 intervalstostore=1)
  config "$name.phy" c0 "${fixed[@]}" stopgen=0 >"$dir/c0.conf"
  config "$name.phy" cw0 "${fixed[@]}" "stopgen=$generations" writecheckpoints=0 >"$dir/cw0.conf"
  config "$name.phy" cw1 "${fixed[@]}" "stopgen=$generations" writecheckpoints=1 >"$dir/cw1.conf"
  base=$(best_of_three run_tovek "$dir" c0.conf)
  without=$(best_of_three run_tovek "$dir" cw0.conf)
  with=$(best_of_three run_tovek "$dir" cw1.conf)
  if [ ! -s "$dir/cw1.pop.check" ]; then
    echo "no checkpoint written on $name" >&2
    exit 1
  fi
  gen=$(echo "($without - $base) / $generations" | bc -l)
  check=$(echo "($with - $without) / $generations" | bc -l)
  printf "%-14s %12s %14s %18s\n" "$name" "$(calc "1000 * $gen" 2)" "$(calc "1000 * $check" 2)" \
    "$(calc "$check / $gen" 2)"
done
