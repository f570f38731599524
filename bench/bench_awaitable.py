"""Round trip of an awaitable whose body returns at once, against two Python ways of getting a
result from another thread, in alternating rounds on one loop:

    native:      await t.unit_body()        a native body, which takes its first step on the
                                            calling thread (as every SDK call whose first step
                                            cannot block): here its only one
    native-runtime: await t.unit_body_on_runtime()
                                            the same body started on a runtime worker (as the
                                            calls whose first step may block: opening a port...)
    executor:    await loop.run_in_executor(None, noop)
    threadsafe:  await fut, where a waiting Python thread is handed `fut` through a SimpleQueue
                 and sets it with loop.call_soon_threadsafe(fut.set_result, None)

Each round times every side over the same number of round trips (forwards in even rounds,
backwards in odd ones); the ratios are taken within each round and printed as min / median / max.
Wall time per round trip is what the goals speak of; CPU time (process-wide, every thread) is
printed beside it.

Needs the test-only extension of the native test build (build/test, or QN_TEST_BUILD_DIR):
    python3 bench/bench_awaitable.py [--rounds 9] [--n 5000]
"""
import argparse
import asyncio
import queue
import threading
import time

import paired

paired.add_paths(test_build=True)
import _qn_testmod as t  # noqa: E402


def noop():
    return None


class ThreadSetter:
    """A Python thread that sets the futures it is handed, through call_soon_threadsafe."""

    def __init__(self, loop):
        self.loop = loop
        self.futures = queue.SimpleQueue()
        self.thread = threading.Thread(target=self._run, name="setter", daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            fut = self.futures.get()
            if fut is None:
                return
            self.loop.call_soon_threadsafe(fut.set_result, None)

    def __call__(self):
        fut = self.loop.create_future()
        self.futures.put(fut)
        return fut

    def close(self):
        self.futures.put(None)
        self.thread.join(5)


async def measure(make, n):
    """(wall seconds, CPU seconds) per round trip."""
    cpu = paired.cpu_seconds()
    start = time.perf_counter()
    for _ in range(n):
        await make()
    return (time.perf_counter() - start) / n, (paired.cpu_seconds() - cpu) / n


async def main(rounds, n):
    loop = asyncio.get_running_loop()
    setter = ThreadSetter(loop)
    sides = {
        "native": t.unit_body,
        "native-runtime": t.unit_body_on_runtime,
        "executor": lambda: loop.run_in_executor(None, noop),
        "threadsafe": setter,
    }
    for make in sides.values():  # warm up: threads started, caches filled
        await measure(make, n // 5)
    wall = {name: [] for name in sides}
    cpu = {name: [] for name in sides}
    for order in paired.round_orders(rounds, sides):
        for name in order:
            w, c = await measure(sides[name], n)
            wall[name].append(w)
            cpu[name].append(c)
    setter.close()

    print(f"awaitable round trip, {rounds} rounds of {n} (min / median / max)")
    for name in sides:
        print(f"  {name:<14} wall {paired.fmt_spread(wall[name], 1e6, 2)} us"
              f"   CPU {paired.fmt_spread(cpu[name], 1e6, 2)} us")
    print("ratios within each round (min / median / max):")
    met = True
    for base in ("executor", "threadsafe"):
        met &= paired.report_ratio(f"wall: native / {base}", [a / b for a, b in zip(wall["native"], wall[base])], 0.5)
    for base in ("executor", "threadsafe"):
        paired.report_ratio(f"CPU:  native / {base}", [a / b for a, b in zip(cpu["native"], cpu[base])])
    for base in ("executor", "threadsafe"):
        paired.report_ratio(f"wall: native-runtime / {base}",
                            [a / b for a, b in zip(wall["native-runtime"], wall[base])])
    return met


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--n", type=int, default=5000, help="round trips per side and round")
    args = ap.parse_args()
    asyncio.run(main(args.rounds, args.n))
