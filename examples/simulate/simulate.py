#!/usr/bin/env python3
"""Regenerates the bundled example data: examples/example.nex and examples/example.true.tre.

Steps (all deterministic, fixed seeds):
  1. build a random unrooted tree (Yule topology, gamma branch lengths scaled to a fixed
     total length) and write it into control.txt, the INDELible control file;
  2. run INDELible (GTR+I+G with indels) on it in a scratch folder;
  3. drop columns that are gaps in every taxon, keep the first NCHAR columns, sprinkle a few
     ambiguity codes and missing stretches, and write the NEXUS file and the true tree.

Usage: python3 examples/simulate/simulate.py   (needs the indelible program on the PATH)
Python standard library only.
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.dirname(HERE)

NTAX = 44
NCHAR = 1800
ROOT_LENGTH = 1790          # root sequence length; indels make the alignment a bit longer
TREE_LENGTH = 3.0           # sum of all branch lengths, substitutions per site
TREE_SEED = 7719
INDELIBLE_SEED = 20240611
NOISE_SEED = 4242

# GTR rates in the order AC AG AT CG CT GT, frequencies A C G T, gamma shape, invariable sites.
RATES = (1.2, 3.5, 0.8, 1.1, 4.2, 1.0)
FREQS = (0.30, 0.20, 0.22, 0.28)
ALPHA = 0.7
PINV = 0.2

AMBIGUITY_RATE = 0.002      # share of base cells replaced by an ambiguity code
MISSING_STRETCHES = ((5, 0, 38), (17, 0, 61), (29, NCHAR - 45, NCHAR))  # (taxon, from, to)


def random_tree(rng):
    """Yule topology on NTAX leaves, unrooted with a basal trifurcation; returns nested lists.

    A leaf is a name string; an internal node is a list of children; every node except the
    root is paired with its branch length as (node, length)."""
    children = {0: []}
    leaves = [0]
    next_id = 1
    while len(leaves) < NTAX:
        pick = int(rng.random() * len(leaves))
        parent = leaves.pop(pick)
        for _ in range(2):
            children[next_id] = []
            children[parent].append(next_id)
            leaves.append(next_id)
            next_id += 1
    # Unroot: put the root's internal child's children beside the other child.
    a, b = children[0]
    if not children[a]:
        a, b = b, a
    root_children = children[a] + [b]

    names = ["T%02d" % (i + 1) for i in range(NTAX)]
    order = list(range(NTAX))
    for i in range(NTAX - 1, 0, -1):                  # Fisher-Yates with random() only
        j = int(rng.random() * (i + 1))
        order[i], order[j] = order[j], order[i]
    leaf_name = {}
    for k, leaf in enumerate(sorted(leaves)):
        leaf_name[leaf] = names[order[k]]

    # Terminal branches are drawn longer than internal ones, as in most real trees.
    def build(node):
        if not children[node]:
            return (leaf_name[node], rng.gammavariate(2.0, 1.6))
        return ([build(c) for c in children[node]], rng.gammavariate(2.0, 1.0))

    root = [build(c) for c in root_children]
    total = [0.0]

    def add(sub):
        for node, length in sub:
            total[0] += length
            if isinstance(node, list):
                add(node)
    add(root)
    scale = TREE_LENGTH / total[0]

    def rescale(sub):
        return [((rescale(node) if isinstance(node, list) else node), round(length * scale, 6))
                for node, length in sub]
    return rescale(root)


def newick(sub):
    parts = []
    for node, length in sub:
        text = newick(node) if isinstance(node, list) else node
        parts.append("%s:%.6f" % (text, length))
    return "(" + ",".join(parts) + ")"


def tree_length(sub):
    return sum(length + (tree_length(node) if isinstance(node, list) else 0.0)
               for node, length in sub)


def control_text(tree):
    ac, ag, at, cg, ct, gt = RATES
    fa, fc, fg, ft = FREQS
    # INDELible orders states T C A G and fixes f = AG = 1:
    # a = TC, b = TA, c = TG, d = CA, e = CG.
    gtr = [x / ag for x in (ct, at, gt, ac, cg)]
    return "\n".join([
        "// INDELible control file for the bundled example alignment (examples/example.nex).",
        "// Written by simulate.py, which also runs it and converts the output.",
        "",
        "[TYPE] NUCLEOTIDE 1",
        "",
        "[SETTINGS]",
        "  [randomseed]            %d" % INDELIBLE_SEED,
        "  [output]                PHYLIP",
        "  [insertaslowercase]     FALSE",
        "  [markdeletedinsertions] FALSE",
        "  [printrates]            FALSE",
        "  [fileperrep]            FALSE",
        "",
        "// GTR+I+G. Rates AC AG AT CG CT GT = %s, frequencies A C G T = %s."
        % (" ".join("%g" % r for r in RATES), " ".join("%g" % f for f in FREQS)),
        "// INDELible wants rates a=TC b=TA c=TG d=CA e=CG relative to f=AG=1,",
        "// and frequencies in the order T C A G.",
        "[MODEL] gtrig",
        "  [submodel]    GTR " + " ".join("%.9f" % x for x in gtr),
        "  [statefreq]   %g %g %g %g" % (ft, fc, fa, fg),
        "  [rates]       %g %g 0" % (PINV, ALPHA),
        "  [indelmodel]  NB 0.35 1",
        "  [insertrate]  0.012",
        "  [deleterate]  0.018",
        "",
        "// Random unrooted tree (Yule topology, gamma branch lengths, total length %g)." % TREE_LENGTH,
        "[TREE] randtree " + newick(tree) + ";",
        "",
        "[PARTITIONS] part",
        "  [randtree gtrig %d]" % ROOT_LENGTH,
        "",
        "[EVOLVE] part 1 sim",
        "",
    ])


def read_phylip(path):
    with open(path) as handle:
        lines = [line.split() for line in handle if line.strip()]
    ntax, nchar = int(lines[0][0]), int(lines[0][1])
    rows = [(fields[0], "".join(fields[1:]).upper()) for fields in lines[1:1 + ntax]]
    if len(rows) != ntax or any(len(seq) != nchar for _, seq in rows):
        sys.exit("unexpected INDELible output in %s" % path)
    return rows


def add_noise(rows):
    rng = random.Random(NOISE_SEED)
    out = []
    for name, seq in rows:
        cells = list(seq)
        for j, c in enumerate(cells):
            if c in "ACGT" and rng.random() < AMBIGUITY_RATE:
                u = rng.random()
                if u < 0.6:
                    cells[j] = "R" if c in "AG" else "Y"
                elif u < 0.8:
                    cells[j] = "N"
                else:
                    cells[j] = "?"
        out.append([name, cells])
    for taxon, start, end in MISSING_STRETCHES:
        out[taxon][1][start:end] = "?" * (end - start)
    return [(name, "".join(cells)) for name, cells in out]


def main():
    if shutil.which("indelible") is None:
        sys.exit("indelible not found (Debian package indelible)")
    tree = random_tree(random.Random(TREE_SEED))
    control = control_text(tree)
    with open(os.path.join(HERE, "control.txt"), "w") as handle:
        handle.write(control)

    scratch = tempfile.mkdtemp(prefix="tovek-sim-")
    try:
        shutil.copy(os.path.join(HERE, "control.txt"), scratch)
        subprocess.run(["indelible"], cwd=scratch, check=True, stdout=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL)
        rows = read_phylip(os.path.join(scratch, "sim_TRUE.phy"))
    finally:
        shutil.rmtree(scratch)

    keep = [j for j in range(len(rows[0][1])) if any(seq[j] != "-" for _, seq in rows)]
    if len(keep) < NCHAR:
        sys.exit("only %d columns simulated; raise ROOT_LENGTH" % len(keep))
    keep = keep[:NCHAR]
    rows = sorted((name, "".join(seq[j] for j in keep)) for name, seq in rows)
    rows = add_noise(rows)

    width = max(len(name) for name, _ in rows) + 2
    with open(os.path.join(EXAMPLES, "example.nex"), "w") as handle:
        handle.write("#NEXUS\n\n")
        handle.write("[ Simulated under GTR+I+G with indels by examples/simulate/simulate.py ]\n")
        handle.write("begin data;\n")
        handle.write("  dimensions ntax=%d nchar=%d;\n" % (len(rows), NCHAR))
        handle.write("  format datatype=dna missing=? gap=-;\n")
        handle.write("matrix\n")
        for name, seq in rows:
            handle.write(name.ljust(width) + seq + "\n")
        handle.write(";\nend;\n")
    with open(os.path.join(EXAMPLES, "example.true.tre"), "w") as handle:
        handle.write(newick(tree) + ";\n")
    print("wrote example.nex (%d taxa, %d sites) and example.true.tre (length %.6f)"
          % (len(rows), NCHAR, tree_length(tree)))


if __name__ == "__main__":
    main()
