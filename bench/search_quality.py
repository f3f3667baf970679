#!/usr/bin/env python3
"""Search quality and speed of tovek against IQ-TREE 2 on real alignments and the bundled example.

For every data set, with one thread each (OMP_NUM_THREADS=1 for tovek, -nt 1 for iqtree2):
  - tovek's search with the example configuration (examples/tovek.conf; data file and output
    prefix replaced, further keys with --set), its final score and wall time;
  - the lnL of tovek's best tree re-optimised by `iqtree2 -te BEST -m GTR+FO+I+G4`
    (model and branch lengths re-estimated, topology kept);
  - iqtree2's own search under GTR+FO+I+G4, its lnL and wall time.
On the simulated example it adds the Robinson-Foulds distances of both trees to the true tree.
It also checks that DendroPy reads the best-tree file and the tree log (the tree log is switched
on; writing it changes nothing in the search) and that iqtree2 -te accepts the best tree.

IQ-TREE 2.0.7 reads only Newick tree files, so the best tree is handed to it converted to Newick
with taxon names (through DendroPy).

Needs iqtree2 and DendroPy (Debian: apt-get install -y iqtree python3-dendropy; the Debian module
is found by /usr/bin/python3). Not part of the test suite.

  /usr/bin/python3 bench/search_quality.py [--tovek BIN] [--sets vertebrates17,plants22,...]
      [--set key=value ...] [--seed S] [--work DIR] [--jobs N] [--reuse-iqtree]

The default binary is build/release/tovek, as tools/example.sh builds it. Times are
wall-clock seconds with the CPU seconds in brackets; run it on an idle machine (or note the load
average printed with the table) and with --jobs 1 for timings that mean anything.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common  # noqa: E402

try:
    import dendropy
    from dendropy.calculate import treecompare
except ImportError:
    sys.exit("DendroPy is missing: apt-get install -y python3-dendropy (run with /usr/bin/python3)")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REF = os.path.join(ROOT, "tests", "data", "ref")
EXAMPLES = os.path.join(ROOT, "examples")
MODEL = "GTR+FO+I+G4"


data_file = bench_common.data_file


def write_config(path, datafname, prefix, overrides):
    """The example configuration with the data file, the prefix and any overrides replaced."""
    bench_common.write_example_config(path, dict(overrides, datafname=datafname, ofprefix=prefix))


def run(command, cwd, log, env=None):
    """Output (also kept in cwd/log), wall and CPU seconds (user + system) of a command."""
    start = time.monotonic()
    with open(os.path.join(cwd, log), "w+") as out:
        child = subprocess.Popen(command, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT)
        # wait4 gives the resource use of this one child (its threads included).
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = time.monotonic() - start
        out.seek(0)
        text = out.read()
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        sys.exit("failed (status %d) in %s: %s\n%s" % (status, cwd, " ".join(command),
                                                       text[-3000:]))
    return text, elapsed, usage.ru_utime + usage.ru_stime


def iqtree_lnl(prefix):
    with open(prefix + ".iqtree") as f:
        m = re.search(r"Log-likelihood of the tree: (-?[0-9.]+)", f.read())
    return float(m.group(1))


def iqtree_search(name, source, args):
    """iqtree2's own search in a folder of its own, kept for --reuse-iqtree."""
    work = os.path.join(args.iqtree_work or args.work, name + ".iqtree")
    prefix = os.path.join(work, "iq")
    timing = prefix + ".walltime"
    if not (args.reuse_iqtree and os.path.exists(timing)):
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        data = os.path.basename(source)
        shutil.copy(source, os.path.join(work, data))
        _, elapsed, cpu = run(["iqtree2", "-s", data, "-m", MODEL, "-nt", "1", "-seed", "1",
                               "-pre", "iq", "-redo", "-quiet"], work, "iq.out")
        with open(timing, "w") as f:
            f.write("%.3f %.3f\n" % (elapsed, cpu))
    with open(timing) as f:
        elapsed, cpu = (float(x) for x in f.read().split())
    return iqtree_lnl(prefix), elapsed, cpu, prefix + ".treefile"


def read_nexus_trees(path, namespace):
    return dendropy.TreeList.get(path=path, schema="nexus", taxon_namespace=namespace,
                                 preserve_underscores=True)


def run_set(name, args):
    work = os.path.join(args.work, name)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    source = data_file(name)
    data = os.path.basename(source)
    shutil.copy(source, os.path.join(work, data))
    overrides = dict(kv.split("=", 1) for kv in args.set)
    overrides.setdefault("outputeachbettertopology", "1")
    if args.seed is not None:
        overrides["randseed"] = str(args.seed)
    write_config(os.path.join(work, "run.conf"), data, "run", overrides)

    env = dict(os.environ, OMP_NUM_THREADS="1")
    out, ours_time, ours_cpu = run([args.tovek, "-b", "run.conf"], work, "tovek.out", env)
    ours = float(re.search(r"Final score = (-?[0-9.]+)", out).group(1))
    status = re.findall(r"^\t(\d+) +\S+ +\S+ +\t(\d+)", out, re.M)
    patterns = int(re.search(r"(\d+) columns in data matrix after compression", out).group(1))

    # Both files must read in DendroPy; the best tree then goes to iqtree2 as Newick.
    namespace = dendropy.TaxonNamespace()
    best = read_nexus_trees(os.path.join(work, "run.best.tre"), namespace)
    log = read_nexus_trees(os.path.join(work, "run.treelog00.log"), namespace)
    taxa = len(best[0].leaf_nodes())
    best[0].write(path=os.path.join(work, "best.nwk"), schema="newick", suppress_rooting=True,
                  unquoted_underscores=True)

    run(["iqtree2", "-s", data, "-te", "best.nwk", "-m", MODEL, "-nt", "1", "-seed", "1",
         "-pre", "reopt", "-redo", "-quiet"], work, "reopt.out")
    reopt = iqtree_lnl(os.path.join(work, "reopt"))
    iq, iq_time, iq_cpu, iq_treefile = iqtree_search(name, source, args)

    iq_tree = dendropy.Tree.get(path=iq_treefile, schema="newick", taxon_namespace=namespace,
                                preserve_underscores=True)
    row = dict(name=name, taxa=taxa, patterns=patterns, ours=ours, reopt=reopt, iq=iq,
               ours_time=ours_time, iq_time=iq_time, ours_cpu=ours_cpu, iq_cpu=iq_cpu,
               rf_iq=rf(iq_tree, best[0]), log_trees=len(log),
               generations=int(status[-1][0]), last_topo=int(status[-1][1]))
    if name == "example":
        truth = dendropy.Tree.get(path=os.path.join(EXAMPLES, "example.true.tre"),
                                  schema="newick", taxon_namespace=namespace)
        row["rf_true"] = (rf(truth, best[0]), rf(truth, iq_tree))
    return row


def rf(a, b):
    """Robinson-Foulds distance of two unrooted trees on the same taxa."""
    for t in (a, b):
        t.is_rooted = False
        t.encode_bipartitions()
    return treecompare.symmetric_difference(a, b)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tovek", default=os.path.join(ROOT, "build", "release", "tovek"))
    parser.add_argument("--sets", default="vertebrates17,plants22,phyml54,example")
    parser.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                        help="replace a key of examples/tovek.conf")
    parser.add_argument("--seed", type=int, help="randseed instead of the configuration's")
    parser.add_argument("--work", default="/tmp/tovek-search-quality")
    parser.add_argument("--reuse-iqtree", action="store_true",
                        help="keep iqtree2's search results of an earlier call")
    parser.add_argument("--iqtree-work", help="folder of iqtree2's searches (default --work)")
    parser.add_argument("--jobs", type=int, default=1,
                        help="data sets run side by side (each one thread; timings suffer if "
                             "the machine has fewer free cores than 2 x jobs)")
    args = parser.parse_args()
    args.tovek = os.path.abspath(args.tovek)
    if not os.access(args.tovek, os.X_OK):
        sys.exit("no tovek binary at %s (build it, e.g. bash tools/example.sh)" % args.tovek)
    names = [n for n in args.sets.split(",") if n]
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        rows = list(pool.map(lambda n: run_set(n, args), names))

    print("tovek %s, %s; load average %s" % (args.tovek, " ".join(args.set) or "example settings",
                                             " ".join(open("/proc/loadavg").read().split()[:3])))
    header = ("data set", "taxa x patterns", "tovek final", "iqtree2 -te tovek",
              "iqtree2 search", "final - iq", "-te - iq", "RF to iq", "tovek s wall (cpu)",
              "iqtree2 s wall (cpu)", "time ratio", "generations", "last topo gen")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for r in rows:
        print("| %s | %d x %d | %.4f | %.4f | %.4f | %+.4f | %+.4f | %d | %.1f (%.1f) | "
              "%.1f (%.1f) | %.2f (%.2f) | %d | %d |" % (
                  r["name"], r["taxa"], r["patterns"], r["ours"], r["reopt"], r["iq"],
                  r["ours"] - r["iq"], r["reopt"] - r["iq"], r["rf_iq"], r["ours_time"],
                  r["ours_cpu"], r["iq_time"], r["iq_cpu"], r["ours_time"] / r["iq_time"],
                  r["ours_cpu"] / r["iq_cpu"], r["generations"], r["last_topo"]))
    for r in rows:
        if "rf_true" in r:
            print("%s: Robinson-Foulds distance to the true tree: tovek %d, iqtree2 %d"
                  % ((r["name"],) + r["rf_true"]))
    print("DendroPy read every best-tree file and tree log (%s trees in the logs)"
          % ", ".join(str(r["log_trees"]) for r in rows))


if __name__ == "__main__":
    main()
