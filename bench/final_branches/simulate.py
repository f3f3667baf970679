#!/usr/bin/env python3
"""Regenerates the alignment of the final branch-pass benchmark: 200 taxa x 5000 sites, GTR+I+G.

Steps (deterministic, fixed seeds):
  1. a random unrooted tree (Yule topology, gamma branch lengths scaled to a fixed total length);
  2. INDELible (no indels) evolves 5000 sites along it; the PHYLIP output is gzipped to
     sim200.phy.gz, the true tree written to sim200.true.tre, and the topology with every branch
     at 0.05 (the benchmark's starting tree) to sim200.start.tre.

Usage: python3 bench/final_branches/simulate.py   (needs the indelible program on the PATH)
"""

import gzip
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

NTAX = 200
NCHAR = 5000
TREE_LENGTH = 12.0
TREE_SEED = 20261224
INDELIBLE_SEED = 5000200

# AC AG AT CG CT GT; A C G T; gamma shape; proportion invariable.
RATES = (1.3, 4.0, 0.7, 1.2, 4.6, 1.0)
FREQS = (0.28, 0.22, 0.24, 0.26)
ALPHA = 0.6
PINV = 0.25


def random_tree(rng):
    """Yule topology, unrooted with a basal trifurcation: a list of (node, length) pairs where a
    node is a taxon name or such a list."""
    children = {0: []}
    leaves = [0]
    next_id = 1
    while len(leaves) < NTAX:
        parent = leaves.pop(int(rng.random() * len(leaves)))
        for _ in range(2):
            children[next_id] = []
            children[parent].append(next_id)
            leaves.append(next_id)
            next_id += 1
    a, b = children[0]
    if not children[a]:
        a, b = b, a
    root_children = children[a] + [b]
    names = {leaf: "T%03d" % (k + 1) for k, leaf in enumerate(sorted(leaves))}

    def build(node):
        if not children[node]:
            return (names[node], rng.gammavariate(2.0, 1.5))
        return ([build(c) for c in children[node]], rng.gammavariate(2.0, 1.0))

    root = [build(c) for c in root_children]

    def total(sub):
        return sum(length + (total(node) if isinstance(node, list) else 0.0) for node, length in sub)
    scale = TREE_LENGTH / total(root)

    def rescale(sub):
        return [((rescale(node) if isinstance(node, list) else node), round(length * scale, 6))
                for node, length in sub]
    return rescale(root)


def newick(sub, fixed=None):
    parts = []
    for node, length in sub:
        text = newick(node, fixed) if isinstance(node, list) else node
        parts.append("%s:%.6f" % (text, length if fixed is None else fixed))
    return "(" + ",".join(parts) + ")"


def control_text(tree):
    ac, ag, at, cg, ct, gt = RATES
    fa, fc, fg, ft = FREQS
    # INDELible orders states T C A G and fixes f = AG = 1: a = TC, b = TA, c = TG, d = CA, e = CG.
    gtr = [x / ag for x in (ct, at, gt, ac, cg)]
    return "\n".join([
        "[TYPE] NUCLEOTIDE 1",
        "[SETTINGS]",
        "  [randomseed] %d" % INDELIBLE_SEED,
        "  [output] PHYLIP",
        "  [printrates] FALSE",
        "  [fileperrep] FALSE",
        "[MODEL] gtrig",
        "  [submodel] GTR " + " ".join("%.9f" % x for x in gtr),
        "  [statefreq] %g %g %g %g" % (ft, fc, fa, fg),
        "  [rates] %g %g 0" % (PINV, ALPHA),
        "[TREE] randtree " + newick(tree) + ";",
        "[PARTITIONS] part",
        "  [randtree gtrig %d]" % NCHAR,
        "[EVOLVE] part 1 sim",
        "",
    ])


def main():
    if shutil.which("indelible") is None:
        sys.exit("indelible not found (Debian package indelible)")
    tree = random_tree(random.Random(TREE_SEED))
    scratch = tempfile.mkdtemp(prefix="tovek-sim200-")
    try:
        with open(os.path.join(scratch, "control.txt"), "w") as handle:
            handle.write(control_text(tree))
        subprocess.run(["indelible"], cwd=scratch, check=True, stdout=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL)
        with open(os.path.join(scratch, "sim_TRUE.phy"), "rb") as source:
            text = source.read()
    finally:
        shutil.rmtree(scratch)
    lines = [line.split() for line in text.decode().splitlines() if line.strip()]
    if int(lines[0][0]) != NTAX or any(len("".join(f[1:])) != NCHAR for f in lines[1:]):
        sys.exit("unexpected INDELible output")
    phylip = "%d %d\n" % (NTAX, NCHAR) + "".join(
        "%s  %s\n" % (f[0], "".join(f[1:])) for f in lines[1:])
    # A fixed gzip header time keeps the compressed file identical between regenerations.
    with open(os.path.join(HERE, "sim200.phy.gz"), "wb") as raw:
        with gzip.GzipFile(fileobj=raw, mode="wb", mtime=0, filename="") as out:
            out.write(phylip.encode())
    with open(os.path.join(HERE, "sim200.true.tre"), "w") as handle:
        handle.write(newick(tree) + ";\n")
    with open(os.path.join(HERE, "sim200.start.tre"), "w") as handle:
        handle.write(newick(tree, 0.05) + ";\n")


if __name__ == "__main__":
    main()
