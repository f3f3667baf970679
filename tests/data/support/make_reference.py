#!/usr/bin/python3
"""Builds the support tests' replicate trees and their independent references.

Replicates are perturbations of one random tree (a few random subtree moves each), so their splits
have every frequency from rare to certain. References: DendroPy's split counts of the reference
tree's branches and its majority-rule consensus; RAxML-NG's transfer bootstrap expectation and its
extended majority-rule consensus. Run from this folder; RAXML_NG names the raxml-ng binary.
"""
import os
import random
import subprocess
import sys

import dendropy

TAXA = 24
REPLICATES = 101


class Node:
    def __init__(self, name=None):
        self.name = name
        self.children = []
        self.parent = None
        self.length = 0.1


def random_tree(rng, names):
    nodes = [Node(n) for n in names]
    while len(nodes) > 3:
        a, b = rng.sample(nodes, 2)
        joined = Node()
        for child in (a, b):
            child.parent = joined
            joined.children.append(child)
            child.length = round(rng.uniform(0.01, 0.3), 4)
        nodes = [x for x in nodes if x is not a and x is not b] + [joined]
    root = Node()
    for child in nodes:
        child.parent = root
        root.children.append(child)
    return root


def copy(node, parent=None):
    c = Node(node.name)
    c.length = node.length
    c.parent = parent
    c.children = [copy(x, c) for x in node.children]
    return c


def all_nodes(node):
    out = [node]
    for child in node.children:
        out.extend(all_nodes(child))
    return out


def below(node, other):
    while other is not None:
        if other is node:
            return True
        other = other.parent
    return False


def spr(rng, root):
    """Prunes a random subtree and regrafts it onto a random branch outside it."""
    nodes = [n for n in all_nodes(root) if n.parent is not None]
    moved = rng.choice(nodes)
    old = moved.parent
    if old is root and len(root.children) <= 3:
        return
    old.children.remove(moved)
    if old is not root and len(old.children) == 1:
        only = old.children[0]
        grand = old.parent
        grand.children[grand.children.index(old)] = only
        only.parent = grand
    targets = [n for n in all_nodes(root) if n.parent is not None and not below(moved, n)]
    target = rng.choice(targets)
    joint = Node()
    parent = target.parent
    parent.children[parent.children.index(target)] = joint
    joint.parent = parent
    joint.children = [target, moved]
    target.parent = joint
    moved.parent = joint


def newick(node):
    if not node.children:
        text = node.name
    else:
        text = "(" + ",".join(newick(c) for c in node.children) + ")"
    return text if node.parent is None else text + ":%.4f" % node.length


def main():
    raxml = os.environ.get("RAXML_NG", "/work/shared/peers/raxml-ng")
    rng = random.Random(20181)
    names = ["t%02d" % i for i in range(1, TAXA + 1)]
    base = random_tree(rng, names)
    with open("reference.nwk", "w") as out:
        out.write(newick(base) + ";\n")
    with open("replicates.nwk", "w") as out:
        for _ in range(REPLICATES):
            tree = copy(base)
            for _ in range(rng.randint(0, 4)):
                spr(rng, tree)
            out.write(newick(tree) + ";\n")

    taxa = dendropy.TaxonNamespace()
    reps = dendropy.TreeList.get(path="replicates.nwk", schema="newick", taxon_namespace=taxa,
                                 rooting="force-unrooted")
    ref = dendropy.Tree.get(path="reference.nwk", schema="newick", taxon_namespace=taxa,
                            rooting="force-unrooted")
    counts = {}
    for tree in reps:
        tree.encode_bipartitions()
        seen = set(frozenset(t.label for t in edge.bipartition.leafset_taxa(taxa))
                   for edge in tree.postorder_edge_iter())
        for s in seen:
            counts[s] = counts.get(s, 0) + 1
    ref.encode_bipartitions()
    with open("dendropy_counts.txt", "w") as out:
        out.write("# split (taxa on one side)\treplicates holding it, of %d\n" % REPLICATES)
        for edge in ref.postorder_edge_iter():
            if edge.is_leaf() or edge.tail_node is None:
                continue
            side = frozenset(t.label for t in edge.bipartition.leafset_taxa(taxa))
            other = frozenset(names) - side
            if len(side) < 2 or len(other) < 2:
                continue
            count = counts.get(side, 0) + counts.get(other, 0)
            out.write("%s\t%d\n" % (" ".join(sorted(side)), count))

    consensus = reps.consensus(min_freq=0.5)
    # DendroPy keeps each consensus branch's proportion of replicates as its node's annotation.
    for node in consensus.postorder_node_iter():
        support = node.annotations.get_value("support")
        if not node.is_leaf() and support is not None:
            node.label = "%.4f" % float(support)
    with open("dendropy_mr.nwk", "w") as out:
        out.write(consensus.as_string(schema="newick", suppress_rooting=True,
                                      suppress_edge_lengths=True, suppress_internal_node_labels=False))

    subprocess.run([raxml, "--support", "--tree", "reference.nwk", "--bs-trees", "replicates.nwk",
                    "--bs-metric", "tbe", "--prefix", "rx_tbe", "--redo", "--threads", "1"],
                   check=True, stdout=subprocess.DEVNULL)
    os.replace("rx_tbe.raxml.support", "raxml_tbe.nwk")
    subprocess.run([raxml, "--consense", "MRE", "--tree", "replicates.nwk", "--prefix", "rx_mre",
                    "--redo", "--threads", "1"], check=True, stdout=subprocess.DEVNULL)
    os.replace("rx_mre.raxml.consensusTreeMRE", "raxml_mre.nwk")
    for name in os.listdir("."):
        if name.startswith("rx_"):
            os.remove(name)


if __name__ == "__main__":
    sys.exit(main())
