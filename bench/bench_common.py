"""What the benchmark scripts share: the alignments they run on and the example configuration
with some of its keys replaced."""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REF = os.path.join(ROOT, "tests", "data", "ref")
EXAMPLES = os.path.join(ROOT, "examples")


def data_file(name):
    """The alignment of a set name: "example" or one of tests/data/ref."""
    if name == "example":
        return os.path.join(EXAMPLES, "example.nex")
    return os.path.join(REF, name + ".phy")


def write_example_config(path, values, master_keys=None):
    """examples/tovek.conf with the values of `values` in place of its own. A key the example
    lacks ends the script, unless master_keys is given: then it is added to [master] when it is
    one of them and to [general] otherwise."""
    seen = set()
    lines = []
    with open(os.path.join(EXAMPLES, "tovek.conf")) as f:
        for line in f:
            m = re.match(r"^(\w+) = (.*)$", line.rstrip("\n"))
            if m and m.group(1) in values:
                line = "%s = %s\n" % (m.group(1), values[m.group(1)])
                seen.add(m.group(1))
            lines.append(line)
    missing = [k for k in values if k not in seen]
    if missing and master_keys is None:
        sys.exit("keys not in examples/tovek.conf: " + ", ".join(missing))
    for key in missing:
        section = "[master]\n" if key in master_keys else "[general]\n"
        lines.insert(lines.index(section) + 1, "%s = %s\n" % (key, values[key]))
    with open(path, "w") as f:
        f.writelines(lines)
