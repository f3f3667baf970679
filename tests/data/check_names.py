#!/usr/bin/env python3
"""Taxon names with blanks and punctuation keep their identity in the tree files of a run.

  python3 tests/data/check_names.py BUILD/tovek

A NEXUS alignment with quoted names is analysed; DendroPy reads the NEXUS best-tree file and the
Newick one and must find exactly the alignment's names, among them every character that ends a bare
word for DendroPy or for our reader. `tovek --support` then reads both files with our own reader and
writes them anew, and DendroPy must find the same names in what it wrote. iqtree2 -te then scores
the Newick tree on an alignment whose names IQ-TREE keeps as they are (it renames names with
blanks or brackets in the alignment but not in the tree, so those cannot be matched by it at all).
"""
import os
import shutil
import subprocess
import sys
import tempfile

try:
    import dendropy
except ImportError:
    print("names: DendroPy is not installed; skipped")
    sys.exit(77)

ROWS = [
    ("Homo sapiens", "ACGTACGTACGTACGTAAAA"),
    ("it's (odd)", "ACGTACGTACGTACGAAACA"),
    ("a,b:c", "ACGAACGTTCGTACGAAACA"),
    ("Pan_paniscus", "TCGAACGTTCGTACGAAGAA"),
    ("Pongo [p]", "TCGAAGGTTCCTACGAAGAA"),
    ("Gorilla;x", "TCCAAGGTACCTACGATAAA"),
    ("n=1", "TCCAAGGTACCTACGATACA"),
    ("p{q}", "TCCAAGCTACCTACGATACA"),
    ("back\\slash", "TCCAAGCTACCTTCGATACA"),
    ('dq"x', "TCCTAGCTACCTTCGATACA"),
    ("a]b", "TCCTAGCTACCTTCGTTACA"),
    ("q'{=}\\", "TCCTAGCTACCTTGGTTACA"),
    ("*+-<>/`|&#", "TCCTAGCTACGTTGGTTACA"),
]
PLAIN = [("Homo_sapiens", ROWS[0][1]), ("H.sap-2", ROWS[1][1]), ("Pan|x", ROWS[2][1]),
         ("P_paniscus", ROWS[3][1]), ("Pongo/p", ROWS[4][1]), ("G.g", ROWS[5][1])]


def quoted(name):
    return "'" + name.replace("'", "''") + "'"


def run(binary, work, data, prefix):
    command = [binary, "-b", data, "stopgen=30", "randseed=3", "ofprefix=" + prefix]
    result = subprocess.run(command, cwd=work, stdin=subprocess.DEVNULL, capture_output=True,
                            text=True)
    if result.returncode != 0:
        print(result.stdout + result.stderr)
        sys.exit("names: the run on %s failed" % data)


def labels(path, schema, preserve_underscores=True):
    try:
        tree = dendropy.Tree.get(path=path, schema=schema,
                                 preserve_underscores=preserve_underscores)
    except Exception as error:  # DendroPy's parse errors have no common base class
        return "unreadable: %s" % error
    return sorted(leaf.taxon.label for leaf in tree.leaf_node_iter())


def support_names(binary, work, tree, replicates, prefix):
    """The names DendroPy finds in the files `tovek --support` writes from the two files."""
    result = subprocess.run([binary, "--support", tree, replicates, prefix], cwd=work,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if result.returncode != 0:
        return "failed:\n" + result.stdout + result.stderr
    return {path: labels(os.path.join(work, path), schema, False)
            for path, schema in ((prefix + ".support.tre", "nexus"),
                                 (prefix + ".support.nwk", "newick"))}


def main():
    binary = os.path.abspath(sys.argv[1])
    failures = []
    work = tempfile.mkdtemp(prefix="tovek-names-")
    try:
        with open(os.path.join(work, "odd.nex"), "w") as out:
            out.write("#NEXUS\nbegin data;\ndimensions ntax=%d nchar=20;\nmatrix\n" % len(ROWS))
            for name, row in ROWS:
                out.write("%s %s\n" % (quoted(name), row))
            out.write(";\nend;\n")
        run(binary, work, "odd.nex", "odd")
        expected = sorted(name for name, _ in ROWS)
        for path, schema in (("odd.best.tre", "nexus"), ("odd.best.tre.phy", "newick")):
            got = labels(os.path.join(work, path), schema)
            if got != expected:
                failures.append("%s reads as %s, not %s" % (path, got, expected))
        # Our reader takes bare underscores as blanks, and the support files write them so.
        blanked = sorted(name.replace("_", " ") for name, _ in ROWS)
        found = support_names(binary, work, "odd.best.tre", "odd.best.tre.phy", "odd")
        if not isinstance(found, dict):
            failures.append("tovek --support on the best-tree files " + found)
        else:
            for path, got in found.items():
                if got != blanked:
                    failures.append("%s reads as %s, not %s" % (path, got, blanked))

        if shutil.which("iqtree2") is not None:
            with open(os.path.join(work, "plain.fasta"), "w") as out:
                for name, row in PLAIN:
                    out.write(">%s\n%s\n" % (name, row))
            run(binary, work, "plain.fasta", "plain")
            got = labels(os.path.join(work, "plain.best.tre.phy"), "newick")
            if got != sorted(name for name, _ in PLAIN):
                failures.append("plain.best.tre.phy reads as %s" % got)
            iq = subprocess.run(["iqtree2", "-s", "plain.fasta", "-te", "plain.best.tre.phy", "-m",
                                 "JC", "-nt", "1", "-pre", "iq", "-redo", "-quiet"], cwd=work,
                                capture_output=True, text=True)
            if iq.returncode != 0:
                failures.append("iqtree2 -te could not use plain.best.tre.phy:\n" + iq.stdout +
                                iq.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("names: " + failure)
    print("names: %d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
