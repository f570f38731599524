"""PyModbusClient.start_dfu end to end: a simulated hand that switches its line from Modbus to the
update exchange (tests/sim/hand_dfu_sim.py) takes the image, and the callbacks report.

The hands' update records live as long as the process, so every test uses slave ids of its own.
"""
import asyncio
import os
import pathlib
import struct
import sys
import threading
import time

import pytest

from qn_device_sdk import corvane
DfuState = corvane.DfuState
from hand_support import READ_INPUT, check_nothing_sent_before_a_read
from support import run_captured, wait_until

SIM_DIR = str(pathlib.Path(__file__).resolve().parents[1] / "sim")
sys.path.insert(0, SIM_DIR)
from hand_dfu_sim import ENTER, FW_DATA, FW_INFO, HandDfuSim  # noqa: E402

SET_OTA_WRITE = (6, 900, 1, [1])


def image_bytes(n):
    return bytes((i * 37 + 11) & 0xFF for i in range(n))


def trailer(image_size, version, crc):
    return struct.pack(">I", image_size) + b"\xEE" * 6 + struct.pack(">H", version) + b"\xEE" * 4 + struct.pack(">I", crc)


def write_image(directory, image, version=1, crc=0x12345678, image_size=None, name="fw.bin"):
    path = directory / name
    path.write_bytes(image + trailer(len(image) if image_size is None else image_size, version, crc))
    return str(path)


def modbus_requests(sim):
    # pymodbus reports a single-register write twice, the second time without values.
    return [r for r in sim.requests if not (r[0] == 6 and r[3] is None)]


def ignore(*args):
    pass


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


class Reports:
    """The two callbacks of an update, recording what they receive and on which thread."""

    def __init__(self):
        self.lock = threading.Lock()
        self.states = []
        self.progress = []
        self.threads = set()

    def on_state(self, slave_id, state):
        with self.lock:
            self.states.append((slave_id, state))
            self.threads.add(threading.get_ident())

    def on_progress(self, slave_id, progress):
        with self.lock:
            self.progress.append((slave_id, progress))

    def seen(self, state):
        with self.lock:
            return any(s == state for _, s in self.states)

    async def wait_state(self, state, timeout=10.0):
        await wait_until(lambda: self.seen(state), f"the state {state!r} (states so far: {self.states})", timeout)


async def wait_event(event, timeout=10.0):
    assert await asyncio.to_thread(event.wait, timeout), "the simulated hand did not finish"


def test_signature_and_argument_errors():
    method = corvane.PyModbusClient.start_dfu
    assert method.__text_signature__ == "($self, dfu_file_path, wait_secs, dfu_state_cb, dfu_progress_cb)"

    async def main():
        with HandDfuSim(slave_id=30) as sim:
            client = corvane.PyModbusClient(sim.port, 30, 115200)
            with pytest.raises(OverflowError):
                client.start_dfu("x", -1, ignore, ignore)
            with pytest.raises(OverflowError):
                client.start_dfu("x", 2**64, ignore, ignore)
            with pytest.raises(TypeError, match="^argument 'dfu_file_path': "):
                client.start_dfu(b"x", 0, ignore, ignore)
            with pytest.raises(TypeError, match="^argument 'wait_secs': "):
                client.start_dfu("x", 1.5, ignore, ignore)
            with pytest.raises(
                TypeError,
                match=r"^PyModbusClient.start_dfu\(\) missing 1 required positional argument: 'dfu_progress_cb'$",
            ):
                client.start_dfu("x", 0, ignore)
            await check_nothing_sent_before_a_read(sim, client)

    asyncio.run(main())


@pytest.mark.asyncio
@pytest.mark.timeout(30)
async def test_complete_update_reaches_the_board_byte_exact(tmp_path):
    image = image_bytes(1000)
    path = write_image(tmp_path, image, version=258, crc=0xCAFEBABE)
    with HandDfuSim(slave_id=12) as sim:
        client = corvane.PyModbusClient(sim.port, 12, 115200)
        reports = Reports()
        assert await client.start_dfu(path, 0, reports.on_state, reports.on_progress) == ()
        await reports.wait_state(DfuState.Completed)
        await wait_event(sim.completed)

        assert modbus_requests(sim) == [SET_OTA_WRITE]
        assert sim.fw_info == (258, 1000, 0xCAFEBABE)
        assert [(offset, len(data)) for offset, data in sim.chunks] == [(0, 499), (499, 499), (998, 2)]
        assert bytes(sim.image) == image
        assert sim.bad_frames == []
        # Enter request and firmware information go to the motor board (2), the data to the slave id.
        assert [(d, s) for d, s, _ in sim.update_frames(ENTER)] == [(2, 3)]
        assert [(d, s) for d, s, _ in sim.update_frames(FW_INFO)] == [(2, 3)]
        assert [(d, s) for d, s, _ in sim.update_frames(FW_DATA)] == [(12, 3)] * 3

        assert reports.states == [(12, 1), (12, 2), (12, 3), (12, 4)]
        assert [s for _, s in reports.states] == [
            DfuState.Starting, DfuState.Started, DfuState.Transfer, DfuState.Completed]
        assert all(type(slave) is int and type(s) is int for slave, s in reports.states)
        # The progress of the chunks after the first, as 32-bit fractions.
        assert reports.progress == [(12, f32(998 / 1000)), (12, 1.0)]
        assert all(type(p) is float for _, p in reports.progress)
        assert threading.get_ident() not in reports.threads

        # The client's Modbus link stays closed after an update.
        with pytest.raises(RuntimeError, match="^Error getting finger positions: disconnected$"):
            await client.get_finger_positions()


def truncate_to_half(path, image):
    os.truncate(path, (len(image) + 20) // 2)


def rewrite_with_another_image(path, image):
    other = bytes(b ^ 0x5A for b in image)
    pathlib.Path(path).write_bytes(other + trailer(len(other), 9, 0x0BADF00D))


@pytest.mark.asyncio
@pytest.mark.timeout(30)
@pytest.mark.parametrize("change", [truncate_to_half, rewrite_with_another_image], ids=lambda c: c.__name__)
async def test_the_board_gets_the_image_checked_at_the_start_whatever_becomes_of_the_file(tmp_path, change):
    # The file changes once start_dfu has resolved, well before the first chunk goes out (the
    # board is paused for 200 ms twice before it): what reaches the board is what was checked.
    image = image_bytes(1000)
    path = write_image(tmp_path, image, version=258, crc=0xCAFEBABE)
    slave = 70 + [truncate_to_half, rewrite_with_another_image].index(change)
    with HandDfuSim(slave_id=slave) as sim:
        reports = Reports()
        await corvane.PyModbusClient(sim.port, slave, 115200).start_dfu(path, 0, reports.on_state, reports.on_progress)
        change(path, image)
        await reports.wait_state(DfuState.Completed)
        assert sim.fw_info == (258, 1000, 0xCAFEBABE)
        assert [(offset, len(data)) for offset, data in sim.chunks] == [(0, 499), (499, 499), (998, 2)]
        assert bytes(sim.image) == image
        assert [s for _, s in reports.states] == [1, 2, 3, 4]


@pytest.mark.asyncio
@pytest.mark.timeout(30)
async def test_a_client_opened_after_the_update_gets_every_reply(tmp_path):
    # Once the update is over its port is closed: nothing else reads the line the hand's next
    # client uses.
    path = write_image(tmp_path, image_bytes(700))
    with HandDfuSim(slave_id=13) as sim:
        sim.set_input(2000, [1, 2, 3, 4, 5, 6])
        reports = Reports()
        await corvane.PyModbusClient(sim.port, 13, 115200).start_dfu(path, 0, reports.on_state, reports.on_progress)
        await reports.wait_state(DfuState.Completed)
        await wait_event(sim.completed)
        client = corvane.PyModbusClient(sim.port, 13, 115200)
        for _ in range(25):
            assert await asyncio.wait_for(client.get_finger_positions(), 2.0) == [1, 2, 3, 4, 5, 6]


@pytest.mark.asyncio
@pytest.mark.timeout(30)
async def test_wait_secs_pauses_before_the_port_is_reopened(tmp_path):
    path = write_image(tmp_path, image_bytes(600))
    with HandDfuSim(slave_id=14) as sim:
        reports = Reports()
        started = time.monotonic()
        await corvane.PyModbusClient(sim.port, 14, 115200).start_dfu(path, 1, reports.on_state, reports.on_progress)
        assert time.monotonic() - started >= 1.0
        await reports.wait_state(DfuState.Completed)
        assert sim.frame_times[0] - sim.request_times[0] >= 1.0


@pytest.mark.asyncio
@pytest.mark.timeout(30)
async def test_an_endless_wait_ends_when_cancelled_and_the_hand_is_released(tmp_path):
    path = write_image(tmp_path, image_bytes(600))
    with HandDfuSim(slave_id=15) as sim:
        reports = Reports()
        client = corvane.PyModbusClient(sim.port, 15, 115200)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(client.start_dfu(path, 2**64 - 1, reports.on_state, reports.on_progress), 0.5)
        await reports.wait_state(DfuState.Aborted)
        assert modbus_requests(sim) == [SET_OTA_WRITE]
        assert sim.frames == []
        assert reports.states == [(15, DfuState.Starting), (15, DfuState.Aborted)]
        # The client's lock is free again, and the hand can be updated again.
        with pytest.raises(RuntimeError, match="^Error getting finger positions: disconnected$"):
            await asyncio.wait_for(client.get_finger_positions(), 2.0)
        with sim.lock:
            sim.update_mode = False  # the hand went back to Modbus
        again = Reports()
        other = corvane.PyModbusClient(sim.port, 15, 115200)
        await asyncio.wait_for(other.start_dfu(path, 0, again.on_state, again.on_progress), 5)
        await again.wait_state(DfuState.Completed)


FAILURES = [
    # (case, slave id, file, error); none of them reaches the hand: the image is read and checked
    # before the hand is switched to its update mode.
    ("empty path", 40, lambda d: "", "file path is empty"),
    ("missing file", 41, lambda d: str(d / "missing.bin"), "file not exists"),
    ("512 bytes", 42, lambda d: write_image(d, image_bytes(492)), "File size too small"),
    ("trailer claims more than the file holds", 43, lambda d: write_image(d, image_bytes(600), image_size=601),
     "Image size exceeds file size"),
    # An image of no bytes: the board would ask for offset 0 of nothing, and stay in update mode.
    ("trailer announces no image bytes", 46, lambda d: write_image(d, image_bytes(600), image_size=0),
     "Image size is zero"),
    # Opening a pipe nobody writes to must not block: the start would hold both locks for ever.
    ("named pipe", 44, lambda d: make_fifo(d / "fw.pipe"), "Illegal seek"),
    # A kernel attribute file claims 4096 bytes and holds a few: a short read, not zeros.
    ("file shorter than its size", 45, lambda d: "/sys/devices/system/cpu/online",
     "File shorter than its size: read 0 of 20 bytes at offset 4076, file_size: 4096"),
]


def make_fifo(path):
    os.mkfifo(path)
    return str(path)


@pytest.mark.asyncio
@pytest.mark.timeout(30)
@pytest.mark.parametrize("case,slave,make,error", FAILURES, ids=[f[0] for f in FAILURES])
async def test_start_failures(tmp_path, case, slave, make, error):
    path = make(tmp_path)
    with HandDfuSim(slave_id=slave) as sim:
        reports = Reports()
        client = corvane.PyModbusClient(sim.port, slave, 115200)
        with pytest.raises(RuntimeError) as raised:
            await client.start_dfu(path, 0, reports.on_state, reports.on_progress)
        assert raised.value.args == ("Error starting DFU: " + error,)
        # A call on the same client runs once the failed start has let go of it, so nothing of
        # the start can follow: it reads from a hand still in Modbus mode.
        await client.get_finger_positions()
        assert modbus_requests(sim) == [(READ_INPUT, 2000, 6, None)]
        assert sim.frames == []  # nothing, not even the enter request, reached the board
        assert reports.states == []
        # The failed start left the hand free: it can be started again.
        good = write_image(tmp_path, image_bytes(600), name="good.bin")
        second = corvane.PyModbusClient(sim.port, slave, 115200)
        await second.start_dfu(good, 0, reports.on_state, reports.on_progress)
        await reports.wait_state(DfuState.Completed)


CAPTURE_IMAGE_TOO_LARGE = """
import asyncio, logging, resource
logging.basicConfig(level=logging.INFO, handlers=[_Capture()])
from qn_device_sdk import corvane
from support import wait_until

def address_space():
    with open("/proc/self/status") as status:
        return next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))

# Room for everything the test does, never for an image of 4 GiB.
soft = address_space() + 1536 * 2**20
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
resource.setrlimit(resource.RLIMIT_AS, (soft if hard == resource.RLIM_INFINITY else min(soft, hard), hard))

async def main():
    states = []
    on_state = lambda slave, state: states.append(state)
    client = corvane.PyModbusClient({port!r}, {slave}, 115200)
    try:
        await client.start_dfu({huge!r}, 0, on_state, lambda *a: None)
        failure = None
    except BaseException as e:
        failure = [type(e).__name__, str(e)]
    # Nothing was sent: the client's link still reads, and the port opens again once closed.
    positions = await client.get_finger_positions()
    await corvane.modbus_close(client)
    other = await corvane.modbus_open({port!r}, {slave}, corvane.Baudrate.Baud115200)
    reopened = await other.get_finger_positions()
    # The hand is free: an image that fits updates it.
    await other.start_dfu({good!r}, 0, on_state, lambda *a: None)
    await wait_until(lambda: 4 in states, "the update with the image that fits")
    return failure, positions, reopened, states

dump(asyncio.run(main()))
"""


@pytest.mark.timeout(90)
def test_an_image_too_large_for_memory_fails_the_start_with_its_error(tmp_path):
    # A sparse file whose trailer announces 4 GiB - 1 image bytes, loaded by a process whose
    # address space cannot hold them.
    image_size = 2**32 - 1
    huge = tmp_path / "huge.bin"
    with open(huge, "wb") as f:
        f.seek(image_size)
        f.write(trailer(image_size, 1, 0))
    good = write_image(tmp_path, image_bytes(600), name="good.bin")
    with HandDfuSim(slave_id=48) as sim:
        sim.set_input(2000, [1, 2, 3, 4, 5, 6])
        records, (failure, positions, reopened, states) = run_captured(
            CAPTURE_IMAGE_TOO_LARGE.format(port=sim.port, slave=48, huge=str(huge), good=good), timeout=80)
        error = f"File too large to load: no memory for its image of {image_size} bytes"
        assert failure == ["RuntimeError", "Error starting DFU: " + error]
        assert positions == reopened == [1, 2, 3, 4, 5, 6]
        assert (40, "Error loading ota file: " + error) in lines(records, "qn_device_sdk.corvane.device_ota")
        assert (20, "Error starting DFU: " + error) in lines(records, "qn_device_sdk.python.corvane.modbus_client")
        # The failed start reported nothing and sent nothing; the update that followed went through.
        assert states == [DfuState.Starting, DfuState.Started, DfuState.Transfer, DfuState.Completed]
        assert modbus_requests(sim) == [(READ_INPUT, 2000, 6, None)] * 2 + [SET_OTA_WRITE]
        assert sim.fw_info == (1, 600, 0x12345678)


@pytest.mark.asyncio
@pytest.mark.timeout(30)
async def test_a_second_start_after_a_successful_one_is_accepted(tmp_path):
    path = write_image(tmp_path, image_bytes(600))
    with HandDfuSim(slave_id=16) as sim:
        reports = Reports()
        await corvane.PyModbusClient(sim.port, 16, 115200).start_dfu(path, 0, reports.on_state, reports.on_progress)
        await reports.wait_state(DfuState.Completed)
        again = Reports()
        await corvane.PyModbusClient(sim.port, 16, 115200).start_dfu(path, 0, again.on_state, ignore)
        await again.wait_state(DfuState.Completed)
        assert [s for _, s in again.states] == [1, 2, 3, 4]
        assert modbus_requests(sim) == [SET_OTA_WRITE, SET_OTA_WRITE]


@pytest.mark.asyncio
@pytest.mark.timeout(30)
async def test_two_clients_of_one_hand_started_together_update_it_once(tmp_path):
    image = image_bytes(900)
    path = write_image(tmp_path, image)
    with HandDfuSim(slave_id=23) as sim:
        first, second = Reports(), Reports()
        outcomes = await asyncio.gather(
            corvane.PyModbusClient(sim.port, 23, 115200).start_dfu(path, 0, first.on_state, first.on_progress),
            corvane.PyModbusClient(sim.port, 23, 115200).start_dfu(path, 0, second.on_state, second.on_progress),
            return_exceptions=True,
        )
        assert sorted(map(repr, outcomes)) == sorted(["()", repr(RuntimeError("Error starting DFU: dfu is not available"))])
        winner = first if outcomes[0] == () else second
        await winner.wait_state(DfuState.Completed)
        assert modbus_requests(sim) == [SET_OTA_WRITE]
        assert len(sim.update_frames(ENTER)) == 1
        assert bytes(sim.image) == image
        loser = second if winner is first else first
        assert loser.states == []


@pytest.mark.asyncio
@pytest.mark.timeout(30)
async def test_a_chunk_the_board_rejects_is_sent_again(tmp_path):
    image = image_bytes(1200)
    path = write_image(tmp_path, image)
    with HandDfuSim(slave_id=17) as sim:
        rejected = []

        def answer(req):
            # The first chunk fails its check; the board asks for the image from the start again.
            if req.cmd_code == FW_DATA and not rejected:
                rejected.append(req.firmware_data.offset)
                return [{"code": FW_DATA, "status": 11}]
            return None

        sim.answer = answer
        reports = Reports()
        await corvane.PyModbusClient(sim.port, 17, 115200).start_dfu(path, 0, reports.on_state, reports.on_progress)
        await reports.wait_state(DfuState.Completed)
        assert [offset for offset, _ in sim.chunks] == [0, 0, 499, 998]
        assert bytes(sim.image) == image
        assert [s for _, s in reports.states] == [1, 2, 3, 4]


@pytest.mark.asyncio
@pytest.mark.timeout(30)
async def test_refused_firmware_information_stops_the_transfer(tmp_path):
    path = write_image(tmp_path, image_bytes(800))
    with HandDfuSim(slave_id=18) as sim:
        sim.answer = lambda req: ([{"code": FW_INFO, "status": 9, "errcode": 3}] if req.cmd_code == FW_INFO else None)
        reports = Reports()
        await corvane.PyModbusClient(sim.port, 18, 115200).start_dfu(path, 0, reports.on_state, reports.on_progress)
        await reports.wait_state(DfuState.Started)
        await asyncio.sleep(0.8)
        assert sim.chunks == []
        assert [s for _, s in reports.states] == [1, 2]
        assert reports.progress == []


@pytest.mark.asyncio
@pytest.mark.timeout(40)
async def test_a_board_that_goes_silent_ends_the_update_as_aborted(tmp_path):
    # The one test that waits out the real ten seconds.
    path = write_image(tmp_path, image_bytes(1500))
    with HandDfuSim(slave_id=19) as sim:
        sim.silent_after = 2  # answers the enter request and the firmware information, nothing after
        reports = Reports()
        await corvane.PyModbusClient(sim.port, 19, 115200).start_dfu(path, 0, reports.on_state, reports.on_progress)
        await reports.wait_state(DfuState.Transfer)
        transfer = time.monotonic()
        # While it waits, the update runs: a new start is refused.
        with pytest.raises(RuntimeError, match="^Error starting DFU: dfu is not available$"):
            await corvane.PyModbusClient(sim.port, 19, 115200).start_dfu(path, 0, ignore, ignore)
        await reports.wait_state(DfuState.Aborted, timeout=20)
        assert time.monotonic() - transfer >= 9.5
        # The board takes what comes on a thread of its own; the chunk it never answered is
        # recorded whenever that thread gets to it.
        await wait_until(lambda: sim.chunks, "the first chunk to reach the board")
        assert [offset for offset, _ in sim.chunks] == [0]
        assert [s for _, s in reports.states] == [1, 2, 3, 5]
        assert reports.progress == []
        # Once it has ended, the hand can be updated again.
        sim.silent_after = None
        with sim.lock:
            sim.update_mode = False  # the hand went back to Modbus
        again = Reports()
        await corvane.PyModbusClient(sim.port, 19, 115200).start_dfu(path, 0, again.on_state, ignore)
        await again.wait_state(DfuState.Completed)


@pytest.mark.asyncio
@pytest.mark.timeout(30)
async def test_callbacks_run_in_order_without_holding_up_the_update(tmp_path):
    image = image_bytes(2000)
    path = write_image(tmp_path, image)
    with HandDfuSim(slave_id=20) as sim:
        gate = threading.Event()
        lock = threading.Lock()
        states, progress, running, overlaps = [], [], [], []

        def on_state(slave, state):
            with lock:
                running.append(state)
                if len(running) > 1:
                    overlaps.append(state)
            gate.wait(10)  # the update must finish while the first call is still blocked
            with lock:
                states.append(state)
                running.pop()

        def on_progress(slave, p):
            progress.append(p)

        await corvane.PyModbusClient(sim.port, 20, 115200).start_dfu(path, 0, on_state, on_progress)
        await wait_event(sim.completed)
        assert bytes(sim.image) == image
        assert states == []
        gate.set()
        await wait_until(lambda: len(states) == 4, "the four state callbacks", 5)
        assert states == [1, 2, 3, 4]
        assert overlaps == []
        assert progress == [f32(p) for p in (998 / 2000, 1497 / 2000, 1996 / 2000, 1.0)]


@pytest.mark.asyncio
@pytest.mark.timeout(30)
async def test_callbacks_make_awaitables_of_the_loop_that_started_the_update(tmp_path):
    # The callbacks run on runtime threads, where asyncio knows no running loop; an awaitable
    # they make belongs to the loop of the start_dfu call.
    loop = asyncio.get_running_loop()
    path = write_image(tmp_path, image_bytes(600))
    with HandDfuSim(slave_id=50) as sim:
        client = corvane.PyModbusClient(sim.port, 50, 115200)
        made, failures = [], []

        def on_state(slave, state):
            try:
                made.append((state, client.get_finger_positions()))
            except Exception as e:  # noqa: BLE001 - recorded for the assertion below
                failures.append(repr(e))

        await client.start_dfu(path, 0, on_state, ignore)
        await wait_event(sim.completed)
        await wait_until(lambda: len(made) + len(failures) == 4, "the four state callbacks")
        assert failures == []
        assert [state for state, _ in made] == [1, 2, 3, 4]
        for _, fut in made:
            assert fut.get_loop() is loop
        # The update holds the link, then leaves it closed: each call fails with the client's
        # own error, through the loop.
        outcomes = await asyncio.wait_for(asyncio.gather(*(f for _, f in made), return_exceptions=True), 10)
        assert all(isinstance(o, RuntimeError) and str(o).startswith("Error getting finger positions:")
                   for o in outcomes), outcomes


CAPTURE_UPDATE = """
import asyncio, logging, os, sys, threading
sys.path.insert(0, {sim_dir!r})
logging.basicConfig(level=logging.DEBUG, handlers=[_Capture()])
from qn_device_sdk import corvane
from hand_dfu_sim import HandDfuSim
from support import wait_until

def failing_state(slave, state):
    raise ValueError("boom")

async def main():
    with HandDfuSim(slave_id={slave}) as sim:
        client = corvane.PyModbusClient(sim.port, {slave}, 115200)
        await client.start_dfu({path!r}, 0, failing_state, 42)
        await asyncio.to_thread(sim.completed.wait, 10)
        # The records of the last callbacks come after the hand has finished.
        await wait_until(lambda: sum(r[4].startswith("Failed to call Python callback") for r in RECORDS) >= 6,
                         "the records of the six failed callbacks")
        return sim.port, bytes(sim.image).hex()

dump(asyncio.run(main()))
"""


def lines(records, logger):
    return [(level, message) for name, level, _, _, message in records if name == logger]


@pytest.mark.timeout(60)
def test_log_lines_of_an_update_whose_callbacks_raise(tmp_path):
    image = image_bytes(1000)
    path = write_image(tmp_path, image)
    records, (port, received) = run_captured(CAPTURE_UPDATE.format(sim_dir=SIM_DIR, slave=21, path=path))
    assert bytes.fromhex(received) == image  # the failing callbacks did not stop the update

    ota = [m for _, m in lines(records, "qn_device_sdk.corvane.device_ota")]
    expected = [
        "start_dfu for slave[21]",
        "load_dfu_file, file_size: 1020",
        "set OTA mode for slave[21]",
        "close modbus serial port",
        "wait for device to enter OTA mode",
        f"try open serial port: {port}",
        "Device entered OTA prep mode",
        "Device entered OTA mode",
        "Device validated FW info",
        "Device validated FW info, send data, offset: 0",
        "Device send FW data, offset: 499",
        "Device send FW data, offset: 998",
        "OTA finished",
    ]
    assert [m for m in ota if m in expected] == expected
    assert (20, "start_dfu for slave[21]") in lines(records, "qn_device_sdk.corvane.device_ota")
    assert (20, f"Connected to port: {port}") in lines(records, "qn_device_sdk.serial.serialport")

    client = lines(records, "qn_device_sdk.python.corvane.modbus_client")
    assert [m for lvl, m in client if m.startswith("DFU state")] == [
        "DFU state: Starting", "DFU state: Started", "DFU state: Transfer", "DFU state: Completed"]
    assert [m for lvl, m in client if m.startswith("DFU progress")] == ["DFU progress: 99.80%", "DFU progress: 100.00%"]
    failures = [m for lvl, m in client if lvl == 40]
    assert failures.count("Failed to call Python callback: ValueError: boom") == 4
    assert failures.count("Failed to call Python callback: TypeError: 'int' object is not callable") == 2
    assert len(failures) == 6
    # One parser for the hand's record and one for the exchange.
    parsers = [m for _, m in lines(records, "qn_device_sdk.proto.msg_parser") if m.startswith("ParserType: Corvane")]
    assert len(parsers) == 2


CAPTURE_FAILURES = """
import asyncio, logging, sys
sys.path.insert(0, {sim_dir!r})
logging.basicConfig(level=logging.DEBUG, handlers=[_Capture()])
from qn_device_sdk import corvane
from hand_dfu_sim import HandDfuSim

async def main():
    errors = []
    with HandDfuSim(slave_id=22) as sim:
        for path in ("", {small!r}, {small!r}):
            client = corvane.PyModbusClient(sim.port, 22, 115200)
            try:
                await client.start_dfu(path, 0, lambda *a: None, lambda *a: None)
            except RuntimeError as e:
                errors.append(str(e))
    return errors

dump(asyncio.run(main()))
"""


@pytest.mark.timeout(60)
def test_log_lines_of_failed_starts(tmp_path):
    small = write_image(tmp_path, image_bytes(492))
    records, errors = run_captured(CAPTURE_FAILURES.format(sim_dir=SIM_DIR, small=small))
    assert errors == ["Error starting DFU: file path is empty", "Error starting DFU: File size too small",
                      "Error starting DFU: File size too small"]
    client_info = [l for l in lines(records, "qn_device_sdk.python.corvane.modbus_client") if l[0] == 20]
    assert client_info == [(20, e) for e in errors]
    ota = lines(records, "qn_device_sdk.corvane.device_ota")
    assert (40, "Error reading ota file, file_size: 512") in ota
    assert (40, "Error loading ota file: File size too small") in ota
    # A bad image leaves the hand free: the second start with it fails the same way.
    assert ota[-2:] == [(40, "Error reading ota file, file_size: 512"), (40, "Error loading ota file: File size too small")]
    assert [m for lvl, m in ota if lvl == 30] == []
    # The empty path failed before the hand's record was made: its parser came with the second call.
    parser_lines = [(i, m) for i, (name, _, _, _, m) in enumerate(records)
                    if name == "qn_device_sdk.proto.msg_parser" and m.startswith("ParserType: Corvane")]
    first_failure = next(i for i, r in enumerate(records) if r[4] == "Error starting DFU: file path is empty")
    assert len(parser_lines) == 1 and parser_lines[0][0] > first_failure
