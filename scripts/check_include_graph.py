#!/usr/bin/env python3
"""Checks that the project's own includes run only downward between the
subsystems of src/ and tools/: a file may include its own subsystem or one
on a lower level, never one beside or above it.

Usage: check_include_graph.py [TOP]   (TOP: the checkout, default ..)
Prints every arrow that breaks the rule and exits 1 if there is one.
"""
import os
import re
import sys

LEVELS = {
    "common": 0,
    "features": 1, "output": 1, "wordlist": 1, "crf": 1, "tessra": 1,
    "crf_train": 2, "station": 2,
    "driver": 3, "modeling": 3, "wordtable": 3,
    "tools": 4,  # the programs, over every library
}
# Test support that tests may include; not part of the graph.
OUTSIDE = {"tests", "gtest", "gmock", "benchmark"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    roots = [(os.path.join(top, "src", d), d) for d in sorted(os.listdir(os.path.join(top, "src")))]
    roots.append((os.path.join(top, "tools"), "tools"))
    faults = []
    for path, name in roots:
        if not os.path.isdir(path):
            continue
        if name not in LEVELS:
            faults.append(f"{name}: subsystem without a level in {os.path.basename(__file__)}")
            continue
        for file in sorted(os.listdir(path)):
            if not file.endswith((".cc", ".h", ".inc")):
                continue
            with open(os.path.join(path, file), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for target in sorted(set(INCLUDE.findall(text))):
                if target == name or target in OUTSIDE:
                    continue
                if target not in LEVELS:
                    faults.append(f"{name}/{file} -> {target}: unknown subsystem")
                elif LEVELS[target] >= LEVELS[name]:
                    faults.append(f"{name}/{file} -> {target}: level {LEVELS[name]} "
                                  f"includes level {LEVELS[target]}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
