"""Helpers shared by the Python tests."""
import asyncio
import json
import os
import subprocess
import sys
import textwrap
import time

# A logging handler that records (name, levelno, pathname, lineno, message) for every record.
CAPTURE_PRELUDE = textwrap.dedent(
    """
    import json, logging, sys
    RECORDS = []
    class _Capture(logging.Handler):
        def emit(self, r):
            RECORDS.append([r.name, r.levelno, r.pathname, r.lineno, r.getMessage()])
    def dump(value=None):
        sys.stdout.write(json.dumps({"records": RECORDS, "value": value}))
    """
)


HERE = os.path.dirname(os.path.abspath(__file__))

# The last record of a serial read loop whose line was closed by the device's side, as
# (levelno, message). The kernel closes a pseudo-terminal in two steps: it marks the other side
# closed, when a read fails with EIO, and then hangs the line up, when a read reports the end of
# the stream. A read that falls between the two (often, while other processes open and close
# terminals) logs the read error.
CLOSED_LINE_ENDS = (
    (20, "listen_serial_stream, end of loop"),
    (40, "failed to read from serial port: Input/output error"),
)


def run_python(code, timeout=60, check=True, env=None):
    """Runs `code` in a fresh interpreter (the logging bridge is process-wide), which can import
    this module (for wait_until)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    paths = [p for p in full_env.get("PYTHONPATH", "").split(os.pathsep) if p]
    if HERE not in paths:
        full_env["PYTHONPATH"] = os.pathsep.join(paths + [HERE])
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=full_env,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


def run_captured(code, timeout=60, env=None):
    """Runs CAPTURE_PRELUDE + `code`; `code` must call dump(value). Returns (records, value)."""
    proc = run_python(CAPTURE_PRELUDE + textwrap.dedent(code), timeout=timeout, env=env)
    out = json.loads(proc.stdout)
    return out["records"], out["value"]


def _timed_out(awaited, timeout):
    return AssertionError(f"timed out after {timeout:g} s waiting for {awaited}")


async def wait_until(condition, awaited, timeout=10.0):
    """Waits until `condition()` holds; fails, naming `awaited`, when it does not within `timeout`
    seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise _timed_out(awaited, timeout)
        await asyncio.sleep(0.005)


async def first_error(attempt, awaited, timeout=30.0):
    """Awaits `attempt()` again and again (with a short pause between) until it raises
    RuntimeError, and returns that error; fails, naming `awaited`, when none does within
    `timeout` seconds. For a change that comes once another thread has seen something."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            await attempt()
        except RuntimeError as e:
            return e
        if time.monotonic() > deadline:
            raise _timed_out(awaited, timeout)
        await asyncio.sleep(0.01)


def block_until(condition, awaited, timeout=10.0):
    """wait_until for code without a running loop, or that must keep its loop from running:
    blocks the calling thread while it waits."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise _timed_out(awaited, timeout)
        time.sleep(0.001)
