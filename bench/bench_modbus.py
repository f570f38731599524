"""A hand's Modbus request through the SDK against pymodbus's pure-Python async client, in
alternating rounds of one run:

    sdk:      await corvane.PyModbusClient(port, 1, 115200).get_finger_positions()
    pymodbus: await AsyncModbusSerialClient(port, baudrate=115200).read_input_registers(
                  2000, count=6, device_id=1)

Both read the same six input registers from a simulated hand (tests/sim/hand_sim.py: pymodbus's
RTU server behind a relay, on a pseudo-terminal). Each client runs in a process of its own and
talks to a simulated hand of its own, in a third and fourth process, so that the CPU time a
client reports (time.process_time: every thread of its process) holds nothing but the client:
neither the simulator nor the other client. Requests follow one another (the next is made when
the previous reply has arrived), as an application polling the hand does.

Per round and client: CPU per request, median latency and 99th-percentile latency. The ratios
sdk / pymodbus are taken within each round and printed as min / median / max over the rounds.

Run after `pip install .`:
    python3 bench/bench_modbus.py [--rounds 7] [--n 400] [--workers 1,8] [--baseline DIR]
"""
import argparse
import asyncio
import os
import statistics
import sys
import time

import paired

ADDRESS, COUNT, SLAVE = 2000, 6, 1
POSITIONS = [11, 222, 3333, 4444, 555, 66]


# ---- the child processes ------------------------------------------------------------------------


def run_sim():
    paired.add_paths(sim=True)
    from hand_sim import HandSim

    sim = HandSim(slave_id=SLAVE).start()
    sim.set_input(ADDRESS, POSITIONS)
    try:
        paired.serve({"port": sim.port}, lambda command: {})
    finally:
        sim.stop()


def latency_summary(latencies):
    ordered = sorted(latencies)
    p99 = ordered[min(len(ordered) - 1, int(round(0.99 * (len(ordered) - 1))))]
    return statistics.median(ordered), p99


def run_client(kind, port):
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    async def connect():
        if kind == "sdk":
            import qn_device_sdk as qn

            client = qn.corvane.PyModbusClient(port, SLAVE, 115200)

            async def request():
                return await client.get_finger_positions()
        else:
            from pymodbus.client import AsyncModbusSerialClient

            client = AsyncModbusSerialClient(port, baudrate=115200, timeout=5, retries=0)
            if not await client.connect():
                raise RuntimeError(f"pymodbus cannot open {port}")

            async def request():
                reply = await client.read_input_registers(ADDRESS, count=COUNT, device_id=SLAVE)
                return reply.registers

        return client, request

    client, request = loop.run_until_complete(connect())

    async def measure(n):
        latencies = []
        cpu = paired.cpu_seconds()
        for _ in range(n):
            start = time.perf_counter()
            values = await request()
            latencies.append(time.perf_counter() - start)
            if list(values) != POSITIONS:
                raise RuntimeError(f"{kind} read {values}, not {POSITIONS}")
        cpu = paired.cpu_seconds() - cpu
        median, p99 = latency_summary(latencies)
        return {"cpu": cpu / n, "median": median, "p99": p99}

    def handle(command):
        return loop.run_until_complete(asyncio.wait_for(measure(command["n"]), 300))

    paired.serve({"kind": kind}, handle)


# ---- the parent ---------------------------------------------------------------------------------


def main(rounds, n, variants):
    script = os.path.abspath(__file__)
    workers = []
    try:
        sides = ["sdk", "pymodbus"] + variants
        sims = {side: paired.Worker(f"simulated hand for {side}", [script, "--sim"]) for side in sides}
        workers += sims.values()
        clients = {}
        for side in sides:
            kind, env = paired.sdk_variant(side)
            clients[side] = paired.Worker(side, [script, "--client", kind, sims[side].hello["port"]], env=env)
        workers += clients.values()
        for client in clients.values():  # warm up
            client.call(cmd="round", n=max(20, n // 5))
        results = {kind: [] for kind in clients}
        for order in paired.round_orders(rounds, clients):
            for kind in order:
                results[kind].append(clients[kind].call(cmd="round", n=n))
    finally:
        for w in reversed(workers):
            w.close()

    print(f"Modbus get_finger_positions (6 input registers), {rounds} rounds of {n} requests (min / median / max)")
    for kind, rows in results.items():
        print(f"  {kind:<9} CPU/request {paired.fmt_spread([r['cpu'] for r in rows], 1e6, 1)} us"
              f"   median {paired.fmt_spread([r['median'] for r in rows], 1e6, 1)} us"
              f"   p99 {paired.fmt_spread([r['p99'] for r in rows], 1e6, 1)} us")
    print("ratios sdk / pymodbus within each round (min / median / max):")
    for key, goal in (("cpu", 0.5), ("median", 0.8), ("p99", 1.0)):
        ratios = [a[key] / b[key] for a, b in zip(results["sdk"], results["pymodbus"])]
        paired.report_ratio(f"{'CPU per request' if key == 'cpu' else key + ' latency'}", ratios, goal)
    for variant in sides[2:]:
        for key in ("cpu", "median", "p99"):
            for base in ("pymodbus", "sdk"):
                ratios = [a[key] / b[key] for a, b in zip(results[variant], results[base])]
                paired.report_ratio(f"{key}: {variant} / {base}", ratios)


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--n", type=int, default=400, help="requests per client and round")
    paired.add_workers_option(ap)
    ap.add_argument("--sim", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--client", nargs=2, metavar=("KIND", "PORT"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.sim:
        run_sim()
    elif args.client:
        run_client(*args.client)
    else:
        main(args.rounds, args.n, paired.variant_sides(args))
    sys.exit(0)
