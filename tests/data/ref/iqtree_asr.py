#!/usr/bin/env python3
"""Regenerates IQ-TREE's ancestral state posteriors of this folder (iqtree_asr.tsv).

For a few alignments and fixed models (no invariable class: IQ-TREE leaves it out of its
posteriors), IQ-TREE 2 is run with `-asr` on ALIGNMENT.tree with the branch lengths fixed. Its
.state file gives, per internal node and site, the marginal posterior probabilities of A, C, G, T
(5 decimals). IQ-TREE names the internal nodes Node1, Node2, ...; each is recorded with the
three taxon sets around it, so the test can find the same node in its own tree whatever the
numbering.

Output lines (tab-separated):
  set   ID  ALIGNMENT  IQTREE-MODEL              one per run
  node  ID  NODE-NAME  SIDES                     SIDES: the three taxon sets around the node, each
                                                 sorted and joined by ",", the sets sorted and
                                                 joined by "|"
  ID  NODE-NAME  SITE  pA  pC  pG  pT            SITE counted from 1 in the alignment

Usage: python3 tests/data/ref/iqtree_asr.py   (needs: apt-get install -y iqtree)
"""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

FREQS = "+F{0.3,0.2,0.25,0.25}"
GTR = "GTR{1.5,4.2,0.8,1.1,5.3}"
# id, alignment, model, sites (1-based): spread over the alignment; plants22 adds every site with
# a two- or three-state ambiguity code.
SETS = (
    ("v17g4", "vertebrates17", GTR + FREQS + "+G4{0.7}", ("every", 10, 1)),
    ("v17r4", "vertebrates17",
     GTR + FREQS + "+R4{0.4,0.25,0.3,1.0,0.2,1.5,0.1,3.0}", ("every", 33, 5)),
    ("p22g4", "plants22", GTR + FREQS + "+G4{0.7}", ("every", 61, 3)),
)


def read_alignment(name):
    with open(os.path.join(HERE, name + ".phy")) as f:
        lines = [line.split() for line in f if line.strip()]
    taxa, sites = int(lines[0][0]), int(lines[0][1])
    rows = [(fields[0], fields[1]) for fields in lines[1:1 + taxa]]
    assert all(len(seq) == sites for _, seq in rows)
    return rows, sites


def choose_sites(rows, sites, rule):
    _, step, first = rule
    chosen = set(range(first, sites + 1, step))
    for j in range(sites):
        if any(seq[j].lower() not in "acgtn-?" for _, seq in rows):
            chosen.add(j + 1)
    # A column missing in every taxon carries no information; the program reports it as such.
    return sorted(j for j in chosen
                  if not all(seq[j - 1].lower() in "n-?" for _, seq in rows))


def parse_newick(text):
    """Internal node name -> list of the taxon sets of its children (rooted as written)."""
    pos = 0
    children = {}

    def name_at():
        nonlocal pos
        start = pos
        while pos < len(text) and text[pos] not in "(),:;":
            pos += 1
        return text[start:pos]

    def skip_length():
        nonlocal pos
        if pos < len(text) and text[pos] == ":":
            pos += 1
            while pos < len(text) and text[pos] not in "(),;":
                pos += 1

    def node():
        nonlocal pos
        if text[pos] != "(":
            label = name_at()
            skip_length()
            return frozenset([label])
        pos += 1
        parts = [node()]
        while text[pos] == ",":
            pos += 1
            parts.append(node())
        assert text[pos] == ")"
        pos += 1
        label = name_at()
        skip_length()
        children[label] = parts
        return frozenset().union(*parts)

    everything = node()
    return children, everything


def sides_key(parts, everything):
    below = frozenset().union(*parts)
    sides = list(parts)
    if below != everything:
        sides.append(everything - below)
    assert len(sides) == 3
    return "|".join(sorted(",".join(sorted(side)) for side in sides))


def compact(value):
    """IQ-TREE's 5 decimals without trailing zeros ("0.12000" -> "0.12", "0.00000" -> "0")."""
    return value.rstrip("0").rstrip(".") if "." in value else value


def run_set(set_id, alignment, model, rule, work, out):
    rows, sites = read_alignment(alignment)
    chosen = set(choose_sites(rows, sites, rule))
    prefix = os.path.join(work, set_id)
    args = ["iqtree2", "-s", os.path.join(HERE, alignment + ".phy"),
            "-te", os.path.join(HERE, alignment + ".tree"), "-blfix", "-m", model, "-asr",
            "-nt", "1", "-redo", "-quiet", "-pre", prefix]
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True)
    if result.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(args), result.stdout[-2000:]))
    with open(prefix + ".treefile") as f:
        children, everything = parse_newick(f.read().strip())
    out.append("set\t%s\t%s\t%s" % (set_id, alignment, model))
    for label in sorted(children, key=lambda s: int(s[4:])):
        out.append("node\t%s\t%s\t%s" % (set_id, label, sides_key(children[label], everything)))
    with open(prefix + ".state") as f:
        for line in f:
            if line.startswith("#") or line.startswith("Node\t"):
                continue
            fields = line.split()
            if int(fields[1]) in chosen:
                probabilities = [compact(value) for value in fields[3:7]]
                out.append("\t".join([set_id, fields[0], fields[1]] + probabilities))


def main():
    out = ["# IQ-TREE 2 -asr posteriors on fixed trees and models; regenerate with iqtree_asr.py"]
    with tempfile.TemporaryDirectory() as work:
        for set_id, alignment, model, rule in SETS:
            run_set(set_id, alignment, model, rule, work, out)
    with open(os.path.join(HERE, "iqtree_asr.tsv"), "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
