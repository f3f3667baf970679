#!/usr/bin/env python3
"""Final scores of tovek against IQ-TREE 2's re-optimisation of tovek's own best trees.

For every alignment of tests/data/ref and the bundled example: a tovek run with the example
configuration (examples/tovek.conf, GTR+I+G4 with estimated frequencies, its stop rules; data
file, prefix and seed replaced, and the generation limit with --stopgen), its final score (the line "Score with the optimized model"), then
`iqtree2 -te BEST -m GTR+FO+I+G4 -nt 1` on its best tree (the plain Newick copy, taxon names),
which re-estimates the model and the branch lengths on the same topology. The target: tovek's
score at least IQ-TREE's minus 0.01. Also printed: the score before the model optimization
("Final score"), the rounds it took and the seconds from "Final score" to the end of the run.

  python3 bench/final_score_bench.py [--tovek BIN] [--stopgen N] [--seed S] [--jobs N]
                                     [--sets vertebrates17,plants22,phyml54,example] [--work DIR]

Needs iqtree2 (Debian: apt-get install -y iqtree). The default binary is build/release/tovek.
Not part of the test suite.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REF = os.path.join(ROOT, "tests", "data", "ref")
EXAMPLES = os.path.join(ROOT, "examples")
SETS = ("vertebrates17", "plants22", "phyml54", "example")


data_file = bench_common.data_file


def write_config(path, values):
    bench_common.write_example_config(path, values)


def run(command, cwd, env=None):
    start = time.monotonic()
    result = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, universal_newlines=True,
                            stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        sys.exit("failed in %s: %s\n%s" % (cwd, " ".join(command), result.stdout[-3000:]))
    return result.stdout, time.monotonic() - start


def number_after(text, marker):
    m = re.search(re.escape(marker) + r"\s*(-?[0-9.]+)", text)
    if m is None:
        sys.exit("no '%s' in the output" % marker)
    return float(m.group(1))


def one_set(name, args):
    work = os.path.join(args.work, name)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    source = data_file(name)
    data = os.path.basename(source)
    shutil.copy(source, os.path.join(work, data))
    values = {"datafname": data, "ofprefix": "run", "randseed": str(args.seed),
              "outputphyliptree": "1"}
    if args.stopgen is not None:
        values["stopgen"] = str(args.stopgen)
    write_config(os.path.join(work, "tovek.conf"), values)
    env = dict(os.environ, OMP_NUM_THREADS="1")
    out, seconds = run([args.tovek, "tovek.conf"], work, env)
    final = number_after(out, "Final score =")
    ours = number_after(out, "Score with the optimized model =")
    rounds = len(re.findall(r"^\tround ", out, re.M))
    run(["iqtree2", "-s", data, "-te", "run.best.tre.phy", "-m", "GTR+FO+I+G4", "-nt", "1",
         "-pre", "iq", "-redo", "-quiet"], work)
    with open(os.path.join(work, "iq.iqtree")) as f:
        iqtree = float(re.search(r"Log-likelihood of the tree: (-?[0-9.]+)", f.read()).group(1))
    return name, final, ours, rounds, iqtree, seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tovek", default=os.path.join(ROOT, "build", "release", "tovek"))
    parser.add_argument("--stopgen", type=int)
    parser.add_argument("--seed", type=int, default=271828)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--sets", default=",".join(SETS))
    parser.add_argument("--work")
    args = parser.parse_args()
    if shutil.which("iqtree2") is None:
        sys.exit("iqtree2 not found (apt-get install -y iqtree)")
    args.tovek = os.path.abspath(args.tovek)
    keep = args.work is not None
    args.work = os.path.abspath(args.work or tempfile.mkdtemp(prefix="tovek_final_score_"))
    names = args.sets.split(",")
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            results = list(pool.map(lambda n: one_set(n, args), names))
    finally:
        if not keep:
            shutil.rmtree(args.work, ignore_errors=True)
    load = subprocess.run(["uptime"], stdout=subprocess.PIPE, universal_newlines=True).stdout
    print("tovek %s, stopgen %s, seed %d; one thread per run, %d at once; %d cores; uptime:%s" %
          (args.tovek, args.stopgen if args.stopgen is not None else "as configured", args.seed,
           args.jobs, os.cpu_count(), load.rstrip()))
    print("%-14s %14s %14s %7s %14s %10s %6s %9s" % ("data", "branches only", "tovek final",
                                                    "rounds", "iqtree -te", "difference",
                                                    "target", "run (s)"))
    failed = 0
    for name, final, ours, rounds, iqtree, seconds in results:
        ok = ours >= iqtree - 0.01
        failed += not ok
        print("%-14s %14.4f %14.4f %7d %14.4f %+10.4f %6s %9.1f" %
              (name, final, ours, rounds, iqtree, ours - iqtree, "met" if ok else "MISSED",
               seconds))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
