#!/usr/bin/env bash
# The search with its bootstrap series (bootstrapmode = withsearch) against IQ-TREE's standard
# bootstrap (iqtree2 -b, GTR+FO+I+G4), one thread each, on the reference alignments: replicates
# per hour, and the support values on our best tree. IQ-TREE's replicate trees are mapped onto our
# best tree with `tovek --support` (the same numbers as `iqtree2 -sup`), and the figure is the
# mean absolute difference of the bootstrap percentages over that tree's inner branches.
#
#   bench/bootstrap_support_bench.sh [replicates] [alignments...]
#
# tovek runs examples/tovek.conf with bootstrapreps and bootstrapmode set. Its time per replicate
# is the series' own clock (the last "Time used" line, which counts from the first replicate);
# IQ-TREE's is the time of its -b run minus a plain run on the same data, over the replicates.
# The runs of one alignment go side by side, so compare them on a machine that is not busy.
# The binary is $TOVEK, or build/release/tovek.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tovek=${TOVEK:-$root/build/release/tovek}
reps=${1:-100}
shift || true
alignments=("$@")
[ ${#alignments[@]} -gt 0 ] || alignments=(vertebrates17 plants22 phyml54)
[ -x "$tovek" ] || { echo "no program at $tovek (set TOVEK or build build/release)" >&2; exit 1; }
command -v iqtree2 >/dev/null || { echo "iqtree2 not found (apt-get install -y iqtree)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tovek-support-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
seconds() {
  local start end
  start=$(now)
  "$@" >/dev/null 2>&1
  end=$(now)
  echo "$end - $start" | bc -l
}
calc() { printf "%.${2}f" "$(echo "$1" | bc -l)"; }

echo "$(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg), $reps replicates"
printf "%-14s %12s %14s %8s %10s %10s\n" alignment "tovek s/rep" "iqtree2 s/rep" "t/iq" \
  "branches" "mean |diff|"
for name in "${alignments[@]}"; do
  dir=$work/$name
  mkdir -p "$dir"
  cp "$root/tests/data/ref/$name.phy" "$dir/"
  sed -e "s|^datafname = .*|datafname = $name.phy|" -e "s|^ofprefix = .*|ofprefix = t|" \
    -e "s|^bootstrapreps = .*|bootstrapreps = $reps|" \
    -e "s|^bootstrapmode = .*|bootstrapmode = withsearch|" "$root/examples/tovek.conf" \
    >"$dir/t.conf"
  iq=(iqtree2 -s "$dir/$name.phy" -m GTR+FO+I+G4 -T 1 --seed 1 -quiet -redo)
  (cd "$dir" && OMP_NUM_THREADS=1 "$tovek" -b t.conf >t.out 2>&1) &
  tovek_job=$!
  plain=$(seconds "${iq[@]}" -pre "$dir/iqplain")
  boot=$(seconds "${iq[@]}" -b "$reps" -pre "$dir/iqboot")
  wait "$tovek_job"
  used=$(grep "Time used" "$dir/t.out" | tail -1 | sed 's/[^0-9 ]//g' | awk '{print $1*3600+$2*60+$3}')
  per=$(echo "$used / $reps" | bc -l)
  iqper=$(echo "($boot - $plain) / $reps" | bc -l)
  (cd "$dir" && "$tovek" --support t.best.tre.phy iqboot.boottrees iq >/dev/null)
  # Both files are the same tree written the same way: their labels pair up in order.
  read -r branches diff < <(python3 - "$dir/t.support.nwk" "$dir/iq.support.nwk" <<'PY'
import re, sys
ours, theirs = ([int(x) for x in re.findall(r"\)(\d+):", open(f).read())] for f in sys.argv[1:])
assert len(ours) == len(theirs)
print(len(ours), sum(abs(a - b) for a, b in zip(ours, theirs)) / len(ours))
PY
)
  printf "%-14s %12s %14s %8s %10s %10s\n" "$name" "$(calc "$per" 2)" "$(calc "$iqper" 2)" \
    "$(calc "$per / $iqper" 2)" "$branches" "$(calc "$diff" 2)"
done
