#!/usr/bin/python3
"""lumeth-dask: the word list of lumeth -f wordlist over a Dask cluster.

Cuts the inputs into shards at line ends, runs `lumeth-wordlist collect` on
the workers and reports their partial tables in input order (each word's sums
in input order); past --fan-in tables, the tables are first merged on the
workers in a tree. By default a local cluster of one worker per core (threads
of this process, each waiting on its child program), passing tables through a
private temporary directory; with --scheduler, an existing cluster whose
workers have lumeth installed.
"""

from __future__ import annotations

import argparse
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional, Sequence

FAILURE = 255
STARTED = time.perf_counter()


@dataclass(frozen=True)
class Shard:
    """Bytes [start, end) of one input file, cut at line ends."""

    index: int
    count: int
    path: str
    start: int
    end: int

    def describe(self) -> str:
        return f"shard {self.index + 1} of {self.count} ({self.path}, bytes {self.start}-{self.end})"


class TaskFailed(RuntimeError):
    pass


def cut_shards(paths: Sequence[str], shard_bytes: int, min_shards: int) -> List[Shard]:
    """Cuts every file into pieces of about shard_bytes (at least min_shards in
    all), each ending just after a line end or at the end of its file."""
    sizes = [os.path.getsize(p) for p in paths]
    total = sum(sizes)
    target = max(1, min(shard_bytes, -(-total // max(1, min_shards))))
    pieces = []
    for path, size in zip(paths, sizes):
        start = 0
        with open(path, "rb") as f:
            while start < size:
                end = start + target
                if end >= size:
                    end = size
                else:
                    f.seek(end - 1)
                    # The cut goes after the first line end at or past end - 1.
                    while True:
                        block = f.read(1 << 16)
                        if not block:
                            end = size
                            break
                        nl = block.find(b"\n")
                        if nl >= 0:
                            end = f.tell() - len(block) + nl + 1
                            break
                pieces.append((path, start, end))
                start = end
    return [Shard(i, len(pieces), p, s, e) for i, (p, s, e) in enumerate(pieces)]


def read_shard(shard: Shard) -> bytes:
    with open(shard.path, "rb") as f:
        f.seek(shard.start)
        return f.read(shard.end - shard.start)


@dataclass(frozen=True)
class Done:
    """What a task gives back: its table (bytes, or a path in the shared
    directory) or report, and what the program cost."""

    value: object
    wall: float
    cpu: float


def run_program(args: List[str], data: Optional[bytes], what: str, env: dict) -> Done:
    """Runs one of our programs; its standard output, or TaskFailed naming `what`."""
    start = time.perf_counter()
    try:
        proc = subprocess.Popen(args, stdin=subprocess.PIPE if data is not None else
                                subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env={**os.environ, **env})
    except OSError as e:
        raise TaskFailed(f"{what}: cannot run {args[0]}: {e}") from None
    # Workers share this process, so its children's CPU counts mix their
    # tasks: the child is reaped here by wait4, which gives its own.
    errors: List[bytes] = []

    def feed() -> None:
        try:
            if data:
                proc.stdin.write(data)
        except BrokenPipeError:
            pass  # the program stopped reading: its exit status says why
        finally:
            try:
                proc.stdin.close()
            except BrokenPipeError:
                pass

    helpers = [threading.Thread(target=lambda: errors.append(proc.stderr.read()))]
    if proc.stdin is not None:
        helpers.append(threading.Thread(target=feed))
    for helper in helpers:
        helper.start()
    output = proc.stdout.read()
    for helper in helpers:
        helper.join()
    proc.stdout.close()
    proc.stderr.close()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        message = (b"".join(errors).decode("utf-8", "replace").strip() or
                   f"exit status {proc.returncode}")
        raise TaskFailed(f"{what}: {message}")
    return Done(output, time.perf_counter() - start, usage.ru_utime + usage.ru_stime)


def table_of(table: object) -> object:
    return table.value if isinstance(table, Done) else table


class TablePaths:
    """The tables as files: paths in the shared directory as they are, bytes
    written to a private temporary directory for the while."""

    def __init__(self, tables: Sequence[object]):
        self.tables = [table_of(t) for t in tables]
        self.work: Optional[str] = None

    def __enter__(self) -> List[str]:
        paths = []
        for i, table in enumerate(self.tables):
            if isinstance(table, str):
                paths.append(table)
                continue
            if self.work is None:
                self.work = tempfile.mkdtemp(prefix="lumeth-dask.")
            path = os.path.join(self.work, f"{i}.tab")
            with open(path, "wb") as f:
                f.write(table)
            paths.append(path)
        return paths

    def __exit__(self, *exc) -> None:
        if self.work is not None:
            shutil.rmtree(self.work, ignore_errors=True)


# The tasks. Each runs on a worker; a table is its bytes, or with a shared
# directory the path of a file in it.

def collect_task(program: str, options: List[str], shard: Shard, payload: Optional[bytes],
                 shared_dir: Optional[str], threads: int) -> Done:
    data = payload if payload is not None else read_shard(shard)
    env = {"LUMETH_THREADS": str(threads)}
    if shared_dir is None:
        return run_program([program, "collect", *options, "-o", "-", "-"], data,
                           shard.describe(), env)
    out = os.path.join(shared_dir, f"shard{shard.index}.{uuid.uuid4().hex}.tab")
    done = run_program([program, "collect", *options, "-o", out, "-"], data,
                       shard.describe(), env)
    return Done(out, done.wall, done.cpu)


def merge_task(program: str, shared_dir: Optional[str], what: str, keep_inputs: bool,
               *tables: object) -> Done:
    if shared_dir is not None:
        out = os.path.join(shared_dir, f"merged.{uuid.uuid4().hex}.tab")
        with TablePaths(tables) as paths:
            done = run_program([program, "merge", "-o", out, *paths], None, what, {})
            if not keep_inputs:
                for path in paths:
                    os.unlink(path)
        return Done(out, done.wall, done.cpu)
    with TablePaths(tables) as paths:
        return run_program([program, "merge", "-o", "-", *paths], None, what, {})


def report_task(program: str, options: List[str], *tables: object) -> Done:
    # The report adds each word's figures table by table, in the order given.
    with TablePaths(tables) as paths:
        return run_program([program, "report", *options, *paths], None, "the report", {})


class MergeTree:
    """Merges tables fan_in at a time as they are submitted, level by level,
    so that every merge adds consecutive parts of the input in order; what
    is left at the end is at most fan_in tables, in input order, for the
    report to read at once."""

    def __init__(self, client, program: str, shared_dir: Optional[str], fan_in: int):
        self.client = client
        self.program = program
        self.shared_dir = shared_dir
        self.fan_in = fan_in
        self.levels: List[list] = []
        self.merges = 0

    def merge(self, tables: list, keep_inputs: bool = False):
        self.merges += 1
        return self.client.submit(merge_task, self.program, self.shared_dir,
                                  f"merge {self.merges}", keep_inputs, *tables,
                                  key=f"merge-{self.merges}-{uuid.uuid4().hex}",
                                  retries=1, pure=False)

    def add(self, table, level: int = 0) -> None:
        while len(self.levels) <= level:
            self.levels.append([])
        self.levels[level].append(table)
        if len(self.levels[level]) == self.fan_in:
            tables, self.levels[level] = self.levels[level], []
            self.add(self.merge(tables), level + 1)

    def tops(self) -> list:
        # What is left on a level covers later input than what is left on
        # the levels above it.
        tables = [t for level in reversed(self.levels) for t in level]
        self.levels = []
        # Too many for one report: the latest ones merged, consecutively.
        while len(tables) > self.fan_in:
            take = min(self.fan_in, len(tables) - self.fan_in + 1)
            tables = tables[:-take] + [self.merge(tables[-take:])]
        return tables


def parse_size(text: str) -> int:
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}
    scale = units.get(text[-1:].upper(), 1)
    digits = text[:-1] if scale != 1 else text
    if not digits.isdigit() or int(digits) == 0:
        raise argparse.ArgumentTypeError(f"a size such as 64M or 1G, not '{text}'")
    return int(digits) * scale


def parse_args(argv: Sequence[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        prog="lumeth-dask",
        description="The word list of lumeth -f wordlist, collected on a Dask cluster.")
    p.add_argument("inputs", nargs="+", metavar="INPUT", help="text files")
    p.add_argument("-o", "--output", default="-", help="the report (default: standard output)")
    p.add_argument("--table", help="also keep the merged partial table here")
    g = p.add_argument_group("collect (as lumeth)")
    g.add_argument("-m", dest="model", help="the tagger's model")
    g.add_argument("-r", dest="rc", help="the analyser's resource file")
    g.add_argument("-i", dest="encoding", default="sjis", choices=["sjis", "euc", "utf8"])
    g.add_argument("-M", dest="max_length", type=int, default=5)
    g.add_argument("--memory", help="memory bound of each collect (e.g. 512M)")
    g = p.add_argument_group("report (as lumeth)")
    g.add_argument("-s", dest="sort_key", default="likelihood",
                   choices=["prob", "likelihood", "freq"])
    g.add_argument("-F", dest="min_freq", type=float)
    g.add_argument("-P", dest="min_prob", type=float)
    g.add_argument("-L", dest="min_likelihood", type=float)
    g.add_argument("-u", dest="unknown_only", action="store_true")
    g.add_argument("--drop-only", metavar="CLASSES")
    g = p.add_argument_group("cluster")
    g.add_argument("--scheduler", metavar="ADDRESS",
                   help="an existing cluster's scheduler (default: a local cluster)")
    g.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                   help="workers of the local cluster, each running one program at a time "
                        "(default: one per core)")
    g.add_argument("--threads", type=int, default=0,
                   help="threads of each collect (default: the local cluster's cores "
                        "shared among its workers; 1 on an existing cluster)")
    g.add_argument("--shard-size", type=parse_size, default=64 << 20,
                   help="largest shard in bytes (default 64M)")
    g.add_argument("--shards", type=int, default=0,
                   help="at least this many shards (default: one per worker)")
    g.add_argument("--fan-in", type=int, default=8, help="tables per merge (default 8)")
    g.add_argument("--shared-dir", metavar="DIR",
                   help="pass tables through a private directory under DIR, which every "
                        "worker sees at the same path (the inputs too), instead of "
                        "through Dask (default on a local cluster: under $TMPDIR)")
    g.add_argument("--through-dask", action="store_true",
                   help="pass shards and tables as bytes through Dask (the default "
                        "with --scheduler)")
    g.add_argument("--verbose", action="store_true",
                   help="say on standard error when each step ends and what it cost")
    g.add_argument("--program", help="lumeth-wordlist on the workers (default: the one "
                                     "beside this program, or on PATH)")
    args = p.parse_args(argv)
    if args.max_length < 1:
        p.error("-M needs a whole number from 1")
    if args.workers < 1 or args.threads < 0 or args.fan_in < 2 or args.shards < 0:
        p.error("--workers and --threads need 1 or more, --fan-in 2 or more")
    if args.through_dask and args.shared_dir:
        p.error("--through-dask and --shared-dir exclude each other")
    return args


def default_program(remote: bool) -> str:
    beside = Path(__file__).resolve().parent / "lumeth-wordlist"
    if not remote and beside.is_file():
        return str(beside)
    return "lumeth-wordlist"


def write_output(path: str, data: bytes) -> None:
    """Writes the whole result at once: a regular file by a rename, so that a
    failed run leaves nothing behind."""
    if path == "-":
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
        return
    target = Path(path)
    if target.exists() and not target.is_file():
        with open(target, "wb") as f:
            f.write(data)
        return
    fd, temp = tempfile.mkstemp(prefix=target.name + ".", suffix=".tmp",
                                dir=str(target.parent))
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(temp, target)
    except BaseException:
        os.unlink(temp)
        raise


def copy_output(source: str, path: str) -> None:
    """Copies a table to the user's path, whole or not at all, as write_output."""
    with open(source, "rb") as f:
        write_output(path, f.read())


class Clock:
    """With --verbose, says on standard error when each step ended, in
    seconds since the program started."""

    def __init__(self, verbose: bool, started: float):
        self.verbose = verbose
        self.started = started

    def say(self, what: str) -> None:
        if self.verbose:
            print(f"lumeth-dask: {time.perf_counter() - self.started:7.2f} s  {what}",
                  file=sys.stderr, flush=True)


def cost_of(done: Done) -> tuple:
    return done.wall, done.cpu


def run(args: argparse.Namespace, clock: Clock) -> int:
    import dask
    from distributed import Client, LocalCluster, as_completed
    clock.say("Dask imported")

    program = args.program or default_program(args.scheduler is not None)
    collect_options = ["-i", args.encoding, "-M", str(args.max_length)]
    if args.model:
        collect_options += ["-m", os.path.abspath(args.model) if args.scheduler is None
                            else args.model]
    if args.rc:
        collect_options += ["-r", args.rc]
    if args.memory:
        collect_options += ["--memory", args.memory]
    report_options = ["-s", args.sort_key]
    for flag, value in (("-F", args.min_freq), ("-P", args.min_prob),
                        ("-L", args.min_likelihood)):
        if value is not None:
            report_options += [flag, repr(value)]
    if args.unknown_only:
        report_options.append("-u")
    if args.drop_only:
        report_options += ["--drop-only", args.drop_only]

    inputs = [os.path.abspath(p) for p in args.inputs]
    for path in inputs:
        if not os.path.isfile(path):
            print(f"lumeth-dask: cannot read the input file {path}", file=sys.stderr)
            return FAILURE
    # A local cluster's workers see this machine's files: tables go through
    # a private directory, not as bytes through Dask. The workers' own
    # scratch space goes there too, so that the run leaves nothing behind.
    shared_dir = None
    local_dir = None
    if args.scheduler is None:
        local_dir = tempfile.mkdtemp(prefix="lumeth-dask.")
    if args.shared_dir:
        try:
            shared_dir = tempfile.mkdtemp(prefix="lumeth-dask.",
                                          dir=os.path.abspath(args.shared_dir))
        except OSError as e:
            print(f"lumeth-dask: cannot make a directory under {args.shared_dir}: "
                  f"{e.strerror}", file=sys.stderr)
            if local_dir is not None:
                shutil.rmtree(local_dir, ignore_errors=True)
            return FAILURE
    elif local_dir is not None and not args.through_dask:
        shared_dir = local_dir

    cluster = None
    client = None
    try:
        shards = None
        if args.scheduler:
            client = Client(args.scheduler)
            workers = max(1, len(client.scheduler_info().get("workers", {})))
            threads = args.threads or 1
        else:
            workers = args.workers
            threads = args.threads or max(1, (os.cpu_count() or 1) // workers)
            # Known before the cluster starts, so cut first.
            shards = cut_shards(inputs, args.shard_size, max(args.shards, workers))
            # The work is done by the tasks' child programs: the workers only
            # start them and wait, so they run as threads of this process, not
            # as processes of their own, each with a nanny, that import Dask
            # again and talk through sockets (half a second to seconds per
            # start). A child program's crash still fails only its task. The
            # workers' stack sampler and memory monitor would only cost CPU,
            # as would checking every 20 ms whether an event loop is blocked
            # and sampling the system twice a second.
            dask.config.set({"distributed.worker.profile.enabled": False,
                             "distributed.admin.tick.interval": "1s",
                             "distributed.admin.system-monitor.interval": "2s"})
            cluster = LocalCluster(n_workers=workers, threads_per_worker=1,
                                   processes=False, dashboard_address=None,
                                   memory_limit=0, local_directory=local_dir,
                                   silence_logs=logging.CRITICAL)
            client = Client(cluster)
        clock.say(f"cluster of {workers} worker(s) ready")
        if shards is None:
            shards = cut_shards(inputs, args.shard_size, max(args.shards, workers))
        clock.say(f"{len(shards)} shard(s) cut; each collect on {threads} thread(s)")
        tree = MergeTree(client, program, shared_dir, args.fan_in)
        collects = []
        # Shards as bytes go out as the workers take them, so that the client
        # holds a few at a time, not the corpus.
        window = as_completed()
        in_flight = 2 * workers
        for shard in shards:
            payload = None if shared_dir else read_shard(shard)
            future = client.submit(collect_task, program, collect_options, shard, payload,
                                   shared_dir, threads,
                                   key=f"collect-{shard.index}-{uuid.uuid4().hex}",
                                   retries=1, pure=False)
            del payload
            collects.append(future)
            tree.add(future)
            if shared_dir is None:
                window.add(future)
                if window.count() >= in_flight:
                    done = next(window)
                    if done.status == "error":
                        done.result()
        tops = tree.tops()
        if not tops:  # no input bytes at all
            tops = [client.submit(collect_task, program, collect_options,
                                  Shard(0, 1, "(no input)", 0, 0), b"", shared_dir,
                                  threads, pure=False)]
        report = client.submit(report_task, program, report_options, *tops,
                               retries=1, pure=False)
        table = None
        if args.table:
            table = tops[0] if len(tops) == 1 else tree.merge(tops, keep_inputs=True)
        if clock.verbose:
            steps = {f.key: shard for f, shard in zip(collects, shards)}
            for future in as_completed(collects):
                # Bytes stay on the worker: only the figures come here.
                wall, cpu = (cost_of(future.result()) if shared_dir else
                             client.submit(cost_of, future, pure=False).result())
                clock.say(f"collected {steps[future.key].describe()}: "
                          f"wall {wall:.2f} s, CPU {cpu:.2f} s")
        done = report.result()
        clock.say(f"reported {len(tops)} table(s) after {tree.merges} merge(s): "
                  f"wall {done.wall:.2f} s, CPU {done.cpu:.2f} s")
        if table is not None:
            merged = table_of(table.result())
            if isinstance(merged, str):
                copy_output(merged, args.table)
            else:
                write_output(args.table, merged)
        write_output(args.output, done.value)
        clock.say("written")
        return 0
    except Exception as e:  # a task's fault comes back as the worker raised it
        print(f"lumeth-dask: {e} (tried twice; no report written)", file=sys.stderr)
        return FAILURE
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
        for directory in {shared_dir, local_dir} - {None}:
            shutil.rmtree(directory, ignore_errors=True)
        clock.say("cluster closed")


def main(argv: Sequence[str], started: float) -> int:
    args = parse_args(argv)
    try:
        return run(args, Clock(args.verbose, started))
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:], STARTED))
