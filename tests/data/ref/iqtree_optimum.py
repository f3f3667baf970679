#!/usr/bin/env python3
"""Regenerates IQ-TREE's maximum-likelihood optima of this folder (iqtree_optimum.tsv).

For every alignment the topology of ALIGNMENT.tree is kept and IQ-TREE 2 optimises the branch
lengths and every parameter of a model family (`iqtree2 -te ALIGNMENT.tree -m FAMILY`); its
reported "Log-likelihood of the tree" is recorded. One further tree, phyml54.far.tree (the best
tree of a 100-generation run of the program, far from the optimum), has two peaks of the
invariable share and the shape under GTR+I+G4; IQ-TREE's optimum there is the higher one. The model optimisation
tests start the program's joint optimization of the model and the branch lengths from the default
starting values on the same tree and compare the optimum they reach with the recorded one.

Usage: python3 tests/data/ref/iqtree_optimum.py   (needs: apt-get install -y iqtree)
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ALIGNMENTS = ("vertebrates17", "plants22", "phyml54")
# label, IQ-TREE model family (frequencies estimated by maximum likelihood).
FAMILIES = (
    ("GTR+I+G4", "GTR+FO+I+G4"),
    ("HKY+G4", "HKY+FO+G4"),
    ("GTR+R4", "GTR+FO+R4"),
)
LOGLIK = re.compile(r"^Log-likelihood of the tree: (-?[0-9.]+)", re.M)


EXTRA = (("phyml54", "phyml54.far.tree", "GTR+I+G4", "GTR+FO+I+G4"),)


def optimum(name, tree, label, family, work):
    prefix = os.path.join(work, "%s.%s.%s" % (name, tree, label.replace("+", "_")))
    args = ["iqtree2", "-s", os.path.join(HERE, name + ".phy"), "-te",
            os.path.join(HERE, tree), "-m", family, "-nt", "1", "-seed", "1", "-redo",
            "-quiet", "-pre", prefix]
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True)
    if result.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(args), result.stdout[-2000:]))
    with open(prefix + ".iqtree") as report:
        text = report.read()
    match = LOGLIK.search(text)
    if match is None:
        sys.exit("no log-likelihood in %s.iqtree" % prefix)
    return match.group(1)


def main():
    if shutil.which("iqtree2") is None:
        sys.exit("iqtree2 not found (apt-get install -y iqtree)")
    work = tempfile.mkdtemp(prefix="tovek_iqtree_")
    try:
        cases = [(name, name + ".tree", label, family) for name in ALIGNMENTS
                 for label, family in FAMILIES] + list(EXTRA)
        rows = []
        for name, tree, label, family in cases:
            rows.append("\t".join((name, tree, label, family,
                                   optimum(name, tree, label, family, work))))
            print(rows[-1])
        with open(os.path.join(HERE, "iqtree_optimum.tsv"), "w") as out:
            out.write("# alignment\ttree\tlabel\tiqtree model family (all parameters estimated)"
                      "\tlog-likelihood at the optimum\n")
            out.write("\n".join(rows) + "\n")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
