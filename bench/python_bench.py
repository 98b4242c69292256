#!/usr/bin/python3
"""Characters per second through the Python module against the lumeth
program on the same text, one thread each, side by side.

Each round runs the program (LUMETH_THREADS=1, -f char, output read from a
pipe) and then a fresh interpreter that imports lumeth, makes a Tagger and
tags the whole text (tag(): one tuple per character), both timed from start
to exit; the module's tag() call alone is timed too. Prints the medians and
the ratio module / program (target: at most 1.2).

    bench/python_bench.py [--build build] [--lines 20000] [--runs 5]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent

MODULE_RUN = r"""
import sys, time
import lumeth
tagger = lumeth.Tagger(sys.argv[1], encoding="sjis")
text = open(sys.argv[2], "rb").read()
start = time.perf_counter()
chars = len(tagger.tag(text))
print(chars, time.perf_counter() - start)
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(TOP / "build"))
    parser.add_argument("--lines", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--model", default=str(TOP / "models" / "default.sjis.model"))
    shared = Path(os.environ.get("LUMETH_SHARED_DIR", TOP.parent / "shared"))
    parser.add_argument("--text", default=str(shared / "corpus" / "train.sjis.txt"))
    args = parser.parse_args()
    build = Path(args.build)

    with tempfile.TemporaryDirectory(prefix="lumeth-python-bench.") as work:
        work = Path(work)
        lines = Path(args.text).read_bytes().split(b"\n")[:args.lines]
        text = work / "text.sjis"
        text.write_bytes(b"\n".join(lines) + b"\n")
        # A private, empty configuration: the installed IPADIC for both.
        env = dict(os.environ, XDG_CONFIG_HOME=str(work / "config"), LUMETH_THREADS="1",
                   PYTHONPATH=str(build / "python"))
        program = [str(build / "bin" / "lumeth"), "-m", args.model, "-f", "char", str(text)]
        module = [sys.executable, "-c", MODULE_RUN, args.model, str(text)]

        times = {"program": [], "module": [], "tag() alone": []}
        chars = 0
        for _ in range(args.runs):
            start = time.perf_counter()
            got = subprocess.run(program, env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
            times["program"].append(time.perf_counter() - start)
            if got.returncode != 0:
                sys.exit("lumeth failed: " + got.stderr.decode(errors="replace"))
            start = time.perf_counter()
            got = subprocess.run(module, env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
            times["module"].append(time.perf_counter() - start)
            if got.returncode != 0:
                sys.exit("the module failed: " + got.stderr.decode(errors="replace"))
            count, seconds = got.stdout.split()
            chars = int(count)
            times["tag() alone"].append(float(seconds))

    print("%d lines, %d characters, %d rounds, medians" % (len(lines), chars, args.runs))
    print("%-12s %9s %14s" % ("", "seconds", "chars/second"))
    for name, values in times.items():
        median = statistics.median(values)
        print("%-12s %9.3f %14.0f" % (name, median, chars / median))
    ratio = statistics.median(times["module"]) / statistics.median(times["program"])
    print("module / program: %.3f (target: at most 1.2)" % ratio)


if __name__ == "__main__":
    main()
