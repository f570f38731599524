"""How long device work waits while callbacks are held up in Python: the runtime's worker pool
under crowds of blocked callbacks, in alternating rounds of one run (each run of a scenario in a
fresh interpreter, the pool being process-wide).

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
               hand is called in a loop, for --churn seconds: p99 and max of the hand calls, rows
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
import json
import os
import subprocess
import sys
import textwrap

import paired

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS_PY = os.path.join(paired.ROOT, "tests", "python")

_HEAD = """
import asyncio, json, os, random, socket, subprocess, sys, threading, time
os.environ.pop("QN_WORKER_THREADS", None)
import logging
logging.basicConfig(level=logging.WARNING)
logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
import qn_device_sdk as qn
from qn_device_sdk import corvane, eeg_cap as ec
import eeg_cap_proto_pb2 as eeg
from cap_frames import mcu_frame, eeg_data
from hand_sim import HandSim
from support import wait_until

REPLY = mcu_frame(eeg.MainApp(msg_id=1))

async def start_parsers(count, name="replies"):
    parsers = [qn.MessageParser(f"{name}-{i}", qn.MsgType.Sondral) for i in range(count)]
    for p in parsers:
        await p.start_message_stream()
    return parsers

def runtime_threads():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                name = f.read().strip()
        except FileNotFoundError:
            continue
        if name.startswith("qn-runtime-") and name[11:].isdigit():
            names.append(name)
    return len(names)

class Records(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []
    def emit(self, record):
        self.lines.append(record.getMessage())

def start_caps(count, seconds, rate=500):
    # Senders in a process of their own: each cap sends `rate` frames of 4 samples a second.
    code = SENDER.format(count=count, seconds=seconds, rate=rate)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    ports = json.loads(proc.stdout.readline())
    return proc, ports

SENDER = '''
import json, socket, sys, time, threading
sys.path[:0] = {paths!r}
import eeg_cap_proto_pb2 as eeg
from cap_frames import mcu_frame, eeg_data
servers = [socket.create_server(("127.0.0.1", 0)) for _ in range({count})]
print(json.dumps([s.getsockname()[1] for s in servers]), flush=True)
def send(server, index):
    conn, _ = server.accept()
    first = 1 + index * (1 << 24)
    period = 1.0 / {rate}
    began = time.monotonic()
    n = 0
    while time.monotonic() - began < {seconds}:
        conn.sendall(mcu_frame(eeg_data(first + 4 * n, 4)))
        n += 1
        delay = began + n * period - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    conn.close()
threads = [threading.Thread(target=send, args=(s, i)) for i, s in enumerate(servers)]
for t in threads: t.start()
for t in threads: t.join()
'''
"""

SCENARIOS = {}


def scenario(name):
    def register(body):
        SCENARIOS[name] = textwrap.dedent(body)
        return body
    return register


BLOCKED = """
async def main():
    loop = asyncio.get_running_loop()
    with HandSim(slave_id=1) as sim:
        client = corvane.PyModbusClient(sim.port, 1, 115200)
        await client.get_finger_positions()
        done = []
        async def read():
            return await client.get_finger_positions()
        def on_reply(text):
            asyncio.run_coroutine_threadsafe(read(), loop).result(timeout=120)
            done.append(1)
        ec.set_msg_resp_callback(on_reply)
        parsers = await start_parsers({n})
        for p in parsers:
            p.receive_data(REPLY)
        began = time.monotonic()
        await asyncio.wait_for(client.get_finger_positions(), 60)
        own = time.monotonic() - began
        await wait_until(lambda: len(done) == {n}, "the callbacks", 120)
        ec.set_msg_resp_callback(None)
        return own
print(json.dumps(asyncio.run(main())))
"""
for _n in (8, 32, 100, 200):
    SCENARIOS[f"blocked-{_n}"] = BLOCKED.replace("{n}", str(_n))

SCENARIOS["crowd"] = """
async def main():
    with HandSim(slave_id=1) as sim:
        client = corvane.PyModbusClient(sim.port, 1, 115200)
        await client.get_finger_positions()
        done = []
        def on_reply(text):
            time.sleep(0.008)
            done.append(1)
        ec.set_msg_resp_callback(on_reply)
        parsers = await start_parsers(20)
        for p in parsers:
            p.receive_data(REPLY * 50)
        took = []
        while len(done) < 1000:
            began = time.monotonic()
            await asyncio.wait_for(client.get_finger_positions(), 60)
            took.append(time.monotonic() - began)
        ec.set_msg_resp_callback(None)
        return max(took)
print(json.dumps(asyncio.run(main())))
"""

SCENARIOS["slow-log"] = """
class SlowOnCeiling(logging.Handler):
    def __init__(self):
        super().__init__()
        self.entered = threading.Event()
    def emit(self, record):
        if record.getMessage().startswith("asynchronous runtime: all"):
            self.entered.set()
            time.sleep(5)
slow = SlowOnCeiling()
logging.getLogger("qn_device_sdk.runtime").addHandler(slow)

async def main():
    loop = asyncio.get_running_loop()
    with HandSim(slave_id=1) as sim:
        client = corvane.PyModbusClient(sim.port, 1, 115200)
        await client.get_finger_positions()
        release = threading.Event()
        held = []
        def hold(text):
            held.append(1)
            release.wait(60)
        ec.set_msg_resp_callback(hold)
        first = await start_parsers(256, "hold")
        for p in first:
            p.receive_data(REPLY)
        await wait_until(slow.entered.is_set, "the Warn of a pool held up", 60)
        release.set()
        await asyncio.sleep(0.5)  # the released workers go back to standing by
        done = []
        async def read():
            return await client.get_finger_positions()
        def on_reply(text):
            asyncio.run_coroutine_threadsafe(read(), loop).result(timeout=60)
            done.append(1)
        ec.set_msg_resp_callback(on_reply)
        second = await start_parsers(3, "after")
        for p in second:
            p.receive_data(REPLY)
        began = time.monotonic()
        await asyncio.wait_for(client.get_finger_positions(), 60)
        own = time.monotonic() - began
        await wait_until(lambda: len(done) == 3, "the callbacks", 60)
        ec.set_msg_resp_callback(None)
        return own
print(json.dumps(asyncio.run(main())))
"""

SCENARIOS["growth"] = """
async def main():
    records = Records()
    logging.getLogger("qn_device_sdk").addHandler(records)
    ec.set_eeg_buffer_cfg(1_000_000)
    caps, ports = start_caps(4, 12)
    streams = await start_parsers(4, "cap")
    for p, port in zip(streams, ports):
        await qn.PyTcpClient("127.0.0.1", port).connect(p)
    def on_reply(text):
        time.sleep(0.05)
    ec.set_msg_resp_callback(on_reply)
    (trigger,) = await start_parsers(1, "trigger")
    most = 0
    began = time.monotonic()
    next_trigger = began + 0.5
    while time.monotonic() - began < 10:
        if time.monotonic() >= next_trigger:
            trigger.receive_data(REPLY)
            next_trigger += 1.0
        most = max(most, runtime_threads())
        ec.get_eeg_buffer(1_000_000, False)
        await asyncio.sleep(0.02)
    ec.set_msg_resp_callback(None)
    caps.wait(30)
    return most
print(json.dumps(asyncio.run(main())))
"""

SCENARIOS["churn"] = """
SECONDS = float(os.environ["CHURN_SECONDS"])
async def main():
    records = Records()
    logging.getLogger("qn_device_sdk").addHandler(records)
    ec.set_eeg_buffer_cfg(1_000_000)
    caps, ports = start_caps(1, SECONDS + 2)
    (stream,) = await start_parsers(1, "cap")
    await qn.PyTcpClient("127.0.0.1", ports[0]).connect(stream)
    rng = random.Random(7)
    def on_reply(text):
        time.sleep(rng.uniform(0.005, 0.2))
    ec.set_msg_resp_callback(on_reply)
    triggers = await start_parsers(20, "churn")
    rows = []
    with HandSim(slave_id=1) as sim:
        client = corvane.PyModbusClient(sim.port, 1, 115200)
        await client.get_finger_positions()
        took = []
        began = time.monotonic()
        next_burst = began
        while time.monotonic() - began < SECONDS:
            if time.monotonic() >= next_burst:
                for p in rng.sample(triggers, rng.randint(1, 20)):
                    p.receive_data(REPLY)
                next_burst += rng.uniform(0.05, 0.3)
            t0 = time.monotonic()
            await asyncio.wait_for(client.get_finger_positions(), 60)
            took.append(time.monotonic() - t0)
            rows.extend(r[0] for r in ec.get_eeg_buffer(1_000_000, False))
            await asyncio.sleep(0.002)
    caps.wait(60)
    await asyncio.sleep(0.5)
    rows.extend(r[0] for r in ec.get_eeg_buffer(1_000_000, False))
    ec.set_msg_resp_callback(None)
    took.sort()
    expected = rows and int(rows[-1] - rows[0]) + 1
    lost = expected - len(rows) if rows else -1
    in_order = all(b == a + 1 for a, b in zip(rows, rows[1:]))
    tcp_warns = sum(1 for line in records.lines if line.startswith("tcp read"))
    return {"p99": took[int(len(took) * 0.99)], "max": took[-1], "calls": len(took),
            "rows": len(rows), "lost": lost, "in_order": in_order, "tcp_read_warns": tcp_warns}
print(json.dumps(asyncio.run(main())))
"""


def run_scenario(name, side, churn_seconds):
    kind, env = paired.sdk_variant(side)
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    build = paired.test_build_dir()
    paths = [os.path.join(build, "generated"), paired.SIM_DIR, TESTS_PY]
    head = _HEAD.replace("{paths!r}", repr(paths))
    code = f"import sys\nsys.path[:0] = {paths!r}\n" + head + SCENARIOS[name]
    full_env["CHURN_SECONDS"] = str(churn_seconds)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env,
                          timeout=600 + churn_seconds)
    if proc.returncode != 0:
        raise RuntimeError(f"{name} ({side}) failed:\n{proc.stdout}\n{proc.stderr[-4000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only", default="", help="comma-separated scenario names")
    ap.add_argument("--churn", type=float, default=120, help="seconds of the churn scenario")
    ap.add_argument("--baseline", default=None, help="directory of another build of the module")
    args = ap.parse_args()
    paired.BASELINE_DIR = args.baseline
    names = [n for n in args.only.split(",") if n] or list(SCENARIOS)
    sides = ["sdk"] + (["base"] if args.baseline else [])
    for name in names:
        rounds = 1 if name == "churn" else args.rounds
        results = {side: [] for side in sides}
        for _ in range(rounds):
            for side in sides:
                results[side].append(run_scenario(name, side, args.churn))
        print(f"{name}:")
        for side in sides:
            values = results[side]
            if isinstance(values[0], dict):
                for v in values:
                    print(f"  {side:<6} " + ", ".join(f"{k} {v[k]:.4f}" if isinstance(v[k], float) else f"{k} {v[k]}"
                                                    for k in v))
            else:
                print(f"  {side:<6} {paired.fmt_spread(values)}  (min / median / max)")
        if args.baseline and not isinstance(results["sdk"][0], dict):
            ratios = [a / b for a, b in zip(results["sdk"], results["base"]) if b]
            if ratios:
                print(f"  sdk / base {paired.fmt_spread(ratios)}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
