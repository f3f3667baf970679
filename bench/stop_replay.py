#!/usr/bin/env python3
"""Replays other convergence thresholds on the runs of bench/start_stop.py.

A run with the same seed and settings takes the same path until its stop rule fires, so the status
lines of a run under a long threshold show where a shorter one would have stopped: at the first
interval end with the final precision reached and more than T generations since the later of the
last significant topological improvement and the last precision reduction. (The score condition,
less than scorethreshforterm gained over the stored intervals, is not in the status lines and is
taken as met; it almost always is by then.)

For each data set, configuration and threshold rule it prints the runs that would have stopped
before a later significant topological improvement, the largest and mean loss in best lnL at the
stop against the run's end, and the median share of the search time saved.

  /usr/bin/python3 bench/stop_replay.py WORK [--per-taxon 10,20,50,100] [--fixed 5000]
"""
import argparse
import glob
import os
import statistics

TAXA = {"vertebrates17": 17, "plants22": 22, "phyml54": 54, "example": 44, "sim200": 200}


def read_status(path):
    rows = []
    with open(path) as f:
        next(f)
        for line in f:
            t, gen, best, precision, last = line.split()
            rows.append((float(t), int(gen), float(best), float(precision), int(last)))
    return rows


def replay(rows, threshold):
    """(seconds, generation, best) where the rule with this threshold stops, or None."""
    min_precision = min(r[3] for r in rows)
    last_reduction = 0
    for i, (t, gen, best, _, last_topo) in enumerate(rows):
        after = rows[i + 1][3] if i + 1 < len(rows) else rows[i][3]
        before = rows[i][3]
        if after < before:
            last_reduction = gen
        if after == min_precision and gen - max(last_topo, last_reduction) > threshold:
            return t, gen, best
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("work")
    parser.add_argument("--per-taxon", default="10,20,50,100")
    parser.add_argument("--fixed", default="5000")
    args = parser.parse_args()
    rules = [("%s per taxon" % k, float(k), None) for k in args.per_taxon.split(",") if k]
    rules += [("fixed %s" % k, None, int(k)) for k in args.fixed.split(",") if k]
    print("| data set | settings | rule | runs | stopped before a later topo gain | "
          "max lnL lost | mean lnL lost | median search time saved |")
    print("|---|---|---|---|---|---|---|---|")
    for set_dir in sorted(glob.glob(os.path.join(args.work, "*"))):
        name = os.path.basename(set_dir)
        for config_dir in sorted(glob.glob(os.path.join(set_dir, "*"))):
            runs = [read_status(p) for p in glob.glob(os.path.join(config_dir, "*", "status.tsv"))]
            if not runs:
                continue
            for label, per_taxon, fixed in rules:
                threshold = fixed if fixed is not None else min(5000, per_taxon * TAXA[name])
                early = 0
                losses = []
                saved = []
                for rows in runs:
                    stop = replay(rows, threshold)
                    end_t, end_best, end_last = rows[-1][0], rows[-1][2], rows[-1][4]
                    if stop is None:
                        losses.append(0.0)
                        saved.append(0.0)
                        continue
                    t, gen, best = stop
                    early += 1 if end_last > gen else 0
                    losses.append(end_best - best)
                    saved.append((end_t - t) / end_t)
                print("| %s | %s | %s (T = %d) | %d | %d | %.3f | %.3f | %.0f %% |" % (
                    name, os.path.basename(config_dir), label, threshold, len(runs), early,
                    max(losses), statistics.mean(losses), 100 * statistics.median(saved)))


if __name__ == "__main__":
    main()
