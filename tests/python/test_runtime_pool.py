"""The runtime's worker pool as a program sees it: callbacks that block in Python never stop the
SDK from serving its devices, and an idle SDK sleeps.

Each test runs in a fresh interpreter with the default worker settings: the pool is
process-wide, and what it has grown to lingers for a few seconds."""
import json
import pathlib

import pytest

from support import run_python

HERE = pathlib.Path(__file__).resolve().parent
SIM_DIR = str(HERE.parent / "sim")

_HEAD = f"""
import asyncio, json, os, sys, threading, time
os.environ.pop("QN_WORKER_THREADS", None)  # the default pool
sys.path[:0] = [{SIM_DIR!r}, {str(HERE)!r}]
import logging
logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
import qn_device_sdk as qn
from qn_device_sdk import corvane, eeg_cap as ec
import eeg_cap_proto_pb2 as eeg
from cap_frames import mcu_frame, eeg_data
from hand_sim import HandSim
from fake_eeg_cap import FakeEegCap
from support import wait_until

def trigger_replies(count):
    # `count` parsers with their dispatch tasks, each given one reply: the reply callable runs
    # once for each, on the runtime's workers, all at once when it blocks.
    parsers = [qn.MessageParser(f"replies-{{i}}", qn.MsgType.Sondral) for i in range(count)]
    async def start():
        for p in parsers:
            await p.start_message_stream()
        for p in parsers:
            p.receive_data(mcu_frame(eeg.MainApp(msg_id=1)))
    return parsers, start()
"""


def run_scenario(body, timeout=90):
    proc = run_python(_HEAD + body, timeout=timeout)
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("callbacks", [1, 8, 100, 200])
def test_callbacks_that_wait_for_the_loop_never_stop_the_devices(callbacks):
    # Each callback waits for the event loop to make a hand call for it (the loop waits for the
    # SDK); at the same instant the loop makes a hand call of its own. That call is answered
    # within a take-over time or so, however many callbacks are blocked (its reply waits for a
    # worker that is not in Python); theirs follow, one after the other on the one hand.
    took, own_call = run_scenario(f"""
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
        parsers, start = trigger_replies({callbacks})
        await start
        began = time.monotonic()
        await asyncio.wait_for(client.get_finger_positions(), 30)
        own_call = time.monotonic() - began
        await wait_until(lambda: len(took) == {callbacks}, "the callbacks", 60)
        ec.set_msg_resp_callback(None)
        return sorted(took), own_call
print(json.dumps(asyncio.run(main())))
""", timeout=180)
    assert len(took) == callbacks
    assert own_call < 0.5


def test_a_crowd_of_short_callbacks_never_stops_the_devices():
    # 20 parsers each deliver 50 callbacks of 8 ms, each returning before a worker would be
    # replaced for it; the hand calls that the loop makes meanwhile are answered promptly all the
    # same (the calls are queued in front of their replies, not only the blocked workers).
    took, delivered = run_scenario("""
async def main():
    with HandSim(slave_id=1) as sim:
        client = corvane.PyModbusClient(sim.port, 1, 115200)
        await client.get_finger_positions()
        done = []
        def on_reply(text):
            time.sleep(0.008)
            done.append(1)
        ec.set_msg_resp_callback(on_reply)
        parsers = [qn.MessageParser(f"crowd-{i}", qn.MsgType.Sondral) for i in range(20)]
        for p in parsers:
            await p.start_message_stream()
        for p in parsers:
            p.receive_data(mcu_frame(eeg.MainApp(msg_id=1)) * 50)
        took = []
        while len(done) < 1000 and len(took) < 10_000:
            began = time.monotonic()
            await asyncio.wait_for(client.get_finger_positions(), 30)
            took.append(time.monotonic() - began)
        await wait_until(lambda: len(done) == 1000, "every callback", 60)
        ec.set_msg_resp_callback(None)
        return took, len(done)
print(json.dumps(asyncio.run(main())))
""", timeout=180)
    assert delivered == 1000
    assert max(took) < 0.5, sorted(took)[-5:]


def test_a_slow_logging_handler_on_the_warn_of_a_held_up_pool_holds_up_no_take_over():
    # 256 callbacks block at once: every thread of the pool is held up, and a Warn says so. The
    # logging handler takes 5 s over that record; meanwhile the callbacks are released, and a
    # hand call made while three new callbacks wait for the loop is answered at once (the Warn
    # waits in Python on a thread of its own, not on the one that calls workers in).
    warned, own_call = run_scenario("""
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
        held, start = trigger_replies(256)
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
        parsers, start = trigger_replies(3)
        await start
        began = time.monotonic()
        await asyncio.wait_for(client.get_finger_positions(), 30)
        own_call = time.monotonic() - began
        await wait_until(lambda: len(done) == 3, "the callbacks", 60)
        ec.set_msg_resp_callback(None)
        return slow.lines, own_call
print(json.dumps(asyncio.run(main())))
""", timeout=180)
    assert own_call < 1.0
    assert [line for line in warned if line.startswith("asynchronous runtime: all")] == [
        "asynchronous runtime: all 256 worker threads have been held up for 10 ms or more (callbacks or log "
        "records that have not returned, or handlers that block); other work waits until one is free"]


def test_a_cap_streams_and_a_hand_answers_while_five_callbacks_are_blocked():
    # Five callbacks block in Python until the test lets them go. Meanwhile a cap streams 2,000
    # samples over TCP and the hand answers a call: every sample arrives, in order, and the call
    # completes, all before the callbacks return.
    rows, own_call, blocked_throughout = run_scenario("""
SAMPLES = 2000
async def main():
    release = threading.Event()
    blocked = []
    def on_reply(text):
        blocked.append(threading.get_ident())
        release.wait(60)
    with HandSim(slave_id=1) as sim, FakeEegCap() as cap:
        client = corvane.PyModbusClient(sim.port, 1, 115200)
        await client.get_finger_positions()
        ec.set_eeg_buffer_cfg(SAMPLES)
        stream = qn.MessageParser("cap", qn.MsgType.Sondral)
        await stream.start_message_stream()
        tcp = qn.PyTcpClient("127.0.0.1", cap.port)
        await tcp.connect(stream)
        cap.wait_connections(1)
        ec.set_msg_resp_callback(on_reply)
        parsers, start = trigger_replies(5)
        await start
        await wait_until(lambda: len(blocked) == 5, "five blocked callbacks")

        def send():
            for first in range(1, SAMPLES + 1, 8):
                cap.send(mcu_frame(eeg_data(first, 4)) + mcu_frame(eeg_data(first + 4, 4)))
                time.sleep(0.002)
        sender = threading.Thread(target=send)
        sender.start()
        began = time.monotonic()
        await asyncio.wait_for(client.get_finger_positions(), 10)
        own_call = time.monotonic() - began
        rows = []
        def drained():
            rows.extend(r[0] for r in ec.get_eeg_buffer(SAMPLES, False))
            return len(rows) >= SAMPLES
        try:
            await wait_until(drained, "every sample of the stream", 20)
            blocked_throughout = len(blocked) == 5 and not release.is_set()
        finally:
            release.set()
            sender.join()
        ec.set_msg_resp_callback(None)
        return rows, own_call, blocked_throughout
print(json.dumps(asyncio.run(main())))
""")
    assert blocked_throughout
    assert rows == [float(n) for n in range(1, 2001)]
    assert own_call < 1.0


def test_an_idle_runtime_wakes_no_thread():
    # After a hand call has built the runtime and the hand is closed, nothing is open: over two
    # seconds the runtime's threads are (almost) never woken.
    threads, woken = run_scenario("""
async def main():
    with HandSim(slave_id=1) as sim:
        client = corvane.PyModbusClient(sim.port, 1, 115200)
        for _ in range(20):
            await client.get_finger_positions()
        await corvane.modbus_close(client)
asyncio.run(main())

def switches():
    counts = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if not f.read().startswith("qn-runtime"):
                    continue
            with open(f"/proc/self/task/{tid}/status") as f:
                counts[tid] = sum(int(line.split()[1]) for line in f
                                  if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except FileNotFoundError:
            pass
    return counts

time.sleep(0.5)
before = switches()
time.sleep(2.0)
after = switches()
print(json.dumps([len(before), sum(after.get(t, n) - n for t, n in before.items())]))
""")
    assert threads >= 2  # the serving worker and the watch at least
    assert woken <= 5


def test_threads_started_for_blocked_callbacks_end_when_no_longer_needed():
    # Three callbacks block at once; once they have returned, the threads started for them stand
    # by for a few seconds and end, letting go of their Python thread states; callbacks work on.
    counts = run_scenario("""
def runtime_threads():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                name = f.read().strip()
        except FileNotFoundError:
            continue
        if name.startswith("qn-runtime-") and name != "qn-runtime-mon":
            names.append(name)
    return len(names)

import ctypes
api = ctypes.pythonapi
api.PyInterpreterState_Get.restype = ctypes.c_void_p
api.PyInterpreterState_ThreadHead.restype = ctypes.c_void_p
api.PyInterpreterState_ThreadHead.argtypes = [ctypes.c_void_p]
api.PyThreadState_Next.restype = ctypes.c_void_p
api.PyThreadState_Next.argtypes = [ctypes.c_void_p]

def thread_states():
    count, state = 0, api.PyInterpreterState_ThreadHead(api.PyInterpreterState_Get())
    while state:
        count, state = count + 1, api.PyThreadState_Next(state)
    return count

async def main():
    release = threading.Event()
    entered = []
    def on_reply(text):
        entered.append(1)
        release.wait(30)
    ec.set_msg_resp_callback(on_reply)
    parsers, start = trigger_replies(3)
    await start
    await wait_until(lambda: len(entered) == 3, "three blocked callbacks")
    await wait_until(lambda: runtime_threads() >= 4, "a worker serving beside them")
    grown, grown_states = runtime_threads(), thread_states()
    release.set()
    # They stand by for a few seconds first (how long it takes them to end then depends on the
    # machine's load).
    await wait_until(lambda: runtime_threads() <= 2, "the threads started for the callbacks to end", 60)
    shrunk, shrunk_states = runtime_threads(), thread_states()
    parsers, start = trigger_replies(2)
    await start
    await wait_until(lambda: len(entered) == 5, "two more callbacks")
    ec.set_msg_resp_callback(None)
    return grown, shrunk, grown_states - shrunk_states
print(json.dumps(asyncio.run(main())))
""")
    grown, shrunk, states_released = counts
    assert grown >= 4  # three blocked and one serving
    assert shrunk == 2  # the kept count
    assert states_released >= grown - shrunk - 1  # at most one ended thread never called Python
