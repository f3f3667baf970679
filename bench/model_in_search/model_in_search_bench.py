#!/usr/bin/env python3
"""The model optimisation inside the search (optimizemodelinsearch) and the model weight (modweight).

For every data set, seed and configuration: a tovek run with the example configuration
(examples/tovek.conf; data file, prefix, seed and the configuration's keys replaced) on one
thread. While it runs, the run log is polled every 20 ms and each new line is stamped with the
wall time, so that the time at which the best lnL first came within 1 of the run's final score
("t1") is known to a fraction of a second (the log's own column counts whole seconds). Then
`iqtree2 -te BEST -m GTR+FO+I+G4 -nt 1` re-scores the best tree (model and branch lengths
re-estimated, topology kept).

Per set and configuration it prints the mean and worst re-scored lnL, the median (and range) of
t1 and of the total time, and the share of seeds whose re-scored lnL is within 0.1 of the best
seen for the set in any configuration. Each finished run is appended to --tsv, so that an
interrupted benchmark keeps what it has; --tsv with --report-only prints the table from it.

  python3 bench/model_in_search/model_in_search_bench.py [--tovek BIN] [--seeds 1-10]
      [--sets vertebrates17,plants22,phyml54,example] [--configs base,opt,opt_mw05,mw05]
      [--jobs N] [--work DIR] [--tsv FILE] [--report-only]

Configurations: base (the example's, modweight 0.2), opt (optimizemodelinsearch = 1),
opt_mw05 and opt_mw10 (with modweight 0.05 and 0.1), mw05 (modweight 0.05 alone).
Needs iqtree2. Not part of the test suite; note the machine load printed with the table.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import bench_common  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
REF = os.path.join(ROOT, "tests", "data", "ref")
EXAMPLES = os.path.join(ROOT, "examples")
SETS = ("vertebrates17", "plants22", "phyml54", "example")
CONFIGS = {
    "base": {},
    "opt": {"optimizemodelinsearch": "1"},
    "opt_mw05": {"optimizemodelinsearch": "1", "modweight": "0.05"},
    "opt_mw10": {"optimizemodelinsearch": "1", "modweight": "0.1"},
    "mw05": {"modweight": "0.05"},
}


data_file = bench_common.data_file


def write_config(path, values):
    bench_common.write_example_config(path, values)


def stamped_run(command, cwd, env, log_path):
    """Wall seconds of the run and the (seconds, lnL) of every run-log line as it appeared."""
    start = time.monotonic()
    stamps = []
    seen = 0
    with open(os.path.join(cwd, "out.txt"), "w") as out:
        child = subprocess.Popen(command, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL)
        while True:
            done = child.poll() is not None
            now = time.monotonic() - start
            try:
                with open(log_path) as f:
                    text = f.read()
            except FileNotFoundError:
                text = ""
            lines = text.split("\n")[:-1]
            for line in lines[seen:]:
                fields = line.split("\t")
                if len(fields) >= 2 and re.match(r"^\d+$", fields[0]):
                    stamps.append((now, float(fields[1])))
            seen = max(seen, len(lines))
            if done:
                break
            time.sleep(0.02)
    if child.returncode != 0:
        sys.exit("failed in %s (status %d)" % (cwd, child.returncode))
    return time.monotonic() - start, stamps


def one_run(name, seed, config, args):
    work = os.path.join(args.work, "%s_%s_%d" % (name, config, seed))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    source = data_file(name)
    data = os.path.basename(source)
    shutil.copy(source, os.path.join(work, data))
    values = {"datafname": data, "ofprefix": "run", "randseed": str(seed), "outputphyliptree": "1"}
    values.update(CONFIGS[config])
    write_config(os.path.join(work, "tovek.conf"), values)
    env = dict(os.environ, OMP_NUM_THREADS="1")
    seconds, stamps = stamped_run([args.tovek, "-b", "tovek.conf"], work, env,
                                  os.path.join(work, "run.log00.log"))
    with open(os.path.join(work, "out.txt")) as f:
        out = f.read()
    final = float(re.search(r"Score with the optimized model = (-?[0-9.]+)", out).group(1))
    t1 = next((t for t, score in stamps if score >= final - 1.0), seconds)
    subprocess.run(["iqtree2", "-s", data, "-te", "run.best.tre.phy", "-m", "GTR+FO+I+G4", "-nt",
                    "1", "-pre", "iq", "-redo", "-quiet"], cwd=work, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    with open(os.path.join(work, "iq.iqtree")) as f:
        iqtree = float(re.search(r"Log-likelihood of the tree: (-?[0-9.]+)", f.read()).group(1))
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    return name, config, seed, final, iqtree, t1, seconds


def seed_list(text):
    seeds = []
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            seeds.extend(range(int(a), int(b) + 1))
        else:
            seeds.append(int(part))
    return seeds


def report(rows):
    best = {}
    for name, config, seed, final, iqtree, t1, seconds in rows:
        best[name] = max(best.get(name, -1e300), iqtree)
    print("%-14s %-9s %5s %12s %12s %8s %18s %20s" %
          ("data", "config", "seeds", "mean lnL", "worst lnL", "at best", "t1 median (range)",
           "total median (range)"))
    for name in SETS:
        for config in CONFIGS:
            sel = [r for r in rows if r[0] == name and r[1] == config]
            if not sel:
                continue
            scores = [r[4] for r in sel]
            t1 = [r[5] for r in sel]
            total = [r[6] for r in sel]
            at_best = sum(1 for s in scores if s >= best[name] - 0.1)
            print("%-14s %-9s %5d %12.3f %12.3f %5d/%-2d %6.1f (%4.1f-%5.1f) %7.1f (%5.1f-%5.1f)" %
                  (name, config, len(sel), statistics.mean(scores), min(scores), at_best,
                   len(sel), statistics.median(t1), min(t1), max(t1), statistics.median(total),
                   min(total), max(total)))


def read_tsv(path):
    rows = []
    with open(path) as f:
        for line in f:
            p = line.rstrip("\n").split("\t")
            if len(p) == 7 and p[0] != "data":
                rows.append((p[0], p[1], int(p[2]), float(p[3]), float(p[4]), float(p[5]),
                             float(p[6])))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tovek", default=os.path.join(ROOT, "build", "release", "tovek"))
    parser.add_argument("--seeds", default="1-10")
    parser.add_argument("--sets", default=",".join(SETS))
    parser.add_argument("--configs", default="base,opt,opt_mw05,mw05")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--work")
    parser.add_argument("--tsv")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--report-only", action="store_true")
    args = parser.parse_args()
    if args.report_only:
        report(read_tsv(args.tsv))
        return
    if shutil.which("iqtree2") is None:
        sys.exit("iqtree2 not found (apt-get install -y iqtree)")
    args.tovek = os.path.abspath(args.tovek)
    args.work = os.path.abspath(args.work or tempfile.mkdtemp(prefix="tovek_model_search_"))
    # Seeds outermost, so that a benchmark cut short has every configuration on the same seeds.
    jobs = [(n, s, c) for s in seed_list(args.seeds) for n in args.sets.split(",")
            for c in args.configs.split(",")]
    lock = threading.Lock()
    rows = []

    def work(job):
        row = one_run(*job, args)
        with lock:
            rows.append(row)
            if args.tsv:
                with open(args.tsv, "a") as f:
                    f.write("\t".join(str(x) for x in row) + "\n")
        return row

    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        list(pool.map(work, jobs))
    load = subprocess.run(["uptime"], stdout=subprocess.PIPE, universal_newlines=True).stdout
    print("tovek %s; one thread per run, %d at once; %d cores; uptime:%s" %
          (args.tovek, args.jobs, os.cpu_count(), load.rstrip()))
    report(rows)


if __name__ == "__main__":
    main()
