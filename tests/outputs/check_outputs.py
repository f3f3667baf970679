#!/usr/bin/env python3
"""Whole runs of the built program, checking the report and the two pictures against the files
they describe, and that IQ-TREE reads the Newick tree files as they are.

  python3 tests/outputs/check_outputs.py BUILD/tovek

- The search picture (P.trace.svg), parsed as XML: both polylines, mapped back through the
  panel's axes, are the run log's lines; the precision reductions sit where the run log's
  precision drops, at the scores the screen log gives; a checkpoint rewrites it while the run
  goes on.
- The tree picture (P.best.svg): every taxon once, one row each, the rows in an order in which
  every branch of the best tree (read by DendroPy) separates a block; the leaves' x positions are
  their distances from a root on the longest path's midpoint, or on the outgroup's branch.
- The report's numbers are the best-tree file's score and model, the data's counts and the
  tree's length.
- Support values in the picture (P.best.svg after a search with its bootstrap series, and
  P.support.svg of the standalone mode): each label's node is found from the drawn branches alone,
  and the label is the two support files' values for the split the node's branch makes.
- iqtree2 -te reads P.best.tre.phy; iqtree2 -sup reads it with P.boot.tre.phy.
- A 500-taxon tree picture keeps its rows apart.
"""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

try:
    import dendropy
except ImportError:
    # ctest reports the test as skipped (Debian: apt-get install python3-dendropy).
    print("outputs: DendroPy is not installed; skipped")
    sys.exit(77)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
REF = os.path.join(ROOT, "tests", "data", "ref")
SVG = "{http://www.w3.org/2000/svg}"

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def configure(keys):
    lines = []
    for line in open(os.path.join(ROOT, "tests", "golden", "base.conf")):
        m = re.match(r"^(\w+) = ", line)
        if m and m.group(1) in keys:
            line = "%s = %s\n" % (m.group(1), keys.pop(m.group(1)))
        lines.append(line)
        # Keys base.conf does not have, in their sections.
        for section, extra in (("[general]", ["outgroup"]), ("[master]", ["bootstrapmode"])):
            if line.startswith(section):
                lines.extend("%s = %s\n" % (k, keys.pop(k)) for k in extra if k in keys)
    assert not keys, keys
    return "".join(lines)


def run(binary, workdir, keys):
    with open(os.path.join(workdir, "tovek.conf"), "w") as f:
        f.write(configure(dict(keys)))
    env = dict(os.environ, OMP_NUM_THREADS="1")
    result = subprocess.run([binary, "-b", "tovek.conf"], cwd=workdir, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, env=env)
    check(result.returncode == 0, "run %s: status %d\n%s" % (keys, result.returncode, result.stderr))
    return result.stdout


def read(workdir, name):
    with open(os.path.join(workdir, name)) as f:
        return f.read()


def run_log(text):
    """(generation or -1, score, seconds, precision) of every run-log line."""
    points = []
    for line in text.split("\n"):
        f = line.split("\t")
        if len(f) == 4 and (f[0].isdigit() or f[0] == "Final"):
            points.append((-1 if f[0] == "Final" else int(f[0]), float(f[1]), int(f[2]), float(f[3])))
    return points


class Panel:
    def __init__(self, g):
        self.g = g
        self.x = (float(g.get("data-x-low")), float(g.get("data-x-high")))
        self.y = (float(g.get("data-y-low")), float(g.get("data-y-high")))
        self.left, self.top = float(g.get("data-left")), float(g.get("data-top"))
        self.width, self.height = float(g.get("data-width")), float(g.get("data-height"))

    def data(self, px, py):
        return (self.x[0] + (px - self.left) / self.width * (self.x[1] - self.x[0]),
                self.y[1] - (py - self.top) / self.height * (self.y[1] - self.y[0]))

    def tolerance(self):
        # Coordinates are written with two decimals.
        return (0.006 * (self.x[1] - self.x[0]) / self.width,
                0.006 * (self.y[1] - self.y[0]) / self.height)


def check_trace(workdir, prefix, screen):
    svg = ET.parse(os.path.join(workdir, prefix + ".trace.svg")).getroot()
    check(svg.tag == SVG + "svg", "trace: not an SVG document")
    log = run_log(read(workdir, prefix + ".log00.log"))
    last_generation = max(p[0] for p in log)
    panels = {g.get("id"): Panel(g) for g in svg.iter(SVG + "g") if g.get("class") == "panel"}
    check(set(panels) == {"by-generation", "by-time"}, "trace: panels %s" % sorted(panels))
    reductions_on_screen = [float(m) for m in
                            re.findall(r"opt\. precision reduced, optimizing branchlengths:\S+ -> (\S+)", screen)]
    for name, panel in panels.items():
        by_time = name == "by-time"
        lines = panel.g.findall(SVG + "polyline")
        if not check(len(lines) == 1, "trace %s: %d polylines" % (name, len(lines))):
            continue
        points = [tuple(map(float, p.split(","))) for p in lines[0].get("points").split()]
        check(len(points) == len(log), "trace %s: %d points, run log %d lines" % (name, len(points), len(log)))
        dx, dy = panel.tolerance()
        for (px, py), (gen, score, seconds, _) in zip(points, log):
            x, y = panel.data(px, py)
            want_x = seconds if by_time else (last_generation if gen < 0 else gen)
            check(abs(x - want_x) <= dx and abs(y - score) <= dy,
                  "trace %s: point (%g, %g) for run-log line (%s, %s, %s)" % (name, x, y, gen, score, seconds))
        marks = [g for g in panel.g.iter(SVG + "g") if g.get("class") == "reduction"]
        check(len(marks) == len(reductions_on_screen),
              "trace %s: %d reduction marks, %d on screen" % (name, len(marks), len(reductions_on_screen)))
        for mark, after in zip(marks, reductions_on_screen):
            circle = mark.find(SVG + "circle")
            x, y = panel.data(float(circle.get("cx")), float(circle.get("cy")))
            check(abs(y - after) <= dy + 1e-4, "trace %s: reduction at lnL %g, screen %g" % (name, y, after))
            if by_time:
                continue
            # The precision drops after it in the run log (whose line of the same generation is
            # written before that generation's reduction).
            before = [p for p in log if 0 <= p[0] <= x + dx]
            later = [p for p in log if p[0] > x + dx or p[0] < 0]
            check(before and later and later[0][3] < before[-1][3],
                  "trace: no precision drop in the run log around generation %g" % x)
    return len(reductions_on_screen)


def picture_leaves(workdir, prefix):
    svg = ET.parse(os.path.join(workdir, prefix + ".best.svg")).getroot()
    check(svg.tag == SVG + "svg", "tree picture: not an SVG document")
    tree_group = [g for g in svg.iter(SVG + "g") if g.get("class") == "tree"][0]
    root_x, scale = float(tree_group.get("data-root-x")), float(tree_group.get("data-scale"))
    # Names start 4 px right of their leaf, 4 px below its row's centre.
    leaves = [(t.text, float(t.get("x")) - 4.0, float(t.get("y")) - 4.0)
              for t in svg.iter(SVG + "text") if t.get("class") == "taxon"]
    return svg, leaves, root_x, scale


def check_tree_picture(workdir, prefix, outgroup=None):
    svg, leaves, root_x, scale = picture_leaves(workdir, prefix)
    tree = dendropy.Tree.get(path=os.path.join(workdir, prefix + ".best.tre.phy"), schema="newick",
                             preserve_underscores=True)
    names = [leaf.taxon.label for leaf in tree.leaf_node_iter()]
    order = [name for name, _, _ in leaves]
    check(sorted(order) == sorted(names), "tree picture: taxa %s, tree %s" % (sorted(order), sorted(names)))
    ys = [y for _, _, y in leaves]
    steps = {round(b - a, 2) for a, b in zip(ys, ys[1:])}
    check(len(steps) == 1 and min(steps) >= 14, "tree picture: rows %s" % sorted(steps))
    position = {name: k for k, name in enumerate(order)}
    for node in tree.postorder_node_iter():
        if node.parent_node is None:
            continue
        block = sorted(position[leaf.taxon.label] for leaf in node.leaf_iter())
        rest = sorted(set(range(len(order))) - set(block))
        contiguous = lambda rows: not rows or rows[-1] - rows[0] + 1 == len(rows)
        check(contiguous(block) or contiguous(rest),
              "tree picture: the branch above %s does not separate a block of rows" % [order[k] for k in block])
    pdm = tree.phylogenetic_distance_matrix()
    taxa = {leaf.taxon.label: leaf.taxon for leaf in tree.leaf_node_iter()}
    depth = {name: (x - root_x) / scale for name, x, _ in leaves}
    tol = 2.0 / scale + 1e-6
    # The root lies on the path between a and b exactly when their depths add up to their distance.
    for a in order:
        gaps = [depth[a] + depth[b] - pdm.distance(taxa[a], taxa[b]) for b in order if b != a]
        check(min(gaps) > -tol and abs(min(gaps)) <= tol, "tree picture: depth of %s does not fit the tree" % a)
    if outgroup is None:
        deepest = max(depth.values())
        diameter = max(pdm.distance(taxa[a], taxa[b]) for a in order for b in order)
        check(abs(deepest - diameter / 2) <= tol, "tree picture: deepest leaf %g, half the longest path %g"
              % (deepest, diameter / 2))
    else:
        check(order[0] == outgroup or order[-1] == outgroup, "tree picture: outgroup %s not at an end" % outgroup)
        for b in order:
            if b != outgroup:
                gap = depth[outgroup] + depth[b] - pdm.distance(taxa[outgroup], taxa[b])
                check(abs(gap) <= tol, "tree picture: root not on the branch of %s" % outgroup)
    return svg, leaves


def check_support_picture(workdir, picture, prefix):
    """Every inner branch's label in the picture is "P/T" of the support files for its split."""
    svg = ET.parse(os.path.join(workdir, picture)).getroot()
    tree_group = [g for g in svg.iter(SVG + "g") if g.get("class") == "tree"][0]
    across, down = [], []  # (x0, y, x1) and (x, y0, y1)
    for path in tree_group.iter(SVG + "path"):
        m = re.fullmatch(r"M(\S+) (\S+)([HV])(\S+)", path.get("d"))
        x, y, end = float(m.group(1)), float(m.group(2)), float(m.group(4))
        (across.append((x, y, end)) if m.group(3) == "H" else down.append((x, y, end)))
    near = lambda a, b: abs(a - b) < 0.02
    leaf_at = [(float(t.get("x")) - 4.0, float(t.get("y")) - 4.0, t.text)
               for t in svg.iter(SVG + "text") if t.get("class") == "taxon"]
    everyone = frozenset(name for _, _, name in leaf_at)

    def taxa_below(x, y):
        names = [name for lx, ly, name in leaf_at if near(lx, x) and near(ly, y)]
        if names:
            return frozenset(names)
        # A node's vertical line joins its children and has the node at its middle (a parent at
        # the same x, above a branch of length 0, has another middle).
        spans = [(y0, y1) for dx, y0, y1 in down if near(dx, x) and near((y0 + y1) / 2, y)]
        if not check(len(spans) == 1, "support picture: no single node at %g %g" % (x, y)):
            return frozenset()
        y0, y1 = spans[0]
        below = frozenset()
        for x0, ky, x1 in across:
            inside = y0 - 0.02 <= ky <= y1 + 0.02
            if near(x0, x) and inside and not (near(x1, x) and near(ky, y)):
                below |= taxa_below(x1, ky)
        return below

    first = min(everyone)
    side = lambda taxa: taxa if first not in taxa else everyone - taxa
    drawn = {}
    for t in svg.iter(SVG + "text"):
        if t.get("class") == "support":
            split = side(taxa_below(float(t.get("x")) + 3.0, float(t.get("y")) + 3.0))
            check(split not in drawn, "support picture: two labels for one split")
            drawn[split] = t.text

    def labels(name):
        tree = dendropy.Tree.get(path=os.path.join(workdir, name), schema="newick", preserve_underscores=True)
        return {side(frozenset(l.taxon.label for l in node.leaf_iter())): node.label
                for node in tree.postorder_internal_node_iter() if node.parent_node is not None and node.label}

    percent, transfer = labels(prefix + ".support.nwk"), labels(prefix + ".support.tbe.nwk")
    expected = {split: "%s/%s" % (percent[split], transfer[split]) for split in percent}
    check(len(expected) == len(everyone) - 3, "support file: %d labelled branches" % len(expected))
    check(drawn == expected, "support picture %s: labels %s, support files %s"
          % (picture, sorted(drawn.values()), sorted(expected.values())))
    legend = [t.text for t in svg.iter(SVG + "text") if t.get("class") == "legend"]
    check(legend and "bootstrap percentage / transfer bootstrap expectation" in legend[0],
          "support picture: legend %s" % legend)


def number_after(text, key):
    m = re.search(re.escape(key) + r"\s*(-?[0-9.eE+-]+)", text)
    return float(m.group(1)) if m else None


def check_report(workdir, prefix, screen, generations, taxa):
    report = read(workdir, prefix + ".report.txt")
    best = read(workdir, prefix + ".best.tre")
    m = re.search(r"tree best = \[&U\]\[(\S+)\]\[ r (.*?) b (.*?) a (\S+) p (\S+) \]", best)
    if not check(m, "best tree: no score and model found"):
        return
    score = float(m.group(1))
    rates = [float(v) for v in m.group(2).split()] + [1.0]
    freqs = [float(v) for v in m.group(3).split()]
    alpha, pinv = float(m.group(4)), float(m.group(5))
    check(abs(number_after(report, "Log-likelihood of the tree:") - score) <= 1e-3 * max(1.0, abs(score) * 1e-4),
          "report: lnL differs from the best-tree file's %g" % score)
    for pair, rate in zip(["A-C", "A-G", "A-T", "C-G", "C-T", "G-T"], rates):
        check(abs(number_after(report, "  %s:" % pair) - rate) <= 1e-5 * max(1, rate), "report: rate %s" % pair)
    for state, freq in zip("ACGT", freqs):
        check(abs(number_after(report, "pi(%s) =" % state) - freq) <= 2e-6, "report: pi(%s)" % state)
    check(abs(number_after(report, "Gamma shape alpha:") - alpha) <= 1e-5 * max(1, alpha), "report: alpha")
    check(abs(number_after(report, "Proportion of invariable sites:") - pinv) <= 2e-6, "report: pinv")
    rows = re.findall(r"^  (\d+)\s+(\S+)\s+(\S+)$", report, re.M)
    check(len(rows) == 5, "report: %d category rows" % len(rows))
    check(abs(sum(float(p) for _, _, p in rows) - 1.0) < 1e-5, "report: category proportions do not add to 1")
    check(abs(sum(float(r) for _, r, _ in rows[1:]) / 4 - 1.0) < 1e-5, "report: gamma rates do not average 1")
    tree = dendropy.Tree.get(path=os.path.join(workdir, prefix + ".best.tre.phy"), schema="newick",
                             preserve_underscores=True)
    length = sum(e.length for e in tree.postorder_edge_iter() if e.length is not None)
    check(abs(number_after(report, "Total tree length (sum of branch lengths):") - length) < 1e-5,
          "report: tree length, the tree file's is %g" % length)
    check(number_after(report, "Number of generations:") == generations, "report: generations")
    check(re.search(r"Input data: %d sequences with \d+ nucleotide sites" % taxa, report), "report: taxa")
    patterns = int(re.search(r"(\d+) columns in data matrix", screen).group(1))
    check(number_after(report, "Number of distinct site patterns:") == patterns, "report: patterns")
    for label in ["constant", "parsimony-informative", "autapomorphic"]:
        on_screen = int(re.search(r" (\d+) %s characters\." % label, screen).group(1))
        key = {"constant": "Number of constant sites:",
               "parsimony-informative": "Number of parsimony informative sites:",
               "autapomorphic": "Number of autapomorphic (singleton) sites:"}[label]
        check(number_after(report, key) == on_screen, "report: %s sites" % label)
    check(re.search(r"Random seed number: 5\n", report), "report: seed")
    check(re.search(r"Threads: 1\n", report), "report: threads")
    check(re.search(r"Kernel variant: (avx2|portable)\n", report), "report: kernel")
    listed = re.findall(r"^  [^:\n]+:\s+(\S+)$", report.split("Analysis results written to:\n")[-1], re.M)
    check(len(listed) >= 7, "report: %d files listed" % len(listed))
    for name in listed:
        check(os.path.exists(os.path.join(workdir, name)), "report: lists %s, which is missing" % name)
    check(screen.rstrip("\n").split("\n")[-1] ==
          "Best tree: %s.best.tre.phy (Newick), %s.best.tre (NEXUS), lnL = %.4f; report: %s.report.txt"
          % (prefix, prefix, number_after(report, "Log-likelihood of the tree:"), prefix),
          "screen: end line")


def check_iqtree(workdir, data, tree, boot=None):
    if shutil.which("iqtree2") is None:
        return
    if boot is None:
        command = ["iqtree2", "-s", data, "-te", tree, "-m", "GTR+F+I+G4", "-nt", "1", "-pre", "iq_te", "-redo", "-quiet"]
        product = "iq_te.iqtree"
    else:
        command = ["iqtree2", "-sup", tree, "-t", boot, "-pre", "iq_sup", "-redo", "-quiet"]
        product = "iq_sup.suptree"
    result = subprocess.run(command, cwd=workdir, capture_output=True, text=True)
    check(result.returncode == 0 and os.path.exists(os.path.join(workdir, product)),
          "%s: status %d\n%s%s" % (" ".join(command), result.returncode, result.stdout[-2000:], result.stderr[-2000:]))


def main():
    binary = os.path.abspath(sys.argv[1])
    base = {"datafname": "vert.phy", "ofprefix": "run", "randseed": "5", "megsclamemory": "100",
            "enforcetermconditions": "0", "intervalstostore": "2",
            "logevery": "10", "saveevery": "20", "stopgen": "200", "writecheckpoints": "1",
            "intervallength": "10"}
    with tempfile.TemporaryDirectory() as workdir:
        shutil.copy(os.path.join(REF, "vertebrates17.phy"), os.path.join(workdir, "vert.phy"))
        screen = run(binary, workdir, base)
        reductions = check_trace(workdir, "run", screen)
        check(reductions >= 2, "the run made %d precision reductions; the check needs some" % reductions)
        check_tree_picture(workdir, "run")
        check_report(workdir, "run", screen, 200, 17)
        check_iqtree(workdir, "vert.phy", "run.best.tre.phy")

        # The same data rooted on one taxon.
        screen = run(binary, workdir, dict(base, ofprefix="frog", outgroup="Frog", stopgen="20"))
        check_tree_picture(workdir, "frog", outgroup="Frog")

        # Bootstrap trees as Newick, one per line, which IQ-TREE maps onto the best tree.
        run(binary, workdir, dict(base, ofprefix="boot", bootstrapreps="3", stopgen="20", writecheckpoints="0"))
        lines = read(workdir, "boot.boot.tre.phy").split("\n")
        check(len(lines) == 4 and lines[-1] == "" and all(l.endswith(";") for l in lines[:3]),
              "bootstrap Newick file: %r" % lines)
        check_iqtree(workdir, "vert.phy", "run.best.tre.phy", boot="boot.boot.tre.phy")

        # The search with its series: support drawn on the best tree's picture, rooted on Frog.
        run(binary, workdir, dict(base, ofprefix="ws", bootstrapreps="4", bootstrapmode="withsearch",
                                  stopgen="20", writecheckpoints="0", outgroup="Frog"))
        check_tree_picture(workdir, "ws", outgroup="Frog")
        check_support_picture(workdir, "ws.best.svg", "ws")
        # The standalone mode draws its tree too, rooted at the midpoint; the tree is written from
        # the node above its leaf deepest in the drawing, so that the branches between there and
        # the drawing's root are the other way up.
        _, leaves, root_x, _ = picture_leaves(workdir, "run")
        deepest = max(leaves, key=lambda leaf: leaf[1])[0]
        tree = dendropy.Tree.get(path=os.path.join(workdir, "run.best.tre.phy"), schema="newick",
                                 preserve_underscores=True)
        tree.reroot_at_node(tree.find_node_with_taxon_label(deepest).parent_node, suppress_unifurcations=True)
        with open(os.path.join(workdir, "other.nwk"), "w") as f:
            f.write(tree.as_string(schema="newick", suppress_rooting=True, unquoted_underscores=True))
        result = subprocess.run([binary, "--support", "other.nwk", "boot.boot.tre.phy", "sa"],
                                cwd=workdir, capture_output=True, text=True)
        check(result.returncode == 0, "tovek --support: status %d\n%s" % (result.returncode, result.stdout))
        check_support_picture(workdir, "sa.support.svg", "sa")

    # The search picture is rewritten with each checkpoint: it exists while the run goes on.
    with tempfile.TemporaryDirectory() as workdir:
        shutil.copy(os.path.join(REF, "vertebrates17.phy"), os.path.join(workdir, "vert.phy"))
        with open(os.path.join(workdir, "tovek.conf"), "w") as f:
            f.write(configure(dict(base, stopgen="100000000")))
        process = subprocess.Popen([binary, "-b", "tovek.conf"], cwd=workdir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env=dict(os.environ, OMP_NUM_THREADS="1"))
        try:
            # Written atomically, so once it is there it is whole.
            trace = os.path.join(workdir, "run.trace.svg")
            deadline = time.time() + 60
            while time.time() < deadline and not os.path.exists(trace):
                time.sleep(0.05)
            if check(os.path.exists(trace), "no search picture at the first checkpoint"):
                svg = ET.parse(trace).getroot()
                lines = [l for l in svg.iter(SVG + "polyline")]
                check(len(lines) == 2 and len(lines[0].get("points").split()) >= 2,
                      "checkpoint search picture: %d polylines" % len(lines))
            check(os.path.exists(os.path.join(workdir, "run.pop.check")), "a picture without a checkpoint")
            check(process.poll() is None, "the search picture came only at the end of the run")
        finally:
            process.kill()
            process.wait()

    # 500 taxa: a picture with a row for each.
    with tempfile.TemporaryDirectory() as workdir:
        rng = random.Random(3)
        with open(os.path.join(workdir, "big.phy"), "w") as f:
            f.write("500 40\n")
            for t in range(500):
                f.write("taxon%03d %s\n" % (t, "".join(rng.choice("ACGT") for _ in range(40))))
        run(binary, workdir, dict(base, datafname="big.phy", stopgen="0", writecheckpoints="0",
                                  refinestart="0"))
        svg, leaves = check_tree_picture(workdir, "run")
        check(len(leaves) == 500, "500 taxa: %d names drawn" % len(leaves))
        check(float(svg.get("height")) >= 500 * 14, "500 taxa: picture height %s" % svg.get("height"))

    for failure in failures:
        print("outputs: " + failure)
    print("outputs: %d problem(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
