#!/usr/bin/env python3
"""Rewrites the reference alignments of this folder from the example data that Debian's
iqtree and phyml packages ship, in the plain layout: a line "ntax nchar", then one line per
taxon, "label sequence". Cells are copied unchanged (case included); only the layout changes.

Usage: python3 tests/data/ref/make_refs.py   (needs: apt-get install -y iqtree phyml)
"""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

SOURCES = (
    ("vertebrates17.phy", "/usr/share/doc/iqtree/examples/example.phy"),
    ("plants22.phy", "/usr/share/doc/phyml/examples/phytime/seq.txt"),
    ("phyml54.phy", "/usr/share/doc/phyml/examples/nucleic"),
)
LABEL = re.compile(r"^[A-Za-z0-9_]{1,78}$")
CELLS = re.compile(r"^[ACGTRYMKSWHBVDNacgtrymkswhbvdn?-]*$")


def read_phylip(path):
    """Sequential or interleaved PHYLIP whose labels end at the first blank."""
    with open(path) as handle:
        lines = [line.split() for line in handle if line.strip()]
    ntax, nchar = int(lines[0][0]), int(lines[0][1])
    names = [fields[0] for fields in lines[1:1 + ntax]]
    seqs = ["".join(fields[1:]) for fields in lines[1:1 + ntax]]
    # Later blocks of an interleaved file carry no labels and come in taxon order.
    for k, fields in enumerate(lines[1 + ntax:]):
        seqs[k % ntax] += "".join(fields)
    for name, seq in zip(names, seqs):
        if not LABEL.match(name) or len(seq) != nchar or not CELLS.match(seq):
            sys.exit("%s: unexpected row for %s (length %d)" % (path, name, len(seq)))
    if len(set(names)) != ntax:
        sys.exit("%s: duplicate labels" % path)
    return names, seqs, nchar


def main():
    for target, source in SOURCES:
        names, seqs, nchar = read_phylip(source)
        width = max(len(n) for n in names) + 2
        with open(os.path.join(HERE, target), "w") as handle:
            handle.write("%d %d\n" % (len(names), nchar))
            for name, seq in zip(names, seqs):
                handle.write(name.ljust(width) + seq + "\n")
        print("%s: %d taxa x %d sites from %s" % (target, len(names), nchar, source))


if __name__ == "__main__":
    main()
