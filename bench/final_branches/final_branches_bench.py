#!/usr/bin/env python3
"""Final branch passes against IQ-TREE 2 on the simulated 200 taxa x 5000 sites alignment.

The task: the true topology with every branch at 0.05 (sim200.start.tre) and the fixed model the
data were simulated under (GTR+I+G4); optimise the branch lengths. tovek does it as a run with no
generations (stopgen 0, the tree and model from a starting condition file, no starting
optimization, every model parameter fixed), so that the whole task is its final branch
optimization; IQ-TREE as `iqtree2 -te sim200.start.tre -m <fixed model>`. Both on one thread, run
in turn in the same session, several times each. Printed: each program's wall seconds (median,
least, most), its score and passes or rounds, the ratio of the medians and the spread of the paired
ratios, the core count and `uptime` before and after.

Targets: tovek's time at most 1.0x IQ-TREE's, its score at least IQ-TREE's - 0.01.

  python3 bench/final_branches/final_branches_bench.py [--tovek BIN] [--repeats N] [--work DIR]

Needs iqtree2 (apt-get install -y iqtree). Regenerate the alignment with simulate.py beside this
script. Not part of the test suite.
"""
import argparse
import gzip
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# The simulation's model (simulate.py): AC AG AT CG CT, frequencies A C G, alpha, pinv.
RATES = (1.3, 4.0, 0.7, 1.2, 4.6)
FREQS = (0.28, 0.22, 0.24, 0.26)
ALPHA = 0.6
PINV = 0.25
IQTREE_MODEL = "GTR{%s}+F{%s}+I{%g}+G4{%g}" % (",".join("%g" % r for r in RATES),
                                               ",".join("%g" % f for f in FREQS), PINV, ALPHA)
SETTINGS = {
    "datafname": "sim200.phy", "ofprefix": "fo", "streefname": "start.txt", "refinestart": "0",
    "stopgen": "0", "statefrequencies": "fixed", "ratematrix": "fixed", "invariantsites": "fixed",
    "ratehetmodel": "gammafixed", "numratecats": "4", "megsclamemory": "2000",
    "outputphyliptree": "0", "overwrite": "1",
}


def write_inputs(work):
    with gzip.open(os.path.join(HERE, "sim200.phy.gz"), "rt") as source:
        with open(os.path.join(work, "sim200.phy"), "w") as out:
            out.write(source.read())
    shutil.copy(os.path.join(HERE, "sim200.start.tre"), work)
    with open(os.path.join(HERE, "sim200.start.tre")) as f:
        tree = f.read().strip()
    with open(os.path.join(work, "start.txt"), "w") as f:
        f.write("r %s b %s a %g p %g %s\n" % (" ".join("%g" % r for r in RATES),
                                              " ".join("%g" % x for x in FREQS[:3]), ALPHA, PINV,
                                              tree))
    lines = []
    seen = set()
    with open(os.path.join(ROOT, "examples", "tovek.conf")) as f:
        for line in f:
            m = re.match(r"^(\w+) = (.*)$", line.rstrip("\n"))
            if m and m.group(1) in SETTINGS:
                line = "%s = %s\n" % (m.group(1), SETTINGS[m.group(1)])
                seen.add(m.group(1))
            lines.append(line)
    missing = [k for k in SETTINGS if k not in seen]
    if missing:
        sys.exit("keys not in examples/tovek.conf: " + ", ".join(missing))
    with open(os.path.join(work, "fo.conf"), "w") as f:
        f.writelines(lines)


def timed(command, cwd, env):
    start = time.monotonic()
    result = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, universal_newlines=True,
                            stdin=subprocess.DEVNULL)
    seconds = time.monotonic() - start
    if result.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(command), result.stdout[-3000:]))
    return result.stdout, seconds


def uptime():
    return subprocess.run(["uptime"], stdout=subprocess.PIPE,
                          universal_newlines=True).stdout.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tovek", default=os.path.join(ROOT, "build", "release", "tovek"))
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--work")
    args = parser.parse_args()
    if shutil.which("iqtree2") is None:
        sys.exit("iqtree2 not found (apt-get install -y iqtree)")
    keep = args.work is not None
    work = os.path.abspath(args.work or tempfile.mkdtemp(prefix="tovek_final_branches_"))
    os.makedirs(work, exist_ok=True)
    env = dict(os.environ, OMP_NUM_THREADS="1")
    before = uptime()
    ours, theirs = [], []
    try:
        write_inputs(work)
        for _ in range(args.repeats):
            out, seconds = timed([os.path.abspath(args.tovek), "fo.conf"], work, env)
            score = float(re.search(r"^Final score = (-?[0-9.]+)", out, re.M).group(1))
            passes = len(re.findall(r"^\tpass ", out, re.M))
            ours.append((seconds, score, passes))
            out, seconds = timed(["iqtree2", "-s", "sim200.phy", "-te", "sim200.start.tre", "-m",
                                  IQTREE_MODEL, "-nt", "1", "-pre", "iq", "-redo", "-quiet"],
                                 work, env)
            with open(os.path.join(work, "iq.iqtree")) as f:
                score = float(re.search(r"Log-likelihood of the tree: (-?[0-9.]+)",
                                        f.read()).group(1))
            with open(os.path.join(work, "iq.log")) as f:
                m = re.search(r"Parameters optimization took (\d+) rounds", f.read())
            theirs.append((seconds, score, int(m.group(1)) if m else -1))
    finally:
        if not keep:
            shutil.rmtree(work, ignore_errors=True)
    after = uptime()

    def summary(label, runs, unit):
        times = [r[0] for r in runs]
        print("%-8s wall s: median %.3f  least %.3f  most %.3f   score %.4f   %s %d" %
              (label, statistics.median(times), min(times), max(times), runs[-1][1], unit,
               runs[-1][2]))
    print("200 taxa x 5000 sites, GTR+I+G4 fixed, all branches from 0.05; one thread each; "
          "%d repeats; %d cores" % (args.repeats, os.cpu_count()))
    print("uptime before: " + before)
    summary("tovek", ours, "passes")
    summary("iqtree2", theirs, "rounds")
    ratios = [a[0] / b[0] for a, b in zip(ours, theirs)]
    ratio = statistics.median([r[0] for r in ours]) / statistics.median([r[0] for r in theirs])
    difference = ours[-1][1] - theirs[-1][1]
    print("time ratio tovek/iqtree2: %.2f (paired ratios %.2f to %.2f)" %
          (ratio, min(ratios), max(ratios)))
    print("score difference tovek - iqtree2: %+.4f" % difference)
    print("uptime after: " + after)
    print("targets: time ratio <= 1.0 %s; score >= iqtree2 - 0.01 %s" %
          ("met" if ratio <= 1.0 else "MISSED", "met" if difference >= -0.01 else "MISSED"))


if __name__ == "__main__":
    main()
