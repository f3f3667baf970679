#!/usr/bin/python3
"""Writes the degenerate alignments of this folder, a tree for each, and IQ-TREE's log-likelihoods
of those trees under fixed models (iqtree_loglik.tsv).

Each alignment is a case the likelihood must survive: no variation at all, a single state,
hundreds of copies of one sequence, a sequence of gaps only, the fewest taxa, very many sites.
The trees have random shapes and branch lengths; IQ-TREE evaluates them with every branch length
and model parameter fixed (-te TREE -blfix, -keep-ident so that copies stay in), and the
degenerate-data test compares the program's initial score on the same tree and model.

Usage: /usr/bin/python3 tests/data/degenerate/make_degenerate.py   (needs iqtree2 and DendroPy)
"""

import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# label, IQ-TREE model string (all parameters fixed)
MODELS = (
    ("GTR+I+G4", "GTR{1.5,4.2,0.8,1.1,5.3}+F{0.3,0.2,0.25,0.25}+I{0.15}+G4{0.7}"),
    ("JC", "JC"),
    # Frequencies counted from the data, with a base that never occurs raised to 1e-4 (the largest
    # giving up the difference). IQ-TREE 2.0.7 is handed them: its own +F keeps such a frequency at
    # 0 and then scores a single-state alignment at about -700 per site.
    ("HKY+F", "HKY{2.0}+F{%s}"),
)
LOGLIK = re.compile(r"^Log-likelihood of the tree: (-?[0-9.]+)", re.M)


def random_sequence(rng, length):
    return "".join(rng.choice("ACGT") for _ in range(length))


def mutate(rng, sequence, share):
    return "".join(rng.choice("ACGT") if rng.random() < share else c for c in sequence)


def alignments():
    rng = random.Random(17)
    cases = {}
    column_states = [rng.choice("ACGT") for _ in range(200)]
    cases["all_constant"] = ["".join(column_states)] * 10
    cases["single_state"] = ["A" * 200] * 10
    base = random_sequence(rng, 100)
    cases["identical300"] = [base] * 300
    base = random_sequence(rng, 60)
    cases["identical1000"] = [base] * 1000
    base = random_sequence(rng, 150)
    gaps = [mutate(rng, base, 0.2) for _ in range(5)]
    gaps[2] = "-" * 150
    cases["one_all_gaps"] = gaps
    base = random_sequence(rng, 300)
    cases["two_identical_one_divergent"] = [base, base, mutate(rng, base, 0.6)]
    base = random_sequence(rng, 400)
    cases["three_taxa"] = [mutate(rng, base, 0.1) for _ in range(3)]
    base = random_sequence(rng, 100000)
    cases["sites100000"] = [mutate(rng, base, 0.15) for _ in range(4)]
    return cases


def counted_frequencies(sequences):
    counts = [sum(s.count(base) for s in sequences) for base in "ACGT"]
    freqs = [c / float(sum(counts)) for c in counts]
    if min(freqs) < 1e-4:
        freqs = [max(f, 1e-4) for f in freqs]
        largest = freqs.index(max(freqs))
        freqs[largest] += 1.0 - sum(freqs)
    return freqs


def random_tree(rng, names):
    # Random joining of subtrees; the last join makes a three-way root, as both programs write it.
    nodes = ["%s:%.6f" % (name, rng.uniform(0.001, 0.2)) for name in names]
    while len(nodes) > 3:
        a = nodes.pop(rng.randrange(len(nodes)))
        b = nodes.pop(rng.randrange(len(nodes)))
        nodes.append("(%s,%s):%.6f" % (a, b, rng.uniform(0.001, 0.1)))
    return "(%s);" % ",".join(nodes)


def without_gap_taxon(name, work):
    """IQ-TREE refuses a sequence of gaps only. Such a taxon adds a factor of 1 to every site's
    likelihood, so the reference is the score of the tree with that taxon pruned (its parent's two
    other branches joined into one) on the alignment without it."""
    import dendropy
    with open(os.path.join(HERE, name + ".phy")) as data:
        lines = data.read().split("\n")[1:]
    kept = [line for line in lines if line and set(line.split()[1]) != {"-"}]
    dropped = [line.split()[0] for line in lines if line and set(line.split()[1]) == {"-"}]
    phy = os.path.join(work, name + ".pruned.phy")
    with open(phy, "w") as out:
        out.write("%d %d\n%s\n" % (len(kept), len(kept[0].split()[1]), "\n".join(kept)))
    tree = dendropy.Tree.get(path=os.path.join(HERE, name + ".tree"), schema="newick",
                             preserve_underscores=True)
    tree.prune_taxa_with_labels(dropped, suppress_unifurcations=True)
    tree.deroot()
    path = os.path.join(work, name + ".pruned.tree")
    tree.write(path=path, schema="newick", suppress_rooting=True)
    return phy, path


def evaluate(name, model, work):
    prefix = os.path.join(work, "%s.%s" % (name, model.split("{")[0]))
    phy, tree = os.path.join(HERE, name + ".phy"), os.path.join(HERE, name + ".tree")
    if name == "one_all_gaps":
        phy, tree = without_gap_taxon(name, work)
    result = subprocess.run(
        ["iqtree2", "-s", phy, "-te", tree,
         "-blfix", "-keep-ident", "-m", model, "-nt", "1", "-redo", "-quiet", "-pre", prefix],
        cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    if result.returncode != 0:
        sys.exit("iqtree2 failed on %s:\n%s" % (name, result.stdout[-2000:]))
    with open(prefix + ".iqtree") as report:
        match = LOGLIK.search(report.read())
    if match is None:
        sys.exit("no log-likelihood in %s.iqtree" % prefix)
    return match.group(1)


def main():
    if shutil.which("iqtree2") is None:
        sys.exit("iqtree2 not found (apt-get install -y iqtree)")
    rng = random.Random(29)
    rows = []
    work = tempfile.mkdtemp(prefix="tovek_degenerate_")
    try:
        for name, rows_of in sorted(alignments().items()):
            names = ["t%d" % (i + 1) for i in range(len(rows_of))]
            with open(os.path.join(HERE, name + ".phy"), "w") as out:
                out.write("%d %d\n" % (len(rows_of), len(rows_of[0])))
                for label, sequence in zip(names, rows_of):
                    out.write("%s %s\n" % (label, sequence))
            with open(os.path.join(HERE, name + ".tree"), "w") as out:
                out.write(random_tree(rng, names) + "\n")
            for label, model in MODELS:
                if "%s" in model:
                    model = model % ",".join(repr(f) for f in counted_frequencies(rows_of))
                rows.append("\t".join((name, label, model, evaluate(name, model, work))))
                print(rows[-1])
        with open(os.path.join(HERE, "iqtree_loglik.tsv"), "w") as out:
            out.write("# alignment\tlabel\tiqtree model (all parameters fixed)\tlog-likelihood\n")
            out.write("\n".join(rows) + "\n")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
