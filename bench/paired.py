"""Paired rounds for the benchmarks of bench/: two (or more) sides measured in alternating rounds
of one run, so that a machine that gets busier or quieter meanwhile moves every side alike, and
each ratio is taken within one round and reported as min / median / max over the rounds.

A side that needs a process of its own (so that its CPU time is its own and nothing else's) runs
as a worker: a child process that answers one JSON line on stdout for each JSON line of command
on stdin. `Worker` is the parent's handle, `serve` the child's loop.
"""
from __future__ import annotations

import json
import os
import select
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SIM_DIR = os.path.join(ROOT, "tests", "sim")


def test_build_dir() -> str:
    """The native test build (for _qn_testmod and the generated protobuf modules)."""
    return os.environ.get("QN_TEST_BUILD_DIR", os.path.join(ROOT, "build", "test"))


def add_paths(*, test_build: bool = False, sim: bool = False) -> None:
    """Puts the simulators and, on request, the test build at the end of sys.path (an installed
    qn_device_sdk stays the one imported)."""
    paths = []
    if sim:
        paths.append(SIM_DIR)
    if test_build:
        build = test_build_dir()
        paths += [build, os.path.join(build, "generated")]
    for p in paths:
        if p not in sys.path:
            sys.path.append(p)


# The directory of another build of the module (--baseline), for the sides named "base".
BASELINE_DIR = None


def sdk_variant(side: str):
    """A side named "sdk@N" is the SDK with QN_WORKER_THREADS=N, one named "base" (or "base@N")
    the build of --baseline: (base side, extra environment)."""
    kind, _, workers = side.partition("@")
    env = {}
    if workers:
        env["QN_WORKER_THREADS"] = workers
    if kind == "base":
        kind = "sdk"
        env["PYTHONPATH"] = os.pathsep.join(p for p in (BASELINE_DIR, os.environ.get("PYTHONPATH")) if p)
    return kind, env or None


def worker_counts(text: str):
    """The --workers option: comma-separated worker counts."""
    return [int(x) for x in text.split(",") if x] if text else []


def spread(values):
    """(min, median, max)."""
    return min(values), statistics.median(values), max(values)


def fmt_spread(values, scale=1.0, digits=3):
    lo, mid, hi = spread(values)
    return f"{lo * scale:.{digits}f} / {mid * scale:.{digits}f} / {hi * scale:.{digits}f}"


def report_ratio(name: str, ratios, goal: float | None = None, below=True) -> bool:
    """Prints min / median / max of per-round ratios and whether the median meets the goal."""
    line = f"  {name:<44} {fmt_spread(ratios)}"
    met = True
    if goal is not None:
        lo, mid, hi = spread(ratios)
        met = mid <= goal if below else mid >= goal
        line += f"   (goal {'<=' if below else '>='} {goal}: {'met' if met else 'NOT met'} by the median)"
    print(line)
    return met


def round_orders(rounds: int, sides):
    """The order of the sides in each round: forwards in even rounds, backwards in odd ones."""
    sides = list(sides)
    for r in range(rounds):
        yield sides if r % 2 == 0 else sides[::-1]


def cpu_seconds() -> float:
    """CPU time of this whole process (every thread), user + system."""
    return time.process_time()


def cpu_seconds_of(fn, calls: int) -> float:
    """CPU time of this process spent calling `fn` `calls` times."""
    start = time.process_time()
    for _ in range(calls):
        fn()
    return time.process_time() - start


def add_workers_option(ap) -> None:
    """The --workers and --baseline options of the benchmarks that also measure the SDK with
    other worker counts and another build."""
    ap.add_argument("--workers", type=worker_counts, default=[],
                    help="also measure the SDK with these QN_WORKER_THREADS values (comma-separated)")
    ap.add_argument("--baseline", metavar="DIR",
                    help="also measure another build of the module, installed in DIR with "
                         "`pip install --target DIR <checkout>` (sides base and base@N)")


def variant_sides(args):
    """The sides that --workers and --baseline add to "sdk" and its baseline."""
    global BASELINE_DIR
    sides = [f"sdk@{n}" for n in args.workers]
    if args.baseline:
        BASELINE_DIR = os.path.abspath(args.baseline)
        sides += ["base"] + [f"base@{n}" for n in args.workers]
    return sides


class Worker:
    """A child process speaking one JSON line per command."""

    def __init__(self, name: str, args, env=None, ready_timeout: float = 60.0):
        self.name = name
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen(
            [sys.executable, *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            bufsize=1,
            env=full_env,
        )
        self.hello = self._read(ready_timeout, "its start")

    def _read(self, timeout: float, what: str):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                self.kill()
                raise RuntimeError(f"{self.name}: no answer to {what} within {timeout:.0f} s")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                line = self.proc.stdout.readline()
                if not line:
                    raise RuntimeError(f"{self.name}: ended (status {self.proc.wait()}) before answering {what}")
                answer = json.loads(line)
                if "error" in answer:
                    raise RuntimeError(f"{self.name}: {answer['error']}")
                return answer

    def call(self, timeout: float = 120.0, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        return self._read(timeout, command.get("cmd", "a command"))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def close(self, timeout: float = 10.0):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout)
            except (OSError, subprocess.TimeoutExpired):
                self.kill()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _send(obj) -> None:
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def _answer(line: str, handle):
    try:
        return handle(json.loads(line))
    except Exception as e:  # noqa: BLE001 - reported to the parent, which stops
        return {"error": f"{type(e).__name__}: {e}"}


def serve(hello: dict, handle) -> None:
    """The child's side: prints `hello`, then answers each command line with handle(command),
    until stdin ends. An exception becomes {"error": text}."""
    _send(hello)
    for line in sys.stdin:
        if line.strip():
            _send(_answer(line, handle))


async def serve_async(hello: dict, handle) -> None:
    """serve() for a child whose event loop keeps running between commands: `handle` is a
    coroutine function, and stdin is read by a thread of the loop's executor (idle meanwhile)."""
    import asyncio

    loop = asyncio.get_running_loop()
    _send(hello)
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        if not line.strip():
            continue
        try:
            answer = await handle(json.loads(line))
        except Exception as e:  # noqa: BLE001 - reported to the parent, which stops
            answer = {"error": f"{type(e).__name__}: {e}"}
        _send(answer)
