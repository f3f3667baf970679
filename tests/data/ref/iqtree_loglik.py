#!/usr/bin/env python3
"""Regenerates the IQ-TREE reference log-likelihoods of this folder (iqtree_loglik.tsv).

For every alignment a tree with branch lengths (ALIGNMENT.tree) is evaluated under fixed models:
IQ-TREE 2 is run with the branch lengths and every model parameter fixed, and its reported
"Log-likelihood of the tree" is recorded. The likelihood tests read the same table, set up the
same model from the IQ-TREE model string and compare their own score with the recorded one.

The trees come from one full IQ-TREE search per alignment (the .treefile of
`iqtree2 -s ALIGNMENT.phy -m GTR+F+I+G4 -nt 1 -seed 1`); pass --trees to recompute them too.

Usage: python3 tests/data/ref/iqtree_loglik.py [--trees]   (needs: apt-get install -y iqtree)
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ALIGNMENTS = ("vertebrates17", "plants22", "phyml54")

FREQS = "+F{0.3,0.2,0.25,0.25}"
# label, IQ-TREE model string (all parameters fixed). The flex row's rates have mean 1 under its
# weights, as the program normalises them.
MODELS = (
    ("GTR+I+G4", "GTR{1.5,4.2,0.8,1.1,5.3}" + FREQS + "+I{0.15}+G4{0.7}"),
    ("GTR+G4", "GTR{1.5,4.2,0.8,1.1,5.3}" + FREQS + "+G4{0.7}"),
    ("HKY+I", "HKY{3.5}" + FREQS + "+I{0.2}"),
    ("JC", "JC"),
    ("GTR+R4", "GTR{1.5,4.2,0.8,1.1,5.3}" + FREQS + "+R4{0.4,0.25,0.3,1.0,0.2,1.5,0.1,3.0}"),
)
LOGLIK = re.compile(r"^Log-likelihood of the tree: (-?[0-9.]+)", re.M)


def run(args, cwd):
    result = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True)
    if result.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(args), result.stdout[-2000:]))


def make_tree(name, work):
    prefix = os.path.join(work, name + ".search")
    run(["iqtree2", "-s", os.path.join(HERE, name + ".phy"), "-m", "GTR+F+I+G4", "-nt", "1",
         "-seed", "1", "-redo", "-quiet", "-pre", prefix], work)
    shutil.copyfile(prefix + ".treefile", os.path.join(HERE, name + ".tree"))


def evaluate(name, model, work):
    prefix = os.path.join(work, "%s.%d" % (name, abs(hash(model)) % 100000))
    run(["iqtree2", "-s", os.path.join(HERE, name + ".phy"), "-te", os.path.join(HERE, name + ".tree"),
         "-blfix", "-m", model, "-nt", "1", "-redo", "-quiet", "-pre", prefix], work)
    with open(prefix + ".iqtree") as report:
        match = LOGLIK.search(report.read())
    if match is None:
        sys.exit("no log-likelihood in %s.iqtree" % prefix)
    return match.group(1)


def main():
    if shutil.which("iqtree2") is None:
        sys.exit("iqtree2 not found (apt-get install -y iqtree)")
    work = tempfile.mkdtemp(prefix="tovek_iqtree_")
    try:
        rows = []
        for name in ALIGNMENTS:
            if "--trees" in sys.argv or not os.path.exists(os.path.join(HERE, name + ".tree")):
                make_tree(name, work)
            for label, model in MODELS:
                rows.append("\t".join((name, label, model, evaluate(name, model, work))))
                print(rows[-1])
        with open(os.path.join(HERE, "iqtree_loglik.tsv"), "w") as out:
            out.write("# alignment\tlabel\tiqtree model (all parameters fixed)\tlog-likelihood\n")
            out.write("\n".join(rows) + "\n")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
