"""PyTcpClient and PyTcpStream against a fake EEG cap on a loopback TCP server."""
import asyncio
import gc
import json
import os
import socket
import sys
import threading
import time

import pytest

import qn_device_sdk as qn
from support import CAPTURE_PRELUDE, first_error, run_captured, run_python

SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim")
sys.path.insert(0, SIM)
from fake_eeg_cap import CONNECTION, FakeEegCap, main_app_frame  # noqa: E402
from frames import frame_v2  # noqa: E402

TCP = "qn_device_sdk.utils.tcp_client"
PY_TCP = "qn_device_sdk.python.py_tcp_client"
PARSER = "qn_device_sdk.proto.msg_parser"


def refused_port():
    """A port on 127.0.0.1 where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def cap():
    with FakeEegCap() as c:
        yield c


# ---- the classes as Python sees them ------------------------------------------------------------

def test_class_metadata_and_argument_errors(cap):
    assert qn.PyTcpClient.__text_signature__ == "(addr, port)"
    assert qn.PyTcpClient.send_command.__text_signature__ == "($self, msg_id, data)"
    assert qn.PyTcpClient.connect.__text_signature__ == "($self, py_parser)"
    assert qn.PyTcpClient.get_data_stream.__text_signature__ == "($self)"
    # The method table starts with the generic methods, in this order.
    assert [k for k in vars(qn.PyTcpClient) if not k.startswith("__")][:3] == [
        "send_command", "connect", "get_data_stream"]
    assert repr(qn.PyTcpClient) == "<class 'builtins.PyTcpClient'>"
    assert repr(qn.PyTcpStream) == "<class 'builtins.PyTcpStream'>"
    with pytest.raises(TypeError, match="^No constructor defined for PyTcpStream$"):
        qn.PyTcpStream()
    with pytest.raises(TypeError):
        type("Sub", (qn.PyTcpClient,), {})

    # Only IP address literals; construction opens nothing.
    for addr in ("127.0.0.1", "::1", "fe80::1"):
        qn.PyTcpClient(addr, cap.port)
    with pytest.raises(ValueError, match='^invalid IP address literal: "localhost"$'):
        qn.PyTcpClient("localhost", cap.port)
    for bad in ("cap.local", "1.2.3", "[::1]", "fe80::1%lo", "", " 127.0.0.1"):
        with pytest.raises(ValueError):
            qn.PyTcpClient(bad, cap.port)
    with pytest.raises(TypeError, match="^argument 'addr': "):
        qn.PyTcpClient(127, 1)
    for port in (65536, -1):
        with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
            qn.PyTcpClient("127.0.0.1", port)
    assert not cap.wait_connections(1, timeout=0.2)

    client = qn.PyTcpClient("127.0.0.1", cap.port)
    with pytest.raises(TypeError, match="^argument 'data': 'list' object cannot be converted to 'PyBytes'$"):
        client.send_command(1, [1, 2])
    with pytest.raises(TypeError, match="^argument 'data': 'bytearray' object cannot be converted to 'PyBytes'$"):
        client.send_command(1, bytearray(b"x"))
    with pytest.raises(OverflowError):
        client.send_command(2**32, b"x")
    with pytest.raises(TypeError, match="^argument 'py_parser': 'int' object cannot be converted to 'MessageParser'$"):
        client.connect(5)
    with pytest.raises(TypeError, match=r"^PyTcpClient.send_command\(\) missing 1 required positional argument: 'data'$"):
        client.send_command(1)
    # An asynchronous method needs a running loop; nothing is sent.
    with pytest.raises(RuntimeError, match="no running event loop"):
        client.send_command(1, b"x")
    assert not cap.wait_connections(1, timeout=0.1)


# ---- sending ---------------------------------------------------------------------------------------

@pytest.mark.asyncio
async def test_send_without_connection_fails():
    client = qn.PyTcpClient("127.0.0.1", refused_port())
    with pytest.raises(RuntimeError) as err:
        await client.send_command(3, b"\x01")
    assert str(err.value) == "Failed to send command to TCP server: No active connection"


@pytest.mark.asyncio
async def test_refused_connect_raises_the_os_text():
    client = qn.PyTcpClient("127.0.0.1", refused_port())
    with pytest.raises(RuntimeError) as err:
        await client.connect(qn.MessageParser("cap", qn.MsgType.Sondral))
    assert str(err.value) == "Failed to connect to TCP server: Connection refused"
    with pytest.raises(RuntimeError, match="No active connection$"):
        await client.send_command(1, b"x")


@pytest.mark.asyncio
async def test_commands_reach_the_cap_whole_and_in_order(cap):
    client = qn.PyTcpClient("127.0.0.1", cap.port)
    assert await client.connect(qn.MessageParser("cap", qn.MsgType.Sondral)) == ()
    assert cap.wait_connections(1)

    class Frame(bytes):
        pass

    frames = {i: bytes([i]) * (1 + 50_000 * (i % 2)) for i in range(1, 9)}
    ids = await asyncio.gather(*(client.send_command(i, f) for i, f in frames.items()))
    assert ids == list(frames)
    assert await client.send_command(2**32 - 1, Frame(b"\x00\x01")) == 2**32 - 1
    total = sum(map(len, frames.values())) + 2
    assert cap.wait_received(total)
    got = cap.received
    assert len(got) == total
    # Each frame arrives in one piece: the bytes form one run per frame.
    runs = []
    for b in got[:-2]:
        if not runs or runs[-1][0] != b:
            runs.append([b, 0])
        runs[-1][1] += 1
    assert sorted((b, n) for b, n in runs) == sorted((i, len(f)) for i, f in frames.items())
    assert got[-2:] == b"\x00\x01"


@pytest.mark.asyncio
async def test_send_after_the_cap_closed_fails_with_the_os_text(cap):
    client = qn.PyTcpClient("127.0.0.1", cap.port)
    await client.connect(qn.MessageParser("cap", qn.MsgType.Sondral))
    assert cap.wait_connections(1)
    cap.close_connections()
    err = await first_error(lambda: client.send_command(1, b"x" * 100), "a send that fails")
    # Once the read loop has seen the end, the client is no longer connected; a send that came
    # before may still have met the closed socket.
    assert str(err) in ("Failed to send command to TCP server: No active connection",
                              "Failed to send command to TCP server: Broken pipe",
                              "Failed to send command to TCP server: Connection reset by peer")


def test_the_cap_simulator_closes_a_connection_it_has_just_found_readable():
    # close_connections may come between the cap's thread finding a connection readable and its
    # reading it; the thread must not then touch the socket taken away under it (it used to die
    # there of a ValueError or KeyError, which the test that hit it never saw). The thread is
    # held at that point here, so the close comes exactly then: it is taken up as soon as the
    # thread goes on, before the readiness it found is served.
    errors = []
    previous, threading.excepthook = threading.excepthook, errors.append
    try:
        with FakeEegCap() as cap, socket.create_connection(("127.0.0.1", cap.port)) as client:
            assert cap.wait_connections(1)
            found, go, in_use = threading.Event(), threading.Event(), threading.Event()
            select = cap._sel.select

            def select_and_hold(timeout=None):
                in_use.set()
                ready = select(timeout)
                if any(key.data == CONNECTION for key, _ in ready) and not go.is_set():
                    found.set()
                    go.wait(5)
                return ready

            cap._sel.select = select_and_hold
            cap.resume_reading()  # a control call takes the thread round once: it waits anew
            assert in_use.wait(5)
            client.sendall(b"x")
            assert found.wait(5), "the cap did not find the connection readable"
            closing = threading.Thread(target=cap.close_connections)
            closing.start()
            closing.join(0.3)  # as far as it gets while the thread is held
            go.set()
            closing.join(5)
            assert not closing.is_alive()
            # The cap still serves.
            with socket.create_connection(("127.0.0.1", cap.port)) as again:
                again.sendall(b"still there")
                assert cap.wait_for(lambda: cap.received.endswith(b"still there")), \
                    f"the cap's thread has ended: {[repr(e.exc_value) for e in errors]}"
    finally:
        threading.excepthook = previous
    assert [repr(e.exc_value) for e in errors] == []


def test_the_cap_simulator_takes_control_calls_at_once():
    # Tests call close_connections, pause_reading and resume_reading on the event loop's thread:
    # a call must not wait for the cap's thread to let it in, whether the connection is idle or
    # has just become readable. (A thread that held a lock across its wait for readiness and took
    # it again at once made close_connections wait seconds, up to 84 s, on two or more free
    # cores.)
    slowest = {}
    with FakeEegCap() as cap:
        for _ in range(10):
            for readable in (False, True):
                with socket.create_connection(("127.0.0.1", cap.port)) as client:
                    assert cap.wait_connections(1)
                    for call in (cap.pause_reading, cap.resume_reading, cap.close_connections):
                        if readable:
                            client.sendall(b"x" * 1000)
                        start = time.monotonic()
                        call()
                        took = time.monotonic() - start
                        slowest[call.__name__] = max(slowest.get(call.__name__, 0.0), took)
                    assert cap.connection_count == 0
        # What each round sent before resume_reading was taken in once the cap read again.
        assert cap.wait_received(10 * 2000)
    assert all(took < 2.0 for took in slowest.values()), slowest


# ---- receiving -------------------------------------------------------------------------------------

async def take(stream, n, timeout=5):
    out = bytearray()
    while len(out) < n:
        out += await asyncio.wait_for(stream.__anext__(), timeout)
    return bytes(out)


@pytest.mark.asyncio
async def test_data_streams_get_every_chunk_and_end_with_the_connection(cap):
    client = qn.PyTcpClient("127.0.0.1", cap.port)
    early = await client.get_data_stream()  # before the connection
    assert early.__aiter__() is early
    await client.connect(qn.MessageParser("cap", qn.MsgType.Sondral))
    assert cap.wait_connections(1)
    late = await client.get_data_stream()
    sent = b""
    for i in range(5):
        cap.send(bytes([i]) * 300)
        sent += bytes([i]) * 300
        await asyncio.sleep(0.01)
    assert await take(early, len(sent)) == sent
    assert await take(late, len(sent)) == sent
    chunks = []
    cap.send(b"tail")
    async for chunk in late:
        assert isinstance(chunk, bytes)
        chunks.append(chunk)
        if b"".join(chunks) == b"tail":
            break
    # When the cap closes the connection, the streams end, and stay ended.
    cap.close_connections()
    assert await take(early, 4) == b"tail"
    for stream in (early, late):
        for _ in range(2):
            with pytest.raises(RuntimeError, match="^Stream ended unexpectedly$"):
                await asyncio.wait_for(stream.__anext__(), 5)


@pytest.mark.asyncio
async def test_stream_ends_when_the_client_is_gone_without_a_connection():
    client = qn.PyTcpClient("127.0.0.1", refused_port())
    stream = await client.get_data_stream()
    pending = asyncio.ensure_future(stream.__anext__())
    await asyncio.sleep(0.1)
    assert not pending.done()
    del client
    gc.collect()
    with pytest.raises(RuntimeError, match="^Stream ended unexpectedly$"):
        await asyncio.wait_for(pending, 5)
    with pytest.raises(RuntimeError, match="^Stream ended unexpectedly$"):
        await asyncio.wait_for(stream.__anext__(), 5)


# ---- log records (each scenario in a fresh interpreter) --------------------------------------------

def scenario(body):
    return run_captured(
        f"""
logging.basicConfig(level=1, handlers=[_Capture()])
import asyncio, sys
sys.path[:0] = {[SIM, os.path.dirname(os.path.abspath(__file__))]!r}
import qn_device_sdk as qn
from fake_eeg_cap import FakeEegCap, main_app_frame
from frames import frame_v2
from support import wait_until
{body}
"""
    )


def of(records, *names):
    return [(r[0], r[1], r[4]) for r in records if r[0] in names]


def test_log_records_of_a_session():
    records, port = scenario(
        """
async def main():
    with FakeEegCap() as cap:
        client = qn.PyTcpClient("127.0.0.1", cap.port)
        parser = qn.MessageParser("cap", qn.MsgType.Sondral)
        await client.connect(parser)
        assert cap.wait_connections(1)
        stream = await client.get_data_stream()
        await client.connect(parser)
        await client.send_command(9, b"\\x01\\x02")
        cap.send(bytes([7, 8, 9]))
        assert await asyncio.wait_for(stream.__anext__(), 5) == bytes([7, 8, 9])
        cap.close_connections()
        try:
            await asyncio.wait_for(stream.__anext__(), 5)
        except RuntimeError:
            pass
        return cap.port
dump(asyncio.run(main()))
"""
    )
    tcp = of(records, TCP)
    assert tcp == [
        (TCP, 20, "tcp data stream subscribe"),
        (TCP, 20, f"Connecting to 127.0.0.1:{port}"),
        (TCP, 10, "tcp enable_listening"),
        (TCP, 20, "tcp data stream subscribe"),
        (TCP, 20, "tcp data stream subscribe"),
        (TCP, 30, "Connection already exists."),
        (TCP, 20, "Connection closed by peer."),
    ]
    # Two forwarding tasks (one per connect call) and the stream's chunk.
    assert sorted(of(records, PY_TCP)) == [
        (PY_TCP, 10, "Received data: [7, 8, 9]"),
        (PY_TCP, 10, "Starting receive tcp data"),
        (PY_TCP, 10, "Starting receive tcp data"),
    ]
    # Trace records ("tcp try_read_buf", "Sending message with ID: 9", ...) are never emitted.
    assert not [r for r in records if r[1] < 10]


def test_log_records_of_an_ipv6_connect():
    if not socket.has_ipv6:
        pytest.skip("no IPv6 on this machine")
    try:
        with socket.create_server(("::1", 0), family=socket.AF_INET6):
            pass
    except OSError as e:
        pytest.skip(f"no IPv6 loopback: {e}")
    records, port = scenario(
        """
async def main():
    with FakeEegCap("::1") as cap:
        client = qn.PyTcpClient("::1", cap.port)
        await client.connect(qn.MessageParser("cap", qn.MsgType.Sondral))
        return cap.port
dump(asyncio.run(main()))
"""
    )
    assert (TCP, 20, f"Connecting to ::1:{port}") in of(records, TCP)


def test_bytes_reach_the_parser_once_per_connect_call():
    # A frame the parser rejects shows where the bytes went: one Error line per parser copy.
    records, _ = scenario(
        """
async def main():
    with FakeEegCap() as cap:
        client = qn.PyTcpClient("127.0.0.1", cap.port)
        parser = qn.MessageParser("cap", qn.MsgType.Sondral)
        await client.connect(parser)
        assert cap.wait_connections(1)
        cap.send(frame_v2("Sondral", b"\\x08\\x01", source=4, destination=7))
        await records_of_source(4, 1)
        await client.connect(parser)   # a second forwarding task
        cap.send(frame_v2("Sondral", b"\\x08\\x02", source=5, destination=7))
        # A last frame marks the end: once both tasks have passed it on, they have passed on
        # everything before it.
        cap.send(frame_v2("Sondral", b"\\x08\\x03", source=6, destination=7))
        await records_of_source(6, 2)

async def records_of_source(source, count):
    text = f"InvalidModule(Sondral, {source}, 7)"
    await wait_until(lambda: sum(text in r[4] for r in RECORDS) >= count, f"{count} records of {text}")
dump(asyncio.run(main()))
"""
    )
    errors = [r[2] for r in of(records, PARSER) if r[1] == 40]
    assert sorted(errors) == ["Failed to parse message, error: InvalidModule(Sondral, 4, 7)"] + [
        "Failed to parse message, error: InvalidModule(Sondral, 5, 7)"] * 2 + [
        "Failed to parse message, error: InvalidModule(Sondral, 6, 7)"] * 2
    assert errors[0].endswith("(Sondral, 4, 7)")


def test_connect_hands_its_records_over_only_after_releasing_the_client():
    # A handler holds up the first record of the client until a send on the same client has gone
    # through. Handed over while the connect still holds the client lock, the record would keep
    # the send queued behind it and the handler would give up waiting.
    _, waited = scenario(
        """
import threading
PROBE = {"loop": None, "client": None, "started": False, "sent": threading.Event(), "waited": None}
def start_send():
    PROBE["client"].send_command(3, b"\\x01").add_done_callback(lambda f: PROBE["sent"].set())
class _Probe(logging.Handler):
    def emit(self, r):
        if r.name != "qn_device_sdk.utils.tcp_client" or PROBE["client"] is None or PROBE["started"]:
            return
        PROBE["started"] = True
        PROBE["loop"].call_soon_threadsafe(start_send)
        PROBE["waited"] = PROBE["sent"].wait(5)
logging.getLogger().addHandler(_Probe())

async def main():
    with FakeEegCap() as cap:
        client = qn.PyTcpClient("127.0.0.1", cap.port)
        PROBE["loop"], PROBE["client"] = asyncio.get_running_loop(), client
        await asyncio.wait_for(client.connect(qn.MessageParser("cap", qn.MsgType.Sondral)), 30)
        await wait_until(lambda: PROBE["waited"] is not None, "the probe's wait for the send")
        return PROBE["waited"]
dump(asyncio.run(main()))
"""
    )
    assert waited is True


# ---- through the test-only extension (never in a process with qn_device_sdk) ----------------------

def in_test_extension(body, timeout=120):
    return run_captured(
        f"""
import asyncio, sys
sys.path[:0] = {[SIM, os.path.dirname(os.path.abspath(__file__))]!r}
from support import wait_until
{body}
""",
        timeout=timeout,
    )


def test_messages_reach_the_parser_across_chunks():
    pytest.importorskip("eeg_cap_proto_pb2")
    _, value = in_test_extension(
        """
logging.basicConfig(level=logging.WARNING, handlers=[_Capture()])
import _qn_testtcp as t
import eeg_cap_proto_pb2 as pb
from fake_eeg_cap import FakeEegCap, main_app_frame
async def main():
    with FakeEegCap() as cap:
        client = t.PyTcpClient("127.0.0.1", cap.port)
        parser = t.MessageParser("cap", t.MsgType.Sondral)
        messages = t.subscribe(parser)
        await client.connect(parser)
        chunks = await client.get_data_stream()
        assert cap.wait_connections(1)
        frame = main_app_frame(5, device_info=pb.DeviceInfo(model="QC-1", sn="A17"))
        cap.send(frame[:7])
        # The client has read the first piece on its own before the rest is sent.
        assert await asyncio.wait_for(chunks.__anext__(), 5) == frame[:7]
        cap.send(frame[7:] + main_app_frame(6))
        return [json.loads(await asyncio.wait_for(messages.__anext__(), 5)) for _ in range(2)]
dump(asyncio.run(main()))
"""
    )
    assert value == [
        {"Sondral": {"Mcu2App": {"msgId": 5, "deviceInfo": {"model": "QC-1", "sn": "A17"}}}},
        {"Sondral": {"Mcu2App": {"msgId": 6}}},
    ]


def test_readers_that_fall_behind():
    # 16,394 chunks published at once, holding the interpreter lock: the stream that is not read
    # and the forwarding task (stuck on its first chunk, whose parser record needs the lock)
    # both fall more than 16,384 chunks behind.
    records, value = in_test_extension(
        """
counts = {}
class _Count(logging.Handler):
    def emit(self, r):
        if r.name == "qn_device_sdk.proto.msg_parser":
            counts[r.levelno] = counts.get(r.levelno, 0) + 1
        else:
            RECORDS.append([r.name, r.levelno, r.pathname, r.lineno, r.getMessage()])
logging.basicConfig(level=logging.DEBUG, handlers=[_Count()])
import _qn_testtcp as t
from fake_eeg_cap import FakeEegCap
async def main():
    with FakeEegCap() as cap:
        client = t.PyTcpClient("127.0.0.1", cap.port)
        parser = t.MessageParser("cap", t.MsgType.Kesto)
        await client.connect(parser)
        stream = await client.get_data_stream()
        junk = bytes(range(100, 120))
        delivered = t.inject(client, junk, 16384 + 10)
        outcome = []
        try:
            await asyncio.wait_for(stream.__anext__(), 5)
        except RuntimeError as e:
            outcome.append(str(e))
        outcome.append((await asyncio.wait_for(stream.__anext__(), 5)) == junk)
        await wait_until(lambda: any(r[4].startswith("Error receiving tcp data: Lagged(") for r in RECORDS),
                         "the forwarding task's record of what it missed")
        return delivered, outcome
dump(asyncio.run(main()))
"""
    )
    delivered, outcome = value
    assert delivered == 16394
    assert outcome == ["Stream ended unexpectedly", True]
    lagged = [r[4] for r in records if r[0] == PY_TCP and r[1] == 40]
    assert lagged in (["Error receiving tcp data: Lagged(10)"], ["Error receiving tcp data: Lagged(9)"]), lagged


# ---- failed connects and lost connections (each scenario in a fresh interpreter) -----------------

REPLIES = """
import socket, time
from qn_device_sdk import eeg_cap
replies = []
eeg_cap.set_msg_resp_callback(lambda text: replies.append(json.loads(text)["Mcu2App"]["msgId"]))
async def replies_once_settled(cap, ids):
    # Sends the replies `ids` and then a last one; once that one is in, every forwarding task has
    # had the bytes, and a short while later every copy they made has been routed.
    for i in ids:
        cap.send(main_app_frame(i))
    cap.send(main_app_frame(99))
    await wait_until(lambda: 99 in replies, "the last reply")
    await asyncio.sleep(0.3)
"""


def test_a_failed_connect_leaves_no_forwarding_task_behind():
    pytest.importorskip("eeg_cap_proto_pb2")
    records, value = scenario(
        REPLIES
        + """
async def main():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    client = qn.PyTcpClient("127.0.0.1", port)
    parser = qn.MessageParser("cap", qn.MsgType.Sondral)
    await parser.start_message_stream()
    errors = []
    for _ in range(2):
        try:
            await client.connect(parser)
        except RuntimeError as e:
            errors.append(str(e))
    with FakeEegCap(port=port) as cap:
        await client.connect(parser)
        assert cap.wait_connections(1), "no connection"
        await replies_once_settled(cap, range(1, 6))
    return errors, replies
dump(asyncio.run(main()))
"""
    )
    errors, replies = value
    assert errors == ["Failed to connect to TCP server: Connection refused"] * 2
    # Each reply of the cap reaches the callback once: only the connect that succeeded forwards.
    assert replies == [1, 2, 3, 4, 5, 99]
    assert [r[4] for r in records if r[0] == PY_TCP] == ["Starting receive tcp data"]
    # Every connect subscribed before it tried to connect.
    assert [r[4] for r in records if r[0] == TCP].count("tcp data stream subscribe") == 3


def test_a_connect_after_the_cap_closed_the_connection_opens_a_new_one():
    pytest.importorskip("eeg_cap_proto_pb2")
    records, value = scenario(
        REPLIES
        + """
async def main():
    out = {}
    with FakeEegCap() as cap:
        client = qn.PyTcpClient("127.0.0.1", cap.port)
        parser = qn.MessageParser("cap", qn.MsgType.Sondral)
        await parser.start_message_stream()
        await client.connect(parser)
        assert cap.wait_connections(1), "no connection"
        early = await client.get_data_stream()
        cap.send(main_app_frame(1))
        await wait_until(lambda: replies == [1], "the first reply")
        out["early_first"] = (await asyncio.wait_for(early.__anext__(), 5)) == main_app_frame(1)
        cap.close_connections()
        try:
            await asyncio.wait_for(early.__anext__(), 5)
        except RuntimeError as e:
            out["early_end"] = str(e)
        # The read loop has ended: nothing is connected any more.
        try:
            await client.send_command(3, b"\\x01")
        except RuntimeError as e:
            out["send_when_lost"] = str(e)
        late = await client.get_data_stream()
        mark = len(RECORDS)
        await client.connect(parser)
        out["reconnect_lines"] = [(r[1], r[4]) for r in RECORDS[mark:] if r[0] == "qn_device_sdk.utils.tcp_client"]
        assert cap.wait_connections(1), "the second connect opened no connection"
        await replies_once_settled(cap, range(2, 7))
        out["replies"] = list(replies)
        expected = b"".join(main_app_frame(i) for i in [2, 3, 4, 5, 6, 99])
        got = b""
        while len(got) < len(expected):
            got += await asyncio.wait_for(late.__anext__(), 5)
        out["late"] = got == expected
        try:
            await asyncio.wait_for(early.__anext__(), 5)
        except RuntimeError as e:
            out["early_still_ended"] = str(e)
        out["sent"] = await client.send_command(7, b"\\x07\\x08")
        assert cap.wait_received(2), "the send after the reconnect did not arrive"
        out["received"] = list(cap.received)
        out["port"] = cap.port
    return out
dump(asyncio.run(main()))
"""
    )
    port = value.pop("port")
    assert value == {
        "early_first": True,
        "early_end": "Stream ended unexpectedly",
        "send_when_lost": "Failed to send command to TCP server: No active connection",
        "reconnect_lines": [[20, "tcp data stream subscribe"], [20, f"Connecting to 127.0.0.1:{port}"],
                            [10, "tcp enable_listening"]],
        # Each chunk reaches the parser once: the forwarding task of the lost connection has ended.
        "replies": [1, 2, 3, 4, 5, 6, 99],
        "late": True,
        "early_still_ended": "Stream ended unexpectedly",
        "sent": 7,
        "received": [7, 8],
    }
    assert [r[4] for r in records if r[0] == PY_TCP].count("Starting receive tcp data") == 2
