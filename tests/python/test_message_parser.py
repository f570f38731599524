"""MessageParser, MessageStream and the dispatch task, observed through logs and streams."""
import asyncio
import json
import random

import pytest

import qn_device_sdk as qn
from frames import crc16_modbus, frame_hand, frame_v2
from support import run_captured, run_python

edu = pytest.importorskip("edu_proto_pb2")
hand = pytest.importorskip("corvane_proto_pb2")

PARSER = "qn_device_sdk.proto.msg_parser"


def dongle_frame(msg_id: int) -> bytes:
    return frame_v2("Kesto", edu.DongleApp(msg_id=msg_id).SerializeToString(), source=2, destination=1)


def dongle_json(msg_id: int) -> dict:
    return {"Kesto": {"Dongle2App": {"msgId": msg_id}}}


# ---- classes as Python sees them ----------------------------------------------------------------

def test_metadata_and_argument_errors():
    assert qn.MessageParser.__text_signature__ == "(device_id, msg_type)"
    assert qn.MessageParser.receive_data.__text_signature__ == "($self, data)"
    assert qn.MessageParser.start_message_stream.__text_signature__ == "($self)"
    assert qn.MessageStream.__doc__ is None
    with pytest.raises(TypeError, match="^No constructor defined for MessageStream$"):
        qn.MessageStream()
    with pytest.raises(TypeError):
        type("Sub", (qn.MessageParser,), {})
    with pytest.raises(TypeError, match="^argument 'msg_type': 'int' object cannot be converted to 'MsgType'$"):
        qn.MessageParser("dev", 12)
    with pytest.raises(TypeError, match="^argument 'device_id': "):
        qn.MessageParser(5, qn.MsgType.Kesto)
    p = qn.MessageParser("dev", qn.MsgType.Kesto)
    for bad in (bytearray(b"x"), [1, 2]):
        with pytest.raises(TypeError, match="^argument 'data': '.*' object cannot be converted to 'PyBytes'$"):
            p.receive_data(bad)
    with pytest.raises(TypeError, match=r"^MessageParser.receive_data\(\) missing 1 required positional argument: 'data'$"):
        p.receive_data()
    with pytest.raises(TypeError, match=r"^MessageParser.receive_data\(\) takes 1 positional arguments but 2 were given$"):
        p.receive_data(b"a", b"b")
    with pytest.raises(TypeError, match=r"^MessageParser.receive_data\(\) got multiple values for argument 'data'$"):
        p.receive_data(b"a", data=b"b")
    with pytest.raises(TypeError, match=r"^MessageParser.receive_data\(\) got an unexpected keyword argument 'date'$"):
        p.receive_data(date=b"a")
    assert p.receive_data(data=b"x") is None


def test_start_message_stream_outside_a_loop_raises():
    p = qn.MessageParser("dev", qn.MsgType.Kesto)
    with pytest.raises(RuntimeError, match="no running event loop"):
        p.start_message_stream()


# ---- the frame loop, as its log lines show it -----------------------------------------------------

def parser_log(feed_code: str, msg_type: str = "Kesto"):
    records, _ = run_captured(
        f"""
logging.basicConfig(level=logging.DEBUG, handlers=[_Capture()])
import qn_device_sdk as qn
import sys
sys.path[:0] = {list(__import__('sys').path)!r}
from frames import *
import edu_proto_pb2 as edu, corvane_proto_pb2 as hand
p = qn.MessageParser("dev", qn.MsgType.{msg_type})
{feed_code}
dump()
"""
    )
    return [(r[1], r[4]) for r in records if r[0] == PARSER]


def test_constructor_debug_line():
    lines = parser_log("pass", "Sondral")
    assert lines == [(10, "ParserType: Sondral, Project ID: 0x0b, Header version: 2, header_prefix: [81, 86, 76, 84, 2, 11]")]


@pytest.mark.parametrize(
    "feed,expected",
    [
        ("p.receive_data(b'')", [(40, "Data should not be empty")]),
        (
            "p.receive_data(bytes([1, 2, 3]) + frame_v2('Kesto', edu.DongleApp(msg_id=1).SerializeToString(), 2, 1))",
            [(30, "Found header at index: 3, unexpected_data: [1, 2, 3]")],
        ),
        (
            "p.receive_data(frame_v2('Kesto', b'', 4, 7))",
            [(40, "Failed to parse message, error: InvalidModule(Kesto, 4, 7)")],
        ),
        (
            "p.receive_data(bytes(12))",
            [(30, "Proto header is mismatch, drop the message, buffer: [" + ", ".join(["00"] * 12) + "]"),
             (30, "header_prefix: [81, 86, 76, 84, 2, 12]")],
        ),
        # At most header_len bytes without a prefix stay for the next call: no line at all.
        ("p.receive_data(bytes(11))", []),
    ],
)
def test_frame_loop_log_lines(feed, expected):
    lines = parser_log(feed)[1:]  # after the constructor's line
    assert lines == expected


def test_overflow_line_reports_held_and_new_lengths():
    # A header whose length field claims the maximum keeps the parser waiting with the bytes held.
    code = """
head = b'QVLT\\x02\\x0c' + (65535).to_bytes(2, 'little') + bytes([2, 1, 0])
p.receive_data(head + bytes(60000))
p.receive_data(bytes(30000))
p.receive_data(dongle := frame_v2('Kesto', edu.DongleApp(msg_id=1).SerializeToString(), 2, 1))
"""
    lines = parser_log(code)[1:]
    assert (40, "Buffer is out of space. (BUFFER_MAX_SIZE = 81920), buffer length: 60011, data len: 30000") in lines


def test_crc_error_then_good_frame():
    bad = bytearray(dongle_frame(1))
    bad[-1] ^= 0xFF
    code = f"p.receive_data({bytes(bad)!r} + dongle_frame(2))".replace("dongle_frame(2)", "frame_v2('Kesto', edu.DongleApp(msg_id=2).SerializeToString(), 2, 1)")
    lines = parser_log(code)[1:]
    stored = int.from_bytes(bad[-2:], "little")
    calc = crc16_modbus(bytes(bad[:-2]))
    hexes = ", ".join(f"{b:02x}" for b in bad)
    assert lines == [
        (40, f"CRC16 verification failed, expected: {stored:04X}, calculated: {calc:04X}, expected_length: {len(bad)}, buffer: [{hexes}]"),
        (40, "CRC verification failed"),
    ]


def test_unknown_proto_type_for_pallowen():
    frame = b"QVLT\x01\x01" + (1).to_bytes(2, "little") + b"\x00"
    frame += crc16_modbus(frame).to_bytes(2, "little")
    lines = parser_log(f"p.receive_data({frame!r})", "Pallowen")[1:]
    assert lines == [(40, "Failed to parse message, error: UnknownProtoType(Pallowen)")]


def test_hand_frame_with_padding_logs_its_json():
    msg = hand.UMtrToApp()
    msg.hand_info_resp.SetInParent()
    payload = msg.SerializeToString()
    frame = frame_hand(payload, source=2, destination=3)
    assert len(frame) % 4 == 0
    lines = parser_log(f"p.receive_data({frame!r})", "Corvane")[1:]
    assert len(lines) == 1 and lines[0][0] == 10
    assert lines[0][1].startswith('Decoded message: {"Corvane":{"Mtr2App":')


def test_hand_frames_at_info_level_are_still_checked_for_their_json():
    # Nobody sees the Debug line, so the document is not written; a message whose document
    # could not be written is still dropped with the writer's error.
    unlisted = hand.UMtrToApp()
    unlisted.hand_info_resp.finger_fault.finger_fault_status.extend([1, 77])
    good = hand.UMtrToApp()
    good.ota_resp.cmd_code = 1
    frames = frame_hand(unlisted.SerializeToString(), 2, 3) + frame_hand(good.SerializeToString(), 2, 3)
    records, _ = run_captured(
        f"""
logging.basicConfig(level=logging.INFO, handlers=[_Capture()])
import qn_device_sdk as qn
p = qn.MessageParser("dev", qn.MsgType.Corvane)
p.receive_data({frames!r})
dump()
"""
    )
    lines = [(r[1], r[4]) for r in records if r[0] == PARSER]
    assert lines == [(40, 'Failed to parse message, error: JsonError(Error("Invalid variant 77", line: 0, column: 0))')]


# ---- publishing, streams and dispatch -------------------------------------------------------------

STREAM_PRELUDE = f"""
import asyncio, json, random, sys
sys.path[:0] = {list(__import__('sys').path)!r}
import _qn_testparser as t
import edu_proto_pb2 as edu
from frames import frame_v2

def dongle_frame(msg_id):
    return frame_v2("Kesto", edu.DongleApp(msg_id=msg_id).SerializeToString(), source=2, destination=1)

def dongle_json(msg_id):
    return {{"Kesto": {{"Dongle2App": {{"msgId": msg_id}}}}}}

async def read_all(stream, n, timeout=5):
    return [json.loads(await asyncio.wait_for(stream.__anext__(), timeout)) for _ in range(n)]
"""


def run_stream_test(body):
    """Runs `body` (which defines `async def main()`) with the parser test module, which must not
    share a process with qn_device_sdk."""
    proc = run_python(STREAM_PRELUDE + body + "\nasyncio.run(main())\nprint('passed')\n", timeout=120)
    assert proc.stdout.strip().endswith("passed"), proc.stdout + proc.stderr


def test_stream_yields_json_in_order_two_frames_in_one_chunk_and_byte_at_a_time():
    run_stream_test(
        """
async def main():
    p = t.MessageParser("dev", t.MsgType.Kesto)
    stream = t.subscribe(p)
    assert stream.__aiter__() is stream
    p.receive_data(dongle_frame(1) + dongle_frame(2))
    for byte in dongle_frame(3):
        p.receive_data(bytes([byte]))
    assert await read_all(stream, 3) == [dongle_json(1), dongle_json(2), dongle_json(3)]
"""
    )


def test_hand_stream_without_debug_logging_publishes_only_what_has_a_json_form():
    unlisted = hand.UMtrToApp()
    unlisted.ota_resp.cmd_status = 15
    good = hand.UMtrToApp()
    good.sys_log.line_num = 3
    frames = frame_hand(unlisted.SerializeToString(), 2, 3) + frame_hand(good.SerializeToString(), 2, 3)
    run_stream_test(
        f"""
async def main():
    p = t.MessageParser("dev", t.MsgType.Corvane)
    stream = t.subscribe(p)
    p.receive_data({frames!r})
    p.receive_data({frames!r})
    assert await read_all(stream, 2) == [{{"Corvane": {{"Mtr2App": {{"sysLog": {{"lineNum": 3}}}}}}}}] * 2
"""
    )


def test_false_prefix_waits_then_resumes_at_the_next_frame():
    run_stream_test(
        """
async def main():
    p = t.MessageParser("dev", t.MsgType.Kesto)
    stream = t.subscribe(p)
    false_head = b"QVLT\x02\x0c" + (40).to_bytes(2, "little") + bytes([2, 1, 0])
    p.receive_data(false_head + dongle_frame(7))
    p.receive_data(bytes(40))  # enough bytes for the false frame: its checksum fails
    assert await read_all(stream, 1) == [dongle_json(7)]
"""
    )


def test_stream_lag_and_end():
    run_stream_test(
        """
async def main():
    p = t.MessageParser("dev", t.MsgType.Kesto)
    stream = t.subscribe(p)
    frame = dongle_frame(1)
    for _ in range(16384 + 10):
        p.receive_data(frame)
    try:
        await stream.__anext__()
        raise AssertionError("no lag reported")
    except RuntimeError as e:
        assert str(e) == "Lagged(10)", e
    assert json.loads(await stream.__anext__()) == dongle_json(1)
    del p
    try:
        async for _ in stream:
            pass
        raise AssertionError("the stream did not end")
    except RuntimeError as e:
        assert str(e) == "Stream ended unexpectedly", e
"""
    )


def test_concurrent_anext_calls_receive_successive_items():
    run_stream_test(
        """
async def main():
    p = t.MessageParser("dev", t.MsgType.Kesto)
    stream = t.subscribe(p)
    waiting = [stream.__anext__() for _ in range(4)]
    for i in range(4):
        p.receive_data(dongle_frame(i + 1))
    got = [json.loads(x) for x in await asyncio.gather(*waiting)]
    assert sorted(g["Kesto"]["Dongle2App"]["msgId"] for g in got) == [1, 2, 3, 4]
"""
    )


@pytest.mark.asyncio
async def test_start_message_stream_resolves_to_empty_tuple():
    p = qn.MessageParser("dev", qn.MsgType.Kesto)
    assert await p.start_message_stream() == ()


def test_k_dispatch_tasks_handle_each_message_k_times():
    records, _ = run_captured(
        f"""
import asyncio, sys
sys.path[:0] = {list(__import__('sys').path)!r}
logging.basicConfig(level=logging.DEBUG, handlers=[_Capture()])
import qn_device_sdk as qn
from frames import frame_v2
from support import wait_until
import edu_proto_pb2 as edu
async def main():
    p = qn.MessageParser("dev", qn.MsgType.Kesto)
    futs = [p.start_message_stream() for _ in range(3)]
    # Fed before the bodies have run: the subscriptions were taken by the calls.
    p.receive_data(frame_v2("Kesto", edu.DongleApp(msg_id=5).SerializeToString(), 2, 1))
    await asyncio.gather(*futs)
    await wait_until(lambda: sum(1 for r in RECORDS if r[0] == "qn_device_sdk.edu.data") >= 3,
                     "a record of each dispatch task")
asyncio.run(main())
dump()
"""
    )
    lines = [r[4] for r in records if r[0] == "qn_device_sdk.edu.data"]
    assert len(lines) == 3 and len(set(lines)) == 1
    assert lines[0].startswith("Received message: Dongle2App(DongleApp { msg_id: 5")


# ---- property: chunking and junk never lose or reorder frames ----------------------------------

def test_frames_survive_random_chunking_and_junk():
    run_stream_test(
        """
PREFIX = b"QVLT\\x02\\x0c"

async def run(rng):
    p = t.MessageParser("dev", t.MsgType.Kesto)
    stream = t.subscribe(p)
    ids = [rng.randrange(0, 2**32) for _ in range(rng.randrange(1, 30))]
    data = bytearray()
    for msg_id in ids:
        # Junk holds no whole prefix but may end in the start of one ("Q", "QV", "QVL").
        junk = bytes(rng.choice(b"\\x00\\x01\\x02ABCQVL\\xff") for _ in range(rng.randrange(0, 8)))
        assert PREFIX not in junk
        data += junk + dongle_frame(msg_id)
    pos = 0
    while pos < len(data):
        step = rng.randrange(1, 64)
        p.receive_data(bytes(data[pos:pos + step]))
        pos += step
    expected = [{"Kesto": {"Dongle2App": {"msgId": i}}} if i else {"Kesto": {"Dongle2App": {}}} for i in ids]
    assert await read_all(stream, len(ids)) == expected

async def main():
    for seed in range(80):
        await run(random.Random(seed))
"""
    )
