#!/usr/bin/env python3
"""Turns the "timing ..." lines of `kivpatch update --timings` runs into the
stages of one update, for bench/run's chart.

Each run reports when its steps ended (manifest fetched, plan made, apply
returned) and when each progress phase reported first and last. The median
of each over the runs, taken in order, splits the wall time into stages
that add up to it: a stage runs from the end of the one before to its own
end, so overlapping phases are never counted twice.

usage: phase_times.py KIND TIMINGS_FILE...
prints KIND<TAB>stage<TAB>seconds, one line per stage that took place
"""
import statistics
import sys

# (what ends the stage, stage name as the chart shows it)
STAGES = [
    ("manifest", "fetching the manifest"),
    ("plan", "checking the install"),
    ("downloading", "downloading (until the last chunk arrived)"),
    ("verifying", "assembling and verifying (until the last file verified)"),
    ("apply", "moving into place, the record"),
]


def read(path):
    ends = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[0] == "timing":
                ends[parts[1]] = float(parts[-1])  # a phase's last report ends it
    return ends


def main():
    kind, paths = sys.argv[1], sys.argv[2:]
    runs = [read(p) for p in paths]
    previous = 0.0
    stages = {}
    for key, name in STAGES:
        values = [r[key] for r in runs if key in r]
        if len(values) < len(runs) or not values:
            continue  # a phase that did not report in every run is folded into the next stage
        end = statistics.median(values)
        if end > previous:
            stages[name] = stages.get(name, 0.0) + end - previous
            previous = end
    for name, seconds in stages.items():
        print(f"{kind}\t{name}\t{seconds:.4f}")


if __name__ == "__main__":
    main()
