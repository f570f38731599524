"""PySerialStream end to end on a pseudo-terminal, with the simulated kit as the device."""
import asyncio
import os
import select
import sys
import threading
import time

import pytest

import qn_device_sdk as qn
from support import CLOSED_LINE_ENDS, run_captured, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "sim"))
edu_pb = pytest.importorskip("edu_proto_pb2")
from kit_sim import KitSimulator, kit_frame  # noqa: E402

PORT_TARGET = "qn_device_sdk.serial.serialport"
WRITE_TARGET = "qn_device_sdk.python.py_serial"


MARK = 999_999  # the sequence number of the IMU record that marks the end of a stream


async def rows_until_a_marker(send, rows, take):
    """Once `rows` has every AFE row expected, sends an IMU record after the stream and waits
    until it is stored: the dispatch task handles messages in order, so every AFE record that
    came before it has been stored by then, a late duplicate included. Returns the AFE rows taken
    after the marker, and the IMU rows (only the marker)."""
    qn.edu.clear_imu_buffer()
    send(kit_frame(edu_pb.SensorApp(imu_data=edu_pb.ImuData(seq_num=MARK)).SerializeToString(), 3, 1))
    imu = []
    await wait_until(lambda: imu.extend(qn.edu.get_imu_buffer(10, False)) or imu, "the marker record")
    rows.extend(qn.edu.get_afe_buffer(take, False))
    return imu


def drain(fd, wait=0.2):
    """Everything the port side wrote to the controlling side within `wait` seconds."""
    out = b""
    while True:
        ready, _, _ = select.select([fd], [], [], wait)
        if not ready:
            return out
        out += os.read(fd, 4096)


@pytest.fixture
def kit():
    sim = KitSimulator(afe_count=40, imu_count=0)
    yield sim
    sim.close()


@pytest.fixture
def wire():
    """A port nobody answers on: the test reads what is written from `wire.master`."""
    sim = KitSimulator(answer=False)
    yield sim
    sim.close()


@pytest.fixture(autouse=True)
def empty_kit_buffers():
    qn.edu.set_afe_buffer_cfg(1000)
    qn.edu.set_imu_buffer_cfg(1000)
    qn.edu.clear_afe_buffer()
    qn.edu.clear_imu_buffer()


# ---- the class as Python sees it ------------------------------------------------------------------

def test_class_shape_and_argument_errors():
    assert qn.PySerialStream.__text_signature__ == "(port_name, baudrate)"
    assert qn.PySerialStream.start_data_stream.__text_signature__ == "($self, py_parser)"
    assert qn.PySerialStream.write_data.__text_signature__ == "($self, data)"
    assert repr(qn.PySerialStream).startswith("<class 'builtins.PySerialStream'")
    with pytest.raises(TypeError):
        type("Sub", (qn.PySerialStream,), {})
    with pytest.raises(TypeError, match="^argument 'port_name': "):
        qn.PySerialStream(5, 9600)
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
            qn.PySerialStream("/dev/null", bad)
    stream = qn.PySerialStream("/dev/tty-no-such-device", 4294967295)
    with pytest.raises(TypeError, match="^argument 'py_parser': 'int' object cannot be converted to 'MessageParser'$"):
        stream.start_data_stream(5)
    with pytest.raises(TypeError, match="^argument 'data': "):
        stream.write_data("text")
    with pytest.raises(OverflowError):
        stream.write_data([1, 256])
    with pytest.raises(TypeError, match=r"^PySerialStream.write_data\(\) missing 1 required positional argument: 'data'$"):
        stream.write_data()


def test_calls_outside_a_running_loop_raise_and_open_nothing(kit):
    stream = qn.PySerialStream(kit.port, 115200)
    parser = qn.MessageParser("kit", qn.MsgType.Kesto)
    with pytest.raises(RuntimeError, match="no running event loop"):
        stream.start_data_stream(parser)
    with pytest.raises(RuntimeError, match="no running event loop"):
        stream.write_data(b"\x01")
    # The parser was released: it can be borrowed exclusively again.
    assert parser.receive_data(b"\x00") is None


# ---- writing ----------------------------------------------------------------------------------------

@pytest.mark.asyncio
async def test_writes_before_the_start_are_dropped_then_bytes_go_out_unchanged(wire):
    kit = wire
    stream = qn.PySerialStream(kit.port, 115200)
    assert await stream.write_data(b"\x01\x02") == ()
    assert await stream.write_data(b"") == ()
    assert await stream.start_data_stream(qn.MessageParser("kit", qn.MsgType.Kesto)) == ()
    assert drain(kit.master) == b""
    every_byte = bytes(range(256))
    for data in (every_byte, bytearray(b"\r\n\x00\xff\x11\x13"), [0, 10, 13, 255]):
        assert await stream.write_data(data) == ()
        assert drain(kit.master) == bytes(data)


@pytest.mark.asyncio
async def test_concurrent_writes_reach_the_wire_whole(wire):
    kit = wire
    stream = qn.PySerialStream(kit.port, 115200)
    await stream.start_data_stream(qn.MessageParser("kit", qn.MsgType.Kesto))
    chunks = [bytes([i]) * 500 for i in range(30)]
    reader = asyncio.get_running_loop().run_in_executor(None, lambda: drain(kit.master, 0.5))
    assert await asyncio.gather(*(stream.write_data(c) for c in chunks)) == [()] * 30
    wire = await reader
    assert len(wire) == 30 * 500
    pieces = [wire[i:i + 500] for i in range(0, len(wire), 500)]
    assert sorted(pieces) == sorted(chunks)


# ---- starting ---------------------------------------------------------------------------------------

@pytest.mark.asyncio
async def test_open_failure_raises_with_the_system_text():
    stream = qn.PySerialStream("/dev/tty-no-such-device", 9600)
    with pytest.raises(RuntimeError, match="^Failed to open serial port: No such file or directory$"):
        await stream.start_data_stream(qn.MessageParser("kit", qn.MsgType.Kesto))
    with pytest.raises(RuntimeError, match="^Failed to open serial port: Inappropriate ioctl for device$"):
        await qn.PySerialStream("/dev/null", 9600).start_data_stream(qn.MessageParser("kit", qn.MsgType.Kesto))


@pytest.mark.asyncio
async def test_streamed_frames_reach_the_kit_buffers_through_the_dispatch_task(kit):
    stream = qn.PySerialStream(kit.port, 921600)
    await stream.start_data_stream(qn.MessageParser("kit", qn.MsgType.Kesto))
    start = edu_pb.AppSensor(msg_id=1, msg_cmd=edu_pb.MsgCmdScope.START_DATA_STREAM)
    await stream.write_data(kit_frame(start.SerializeToString(), 1, 3))
    rows = []
    await wait_until(lambda: rows.extend(qn.edu.get_afe_buffer(1000, False)) or len(rows) >= 40, "40 AFE rows")
    assert [r[0] for r in rows] == [float(i) for i in range(1, 41)]


@pytest.mark.asyncio
async def test_retrying_after_a_failed_open_stores_each_sample_once():
    # A program that retries until the device appears must not end up with every sample twice.
    parser = qn.MessageParser("kit", qn.MsgType.Kesto)
    sim = KitSimulator(afe_count=30)
    try:
        missing = qn.PySerialStream(sim.port + "-not-yet", 9600)
        for _ in range(3):
            with pytest.raises(RuntimeError):
                await missing.start_data_stream(parser)
        stream = qn.PySerialStream(sim.port, 9600)
        await stream.start_data_stream(parser)
        start = edu_pb.AppSensor(msg_id=1, msg_cmd=edu_pb.MsgCmdScope.START_DATA_STREAM)
        await stream.write_data(kit_frame(start.SerializeToString(), 1, 3))
        rows = []
        await wait_until(lambda: rows.extend(qn.edu.get_afe_buffer(1000, False)) or len(rows) >= 30, "30 AFE rows")
        assert await rows_until_a_marker(sim.send, rows, 1000) == [[MARK]]
        assert [r[0] for r in rows] == [float(i) for i in range(1, 31)]
    finally:
        sim.close()


@pytest.mark.asyncio
async def test_a_second_start_takes_the_port_over_and_nothing_is_split_or_doubled():
    parser = qn.MessageParser("kit", qn.MsgType.Kesto)
    sim = KitSimulator(afe_count=300, chunk=97)
    try:
        stream = qn.PySerialStream(sim.port, 9600)
        await stream.start_data_stream(parser)
        await stream.start_data_stream(parser)
        start = edu_pb.AppSensor(msg_id=1, msg_cmd=edu_pb.MsgCmdScope.START_DATA_STREAM)
        await stream.write_data(kit_frame(start.SerializeToString(), 1, 3))
        rows = []
        await wait_until(lambda: rows.extend(qn.edu.get_afe_buffer(1000, False)) or len(rows) >= 300, "300 AFE rows")
        assert await rows_until_a_marker(sim.send, rows, 1000) == [[MARK]]
        assert [r[0] for r in rows] == [float(i) for i in range(1, 301)]
    finally:
        sim.close()


@pytest.mark.asyncio
async def test_restarting_the_stream_while_the_device_streams_loses_and_doubles_nothing(wire):
    # Each restart stops the older read loop wherever it is, usually inside a frame.
    qn.edu.set_afe_buffer_cfg(5000)
    parser = qn.MessageParser("kit", qn.MsgType.Kesto)
    stream = qn.PySerialStream(wire.port, 921600)
    await stream.start_data_stream(parser)
    count = 1500
    frames = b"".join(
        kit_frame(edu_pb.SensorApp(afe_data=edu_pb.AfeData(seq_num=i, channel_adc_value=[b"\0\0\1" * 8]))
                  .SerializeToString(), 3, 1)
        for i in range(1, count + 1))

    def feed():
        for at in range(0, len(frames), 97):
            os.write(wire.master, frames[at:at + 97])
            time.sleep(0.0005)

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        for _ in range(25):
            await asyncio.sleep(0.01)
            await stream.start_data_stream(parser)
    finally:
        while feeder.is_alive():
            await asyncio.sleep(0.01)
    rows = []
    await wait_until(lambda: rows.extend(qn.edu.get_afe_buffer(2000, False)) or len(rows) >= count, f"{count} AFE rows")
    assert await rows_until_a_marker(lambda frame: os.write(wire.master, frame), rows, 2000) == [[MARK]]
    assert [int(r[0]) for r in rows] == list(range(1, count + 1))


# ---- the log lines ----------------------------------------------------------------------------------

def test_log_lines_of_open_write_and_end_of_stream():
    code = f"""
import sys, asyncio
sys.path[:0] = {sys.path!r}
logging.basicConfig(level=logging.DEBUG, handlers=[_Capture()])
import qn_device_sdk as qn
from kit_sim import KitSimulator
from support import CLOSED_LINE_ENDS, wait_until

async def main():
    sim = KitSimulator()
    stream = qn.PySerialStream(sim.port, 115200)
    await stream.write_data(b"abc")
    await stream.start_data_stream(qn.MessageParser("kit", qn.MsgType.Kesto))
    await stream.write_data(b"\\x00")
    sim.close()
    await wait_until(lambda: any((r[1], r[4]) in CLOSED_LINE_ENDS for r in RECORDS), "the read loop's end")
    await stream.write_data(b"lost")
    return sim.port

port = asyncio.run(main())
dump(port)
"""
    records, port = run_captured(code)
    lines = [(r[0], r[1], r[4]) for r in records if r[0] in (PORT_TARGET, WRITE_TARGET)]
    assert len(lines) == 4 and lines[2][0] == PORT_TARGET and lines[2][1:] in CLOSED_LINE_ENDS, lines
    assert lines[:2] + lines[3:] == [
        (WRITE_TARGET, 30, "Serial port is not open, 3 bytes not written"),
        (PORT_TARGET, 20, f"Connected to port: {port}"),
        (WRITE_TARGET, 40, "Failed to write to serial port: Input/output error"),
    ]
