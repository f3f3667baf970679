#!/usr/bin/env bash
# Speed-up of the parallel offspring step: the same fixed-seed search of a fixed number of
# generations (no stop rule, so every thread count runs the very same search and writes the same
# files) on 1, 2, 4 and 8 threads, on the example alignment (44 x 1,800) and on phyml54, each
# repeated; prints every wall time, the median and the spread, and speed-up = median(1) /
# median(T). Also checks that the best trees are identical across thread counts.
#
#   bench/parallel_bench.sh [generations] [repeats] [nindivs] [busy loops]
#
# nindivs sets the population (the offspring workers are at most nindivs - holdover); busy loops
# > 0 starts that many `while :; do :; done` loops beside the runs (one per core is the
# competing-load case; do not start them on a machine others share) and adds runs with
# numthreads = auto. The binary is $TOVEK, or build/release/tovek.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tovek=${TOVEK:-$root/build/release/tovek}
generations=${1:-200}
repeats=${2:-3}
nindivs=${3:-4}
busy=${4:-0}
[ -x "$tovek" ] || { echo "no program at $tovek (set TOVEK or build build/release)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tovek-parallel-bench.XXXXXX")
loops=()
cleanup() {
  for p in "${loops[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "cores: $(nproc); $(uptime)"
for ((b = 0; b < busy; ++b)); do
  (while :; do :; done) &
  loops+=($!)
done

# One run: prints its wall seconds; the best tree goes to $dir/run.best.tre.
run() {
  local data=$1 threads=$2 dir=$3
  rm -rf "$dir" && mkdir -p "$dir"
  cp "$data" "$dir/"
  sed -e "s|^datafname = .*|datafname = $(basename "$data")|" \
      -e "s|^ofprefix = .*|ofprefix = run|" \
      -e "s|^stopgen = .*|stopgen = $generations|" \
      -e "s|^enforcetermconditions = .*|enforcetermconditions = 0|" \
      -e "s|^nindivs = .*|nindivs = $nindivs|" \
      -e "s|^randseed = .*|randseed = 11|" \
      -e "s|^numthreads = .*||" \
      "$root/examples/tovek.conf" > "$dir/tovek.conf"
  grep -q '^randseed' "$dir/tovek.conf" || sed -i 's|^\[general\]|[general]\nrandseed = 11|' "$dir/tovek.conf"
  if [ "$threads" = auto ]; then
    sed -i 's|^\[general\]|[general]\nnumthreads = auto|' "$dir/tovek.conf"
    (cd "$dir" && env -u OMP_NUM_THREADS /usr/bin/time -f %e -o time.txt "$tovek" tovek.conf >out.txt 2>&1)
  else
    (cd "$dir" && OMP_NUM_THREADS=$threads /usr/bin/time -f %e -o time.txt "$tovek" tovek.conf >out.txt 2>&1)
  fi
  cat "$dir/time.txt"
}

counts=(1 2 4 8)
[ "$busy" -gt 0 ] && counts+=(auto)
for data in "$root/examples/example.nex" "$root/tests/data/ref/phyml54.phy"; do
  name=$(basename "$data")
  echo "== $name, $generations generations, nindivs $nindivs, $repeats repeats =="
  declare -A median=()
  for t in "${counts[@]}"; do
    times=()
    for ((r = 0; r < repeats; ++r)); do times+=("$(run "$data" "$t" "$work/$t")"); done
    sorted=$(printf '%s\n' "${times[@]}" | sort -g)
    med=$(echo "$sorted" | sed -n "$(( (repeats + 1) / 2 ))p")
    median[$t]=$med
    choice=$(grep -m1 '^Threads:' "$work/$t/out.txt" || true)
    if [ "$t" = 1 ]; then cp "$work/1/run.best.tre" "$work/best1.tre"; fi
    same=$(cmp -s "$work/$t/run.best.tre" "$work/best1.tre" && echo same || echo DIFFERENT)
    printf '%-5s threads: %s s (min %s, median %s, max %s)  speed-up %.2f  best tree %s  [%s]\n' \
      "$t" "$(echo "${times[@]}")" "$(echo "$sorted" | head -1)" "$med" "$(echo "$sorted" | tail -1)" \
      "$(echo "${median[1]} / $med" | bc -l)" "$same" "$choice"
  done
  unset median
done
echo "after: $(uptime)"
