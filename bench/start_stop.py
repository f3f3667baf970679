#!/usr/bin/env python3
"""Starting trees and stop rule: tovek's settings side by side with RAxML-NG, one start.

For every data set, seed and configuration, on one thread each (sim200 is bench/final_branches/sim200.phy.gz) (OMP_NUM_THREADS=1 for tovek,
--threads 1 for raxml-ng):
  - tovek with the example configuration (examples/tovek.conf) plus the configuration's keys;
    its wall time, the time at which its best score first came within 1 lnL of its final score
    (from the status lines, timed as they arrive), and the time of its last significant
    topological improvement;
  - raxml-ng --search --tree pars{1} under GTR+FO+I+G4 with the same seed;
  - every final tree re-scored by `iqtree2 -te TREE -m GTR+FO+I+G4` (model and branch lengths
    re-estimated, topology kept), so that both programs are compared on one scale.

Configurations are named on the command line, e.g.
  --config random: --config pars:streefname=parsimony \\
  --config pars-stop:streefname=parsimony,genthreshpertaxon=20
A key missing from examples/tovek.conf is added to its section ([general] unless listed in
MASTER_KEYS below).

  /usr/bin/python3 bench/start_stop.py [--tovek BIN] [--sets vertebrates17,plants22,phyml54,
      example,sim200] [--seeds 10] [--config NAME:K=V,...]... [--jobs N] [--work DIR] [--no-raxml]

Prints one line per run as it ends, then a table per data set: median wall time, median time to
within 1 lnL, median time after the last topological improvement, mean and worst re-scored lnL.
Needs iqtree2, DendroPy and /work/shared/peers/raxml-ng (or --raxml). Not part of the test suite.
"""
import argparse
import concurrent.futures
import gzip
import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time

import search_quality as sq
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common  # noqa: E402

ROOT = sq.ROOT
SIM200 = os.path.join(ROOT, "bench", "final_branches", "sim200.phy.gz")
MASTER_KEYS = set()
STATUS = re.compile(r"^\t(\d+) +(-?[0-9.]+) +\S+ +\t(\d+)")


def data_file(name):
    return SIM200 if name == "sim200" else sq.data_file(name)


def copy_data(source, folder):
    """The alignment copied into folder (unpacked when gzipped); its file name there."""
    if source.endswith(".gz"):
        name = os.path.basename(source)[:-3]
        with gzip.open(source, "rb") as packed, open(os.path.join(folder, name), "wb") as out:
            shutil.copyfileobj(packed, out)
        return name
    shutil.copy(source, os.path.join(folder, os.path.basename(source)))
    return os.path.basename(source)


def write_config(path, datafname, prefix, overrides):
    bench_common.write_example_config(path, dict(overrides, datafname=datafname, ofprefix=prefix),
                                      MASTER_KEYS)


def timed_run(command, cwd, env):
    """Wall seconds and the output lines, each with the seconds since the start it arrived at."""
    start = time.monotonic()
    lines = []
    with open(os.path.join(cwd, "tovek.out"), "w") as log:
        child = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
        for line in child.stdout:
            lines.append((time.monotonic() - start, line))
            log.write(line)
        status = child.wait()
    if status != 0:
        sys.exit("tovek failed in %s:\n%s" % (cwd, "".join(l for _, l in lines[-40:])))
    return time.monotonic() - start, lines


def rescore(work, data, tree_newick, prefix):
    sq.run(["iqtree2", "-s", data, "-te", tree_newick, "-m", sq.MODEL, "-nt", "1", "-seed", "1",
            "-pre", prefix, "-redo", "-quiet"], work, prefix + ".out")
    return sq.iqtree_lnl(os.path.join(work, prefix))


def first_time(status, predicate, default):
    for t, gen, score, _ in status:
        if predicate(gen, score):
            return t
    return default


def run_tovek(name, seed, config, args):
    work = os.path.join(args.work, name, config[0], str(seed))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    data = copy_data(data_file(name), work)
    overrides = dict(config[1], randseed=str(seed))
    write_config(os.path.join(work, "run.conf"), data, "run", overrides)
    env = dict(os.environ, OMP_NUM_THREADS="1")
    wall, lines = timed_run([args.tovek, "-b", "run.conf"], work, env)
    text = "".join(l for _, l in lines)
    final = float(re.search(r"Final score = (-?[0-9.]+)", text).group(1))
    status = []
    for t, line in lines:
        m = STATUS.match(line)
        if m:
            status.append((t, int(m.group(1)), float(m.group(2)), int(m.group(3))))
    # Kept for replaying other stop rules on the same trajectory (bench/stop_replay.py).
    precisions = [float(m.group(1)) for _, l in lines
                  for m in [re.match(r"^\t\d+ +\S+ +(\S+) +\t", l)] if m]
    with open(os.path.join(work, "status.tsv"), "w") as f:
        f.write("seconds\tgeneration\tbest\tprecision\tlast_topo\n")
        for (t, gen, score, last), precision in zip(status, precisions):
            f.write("%.3f\t%d\t%.4f\t%g\t%d\n" % (t, gen, score, precision, last))
    last_topo = status[-1][3]
    search_end = status[-1][0]
    near = first_time(status, lambda g, s: s >= final - 1.0, search_end)
    # The first status line at or after the last improvement's generation.
    improved = first_time(status, lambda g, s: g >= last_topo, search_end)
    namespace = sq.dendropy.TaxonNamespace()
    best = sq.read_nexus_trees(os.path.join(work, "run.best.tre"), namespace)
    best[0].write(path=os.path.join(work, "best.nwk"), schema="newick", suppress_rooting=True,
                  unquoted_underscores=True)
    reopt = rescore(work, data, "best.nwk", "reopt")
    return dict(set=name, config=config[0], seed=seed, wall=wall, near=near,
                after_last=wall - improved, generations=status[-1][1], last_topo=last_topo,
                final=final, reopt=reopt)


def phylip_copy(source, target):
    """raxml-ng reads no NEXUS; the matrix is rewritten as relaxed PHYLIP."""
    if not source.endswith(".nex"):
        os.rename(os.path.join(os.path.dirname(target), copy_data(source, os.path.dirname(target))),
                  target)
        return
    matrix = sq.dendropy.DnaCharacterMatrix.get(path=source, schema="nexus",
                                                preserve_underscores=True)
    matrix.write(path=target, schema="phylip", strict=False)


def run_raxml(name, seed, args):
    work = os.path.join(args.work, name, "raxml-ng", str(seed))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    source = data_file(name)
    data = "data.phy"
    phylip_copy(source, os.path.join(work, data))
    _, wall, _ = sq.run([args.raxml, "--search", "--msa", data, "--model", sq.MODEL,
                         "--tree", "pars{1}", "--threads", "1", "--seed", str(seed),
                         "--prefix", "rx", "--redo"], work, "raxml.out")
    with open(os.path.join(work, "rx.raxml.log")) as f:
        final = float(re.findall(r"Final LogLikelihood: (-?[0-9.]+)", f.read())[-1])
    reopt = rescore(work, data, "rx.raxml.bestTree", "reopt")
    return dict(set=name, config="raxml-ng", seed=seed, wall=wall, near=float("nan"),
                after_last=float("nan"), generations=0, last_topo=0, final=final, reopt=reopt)


def summary(rows, names, configs):
    header = ("data set", "program / settings", "runs", "median wall s", "median s to 1 lnL",
              "median s after last topo gain", "mean lnL (iqtree2 -te)", "worst lnL",
              "median generations", "median last topo gen")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for name in names:
        for config in configs:
            rs = [r for r in rows if r["set"] == name and r["config"] == config]
            if not rs:
                continue
            med = lambda k: statistics.median(r[k] for r in rs)
            print("| %s | %s | %d | %.1f (%.1f-%.1f) | %.1f | %.1f | %.3f | %.3f | %d | %d |" % (
                name, config, len(rs), med("wall"), min(r["wall"] for r in rs),
                max(r["wall"] for r in rs), med("near"), med("after_last"),
                statistics.mean(r["reopt"] for r in rs), min(r["reopt"] for r in rs),
                med("generations"), med("last_topo")))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tovek", default=os.path.join(ROOT, "build", "release", "tovek"))
    parser.add_argument("--raxml", default="/work/shared/peers/raxml-ng")
    parser.add_argument("--sets", default="vertebrates17,plants22,phyml54,example,sim200")
    parser.add_argument("--seeds", type=int, default=10)
    parser.add_argument("--first-seed", type=int, default=1)
    parser.add_argument("--config", action="append", default=[], metavar="NAME:K=V,...")
    parser.add_argument("--no-raxml", action="store_true")
    parser.add_argument("--work", default="/tmp/tovek-start-stop")
    parser.add_argument("--jobs", type=int, default=1)
    args = parser.parse_args()
    args.tovek = os.path.abspath(args.tovek)
    configs = []
    for text in args.config or ["example:"]:
        label, _, pairs = text.partition(":")
        configs.append((label, dict(kv.split("=", 1) for kv in pairs.split(",") if kv)))
    names = [n for n in args.sets.split(",") if n]
    seeds = range(args.first_seed, args.first_seed + args.seeds)
    jobs = []
    for name in names:
        for seed in seeds:
            if not args.no_raxml:
                jobs.append(lambda name=name, seed=seed: run_raxml(name, seed, args))
            for config in configs:
                jobs.append(lambda name=name, seed=seed, config=config:
                            run_tovek(name, seed, config, args))
    rows = []
    lock = threading.Lock()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for row in pool.map(lambda job: job(), jobs):
            with lock:
                rows.append(row)
                print("%(set)s %(config)s seed %(seed)d: wall %(wall).1f s, to 1 lnL "
                      "%(near).1f s, after last gain %(after_last).1f s, gens %(generations)d, "
                      "last topo %(last_topo)d, final %(final).4f, -te %(reopt).4f" % row,
                      flush=True)
    print("tovek %s; %d cores; load average %s" % (
        args.tovek, os.cpu_count(), " ".join(open("/proc/loadavg").read().split()[:3])))
    summary(rows, names, [c[0] for c in configs] + ([] if args.no_raxml else ["raxml-ng"]))


if __name__ == "__main__":
    main()
