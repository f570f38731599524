"""Round-trip cost of an awaitable whose body returns at once, against run_in_executor.

Both are measured in the same run, on the same loop: `await t.unit_body()` (a native body on
the shared runtime, completed through call_soon_threadsafe) and
`await loop.run_in_executor(None, f)` with a Python function that returns at once.

Needs the test-only extension: run with PYTHONPATH=build/test (after `bash scripts/test` or a
build of build/test).
"""
import asyncio
import statistics
import time

import _qn_testmod as t


def noop():
    return None


async def measure(make, n):
    start = time.perf_counter()
    for _ in range(n):
        await make()
    return (time.perf_counter() - start) / n


async def main():
    loop = asyncio.get_running_loop()
    native = lambda: t.unit_body()  # noqa: E731
    executor = lambda: loop.run_in_executor(None, noop)  # noqa: E731
    await measure(native, 2000)
    await measure(executor, 2000)
    ours, theirs = [], []
    for _ in range(7):
        ours.append(await measure(native, 5000))
        theirs.append(await measure(executor, 5000))
    a, b = statistics.median(ours), statistics.median(theirs)
    print(f"awaitable round trip:     {a * 1e6:8.2f} us")
    print(f"run_in_executor round trip: {b * 1e6:8.2f} us")
    print(f"ratio (ours / executor):  {a / b:8.3f}  (goal: at most 0.5)")


asyncio.run(main())
