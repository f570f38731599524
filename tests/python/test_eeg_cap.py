"""The eeg_cap module: its registration order, sample buffers and callbacks fed through a parser and its
dispatch task, the lead-off procedure, and the cap's request frames."""
import asyncio
import gc
import json
import math
import threading
import weakref

import pytest

import qn_device_sdk as qn
from frames import frame_v2
from enumerations import EEG_CAP
from support import run_captured, run_python, wait_until

eeg = pytest.importorskip("eeg_cap_proto_pb2")
from cap_frames import (  # noqa: E402  (needs the generated schema on the path)
    ZERO_FRAME, Cap, config_reply, eeg_data, imu_record, raw_frame)

ec = qn.eeg_cap
DATA_LOGGER = "qn_device_sdk.eeg_cap.data"
UV_PER_COUNT_GAIN_1 = 0.5364418029785156  # 9 / 2^24 volts, in microvolts


# ---- the module --------------------------------------------------------------------------------------

def test_module_registration_order_and_signatures():
    names = ec.__all__
    assert names[:8] == list(EEG_CAP)  # the enumerations first
    functions = [n for n in names[8:]]
    expected = {
        "set_eeg_buffer_cfg": "(eeg_buffer_len)", "set_imu_buffer_cfg": "(imu_buffer_len)",
        "clear_eeg_buffer": "()", "clear_imu_buffer": "()", "clear_imp_eeg_buffers": "()",
        "get_eeg_buffer": "(take, clean)", "get_imu_buffer": "(take, clean)", "parse_eeg_data": "(data, gain)",
        "calculate_fft_data": "(data, fs)", "apply_impendance_filter": "(data, channel)",
        "set_msg_resp_callback": "(func)", "set_eeg_data_callback": "(func)",
        "set_imu_data_callback": "(func)", "set_imp_data_callback": "(func)",
    }
    # Other functions of the module are registered around these; their relative order is fixed.
    assert [n for n in functions if n in expected] == list(expected)
    for name, sig in expected.items():
        f = getattr(ec, name)
        assert f.__text_signature__ == sig
        assert f.__doc__ is None
        assert f.__module__ == "eeg_cap"


# ---- functions without a device ------------------------------------------------------------------------

def test_parse_eeg_data_converts_one_frame_with_the_given_gain():
    counts = [0] * 32
    counts[0], counts[8], counts[31] = 1, -1, -(2 ** 23)
    values = ec.parse_eeg_data(raw_frame(counts), ec.EegSignalGain.GAIN_1)
    assert len(values) == 32
    assert values[0] == UV_PER_COUNT_GAIN_1 and values[8] == -UV_PER_COUNT_GAIN_1 and values[31] == -4.5e6
    assert ec.parse_eeg_data(raw_frame(counts), ec.EegSignalGain.GAIN_24)[0] == 0.022351741790771484
    assert ec.parse_eeg_data(ZERO_FRAME, gain=ec.EegSignalGain.GAIN_1) == [0.0] * 32
    assert ec.parse_eeg_data(b"", ec.EegSignalGain.GAIN_1) == []


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: ec.parse_eeg_data(bytearray(108), ec.EegSignalGain.GAIN_1), TypeError,
         "argument 'data': 'bytearray' object cannot be converted to 'PyBytes'"),
        (lambda: ec.parse_eeg_data(ZERO_FRAME, 1), TypeError,
         "argument 'gain': 'int' object cannot be converted to 'EegSignalGain'"),
        (lambda: ec.parse_eeg_data(ZERO_FRAME, ec.EegSampleRate.SR_250Hz), TypeError,
         "argument 'gain': 'EegSampleRate' object cannot be converted to 'EegSignalGain'"),
        (lambda: ec.get_eeg_buffer(1, 1), TypeError, "argument 'clean': 'int' object cannot be converted to 'PyBool'"),
        (lambda: ec.get_imu_buffer("1", False), TypeError, "argument 'take': "),
        (lambda: ec.get_eeg_buffer(-1, False), OverflowError, ""),
        (lambda: ec.set_eeg_buffer_cfg(-1), OverflowError, ""),
        (lambda: ec.set_imu_buffer_cfg(2 ** 64), OverflowError, ""),
        (lambda: ec.set_msg_resp_callback(), TypeError, "set_msg_resp_callback() missing 1 required positional"),
        (lambda: ec.clear_eeg_buffer(1), TypeError, ""),
    ],
)
def test_argument_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert str(info.value).startswith(text)


def test_numpy_bool_is_accepted_for_clean():
    np = pytest.importorskip("numpy")
    assert ec.get_eeg_buffer(0, np.bool_(False)) == []
    assert ec.get_imu_buffer(take=0, clean=np.bool_(True)) == []


# ---- buffers and callbacks through a parser ---------------------------------------------------------------

def reset_leadoff():
    """The lead-off procedure as a fresh process has it: single mode on chip 1 at the default
    frequency and current, no impedance yet, empty windows, no run and no sender. Only a start and
    a stop of a check reach that state; a client that never connected sends nothing."""
    async def start_and_stop():
        idle = qn.PyTcpClient("127.0.0.1", 9)
        with pytest.raises(RuntimeError, match="No active connection"):
            await idle.start_leadoff_check(False, ec.LeadOffFreq.Ac31p2hz, ec.LeadOffCurrent.Cur6nA)
        with pytest.raises(RuntimeError, match="No active connection"):
            await idle.stop_leadoff_check()

    asyncio.run(start_and_stop())


@pytest.fixture
def fresh():
    """Buffers empty at the default limits, no impedance callable, the lead-off procedure as at
    the start, filter banks from zero state."""
    reset_leadoff()
    for f in (ec.clear_eeg_buffer, ec.clear_imu_buffer, ec.clear_imp_eeg_buffers):
        f()
    ec.set_eeg_buffer_cfg(1000)
    ec.set_imu_buffer_cfg(1000)
    ec.get_eeg_buffer(0, True)
    ec.get_imu_buffer(0, True)
    ec.set_imp_data_callback(None)
    qn.set_env_noise_filter_cfg(qn.NoiseTypes.FIFTY_AND_SIXTY, 250.0)
    yield
    # Let go of the test's callables (and through them of its parser and dispatch task).
    for setter in (ec.set_msg_resp_callback, ec.set_imp_data_callback, ec.set_eeg_data_callback,
                   ec.set_imu_data_callback):
        setter(None)


async def cap():
    return await Cap(qn, ec).start()


@pytest.mark.asyncio
@pytest.mark.timeout(60)
async def test_eeg_packets_fill_the_buffer_and_take_removes_them(fresh):
    c = await cap()
    c.send(config_reply(1, 1, 1))  # GAIN_1: one count is UV_PER_COUNT_GAIN_1
    await c.sync()
    c.replies.clear()
    counts = list(range(32))
    for first in (1, 5):
        c.send(eeg_data(first, 4, raw_frame(counts)))
    await c.sync()
    assert c.replies == []  # data is not a reply
    rows = ec.get_eeg_buffer(2, False)
    assert [r[0] for r in rows] == [7.0, 8.0]
    assert rows[0][1:] == [n * UV_PER_COUNT_GAIN_1 for n in counts]
    assert [r[0] for r in ec.get_eeg_buffer(3, True)] == [4.0, 5.0, 6.0]
    assert ec.get_eeg_buffer(10, False) == []  # clean emptied the rest

    c.send(eeg_data(9, 4), eeg_data(13, 1, b"\x00" * 50))
    await c.sync()
    assert [r[0] for r in ec.get_eeg_buffer(100, False)] == [9.0, 10.0, 11.0, 12.0, 13.0]
    c.send(eeg_data(20, 3))
    await c.sync()
    assert ec.get_eeg_buffer(0, False) == []
    assert ec.get_eeg_buffer(0, True) == []
    assert ec.get_eeg_buffer(10, False) == []


@pytest.mark.asyncio
@pytest.mark.timeout(60)
async def test_limits_apply_from_the_next_append(fresh):
    c = await cap()
    ec.set_eeg_buffer_cfg(3)
    c.send(eeg_data(1, 4))
    await c.sync()
    assert [r[0] for r in ec.get_eeg_buffer(10, False)] == [2.0, 3.0, 4.0]
    ec.set_eeg_buffer_cfg(0)
    c.send(eeg_data(5, 4))
    await c.sync()
    assert ec.get_eeg_buffer(10, False) == []

    ec.set_imu_buffer_cfg(2)
    c.send(*(imu_record(n) for n in range(1, 6)))
    await c.sync()
    assert ec.get_imu_buffer(10, False) == [[4.0], [5.0]]
    with pytest.raises(OverflowError):
        ec.set_imu_buffer_cfg(-1)
    c.send(*(imu_record(n) for n in range(6, 9)))
    await c.sync()
    assert ec.get_imu_buffer(10, True) == [[7.0], [8.0]]  # the limit of 2 still holds


@pytest.mark.asyncio
@pytest.mark.timeout(60)
async def test_imu_rows_hold_the_vectors_present(fresh):
    c = await cap()
    c.send(
        imu_record(1, accel=(1.5, -2.0, 3.25), gyro=(4.0, 5.0, 6.0), mag=(7.0, 8.0, 9.5)),
        imu_record(2, accel=(1.5, -2.0, 3.25), mag=(7.0, 8.0, 9.5)),
        imu_record(3),
        imu_record(16_777_217, gyro=(0.1, 0.0, 0.0)),
    )
    await c.sync()
    rows = ec.get_imu_buffer(10, False)
    assert rows[0] == [1.0, 1.5, -2.0, 3.25, 4.0, 5.0, 6.0, 7.0, 8.0, 9.5]
    assert rows[1] == [2.0, 1.5, -2.0, 3.25, 7.0, 8.0, 9.5]
    assert rows[2] == [3.0]
    # Values carry 32-bit precision; the sequence number stays exact.
    assert rows[3] == [16_777_217.0, float(eeg.ImuValue(cord_x=0.1).cord_x), 0.0, 0.0]
    assert ec.get_imu_buffer(10, False) == []
    c.send(imu_record(4))
    await c.sync()
    ec.clear_imu_buffer()
    assert ec.get_imu_buffer(10, False) == []


@pytest.mark.asyncio
@pytest.mark.timeout(60)
async def test_configuration_scales_rows_and_a_change_empties_the_buffer(fresh):
    c = await cap()
    c.send(config_reply(1, 7, 1, msg_id=3))  # GAIN_24
    await c.sync()
    c.send(eeg_data(1, 2, raw_frame([24] * 32)))
    c.send(config_reply(1, 7, 1))  # unchanged: nothing emptied
    await c.sync()
    rows = ec.get_eeg_buffer(10, False)
    assert [r[1] for r in rows] == [UV_PER_COUNT_GAIN_1] * 2
    c.send(eeg_data(3, 2), config_reply(1, 7, 2))  # the source changes
    await c.sync()
    assert ec.get_eeg_buffer(10, False) == []
    # Configuration replies reach the reply callable too.
    configs = [r["Mcu2App"]["eeg"]["config"] for r in c.replies]
    assert configs[0] == {"freq": "EEG_SR_250Hz", "gain": "EEG_GAIN_24", "source": "NORMAL"}
    assert c.replies[0]["Mcu2App"]["msgId"] == 3
    assert configs[-1]["source"] == "SHORTED"


@pytest.mark.asyncio
@pytest.mark.timeout(60)
async def test_replies_reach_the_callable_on_a_runtime_thread(fresh):
    c = await cap()
    seen = []

    def on_reply(text):
        seen.append((threading.current_thread() is threading.main_thread(), json.loads(text)))
        # No lock of the cap's state is held while this runs.
        ec.get_eeg_buffer(0, False)
        ec.set_msg_resp_callback(on_reply)

    ec.set_msg_resp_callback(on_reply)
    data_calls = []
    ec.set_eeg_data_callback(lambda *a: data_calls.append(a))
    ec.set_imu_data_callback(lambda *a: data_calls.append(a))
    c.send(
        eeg.MainApp(msg_id=11, err=1),
        eeg.MainApp(msg_id=12, imu=eeg.ImuAcqResponse(config=eeg.ImuConfig(freq=2))),
        eeg.MainApp(msg_id=13, eeg=eeg.EegAcqResponse(mode=2)),
        eeg_data(1, 4), imu_record(1),
    )
    # A request that a parser happened to read back is handed on like a reply.
    c.parser.receive_data(frame_v2("Sondral", eeg.AppBle(msg_id=14).SerializeToString(), source=2, destination=1))
    await wait_until(lambda: len(seen) == 4, "the four replies")
    assert [main for main, _ in seen] == [False] * 4
    assert [r for _, r in seen] == [
        {"Mcu2App": {"msgId": 11, "err": "CONFIG_ERR_HARDWARE"}},
        {"Mcu2App": {"msgId": 12, "imu": {"config": {"freq": "IMU_SR_100Hz"}}}},
        {"Mcu2App": {"msgId": 13, "eeg": {"mode": "EEG_MODE_LEAD_OFF"}}},
        {"App2Ble": {"msgId": 14}},
    ]
    assert data_calls == []  # the data slots are stored, never called


@pytest.mark.asyncio
@pytest.mark.timeout(60)
async def test_raising_or_missing_callables_do_not_stop_the_dispatch(fresh):
    c = await cap()
    calls = []

    def raises(text):
        calls.append(json.loads(text)["Mcu2App"]["msgId"])
        raise ValueError("from the callback")

    ec.set_msg_resp_callback(raises)
    c.send(eeg.MainApp(msg_id=1), eeg.MainApp(msg_id=2))
    await wait_until(lambda: calls == [1, 2], "the calls of the raising callable")
    ec.set_msg_resp_callback(None)  # stored like any object: the call fails inside Python
    c.send(eeg.MainApp(msg_id=3))
    ec.set_msg_resp_callback(5)
    c.send(eeg.MainApp(msg_id=4))
    ec.set_msg_resp_callback(c.on_reply)
    c.send(eeg_data(1, 1))
    await c.sync()
    assert [r[0] for r in ec.get_eeg_buffer(10, False)] == [1.0]


def test_replacing_a_callable_releases_the_previous_one():
    class Callable:
        def __call__(self, *args):
            pass

    for setter in (ec.set_msg_resp_callback, ec.set_eeg_data_callback, ec.set_imu_data_callback,
                   ec.set_imp_data_callback):
        first = Callable()
        ref = weakref.ref(first)
        setter(first)
        del first
        gc.collect()
        assert ref() is not None  # held by the slot
        setter(Callable())
        gc.collect()
        assert ref() is None


def test_a_released_callable_may_use_its_slot():
    # Releasing the replaced callable runs its __del__, which here stores into the same slot: the
    # slot's lock must be free by then. (A fresh interpreter: a hang ends in the timeout.)
    proc = run_python(
        """
import qn_device_sdk as qn
ec = qn.eeg_cap
class Callable:
    def __call__(self, *args):
        pass
    def __del__(self):
        for setter in SETTERS:
            setter(KEEP)
SETTERS = (ec.set_msg_resp_callback, ec.set_eeg_data_callback, ec.set_imu_data_callback, ec.set_imp_data_callback)
KEEP = print
for setter in SETTERS:
    setter(Callable())
    setter(KEEP)
print("done")
""",
        timeout=30,
    )
    assert proc.stdout.strip() == "done"


@pytest.mark.asyncio
@pytest.mark.timeout(60)
async def test_leadoff_packets_give_impedances_not_samples(fresh):
    c = await cap()
    results = []

    def on_impedances(chip, values):
        results.append((threading.current_thread() is threading.main_thread(), chip, values))
        if len(results) == 1:
            raise RuntimeError("discarded")

    ec.set_imp_data_callback(on_impedances)
    for first in range(0, 248, 4):
        c.send(eeg_data(first, 4, chip=1))
        c.send(eeg_data(first, 4, chip=2))  # not the accepted chip
    await c.sync()
    assert results == []
    c.send(eeg_data(248, 4, chip=1))  # 252 packets: the newest 250 are used
    await c.sync()
    assert len(results) == 1
    on_main, chip, values = results[0]
    assert not on_main and chip == 1
    assert values == [-10.0] * 8 + [0.0] * 24  # zero samples through filters at zero state
    for first in range(252, 502, 4):
        c.send(eeg_data(first, 4, chip=1))
    await c.sync()
    assert [r[1] for r in results] == [1, 1]  # the raising callable is called again
    assert ec.get_eeg_buffer(1000, False) == []

    # Emptying the windows restarts the window: 248 more packets give nothing yet.
    for first in range(0, 248, 4):
        c.send(eeg_data(first, 4, chip=1))
    await c.sync()
    ec.clear_imp_eeg_buffers()
    for first in range(0, 4, 4):
        c.send(eeg_data(first, 4, chip=1))
    await c.sync()
    assert len(results) == 2


# ---- log records (each in a fresh interpreter: the logging bridge fixes levels at first use) ----------

def captured_cap_run(body):
    records, value = run_captured(
        f"""
import asyncio, sys
sys.path[:0] = {list(__import__('sys').path)!r}
logging.basicConfig(level=logging.DEBUG, handlers=[_Capture()])
import qn_device_sdk as qn
from cap_frames import *
ec = qn.eeg_cap
async def main():
    c = await Cap(qn, ec).start()
{body}
    await c.sync()
asyncio.run(main())
dump()
""",
        timeout=90,
    )
    return [(r[1], r[4]) for r in records if r[0] == DATA_LOGGER]


def test_sequence_numbers_are_checked_and_logged():
    lines = captured_cap_run(
        """
    c.send(eeg_data(996, 4))        # 996..999
    c.send(eeg_data(1000, 4))       # continuous, a multiple of 1000
    c.send(eeg_data(1005, 4))       # 1004 is missing
    c.send(eeg_data(4294967295, 1)) # a gap
    c.send(eeg_data(0, 2))          # wraps: continuous, a multiple of 1000
    await c.sync()
    ec.get_eeg_buffer(2, False)     # takes 0 and 1: the newest left is 4294967295
    c.send(eeg_data(2, 1))
    await c.sync()
    ec.clear_eeg_buffer()
    c.send(eeg_data(77, 1))         # the first packet after emptying is not checked
"""
    )
    assert lines == [
        (20, "EEG SeqNum: 1000"),
        (30, "EEG SeqNum not continuous: 1003 -> 1005"),
        (30, "EEG SeqNum not continuous: 1008 -> 4294967295"),
        (20, "EEG SeqNum: 0"),
        (30, "EEG SeqNum not continuous: 4294967295 -> 2"),
    ]


def test_configuration_changes_and_dropped_samples_are_logged():
    lines = captured_cap_run(
        """
    c.send(config_reply(0, 0, 0))   # equal to the initial configuration: nothing
    c.send(config_reply(2, 3, 4))
    c.send(config_reply(2, 3, 4))
    ec.set_eeg_buffer_cfg(2)
    c.send(eeg_data(1, 4))
    await c.sync()
    ec.get_eeg_buffer(0, False)
    ec.get_eeg_buffer(0, False)     # nothing dropped since the last read
    for first in range(5, 253, 4):  # lead-off data: never in the buffer
        c.send(eeg_data(first, 4, chip=1))
    c.send(eeg_data(253, 2, chip=1))
"""
    )
    assert lines == [
        (20, 'Updated eeg config: {"freq":"EEG_SR_500Hz","gain":"EEG_GAIN_4","source":"TEST_SIGNAL"}'),
        (30, "EEG buffer full: 2 oldest packets were dropped since the last read"),
        (10, "Chip1, offset:0, len: 250, seqNum from 5 to 254"),
    ]


def test_an_exception_in_a_callable_is_discarded_silently():
    proc = run_python(
        f"""
import asyncio, sys
sys.path[:0] = {list(__import__('sys').path)!r}
import qn_device_sdk as qn
from cap_frames import *
ec = qn.eeg_cap
async def main():
    c = await Cap(qn, ec).start()
    def raises(*a):
        raise KeyError("never shown")
    ec.set_msg_resp_callback(raises)
    ec.set_imp_data_callback(raises)
    c.send(eeg.MainApp(msg_id=1))
    for first in range(0, 252, 4):
        c.send(eeg_data(first, 4, chip=1))
    ec.set_msg_resp_callback(c.on_reply)
    await c.sync()
    print("done")
asyncio.run(main())
""",
        timeout=90,
    )
    assert proc.stdout.strip() == "done"
    assert "never shown" not in proc.stderr and "Traceback" not in proc.stderr


# ---- the lead-off loop and the request frames (test-only module, a process of its own) -----------------

def run_testeeg(body):
    proc = run_python(
        f"""
import asyncio, sys
sys.path[:0] = {list(__import__('sys').path)!r}
import _qn_testeeg as t
from cap_frames import *
from frames import frame_v2
{body}
print("passed")
""",
        timeout=120,
    )
    assert proc.stdout.strip().endswith("passed"), proc.stdout + proc.stderr
    assert "Traceback" not in proc.stderr, proc.stderr


def test_loop_mode_moves_through_the_chips_with_the_sender():
    run_testeeg(
        """
async def main():
    c = await Cap(t, t).start()
    results, sent = [], []
    def sender(chip, freq, current):
        msg_id, frames = t.encode_leadoff_start(chip, freq, current)
        sent.append((chip, freq, current, msg_id, split_frames(frames)))
    t.install_sender(sender)
    t.set_imp_data_callback(lambda chip, values: results.append((chip, values)))
    t.start_leadoff(True, t.LeadOffFreq.AcFdr4, t.LeadOffCurrent.Cur24uA)
    t.set_next_msg_id(50)
    expected = [1, 2, 3, 4, 1]
    for round, chip in enumerate(expected):
        assert t.leadoff_chip() == chip
        for first in range(0, 252, 4):
            c.send(eeg_data(first, 4, chip=chip % 4 + 1))  # another chip's packets are dropped
            c.send(eeg_data(first, 4, chip=chip))
        await c.sync()
        assert [r[0] for r in results] == expected[:round + 1]
    assert [s[:3] for s in sent] == [(2, 4, 4), (3, 4, 4), (4, 4, 4), (1, 4, 4), (2, 4, 4)]
    for i, (chip, _, _, msg_id, frames) in enumerate(sent):
        assert msg_id == 51 + 2 * i
        (dest_off, off), (dest_on, on) = frames
        assert dest_off == dest_on == 0
        off, on = eeg.AppMain.FromString(off), eeg.AppMain.FromString(on)
        assert off.msg_id == msg_id - 1 and off.eeg.HasField("enable") and not off.eeg.enable.value
        assert on.msg_id == msg_id and on.eeg.mode == 2 and on.eeg.enable.value
        assert (on.eeg.lead_off.chip, on.eeg.lead_off.ac_freq, on.eeg.lead_off.current) == (chip, 4, 4)
    # Every callback has all 32 values: measured chips -10.0 (zero samples), the others 0.0.
    assert results[1][1] == [-10.0] * 16 + [0.0] * 16
    assert all(v == -10.0 for v in results[3][1])

    # A new start accepts chip 1 again and forgets the impedances.
    t.start_leadoff(False, t.LeadOffFreq.Ac31p2hz, t.LeadOffCurrent.Cur6nA)
    for first in range(0, 252, 4):
        c.send(eeg_data(first, 4, chip=1))
    await c.sync()
    assert results[-1] == (1, [-10.0] * 8 + [0.0] * 24)
    assert len(sent) == 5 and t.leadoff_chip() == 1
asyncio.run(main())
"""
    )


# (builder, message, destination). The requests the cap's commands send.
REQUESTS = """
B = eeg
requests = [
    (t.encode_app_to_mcu, B.AppMain(msg_id=1, device_info_req=B.BoolValue(value=True)), 0,
     "080132020801"),
    (t.encode_app_to_mcu, B.AppMain(msg_id=2, eeg=B.EegAcqRequest(enable=B.BoolValue(value=True), mode=1)), 0,
     "0802" "1a06" "32020801" "3801"),
    (t.encode_app_to_mcu, B.AppMain(msg_id=3, eeg=B.EegAcqRequest(enable=B.BoolValue())), 0, "08031a023200"),
    (t.encode_app_to_mcu, B.AppMain(msg_id=4, eeg=B.EegAcqRequest(
        config_req=B.BoolValue(value=True), lead_off_req=B.BoolValue(value=True), mode_req=B.BoolValue(value=True))), 0,
     "08041a0c220208012a02080142020801"),
    (t.encode_app_to_mcu, B.AppMain(msg_id=5, eeg=B.EegAcqRequest(
        config=B.EegConfig(freq=2, gain=7, source=1), enable=B.BoolValue())), 0, "08051a0a1206080210071801" "3200"),
    (t.encode_app_to_mcu, B.AppMain(msg_id=6, eeg=B.EegAcqRequest(config=B.EegConfig(), enable=B.BoolValue())), 0,
     "08061a0412003200"),
    (t.encode_app_to_mcu, B.AppMain(msg_id=6, imu=B.ImuAcqRequest(config=B.ImuConfig(freq=2))), 0, "080622041202" "0802"),
    (t.encode_app_to_mcu, B.AppMain(msg_id=8, imu=B.ImuAcqRequest(enable=B.BoolValue())), 0, "080822022200"),
    (t.encode_app_to_mcu, B.AppMain(msg_id=300, imu=B.ImuAcqRequest(config_req=B.BoolValue(value=True))), 0, None),
    (t.encode_app_to_ble, B.AppBle(msg_id=1, wifi_config_req=B.BoolValue(value=True)), 1, "08013a020801"),
    (t.encode_app_to_ble, B.AppBle(msg_id=2, wifi_status_req=B.BoolValue(value=True)), 1, "080242020801"),
    (t.encode_app_to_ble, B.AppBle(msg_id=4, device_info=B.DeviceInfoConfig(model="M1", sn="S2")), 1,
     "08041a080a024d31120253" "32"),
    (t.encode_app_to_ble, B.AppBle(msg_id=7, wifi_config=B.WiFiConfig(
        band_40mhz=B.UInt32Value(), wpa_config=B.WpaConfig(security=1, ssid="net", password=""))), 1, None),
    (t.encode_app_to_ble, B.AppBle(msg_id=0), 1, ""),
]
"""


def test_request_frames_match_an_independent_encoding():
    run_testeeg(
        REQUESTS
        + """
for build, message, destination, payload_hex in requests:
    payload = message.SerializeToString()
    if payload_hex is not None:
        assert payload.hex() == payload_hex, (payload.hex(), payload_hex)
    msg_id, frame = build(payload)
    assert msg_id == message.msg_id
    assert frame == frame_v2("Sondral", payload, source=2, destination=destination), message

t.set_next_msg_id(5)
msg_id, frames = t.encode_leadoff_start(1, 3, 1)
off = B.AppMain(msg_id=5, eeg=B.EegAcqRequest(enable=B.BoolValue()))
on = B.AppMain(msg_id=6, eeg=B.EegAcqRequest(
    lead_off=B.EegLeadOffConfig(chip=1, ac_freq=3, current=1, freq=0, gain=1), mode=2, enable=B.BoolValue(value=True)))
assert msg_id == 6 and len(frames) == 52
assert frames == frame_v2("Sondral", off.SerializeToString(), 2, 0) + frame_v2("Sondral", on.SerializeToString(), 2, 0)
assert frames[4:11].hex() == "020b0600020000" and frames[23:30].hex() == "020b1400020000"

# Ids wrap after 4,294,967,295 and an id of 0 is not written.
t.set_next_msg_id(4294967295)
msg_id, frames = t.encode_leadoff_start(2, 3, 1)
assert msg_id == 0
(_, first), (_, second) = split_frames(frames)
assert eeg.AppMain.FromString(first).msg_id == 4294967295 and not second.startswith(b"\\x08")
"""
    )


def test_request_frames_are_logged_as_json():
    records, _ = run_captured(
        f"""
import sys
sys.path[:0] = {list(__import__('sys').path)!r}
logging.basicConfig(level=logging.DEBUG, handlers=[_Capture()])
import _qn_testeeg as t
import eeg_cap_proto_pb2 as eeg
t.set_next_msg_id(9)
t.encode_leadoff_start(3, 2, 4)
t.encode_app_to_ble(eeg.AppBle(msg_id=3, wifi_config=eeg.WiFiConfig(
    wpa_config=eeg.WpaConfig(security=2, ssid="lab", password="pw"))).SerializeToString())
dump()
"""
    )
    lines = [(r[1], r[4]) for r in records if r[0] == "qn_device_sdk.proto.eeg_cap.msg_builder.eeg_cap_msg_builder"]
    assert lines == [
        (20, 'encode_app_to_mcu: {"msgId":9,"eeg":{"enable":{}}}'),
        (20, 'encode_app_to_mcu: {"msgId":10,"eeg":{"leadOff":{"chip":"CHIP_3","acFreq":"AC_7P8HZ",'
             '"current":"CUR_24uA","gain":"EEG_GAIN_1"},"enable":{"value":true},"mode":"EEG_MODE_LEAD_OFF"}}'),
        (20, 'encode_app_to_ble: {"msgId":3,"wifiConfig":{"wpaConfig":{"security":"SECURITY_WPA2_MIXED_PSK",'
             '"ssid":"lab","password":"********"}}}'),
    ]
