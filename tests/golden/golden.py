#!/usr/bin/env python3
"""Fixed-seed whole runs of the built program, compared byte for byte with the committed outputs.

Each case runs the program in a fresh directory on one of the bundled alignments, with the base
configuration (base.conf here) changed in a few keys, and compares every file the run leaves (and
its standard output and error) with tests/golden/<case>/, after blanking what depends on the clock: the
"Time used" line, the elapsed times (h:mm:ss) of the status lines and the report, the seconds
panel of the search picture, the report's machine lines, the time column of the run and fate logs, the elapsed seconds of the population
checkpoint.

Check (what ctest runs):   python3 tests/golden/golden.py check BUILD/tovek
Regenerate after an intended change of an output, then review `git diff tests/golden`:
                           python3 tests/golden/golden.py regen BUILD/tovek
Either command takes case names after the binary to limit it to those cases.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
EXAMPLES = os.path.join(ROOT, "examples")
REF = os.path.join(ROOT, "tests", "data", "ref")

# Short runs: intervals of 20 generations, two of them stored, so checkpoints fall every 40.
SHORT = {
    "enforcetermconditions": "0",
    "intervallength": "20",
    "intervalstostore": "2",
    "logevery": "10",
    "saveevery": "20",
    "megsclamemory": "100",
}

CASES = {
    # A search with every optional output file on the bundled example, then a restart from the
    # checkpoints it wrote at generation 80, with less memory for the arrays (level 2).
    "example_search_restart": {
        "inputs": [os.path.join(EXAMPLES, "example.nex")],
        "steps": [
            dict(SHORT, datafname="example.nex", ofprefix="example", stopgen="100",
                 writecheckpoints="1", outputmostlyuselessfiles="1", outputphyliptree="1",
                 outputeachbettertopology="1"),
            dict(SHORT, datafname="example.nex", ofprefix="example", stopgen="160",
                 writecheckpoints="1", restart="1", megsclamemory="30"),
        ],
    },
    # A search from a given starting tree on a fixed number of generations, then the ancestral
    # state probabilities of the best tree.
    # (The first 150 sites only, which keeps the state file small.)
    "vertebrates17_internal_states": {
        "inputs": [os.path.join(REF, "vertebrates17.tree")],
        "subsets": {"vert150.phy": (os.path.join(REF, "vertebrates17.phy"), 150)},
        "steps": [
            dict(SHORT, datafname="vert150.phy", ofprefix="vert", stopgen="60",
                 streefname="vertebrates17.tree", inferinternalstateprobs="1"),
        ],
    },
    # Three bootstrap replicates under a smaller model (two rates, empirical frequencies, no
    # invariable sites).
    "plants22_bootstrap": {
        "inputs": [os.path.join(REF, "plants22.phy")],
        "steps": [
            dict(SHORT, datafname="plants22.phy", ofprefix="plants", stopgen="40",
                 bootstrapreps="3", ratematrix="2rate", statefrequencies="empirical",
                 invariantsites="none"),
        ],
    },
    # A constrained search with the memory for the conditional likelihood arrays at the lowest
    # level that still runs, so arrays are reclaimed and recomputed all the time.
    "phyml54_constrained": {
        "inputs": [os.path.join(REF, "phyml54.phy")],
        "files": {"constraints.txt": "+((tax1,tax2,tax3,tax36),tax4,tax5,tax6,tax7,tax8,tax9,"
                                     "tax10,tax11,tax12,tax13,tax14,tax15,tax16,tax17,tax18,"
                                     "tax19,tax20,tax21,tax22,tax23,tax24,tax25,tax26,tax27,"
                                     "tax28,tax29,tax30,tax31,tax32,tax33,tax34,tax35,tax37,"
                                     "tax38,tax39,tax40,tax41,tax42,tax43,tax44,tax45,tax46,"
                                     "tax47,tax48,tax49,tax50,tax51,tax52,tax53,tax54);\n"},
        "steps": [
            dict(SHORT, datafname="phyml54.phy", ofprefix="phyml", stopgen="80",
                 constraintfile="constraints.txt", invariantsites="none", megsclamemory="5"),
        ],
    },
}


def configure(base, keys):
    """The base configuration with the given keys' values replaced."""
    lines = base.split("\n")
    left = dict(keys)
    for i, line in enumerate(lines):
        m = re.match(r"^(\w+) = ", line)
        if m and m.group(1) in left:
            lines[i] = "%s = %s" % (m.group(1), left.pop(m.group(1)))
    if left:
        sys.exit("golden: keys not in the base configuration: %s" % ", ".join(sorted(left)))
    return "\n".join(lines)


def mask(name, data):
    """The file's bytes with the clock-dependent values blanked."""
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError:
        return data
    out = []
    time_column = None
    for index, line in enumerate(text.split("\n")):
        if line.startswith("Time used = "):
            line = "Time used = [time]"
        # The thread choice follows the machine and its load.
        if line.startswith("Threads: "):
            line = "Threads: [machine]"
        # The elapsed time (h:mm:ss) of the status lines and the report.
        line = re.sub(r"\b\d+:\d\d:\d\d\b", "[elapsed]", line)
        # The search picture's seconds panel; the report's lines about the machine and the path
        # the program was started by.
        if 'data-clock="1"' in line:
            # How many time ticks there are depends on the clock too: one mark for a run of them.
            if out and out[-1] == "[clock]":
                continue
            line = "[clock]"
        if name.endswith(".report.txt") and \
                re.match(r"^(Command line|Compiler|Kernel variant|Threads): ", line):
            line = line.split(": ")[0] + ": [machine]"
        fields = line.split("\t")
        if "time" in fields or "Time" in fields:
            time_column = fields.index("time") if "time" in fields else fields.index("Time")
        elif time_column is not None and len(fields) > time_column and \
                re.match(r"^\d+$", fields[time_column]):
            fields[time_column] = "[time]"
            line = "\t".join(fields)
        if name.endswith(".pop.check") and index == 0 and len(fields) > 2:
            fields[2] = "[time]"
            line = "\t".join(fields)
        # The population checkpoint's checksum covers its elapsed seconds.
        if name.endswith(".pop.check") and line.startswith("#tovek-checkpoint "):
            line = re.sub(r" crc32=[0-9a-f]{8}$", " crc32=[time]", line)
        out.append(line)
    return "\n".join(out).encode("ascii")


def run_case(binary, name, case, workdir):
    base = open(os.path.join(HERE, "base.conf")).read()
    inputs = set()
    for path in case["inputs"]:
        shutil.copy(path, workdir)
        inputs.add(os.path.basename(path))
    for file_name, (source, sites) in case.get("subsets", {}).items():
        rows = open(source).read().split("\n")
        taxa = int(rows[0].split()[0])
        with open(os.path.join(workdir, file_name), "w") as f:
            f.write("%d %d\n" % (taxa, sites))
            for row in rows[1:taxa + 1]:
                label, sequence = row.split()
                f.write("%s %s\n" % (label, sequence[:sites]))
        inputs.add(file_name)
    for file_name, content in case.get("files", {}).items():
        with open(os.path.join(workdir, file_name), "w") as f:
            f.write(content)
        inputs.add(file_name)
    inputs.add("tovek.conf")
    # One thread unless asked otherwise: the outputs are the same on any number.
    env = dict(os.environ, OMP_NUM_THREADS=os.environ.get("TOVEK_GOLDEN_THREADS", "1"))
    for step, keys in enumerate(case["steps"]):
        with open(os.path.join(workdir, "tovek.conf"), "w") as f:
            f.write(configure(base, keys))
        with open(os.path.join(workdir, "stdout.%d" % step), "wb") as out, \
                open(os.path.join(workdir, "stderr.%d" % step), "wb") as err:
            status = subprocess.call([binary, "-b", "tovek.conf"], cwd=workdir, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=err, env=env)
        with open(os.path.join(workdir, "status.%d" % step), "w") as f:
            f.write("%d\n" % status)
    outputs = {}
    for file_name in sorted(os.listdir(workdir)):
        if file_name in inputs or file_name == "base.conf":
            continue
        with open(os.path.join(workdir, file_name), "rb") as f:
            outputs[file_name] = mask(file_name, f.read())
    return outputs


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("check", "regen"):
        sys.exit(__doc__)
    mode, binary = sys.argv[1], os.path.abspath(sys.argv[2])
    names = sys.argv[3:] or sorted(CASES)
    failures = 0
    for name in names:
        with tempfile.TemporaryDirectory(prefix="tovek_golden_") as workdir:
            outputs = run_case(binary, name, CASES[name], workdir)
        expected_dir = os.path.join(HERE, name)
        if mode == "regen":
            shutil.rmtree(expected_dir, ignore_errors=True)
            os.makedirs(expected_dir)
            for file_name, data in outputs.items():
                with open(os.path.join(expected_dir, file_name), "wb") as f:
                    f.write(data)
            print("golden: wrote %s (%d files)" % (name, len(outputs)))
            continue
        expected = sorted(os.listdir(expected_dir)) if os.path.isdir(expected_dir) else []
        if expected != sorted(outputs):
            print("golden: %s: files differ: expected %s, got %s" % (name, expected, sorted(outputs)))
            failures += 1
            continue
        for file_name in expected:
            with open(os.path.join(expected_dir, file_name), "rb") as f:
                want = f.read()
            if want != outputs[file_name]:
                failures += 1
                print("golden: %s/%s differs" % (name, file_name))
                want_lines = want.split(b"\n")
                got_lines = outputs[file_name].split(b"\n")
                for k in range(max(len(want_lines), len(got_lines))):
                    a = want_lines[k] if k < len(want_lines) else b"<end>"
                    b = got_lines[k] if k < len(got_lines) else b"<end>"
                    if a != b:
                        print("  first difference at line %d:\n  want: %r\n  got:  %r" % (k + 1, a[:300], b[:300]))
                        break
    if mode == "check":
        print("golden: %d case(s), %d difference(s)" % (len(names), failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
