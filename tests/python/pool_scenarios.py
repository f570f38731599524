"""Programs in which callbacks are held up in Python while the SDK serves a hand and caps, for the
tests of the runtime's worker pool (test_runtime_pool.py) and its benchmark (bench/bench_pool.py).

Each scenario is the text of a program, run in a fresh interpreter with the default worker
settings (the pool is process-wide, and what it has grown to lingers for a few seconds); it
prints one JSON value as its last line. The interpreter finds the simulators, this folder and
the generated protobuf modules on its path.
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SIM_DIR = os.path.join(os.path.dirname(HERE), "sim")

HEAD = """
import asyncio, json, os, random, subprocess, sys, threading, time
os.environ.pop("QN_WORKER_THREADS", None)  # the default pool
import logging
logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
import qn_device_sdk as qn
from qn_device_sdk import corvane, eeg_cap as ec
import eeg_cap_proto_pb2 as eeg
from cap_frames import mcu_frame, eeg_data
from fake_eeg_cap import FakeEegCap
from hand_sim import HandSim
from support import wait_until

REPLY = mcu_frame(eeg.MainApp(msg_id=1))

def trigger_replies(count, name="replies", frames=1):
    # `count` parsers with their dispatch tasks, each given `frames` replies: the reply callable
    # runs for each, on the runtime's workers, all at once when it blocks.
    parsers = [qn.MessageParser(f"{name}-{i}", qn.MsgType.Sondral) for i in range(count)]
    async def start():
        for p in parsers:
            await p.start_message_stream()
        for p in parsers:
            if frames:
                p.receive_data(REPLY * frames)
    return parsers, start()

def runtime_threads():
    # The worker threads of the pool (qn-runtime-N), serving or standing by.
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

SENDER = '''
import json, socket, sys, time, threading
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

def start_caps(count, seconds, rate=500):
    # Caps in a process of their own, each sending `rate` frames of 4 samples (32 channels) a
    # second on a connection of its own: the ports to connect to.
    code = SENDER.format(count=count, seconds=seconds, rate=rate)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    return proc, json.loads(proc.stdout.readline())
"""

# N callbacks fire together, each waiting on the event loop for a hand read; the main loop makes a
# hand call at the same instant. {"own_call": how long that call took, "took": the callbacks'}.
BLOCKED = """
async def main():
    loop = asyncio.get_running_loop()
    with HandSim(slave_id=1) as sim:
        client = corvane.PyModbusClient(sim.port, 1, 115200)
        await client.get_finger_positions()
        took = []
        async def read():
            return await client.get_finger_positions()
        def on_reply(text):
            start = time.monotonic()
            asyncio.run_coroutine_threadsafe(read(), loop).result(timeout=60)
            took.append(time.monotonic() - start)
        ec.set_msg_resp_callback(on_reply)
        parsers, start = trigger_replies({n})
        await start
        began = time.monotonic()
        await asyncio.wait_for(client.get_finger_positions(), 30)
        own_call = time.monotonic() - began
        await wait_until(lambda: len(took) == {n}, "the callbacks", 60)
        ec.set_msg_resp_callback(None)
        return {{"own_call": own_call, "took": sorted(took)}}
print(json.dumps(asyncio.run(main())))
"""

# 20 parsers each deliver 50 callbacks of 8 ms at once; the main loop calls the hand in a loop
# meanwhile. {"calls": how long each call took, "delivered": callbacks run}.
CROWD = """
async def main():
    with HandSim(slave_id=1) as sim:
        client = corvane.PyModbusClient(sim.port, 1, 115200)
        await client.get_finger_positions()
        done = []
        def on_reply(text):
            time.sleep(0.008)
            done.append(1)
        ec.set_msg_resp_callback(on_reply)
        parsers, start = trigger_replies(20, "crowd", frames=50)
        await start
        took = []
        while len(done) < 1000 and len(took) < 10_000:
            began = time.monotonic()
            await asyncio.wait_for(client.get_finger_positions(), 30)
            took.append(time.monotonic() - began)
        await wait_until(lambda: len(done) == 1000, "every callback", 60)
        ec.set_msg_resp_callback(None)
        return {"calls": took, "delivered": len(done)}
print(json.dumps(asyncio.run(main())))
"""

# 256 callbacks block at once; a logging handler takes 5 s over the Warn that every thread of the
# pool is held up. They are released; then 3 callbacks wait on the loop for hand reads and the
# main loop calls the hand. {"own_call": how long that call took, "warns": the pool's Warns}.
SLOW_LOG = """
class SlowOnTheWarn(logging.Handler):
    def __init__(self):
        super().__init__()
        self.entered = threading.Event()
        self.lines = []
    def emit(self, record):
        self.lines.append(record.getMessage())
        if record.getMessage().startswith("asynchronous runtime: all"):
            self.entered.set()
            time.sleep(5)
slow = SlowOnTheWarn()
logging.getLogger("qn_device_sdk.runtime").addHandler(slow)

async def main():
    loop = asyncio.get_running_loop()
    with HandSim(slave_id=1) as sim:
        client = corvane.PyModbusClient(sim.port, 1, 115200)
        await client.get_finger_positions()
        release = threading.Event()
        def hold(text):
            release.wait(60)
        ec.set_msg_resp_callback(hold)
        held, start = trigger_replies(256, "held")
        await start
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
        parsers, start = trigger_replies(3, "after")
        await start
        began = time.monotonic()
        await asyncio.wait_for(client.get_finger_positions(), 30)
        own_call = time.monotonic() - began
        await wait_until(lambda: len(done) == 3, "the callbacks", 60)
        ec.set_msg_resp_callback(None)
        warns = [line for line in slow.lines if line.startswith("asynchronous runtime: all")]
        return {"own_call": own_call, "warns": warns}
print(json.dumps(asyncio.run(main())))
"""

# 4 caps stream while one callback blocks 50 ms once a second, for 10 s. {"most_threads": the most
# worker threads seen at once}.
GROWTH = """
async def main():
    logging.basicConfig(level=logging.WARNING)
    ec.set_eeg_buffer_cfg(1_000_000)
    caps, ports = start_caps(4, 12)
    streams = [qn.MessageParser(f"cap-{i}", qn.MsgType.Sondral) for i in range(4)]
    for p, port in zip(streams, ports):
        await p.start_message_stream()
        await qn.PyTcpClient("127.0.0.1", port).connect(p)
    def on_reply(text):
        time.sleep(0.05)
    ec.set_msg_resp_callback(on_reply)
    trigger = qn.MessageParser("trigger", qn.MsgType.Sondral)
    await trigger.start_message_stream()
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
    return {"most_threads": most}
print(json.dumps(asyncio.run(main())))
"""

# For {seconds}: 1 to 20 callbacks blocked for 5 to 200 ms at a time while a cap streams and the
# hand is called in a loop. The calls' p99 and longest, the rows (all in order, none lost), and
# the "tcp read" Warns (a read held up long enough to find 40,000 bytes).
CHURN = """
async def main():
    records = Records()
    logging.getLogger("qn_device_sdk").addHandler(records)
    ec.set_eeg_buffer_cfg(1_000_000)
    caps, ports = start_caps(1, {seconds} + 2)
    stream = qn.MessageParser("cap", qn.MsgType.Sondral)
    await stream.start_message_stream()
    await qn.PyTcpClient("127.0.0.1", ports[0]).connect(stream)
    rng = random.Random(7)
    def on_reply(text):
        time.sleep(rng.uniform(0.005, 0.2))
    ec.set_msg_resp_callback(on_reply)
    triggers, start = trigger_replies(20, "churn", frames=0)
    await start
    rows = []
    with HandSim(slave_id=1) as sim:
        client = corvane.PyModbusClient(sim.port, 1, 115200)
        await client.get_finger_positions()
        took = []
        began = time.monotonic()
        next_burst = began
        while time.monotonic() - began < {seconds}:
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
    tcp_warns = sum(1 for line in records.lines if line.startswith("tcp read"))
    return {{"p99": took[int(len(took) * 0.99)], "max": took[-1], "calls": len(took), "rows": len(rows),
             "in_order": all(b == a + 1 for a, b in zip(rows, rows[1:])),
             "lost": int(rows[-1] - rows[0]) + 1 - len(rows) if rows else -1, "tcp_read_warns": tcp_warns}}
print(json.dumps(asyncio.run(main())))
"""

# 100 callbacks block at once in a process whose address space has room for a few more threads
# only: the pool cannot start threads for all of them, and says so. {"error_after": seconds from
# the replies to the first Error in Python logging while the callbacks are held (None: none),
# "held": callbacks in Python then, "delivered": callbacks run in all, once the limit is lifted}.
NO_ROOM_FOR_THREADS = """
import resource
class StartFailures(logging.Handler):
    def __init__(self):
        super().__init__()
        self.first = None
    def emit(self, record):
        if self.first is None and record.getMessage().startswith("asynchronous runtime: a worker thread cannot be started"):
            self.first = time.monotonic()
failures = StartFailures()
logging.getLogger("qn_device_sdk.runtime").addHandler(failures)

def address_space():
    with open("/proc/self/status") as status:
        return next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))

async def main():
    release = threading.Event()
    entered = []
    def hold(text):
        entered.append(1)
        release.wait(60)
    ec.set_msg_resp_callback(hold)
    parsers, start = trigger_replies(100, frames=0)
    await start
    # Room for a few thread stacks of 8 MiB (and what Python allocates meanwhile), not for 100.
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    room = address_space() + 96 * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (room if hard == resource.RLIM_INFINITY else min(room, hard), hard))
    began = time.monotonic()
    try:
        for p in parsers:
            p.receive_data(REPLY)
        while failures.first is None and time.monotonic() - began < 30:
            await asyncio.sleep(0.005)
        held = len(entered)
    finally:
        release.set()
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    await wait_until(lambda: len(entered) == 100, "every callback", 60)
    ec.set_msg_resp_callback(None)
    return {"error_after": None if failures.first is None else failures.first - began, "held": held,
            "delivered": len(entered)}
print(json.dumps(asyncio.run(main())))
"""


def blocked(n):
    return BLOCKED.format(n=n)


def churn(seconds):
    return CHURN.format(seconds=seconds)


def run(scenario, paths, timeout, env=None):
    """Runs HEAD + `scenario` in a fresh interpreter with `paths` first on its path (the
    simulators and this folder are added) and returns the JSON value it printed last."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    path = [*paths, SIM_DIR, HERE]
    full_env["PYTHONPATH"] = os.pathsep.join(path + [p for p in full_env.get("PYTHONPATH", "").split(os.pathsep) if p])
    proc = subprocess.run([sys.executable, "-c", HEAD + scenario], capture_output=True, text=True,
                          timeout=timeout, env=full_env)
    if proc.returncode != 0:
        raise AssertionError(f"scenario failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr[-4000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])
