"""The runtime's worker pool as a program sees it: callbacks that block in Python never stop the
SDK from serving its devices, and an idle SDK sleeps.

Each test runs in a fresh interpreter with the default worker settings: the pool is
process-wide, and what it has grown to lingers for a few seconds."""
import pytest

import pool_scenarios


def run_scenario(body, timeout=90):
    return pool_scenarios.run(body, [], timeout)


@pytest.mark.parametrize("callbacks", [1, 8, 100, 200])
def test_callbacks_that_wait_for_the_loop_never_stop_the_devices(callbacks):
    # Each callback waits for the event loop to make a hand call for it (the loop waits for the
    # SDK); at the same instant the loop makes a hand call of its own. That call is answered
    # within a take-over time or so, however many callbacks are blocked (its reply waits for a
    # worker that is not in Python); theirs follow, one after the other on the one hand.
    result = run_scenario(pool_scenarios.blocked(callbacks), timeout=180)
    assert len(result["took"]) == callbacks
    assert result["own_call"] < 0.5


def test_a_crowd_of_short_callbacks_never_stops_the_devices():
    # 20 parsers each deliver 50 callbacks of 8 ms, each returning before a worker would be
    # replaced for it; the hand calls that the loop makes meanwhile are answered promptly all the
    # same (the replies wait behind the calls in the runtime's queue, not only behind workers).
    result = run_scenario(pool_scenarios.CROWD, timeout=180)
    assert result["delivered"] == 1000
    assert max(result["calls"]) < 0.5, sorted(result["calls"])[-5:]


def test_a_slow_logging_handler_on_the_warn_of_a_held_up_pool_holds_up_no_take_over():
    # 256 callbacks block at once: every thread of the pool is held up, and a Warn says so. The
    # logging handler takes 5 s over that record; meanwhile the callbacks are released, and a
    # hand call made while three new callbacks wait for the loop is answered at once (the Warn
    # waits in Python on a thread of its own, not on the one that calls workers in).
    result = run_scenario(pool_scenarios.SLOW_LOG, timeout=180)
    assert result["own_call"] < 1.0
    assert result["warns"] == [
        "asynchronous runtime: all 256 worker threads have been held up for 10 ms or more (callbacks or log "
        "records that have not returned, or handlers that block); other work waits until one is free"]


def test_a_thread_the_pool_cannot_start_is_reported_while_the_callbacks_are_held():
    # 100 callbacks block at once while the address space has room for a few more threads only:
    # the Error that a worker thread cannot be started reaches Python logging while they are
    # held, not once they return (the record needs no thread started for it, nor a free worker).
    result = run_scenario(pool_scenarios.NO_ROOM_FOR_THREADS, timeout=120)
    assert result["error_after"] is not None
    assert result["error_after"] < 1.0
    assert result["held"] >= 1
    assert result["delivered"] == 100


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
import ctypes, os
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
        entered.append(threading.get_native_id())
        release.wait(30)
    ec.set_msg_resp_callback(on_reply)
    parsers, start = trigger_replies(3)
    await start
    await wait_until(lambda: len(entered) == 3, "three blocked callbacks")
    await wait_until(lambda: runtime_threads() >= 4, "a worker serving beside them")
    grown, grown_states = runtime_threads(), thread_states()
    called_python = set(entered)
    release.set()
    # They stand by for a few seconds first (how long it takes them to end then depends on the
    # machine's load).
    await wait_until(lambda: runtime_threads() <= 2, "the threads started for the callbacks to end", 60)
    shrunk, shrunk_states = runtime_threads(), thread_states()
    # Which threads that ran a callback (and so have a thread state) have ended: which of the
    # threads the pool keeps had run one depends on how the machine scheduled them.
    alive = {int(t) for t in os.listdir("/proc/self/task")}
    ended_after_python = len(called_python - alive)
    parsers, start = trigger_replies(2)
    await start
    await wait_until(lambda: len(entered) == 5, "two more callbacks")
    ec.set_msg_resp_callback(None)
    return grown, shrunk, grown_states - shrunk_states, ended_after_python
print(json.dumps(asyncio.run(main())))
""")
    grown, shrunk, states_released, ended_after_python = counts
    assert grown >= 4  # three blocked and one serving
    assert shrunk == 2  # the kept count
    # Three threads ran a callback and two are kept: at least one of them has ended, and every
    # one that has let go of its thread state.
    assert ended_after_python >= 1
    assert states_released >= ended_after_python
