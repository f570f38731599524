"""How long device work waits while callbacks are held up in Python: the runtime's worker pool
under crowds of blocked callbacks, in alternating rounds of one run (each run of a scenario in a
fresh interpreter, the pool being process-wide). The scenarios are those of the pool's tests
(tests/python/pool_scenarios.py).

Scenarios (each figure is seconds unless said otherwise):
    blocked-N  N message-response callbacks fire together, each waiting on the event loop for a
               hand read (run_coroutine_threadsafe(...).result()); the main loop makes a hand
               call at the same instant: how long that call takes.
    crowd      20 parsers each deliver 50 callbacks of 8 ms (time.sleep) at once; the main loop
               calls the hand in a loop meanwhile: the longest call.
    slow-log   a logging handler sleeps 5 s on the Warn that every thread of the pool is held
               up (256 callbacks blocked); once they are released, 3 callbacks wait on the loop
               for hand reads and the main loop calls the hand: how long that call takes.
    growth     4 caps stream 2 kHz x 32 channels over loopback TCP (senders in another process)
               while one callback blocks 50 ms once a second, for 10 s: the most worker threads
               seen at once (a count, not seconds).
    churn      1 to 20 callbacks blocked for 5 to 200 ms at a time while a cap streams and the
               hand is called in a loop, for --churn seconds: p99 and longest hand call, rows
               lost, and "tcp read" Warns (a read held up long enough to find 40,000 bytes).

With --baseline DIR (another build installed with `pip install --target DIR <checkout>`) every
scenario runs for both builds in alternating rounds and the ratios sdk / base are printed as
min / median / max over the rounds.

Run after `pip install .` (the generated protobuf modules come from the native test build,
build/test or QN_TEST_BUILD_DIR):
    python3 bench/bench_pool.py [--rounds 3] [--only blocked-8,crowd,...] [--churn 120]
                                [--baseline DIR]
"""
import argparse
import os
import sys

import paired

sys.path.append(os.path.join(paired.ROOT, "tests", "python"))
import pool_scenarios  # noqa: E402

# Each scenario: (program, figure taken from its result).
SCENARIOS = {f"blocked-{n}": (pool_scenarios.blocked(n), lambda r: r["own_call"]) for n in (8, 32, 100, 200)}
SCENARIOS["crowd"] = (pool_scenarios.CROWD, lambda r: max(r["calls"]))
SCENARIOS["slow-log"] = (pool_scenarios.SLOW_LOG, lambda r: r["own_call"])
SCENARIOS["growth"] = (pool_scenarios.GROWTH, lambda r: r["most_threads"])


def run_scenario(program, side, timeout):
    _, env = paired.sdk_variant(side)
    generated = os.path.join(paired.test_build_dir(), "generated")
    return pool_scenarios.run(program, [generated], timeout, env=env)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only", default="", help="comma-separated scenario names")
    ap.add_argument("--churn", type=float, default=120, help="seconds of the churn scenario")
    ap.add_argument("--baseline", default=None, help="directory of another build of the module")
    args = ap.parse_args()
    paired.BASELINE_DIR = args.baseline
    names = [n for n in args.only.split(",") if n] or [*SCENARIOS, "churn"]
    sides = ["sdk"] + (["base"] if args.baseline else [])
    for name in names:
        print(f"{name}:")
        if name == "churn":
            for side in sides:
                r = run_scenario(pool_scenarios.churn(args.churn), side, 600 + args.churn)
                print(f"  {side:<6} hand calls p99 {r['p99'] * 1e3:.1f} ms, longest {r['max'] * 1e3:.1f} ms "
                      f"({r['calls']} calls); rows {r['rows']}, lost {r['lost']}, in order {r['in_order']}; "
                      f"\"tcp read\" Warns {r['tcp_read_warns']}")
            continue
        program, figure = SCENARIOS[name]
        results = {side: [] for side in sides}
        for _ in range(args.rounds):
            for side in sides:
                results[side].append(figure(run_scenario(program, side, 600)))
        for side in sides:
            print(f"  {side:<6} {paired.fmt_spread(results[side])}  (min / median / max)")
        if args.baseline:
            ratios = [a / b for a, b in zip(results["sdk"], results["base"]) if b]
            if ratios:
                print(f"  sdk / base {paired.fmt_spread(ratios)}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
