#!/usr/bin/env python3
"""Regenerates the 200-taxon benchmark alignment: sim200x5000.phy and sim200x5000.true.tre.

The recipe of the bundled example (examples/simulate/simulate.py: Yule topology, gamma branch
lengths, GTR+I+G with indels in INDELible) with 200 taxa, 5,000 sites, a total tree length of
10 substitutions per site, other seeds, and no ambiguity codes or missing stretches.

Usage: python3 bench/sim200/simulate.py   (needs the indelible program on the PATH)
"""

import importlib.util
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

spec = importlib.util.spec_from_file_location(
    "example_simulation", os.path.join(ROOT, "examples", "simulate", "simulate.py"))
sim = importlib.util.module_from_spec(spec)
spec.loader.exec_module(sim)
sim.NTAX = 200
sim.NCHAR = 5000
sim.ROOT_LENGTH = 4980
sim.TREE_LENGTH = 10.0
sim.TREE_SEED = 2005
sim.INDELIBLE_SEED = 5000200


def main():
    if shutil.which("indelible") is None:
        sys.exit("indelible not found (Debian package indelible)")
    tree = sim.random_tree(random.Random(sim.TREE_SEED))
    control = sim.control_text(tree).replace(
        "bundled example alignment (examples/example.nex)",
        "200-taxon benchmark alignment (bench/sim200)").replace("simulate.py",
                                                             "bench/sim200/simulate.py")
    with open(os.path.join(HERE, "control.txt"), "w") as handle:
        handle.write(control)
    scratch = tempfile.mkdtemp(prefix="tovek-sim200-")
    try:
        shutil.copy(os.path.join(HERE, "control.txt"), scratch)
        subprocess.run(["indelible"], cwd=scratch, check=True, stdout=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL)
        rows = sim.read_phylip(os.path.join(scratch, "sim_TRUE.phy"))
    finally:
        shutil.rmtree(scratch)
    keep = [j for j in range(len(rows[0][1])) if any(seq[j] != "-" for _, seq in rows)]
    if len(keep) < sim.NCHAR:
        sys.exit("only %d columns simulated; raise ROOT_LENGTH" % len(keep))
    keep = keep[:sim.NCHAR]
    rows = sorted((name, "".join(seq[j] for j in keep)) for name, seq in rows)
    with open(os.path.join(HERE, "sim200x5000.phy"), "w") as handle:
        handle.write("%d %d\n" % (len(rows), sim.NCHAR))
        for name, seq in rows:
            handle.write("%-10s %s\n" % (name, seq))
    with open(os.path.join(HERE, "sim200x5000.true.tre"), "w") as handle:
        handle.write(sim.newick(tree) + ";\n")
    print("wrote sim200x5000.phy (%d taxa, %d sites) and sim200x5000.true.tre"
          % (len(rows), sim.NCHAR))


if __name__ == "__main__":
    main()
