"""The EEG-cap commands of PyTcpClient against a fake cap on a loopback TCP server.

What the cap receives is split into frames here (the CRC recomputed independently) and the
payloads decoded with python protobuf, so that a fault shared by the SDK's encoder and decoder
cannot hide."""
import asyncio
import os
import sys

import pytest

import qn_device_sdk as qn
from qn_device_sdk import eeg_cap as ec
from cap_frames import app_frames
from support import first_error, run_captured, wait_until

SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim")
sys.path.insert(0, SIM)
from fake_eeg_cap import FakeEegCap  # noqa: E402

pb = pytest.importorskip("eeg_cap_proto_pb2")

BUILDER = "qn_device_sdk.proto.eeg_cap.msg_builder.eeg_cap_msg_builder"
DATA = "qn_device_sdk.eeg_cap.data"

METHODS = [
    ("send_command", "($self, msg_id, data)"),
    ("connect", "($self, py_parser)"),
    ("get_data_stream", "($self)"),
    ("get_device_info", "($self)"),
    ("start_leadoff_check", "($self, loop_check, freq, current)"),
    ("stop_leadoff_check", "($self)"),
    ("start_eeg_stream", "($self)"),
    ("stop_eeg_stream", "($self)"),
    ("start_imu_stream", "($self)"),
    ("stop_imu_stream", "($self)"),
    ("get_eeg_config", "($self)"),
    ("get_imu_config", "($self)"),
    ("set_eeg_config", "($self, fs, gain, signal)"),
    ("set_imu_config", "($self, fs)"),
]


def T():
    return pb.BoolValue(value=True)


def F():
    return pb.BoolValue(value=False)


def eeg_off(msg_id):
    return pb.AppMain(msg_id=msg_id, eeg=pb.EegAcqRequest(enable=F()))


def leadoff_on(msg_id, chip, freq, current):
    lead_off = pb.EegLeadOffConfig(chip=chip, ac_freq=freq, current=current, freq=0, gain=1)
    return pb.AppMain(msg_id=msg_id, eeg=pb.EegAcqRequest(lead_off=lead_off, mode=2, enable=T()))


# (method, positional arguments, keyword arguments, the AppMain fields besides msg_id)
COMMANDS = [
    ("get_device_info", (), {}, dict(device_info_req=T())),
    ("start_eeg_stream", (), {}, dict(eeg=pb.EegAcqRequest(enable=T(), mode=1))),
    ("stop_eeg_stream", (), {}, dict(eeg=pb.EegAcqRequest(enable=F()))),
    ("start_imu_stream", (), {}, dict(imu=pb.ImuAcqRequest(enable=T()))),
    ("stop_imu_stream", (), {}, dict(imu=pb.ImuAcqRequest(enable=F()))),
    ("get_eeg_config", (), {}, dict(eeg=pb.EegAcqRequest(config_req=T(), lead_off_req=T(), mode_req=T()))),
    ("get_imu_config", (), {}, dict(imu=pb.ImuAcqRequest(config_req=T()))),
    ("set_eeg_config", (ec.EegSampleRate.SR_500Hz, ec.EegSignalGain.GAIN_24, ec.EegSignalSource.NORMAL), {},
     dict(eeg=pb.EegAcqRequest(config=pb.EegConfig(freq=2, gain=7, source=1), enable=F()))),
    ("set_eeg_config", (), dict(signal=ec.EegSignalSource.TEST_SIGNAL, fs=ec.EegSampleRate.SR_2000Hz,
                                gain=ec.EegSignalGain.GAIN_1),
     dict(eeg=pb.EegAcqRequest(config=pb.EegConfig(freq=4, gain=1, source=4), enable=F()))),
    # Members of value 0: the configuration is still sent, as an empty sub-message.
    ("set_eeg_config", (ec.EegSampleRate.SR_None, ec.EegSignalGain.GAIN_NONE, ec.EegSignalSource.SIGNAL_NONE), {},
     dict(eeg=pb.EegAcqRequest(config=pb.EegConfig(), enable=F()))),
    ("set_imu_config", (ec.ImuSampleRate.SR_100Hz,), {}, dict(imu=pb.ImuAcqRequest(config=pb.ImuConfig(freq=2)))),
    ("set_imu_config", (), dict(fs=ec.ImuSampleRate.SR_NONE), dict(imu=pb.ImuAcqRequest(config=pb.ImuConfig()))),
    ("stop_leadoff_check", (), {}, dict(eeg=pb.EegAcqRequest(enable=F()))),
]


@pytest.fixture
def cap():
    with FakeEegCap() as c:
        yield c


async def connected(cap):
    client = qn.PyTcpClient("127.0.0.1", cap.port)
    assert await client.connect(qn.MessageParser("cap", qn.MsgType.Sondral)) == ()
    assert cap.wait_connections(1)
    return client


async def frames_from(cap, start, count):
    """The first `count` frames the cap received from byte `start` on."""
    await wait_until(lambda: len(app_frames(cap.received[start:])[0]) >= count, f"{count} frames at the cap")
    frames, rest = app_frames(cap.received[start:])
    assert len(frames) == count and rest == b"", "more bytes than expected reached the cap"
    return frames


def test_method_table_and_signatures():
    assert [k for k in vars(qn.PyTcpClient) if not k.startswith("__")] == [name for name, _ in METHODS]
    for name, signature in METHODS:
        assert getattr(qn.PyTcpClient, name).__text_signature__ == signature


@pytest.mark.asyncio
@pytest.mark.parametrize("name, args, kwargs, fields", COMMANDS)
async def test_each_command_sends_its_request(cap, name, args, kwargs, fields):
    client = await connected(cap)
    msg_id = await getattr(client, name)(*args, **kwargs)
    expected = pb.AppMain(msg_id=msg_id, **fields)
    [(destination, payload)] = await frames_from(cap, 0, 1)
    assert destination == 0  # the cap's main controller
    assert pb.AppMain.FromString(payload) == expected
    assert payload == expected.SerializeToString()
    # The next request carries the next id.
    assert await client.get_imu_config() == msg_id + 1


def test_first_requests_of_a_process_on_the_wire():
    """In a fresh process the ids start at 1; the payloads are the cap's documented bytes."""
    records, value = run_captured(
        f"""
logging.basicConfig(level=logging.DEBUG, handlers=[_Capture()])
import asyncio, sys
sys.path.insert(0, {SIM!r})
import qn_device_sdk as qn
from qn_device_sdk import eeg_cap as ec
from fake_eeg_cap import FakeEegCap
async def main():
    with FakeEegCap() as cap:
        c = qn.PyTcpClient("127.0.0.1", cap.port)
        await c.connect(qn.MessageParser("cap", qn.MsgType.Sondral))
        ids = [await c.get_device_info(), await c.start_eeg_stream(), await c.stop_eeg_stream(),
               await c.get_eeg_config(),
               await c.set_eeg_config(ec.EegSampleRate.SR_500Hz, ec.EegSignalGain.GAIN_24, ec.EegSignalSource.NORMAL),
               await c.set_imu_config(ec.ImuSampleRate.SR_100Hz), await c.start_imu_stream(),
               await c.stop_imu_stream(), await c.get_imu_config(),
               await c.set_eeg_config(ec.EegSampleRate.SR_None, ec.EegSignalGain.GAIN_NONE,
                                      ec.EegSignalSource.SIGNAL_NONE)]
        assert cap.wait_received(220)
        return [ids, cap.received.hex()]
dump(asyncio.run(main()))
"""
    )
    ids, received = value
    assert ids == list(range(1, 11))
    frames, rest = app_frames(bytes.fromhex(received))
    assert rest == b""
    assert [d for d, _ in frames] == [0] * 10
    assert [p.hex(" ") for _, p in frames] == [
        "08 01 32 02 08 01",
        "08 02 1a 06 32 02 08 01 38 01",
        "08 03 1a 02 32 00",
        "08 04 1a 0c 22 02 08 01 2a 02 08 01 42 02 08 01",
        "08 05 1a 0a 12 06 08 02 10 07 18 01 32 00",
        "08 06 22 04 12 02 08 02",
        "08 07 22 04 22 02 08 01",
        "08 08 22 02 22 00",
        "08 09 22 04 1a 02 08 01",
        "08 0a 1a 04 12 00 32 00",
    ]
    first = bytes.fromhex(received)[:19]
    assert first[4:11] == bytes.fromhex("020b0600020000")
    logged = [(r[1], r[4]) for r in records if r[0] == BUILDER]
    assert len(logged) == 10
    assert logged[0] == (20, 'encode_app_to_mcu: {"msgId":1,"deviceInfoReq":{"value":true}}')
    assert logged[4] == (20, 'encode_app_to_mcu: {"msgId":5,"eeg":{"config":{"freq":"EEG_SR_500Hz",'
                             '"gain":"EEG_GAIN_24","source":"NORMAL"},"enable":{}}}')


@pytest.mark.asyncio
async def test_lead_off_start_sends_both_requests(cap):
    client = await connected(cap)
    msg_id = await client.start_leadoff_check(False, ec.LeadOffFreq.Dc, ec.LeadOffCurrent.Cur24uA)
    frames = await frames_from(cap, 0, 2)
    assert [d for d, _ in frames] == [0, 0]
    assert [pb.AppMain.FromString(p) for _, p in frames] == [eeg_off(msg_id - 1), leadoff_on(msg_id, 1, 1, 4)]
    assert frames[1][1] == leadoff_on(msg_id, 1, 1, 4).SerializeToString()
    start = len(cap.received)
    msg_id = await client.start_leadoff_check(loop_check=True, current=getattr(ec.LeadOffCurrent, "None"),
                                              freq=ec.LeadOffFreq.AcFdr4)
    frames = await frames_from(cap, start, 2)
    assert [pb.AppMain.FromString(p) for _, p in frames] == [eeg_off(msg_id - 1), leadoff_on(msg_id, 1, 4, 0)]


@pytest.mark.asyncio
async def test_failed_sends_raise_and_spend_their_id(cap):
    client = await connected(cap)
    never_connected = qn.PyTcpClient("127.0.0.1", cap.port)
    first = await client.get_device_info()
    for name, args, kwargs, _ in COMMANDS + [("start_leadoff_check", (False, ec.LeadOffFreq.Dc,
                                                                      ec.LeadOffCurrent.Cur6uA), {}, None)]:
        with pytest.raises(RuntimeError) as err:
            await getattr(never_connected, name)(*args, **kwargs)
        assert str(err.value) == "Failed to send command to TCP server: No active connection"
    # Every failed command drew its id (the lead-off start two).
    assert await client.get_device_info() == first + len(COMMANDS) + 3

    # After the cap has gone, the client is no longer connected once its read loop has seen the
    # reset; a send before that meets the operating system's report of the closed connection.
    cap.close_connections(reset=True)
    err = await first_error(client.stop_eeg_stream, "a send that fails")
    assert str(err) in ("Failed to send command to TCP server: No active connection",
                              "Failed to send command to TCP server: Broken pipe",
                              "Failed to send command to TCP server: Connection reset by peer")


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "name, args, kwargs, text",
    [
        ("set_eeg_config", (1, ec.EegSignalGain.GAIN_1, ec.EegSignalSource.NORMAL), {},
         "argument 'fs': 'int' object cannot be converted to 'EegSampleRate'"),
        ("set_eeg_config", (ec.EegSampleRate.SR_250Hz, ec.EegSampleRate.SR_250Hz, ec.EegSignalSource.NORMAL), {},
         "argument 'gain': 'EegSampleRate' object cannot be converted to 'EegSignalGain'"),
        ("set_eeg_config", (ec.EegSampleRate.SR_250Hz, ec.EegSignalGain.GAIN_1, None), {},
         "argument 'signal': 'NoneType' object cannot be converted to 'EegSignalSource'"),
        ("set_imu_config", (qn.edu.ImuSampleRate.IMU_SR_100,), {},
         "argument 'fs': 'ImuSampleRate' object cannot be converted to 'ImuSampleRate'"),
        ("set_imu_config", (), dict(fs=2), "argument 'fs': 'int' object cannot be converted to 'ImuSampleRate'"),
        ("start_leadoff_check", (1, ec.LeadOffFreq.Dc, ec.LeadOffCurrent.Cur6nA), {},
         "argument 'loop_check': 'int' object cannot be converted to 'PyBool'"),
        ("start_leadoff_check", (True, ec.LeadOffCurrent.Cur6nA, ec.LeadOffCurrent.Cur6nA), {},
         "argument 'freq': 'LeadOffCurrent' object cannot be converted to 'LeadOffFreq'"),
        ("start_leadoff_check", (True, ec.LeadOffFreq.Dc, ec.LeadOffChip.Chip1), {},
         "argument 'current': 'LeadOffChip' object cannot be converted to 'LeadOffCurrent'"),
        ("set_eeg_config", (ec.EegSampleRate.SR_250Hz,), {},
         "PyTcpClient.set_eeg_config() missing 2 required positional arguments: 'gain' and 'signal'"),
        ("get_device_info", (1,), {}, "PyTcpClient.get_device_info() takes no arguments (1 given)"),
    ],
)
async def test_argument_errors_draw_no_id(cap, name, args, kwargs, text):
    client = await connected(cap)
    before = await client.get_eeg_config()
    with pytest.raises(TypeError) as err:
        getattr(client, name)(*args, **kwargs)
    assert str(err.value) == text
    assert await client.get_eeg_config() == before + 1


def test_without_a_running_loop_the_id_is_spent_and_nothing_is_sent():
    records, value = run_captured(
        f"""
logging.basicConfig(level=logging.INFO, handlers=[_Capture()])
import asyncio, sys
sys.path.insert(0, {SIM!r})
import qn_device_sdk as qn
from fake_eeg_cap import FakeEegCap
with FakeEegCap() as cap:
    c = qn.PyTcpClient("127.0.0.1", cap.port)
    try:
        c.get_device_info()
    except RuntimeError as e:
        error = str(e)
    async def main():
        await c.connect(qn.MessageParser("cap", qn.MsgType.Sondral))
        return await c.get_device_info()
    dump([error, asyncio.run(main())])
"""
    )
    assert value == ["no running event loop", 2]
    assert [r[4][:24] for r in records if r[0] == BUILDER] == ["encode_app_to_mcu: {\"msg"] * 2


LEADOFF_PRELUDE = """
logging.basicConfig(level=logging.DEBUG, handlers=[_Capture()])
import asyncio, sys, time
sys.path[:0] = [{sim!r}, {here!r}]
import qn_device_sdk as qn
from qn_device_sdk import eeg_cap as ec
from fake_eeg_cap import FakeEegCap
from cap_frames import eeg_data, mcu_frame
from support import wait_until

def whole_frames(data):
    n = 0
    while len(data) >= 8 and len(data) >= 13 + int.from_bytes(data[6:8], "little"):
        data = data[13 + int.from_bytes(data[6:8], "little"):]
        n += 1
    return n

WINDOW = 250
seq = [1000]
def window(chip):
    # 250 lead-off packets of one chip, four to a message but the last, numbered on.
    out, n = b"", 0
    while n < WINDOW:
        k = min(4, WINDOW - n)
        out += mcu_frame(eeg_data(seq[0] + n, k, chip=chip))
        n += k
    seq[0] += WINDOW
    return out

def windows_measured():
    return sum(1 for r in RECORDS if r[0] == "qn_device_sdk.eeg_cap.data" and "offset:" in r[4])
"""

LEADOFF_SCENARIO = LEADOFF_PRELUDE + """
async def main():
    out = {{"rounds": []}}
    results = []
    ec.set_imp_data_callback(lambda chip, values: results.append([chip, values]))
    with FakeEegCap() as cap:
        def frames_from(start, n):
            return wait_until(lambda: whole_frames(cap.received[start:]) >= n, f"{{n}} frames from byte {{start}}", 20)

        # A start whose send fails still resets the procedure and installs its sender: a window
        # completes, and the request for the next chip fails quietly.
        lonely = qn.PyTcpClient("127.0.0.1", cap.port)
        offline = qn.MessageParser("offline", qn.MsgType.Sondral)
        await offline.start_message_stream()
        try:
            await lonely.start_leadoff_check(True, ec.LeadOffFreq.Ac7p8hz, ec.LeadOffCurrent.Cur24uA)
        except RuntimeError as e:
            out["lonely"] = str(e)
        offline.receive_data(window(1))
        await wait_until(lambda: len(results) == 1, "the result of the lonely window", 20)
        out["lonely_result"] = results.pop()

        parser = qn.MessageParser("cap", qn.MsgType.Sondral)
        client = qn.PyTcpClient("127.0.0.1", cap.port)
        await client.connect(parser)
        await parser.start_message_stream()
        out["start_id"] = await client.start_leadoff_check(True, ec.LeadOffFreq.Ac31p2hz, ec.LeadOffCurrent.Cur6nA)
        await frames_from(0, 2)
        out["start"] = cap.received.hex()
        for n, chip in enumerate([1, 2, 3, 4, 1]):
            before = len(cap.received)
            cap.send(window(chip))
            await wait_until(lambda: len(results) == n + 1, f"the result of chip {{chip}}", 20)
            await frames_from(before, 2)
            out["rounds"].append([results[n], cap.received[before:].hex()])

        # Stopping removes the impedance callable, ends the loop and switches acquisition off.
        # A window of the accepted chip still on its way completes after the stop: it is
        # measured, without a callback, and no further chip is requested.
        stopped_at = len(cap.received)
        out["stop_id"] = await client.stop_leadoff_check()
        await frames_from(stopped_at, 1)
        out["stop"] = cap.received[stopped_at:].hex()
        measured = windows_measured()
        cap.send(window(2))
        await wait_until(lambda: windows_measured() == measured + 1, "the window after the stop", 20)
        out["results_after_stop"] = len(results)
        # The next command is the next thing the cap receives.
        out["info_id"] = await client.get_device_info()
        await frames_from(stopped_at, 2)

        # A new callable receives the following results, of the same chip: the chip stays.
        again = []
        ec.set_imp_data_callback(lambda chip, values: again.append([chip, values]))
        cap.send(window(2))
        try:
            await wait_until(lambda: again, "a result for the new callable", 5)
        except AssertionError:
            pass
        out["again"] = [chip for chip, _ in again]
        out["after_stop"] = cap.received[stopped_at:].hex()

        # A new start begins at chip 1 again, and the loop goes on from there.
        before = len(cap.received)
        out["restart_id"] = await client.start_leadoff_check(True, ec.LeadOffFreq.Ac31p2hz, ec.LeadOffCurrent.Cur6nA)
        await frames_from(before, 2)
        out["restart"] = cap.received[before:].hex()
        before, seen = len(cap.received), len(again)
        cap.send(window(1))
        await wait_until(lambda: len(again) == seen + 1, "the first result after the new start", 20)
        await frames_from(before, 2)
        out["restart_round"] = [again[-1], cap.received[before:].hex()]
    return out
dump(asyncio.run(main()))
"""


# The stop comes while the request for the next chip, its window complete, waits for the client's
# lock behind a command whose bytes the cap does not take in yet. (The window reaches the lead-off
# procedure through a parser of its own: the client reads nothing while its write is stuck.)
LEADOFF_STOP_SCENARIO = LEADOFF_PRELUDE + """
FILLER = 16 * 2**20  # more than the socket buffers between client and cap hold

def requests_built():
    return sum(1 for r in RECORDS if r[0] == {builder!r} and '"leadOff"' in r[4])

async def main():
    out = {{}}
    results = []
    ec.set_imp_data_callback(lambda chip, values: results.append(chip))
    with FakeEegCap() as cap:
        parser = qn.MessageParser("cap", qn.MsgType.Sondral)
        client = qn.PyTcpClient("127.0.0.1", cap.port)
        await client.connect(parser)
        await parser.start_message_stream()
        side = qn.MessageParser("side", qn.MsgType.Sondral)
        await side.start_message_stream()
        out["start_id"] = await client.start_leadoff_check(True, ec.LeadOffFreq.Ac31p2hz, ec.LeadOffCurrent.Cur6nA)
        await wait_until(lambda: whole_frames(cap.received) >= 2, "the start's requests at the cap")
        cap.pause_reading()
        filler_at = len(cap.received)
        filler = asyncio.ensure_future(client.send_command(7, bytes(FILLER)))
        built = requests_built()
        side.receive_data(window(1))
        await wait_until(lambda: results == [1], "the result of chip 1")
        await wait_until(lambda: requests_built() > built, "the request for chip 2")
        stop = client.stop_leadoff_check()
        out["filler_on_its_way"] = not filler.done()
        cap.resume_reading()
        await filler
        out["stop_id"] = await stop
        tail = lambda: cap.received[filler_at + FILLER:]
        await wait_until(lambda: whole_frames(tail()) >= 1, "the stop's request at the cap")
        await asyncio.sleep(0.3)  # time for anything else on its way
        out["after_filler"] = tail().hex()
    return out
dump(asyncio.run(main()))
"""


def test_a_window_completing_while_the_stop_waits_for_the_client_sends_nothing():
    here = os.path.dirname(os.path.abspath(__file__))
    _, out = run_captured(LEADOFF_STOP_SCENARIO.format(sim=SIM, here=here, builder=BUILDER), timeout=120)
    assert out["filler_on_its_way"], "the long command did not hold the client's lock"
    # The request for chip 2 was made (its two ids are spent) but never sent: the stop's request
    # is all that follows the long command.
    assert out["stop_id"] == out["start_id"] + 3
    frames, rest = app_frames(bytes.fromhex(out["after_filler"]))
    assert rest == b""
    assert [pb.AppMain.FromString(p) for _, p in frames] == [eeg_off(out["stop_id"])]


def test_lead_off_loop_rotates_over_the_chips_driven_by_the_caps_data():
    here = os.path.dirname(os.path.abspath(__file__))
    records, out = run_captured(LEADOFF_SCENARIO.format(sim=SIM, here=here), timeout=120)

    def decode(hex_text):
        frames, rest = app_frames(bytes.fromhex(hex_text))
        assert rest == b"" and {d for d, _ in frames} == {0}
        return [pb.AppMain.FromString(p) for _, p in frames]

    def impedances(chips_measured):
        return [-10.0 if ch // 8 + 1 in chips_measured else 0.0 for ch in range(32)]

    assert out["lonely"] == "Failed to send command to TCP server: No active connection"
    assert out["lonely_result"] == [1, impedances({1})]

    msg_id = out["start_id"]
    assert decode(out["start"]) == [eeg_off(msg_id - 1), leadoff_on(msg_id, 1, 3, 1)]
    measured = set()
    for (result, requests), chip in zip(out["rounds"], [1, 2, 3, 4, 1]):
        measured.add(chip)
        # All-zero samples on filters at rest give exactly -10 kOhm; channels not yet measured
        # since the start report 0.
        assert result == [chip, impedances(measured)]
        # The next chip's request follows, with the ids drawn next.
        assert decode(requests) == [eeg_off(msg_id + 1), leadoff_on(msg_id + 2, chip % 4 + 1, 3, 1)]
        msg_id += 2

    assert out["stop_id"] == msg_id + 1
    assert decode(out["stop"]) == [eeg_off(msg_id + 1)]
    # After the stop the cap receives nothing but the next command: the window that completed
    # after the stop requested no chip.
    info = pb.AppMain(msg_id=out["info_id"], device_info_req=T())
    assert decode(out["after_stop"]) == [eeg_off(msg_id + 1), info]
    assert out["info_id"] == msg_id + 2
    assert out["results_after_stop"] == 5
    assert out["again"] == [2]

    # The new start: acquisition off, lead-off on chip 1; chip 1's window gives the first result
    # (every other chip at 0 again) and the request for chip 2.
    msg_id = out["restart_id"]
    assert msg_id == out["info_id"] + 2
    assert decode(out["restart"]) == [eeg_off(msg_id - 1), leadoff_on(msg_id, 1, 3, 1)]
    result, requests = out["restart_round"]
    assert result == [1, impedances({1})]
    assert decode(requests) == [eeg_off(msg_id + 1), leadoff_on(msg_id + 2, 2, 3, 1)]

    windows = [r[4].split(",")[0] for r in records if r[0] == DATA and r[1] == 10 and "offset:" in r[4]]
    assert windows == ["Chip1", "Chip1", "Chip2", "Chip3", "Chip4", "Chip1", "Chip2", "Chip2", "Chip1"]
    # The failed requests of the first sender are reported nowhere.
    assert [r for r in records if r[1] >= 30] == []
