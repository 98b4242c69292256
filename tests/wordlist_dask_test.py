#!/usr/bin/python3
"""lumeth-dask on a local cluster of two worker processes, against one
lumeth -f wordlist process. Run by ctest (label e2e) with LUMETH_BIN and
LUMETH_SHARED_DIR set."""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

BIN = Path(os.environ.get("LUMETH_BIN", "build/bin"))
SHARED = Path(os.environ.get("LUMETH_SHARED_DIR", "../shared"))
MODEL = SHARED / "e2e" / "model.sjis"


def run(args, **kwargs):
    return subprocess.run([str(a) for a in args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, **kwargs)


def one_process(text, options):
    got = run([BIN / "lumeth", "-f", "wordlist", "-m", MODEL, *options, text])
    assert got.returncode == 0, got.stderr
    return got.stdout


def dask(text, options, extra=(), **kwargs):
    return run([sys.executable, BIN / "lumeth-dask", "--workers", "2", "-m", MODEL,
                *options, *extra, text], **kwargs)


@pytest.fixture(scope="module")
def scheduler():
    """One local cluster of two single-threaded workers for the tests that
    pass --scheduler, so that only one test pays for starting its own."""
    import logging
    from distributed import LocalCluster
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None, silence_logs=logging.CRITICAL) as cluster:
        yield ["--scheduler", cluster.scheduler_address]


def assert_same_report(got: bytes, want: bytes):
    """The same lines, or where the sums of several parts differ from one
    process's in their last bits: the same words, each printed figure within
    the last printed digit, and ranks swapped only between equal printed scores."""
    if got == want:
        return
    got_lines, want_lines = got.split(b"\n"), want.split(b"\n")
    assert len(got_lines) == len(want_lines)
    assert sorted(l.split(b"\t")[0] for l in got_lines) == \
        sorted(l.split(b"\t")[0] for l in want_lines)
    figures = {l.split(b"\t")[0]: [float(x) for x in l.split(b"\t")[1:]]
               for l in want_lines if l}
    for g, w in zip(got_lines, want_lines):
        if g == w:
            continue
        gw, ww = g.split(b"\t"), w.split(b"\t")
        for a, b in zip([float(x) for x in gw[1:]], figures[gw[0]]):
            assert a == pytest.approx(b, rel=1e-5)
        if gw[0] != ww[0]:
            assert gw[1:] == pytest.approx([float(x) for x in ww[1:]], rel=1e-5)


@pytest.fixture
def workdir():
    with tempfile.TemporaryDirectory(prefix="lumeth-dask-test.") as d:
        yield Path(d)


def test_training_corpus_gives_the_one_process_report(workdir):
    text = SHARED / "corpus" / "train.sjis.txt"
    if os.environ.get("LUMETH_SANITIZED") == "1":
        # A sanitizer build tags several times slower: a tenth of the corpus.
        lines = text.read_bytes().split(b"\n")
        text = workdir / "train.part.txt"
        text.write_bytes(b"\n".join(lines[:len(lines) // 10]) + b"\n")
    options = ["-s", "prob", "-F", "2", "-P", "0.6", "-L", "1"]
    out = workdir / "report.txt"
    # The local cluster's tables go through a private directory under $TMPDIR.
    tmp = workdir / "tmp"
    tmp.mkdir()
    got = dask(text, options, ["-o", out, "--table", workdir / "all.tab"],
               env={**os.environ, "TMPDIR": str(tmp)})
    assert got.returncode == 0, got.stderr
    assert got.stdout == b""
    assert list(tmp.iterdir()) == [], "the tables' directory is removed"
    assert_same_report(out.read_bytes(), one_process(text, options))
    info = run([BIN / "lumeth-wordlist", "info", workdir / "all.tab"])
    assert info.returncode == 0, info.stderr
    lines = sum(1 for _ in open(text, "rb"))
    assert info.stdout.rstrip().endswith(b"lines %d" % lines)


def first_lines(workdir, count):
    """The first `count` lines of the end-to-end text, in a file of its own."""
    text = workdir / "in.txt"
    lines = (SHARED / "e2e" / "dev.sjis.txt").read_bytes().split(b"\n")[:count]
    text.write_bytes(b"\n".join(lines) + b"\n")
    return text


def test_shared_directory_and_a_deep_merge_tree(workdir, scheduler):
    text = first_lines(workdir, 800)
    options = ["-s", "freq", "-F", "1", "-L", "0", "-M", "3"]
    shared = workdir / "shared"
    shared.mkdir()
    got = dask(text, options, ["--shared-dir", shared, "--shards", "5", "--fan-in", "2",
                               "--program", BIN / "lumeth-wordlist", *scheduler])
    assert got.returncode == 0, got.stderr
    assert_same_report(got.stdout, one_process(text, options))
    assert list(shared.iterdir()) == [], "the shared directory is left empty"


def wrapper(workdir, body):
    """A stand-in for lumeth-wordlist on the workers that fails where `body`
    says and otherwise runs the real program."""
    path = workdir / "flaky-wordlist"
    path.write_text(f"""#!{sys.executable}
import os, sys
data = sys.stdin.buffer.read() if "-" in sys.argv else b""
{body}
import subprocess
sys.exit(subprocess.run([{str(BIN / "lumeth-wordlist")!r}, *sys.argv[1:]],
                        input=data).returncode)
""")
    path.chmod(0o755)
    return path


class Cluster:
    """Where the faulty tasks run: the shared cluster, through --scheduler,
    or the runner's own local cluster, whose workers are threads of the
    runner, with a TMPDIR of its own that each run must leave empty."""

    def __init__(self, extra, tmp=None):
        self.extra = extra
        self.tmp = tmp

    def run(self, text, options, extra):
        env = None if self.tmp is None else {**os.environ, "TMPDIR": str(self.tmp)}
        got = dask(text, options, [*extra, *self.extra], env=env)
        if self.tmp is not None:
            assert list(self.tmp.iterdir()) == []
        return got


@pytest.fixture(params=["scheduler", "local"])
def cluster(request, workdir):
    if request.param == "scheduler":
        return Cluster(request.getfixturevalue("scheduler"))
    tmp = workdir / "tmp"
    tmp.mkdir()
    return Cluster([], tmp)


def test_a_task_that_fails_once_is_retried(workdir, cluster):
    text = first_lines(workdir, 300)
    marker = workdir / "failed-once"
    program = wrapper(workdir, f"""
if data and not os.path.exists({str(marker)!r}):
    open({str(marker)!r}, "w").close()
    sys.exit("lumeth-wordlist: a passing fault")
""")
    options = ["-F", "0", "-L", "0.5"]
    got = cluster.run(text, options, ["--program", program, "--shards", "3"])
    assert got.returncode == 0, got.stderr
    assert marker.exists()
    assert_same_report(got.stdout, one_process(text, options))


def test_a_shard_that_fails_twice_stops_the_run(workdir, cluster):
    text = first_lines(workdir, 300)
    lines = text.read_bytes().split(b"\n")
    lines[250] = b"POISON"
    text.write_bytes(b"\n".join(lines))
    program = wrapper(workdir, """
if b"POISON" in data:
    sys.exit("lumeth-wordlist: cannot tag this")
""")
    out = workdir / "report.txt"
    got = cluster.run(text, ["-F", "0"], ["--program", program, "--shards", "3", "-o", out])
    assert got.returncode == 255
    assert b"shard 3 of 3" in got.stderr and b"cannot tag this" in got.stderr, got.stderr
    assert got.stdout == b""
    assert not out.exists()
