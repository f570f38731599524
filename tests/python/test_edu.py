"""The edu submodule end to end: enumerations mirror the schema, PyEduDevice requests on the wire, the kit's
replies and data streams from the simulated kit, and the AFE and IMU buffers."""
import os
import struct
import sys

import pytest

import qn_device_sdk as qn
from enumerations import EDU
from support import CLOSED_LINE_ENDS, run_captured, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "sim"))
edu_pb = pytest.importorskip("edu_proto_pb2")
from kit_sim import KitSimulator, kit_frame  # noqa: E402

edu = qn.edu
AFE_SCALE = 2.42 / 6.0 / 8388607.0

# The schema enumeration each class mirrors.
SCHEMA = {
    "SamplingRate": edu_pb.SamplingRateScope.SamplingRate,
    "AfeSampleRate": edu_pb.AfeSampleRateScope.AfeSampleRate,
    "ImuSampleRate": edu_pb.ImuSampleRateScope.ImuSampleRate,
    "MagSampleRate": edu_pb.MagSampleRateScope.MagSampleRate,
    "CtrlBoxPort": edu_pb.PortScope.Port,
}


def script_opening():
    """The opening of a script that run_captured runs in a fresh interpreter: this interpreter's
    import path (the simulator's folder and the SDK under test), every record captured, the SDK
    imported as `qn`."""
    return f"""
import sys, asyncio
sys.path[:0] = {sys.path!r}
logging.basicConfig(level=logging.DEBUG, handlers=[_Capture()])
import qn_device_sdk as qn
from support import CLOSED_LINE_ENDS, wait_until
"""


@pytest.fixture(autouse=True)
def empty_kit_buffers():
    edu.set_afe_buffer_cfg(1000)
    edu.set_imu_buffer_cfg(1000)
    edu.clear_afe_buffer()
    edu.clear_imu_buffer()
    yield
    edu.set_afe_buffer_cfg(1000)
    edu.set_imu_buffer_cfg(1000)


@pytest.fixture
def kit():
    sim = KitSimulator(afe_count=120, imu_count=80, chunk=333)
    yield sim
    sim.close()


def expected_afe_row(record):
    raw = b"".join(record.channel_adc_value)
    values = []
    for i in range(0, len(raw), 3):
        count = int.from_bytes(raw[i:i + 3], "big", signed=True)
        values.append((count * AFE_SCALE) * 1000000.0)
    return [float(record.seq_num), float(record.lead_off_bits)] + values


def expected_imu_row(record):
    acc = list(struct.unpack(f"<{len(record.acc_raw_data) // 2}h", record.acc_raw_data))
    gyro = list(struct.unpack(f"<{len(record.gyro_raw_data) // 2}h", record.gyro_raw_data))
    return [record.seq_num] + acc + gyro


# ---- the module and its enumerations ----------------------------------------------------------------

def test_module_rows_in_registration_order():
    assert edu.__all__ == ["SamplingRate", "AfeSampleRate", "ImuSampleRate", "MagSampleRate", "CtrlBoxPort",
                           "PyEduDevice", "set_afe_buffer_cfg", "set_imu_buffer_cfg", "clear_afe_buffer",
                           "clear_imu_buffer", "get_afe_buffer", "get_imu_buffer"]
    signatures = {"set_afe_buffer_cfg": "(buff_len)", "set_imu_buffer_cfg": "(imu_buffer_len)",
                  "clear_afe_buffer": "()", "clear_imu_buffer": "()", "get_afe_buffer": "(take, clean)",
                  "get_imu_buffer": "(take, clean)"}
    for name, signature in signatures.items():
        fn = getattr(edu, name)
        assert fn.__text_signature__ == signature
        assert fn.__module__ == "edu"
        assert fn.__doc__ is None


@pytest.mark.parametrize("name", list(EDU))
def test_enumerations_mirror_the_schema(name):
    # The pattern every enumeration class follows is tested in test_enumerations.py.
    schema = SCHEMA[name]
    assert [(n, v) for n, v in EDU[name]] == [(n, schema.Value(n)) for n in schema.keys()]


# ---- PyEduDevice ------------------------------------------------------------------------------------

METHODS = ["start_data_stream", "get_dongle_info", "get_dongle_pair_stat", "get_dongle_pair_cfg",
           "get_device_info", "get_port_stat", "get_sensor_cfg", "start_sensor_data_stream",
           "stop_sensor_data_stream", "set_afe_config", "set_imu_config"]


def test_device_shape_and_argument_errors():
    cls = edu.PyEduDevice
    assert cls.__text_signature__ == "(port_name, baudrate)"
    assert [m for m in vars(cls) if not m.startswith("__")] == METHODS
    assert cls.set_afe_config.__text_signature__ == "($self, fs, channel_bits)"
    assert cls.set_imu_config.__text_signature__ == "($self, fs)"
    assert cls.get_port_stat.__text_signature__ == "($self)"
    with pytest.raises(TypeError, match="^argument 'baudrate': "):
        cls("/dev/null", "9600")
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        cls("/dev/null", -1)
    device = cls("/dev/null", 9600)
    with pytest.raises(TypeError, match="^argument 'fs': 'int' object cannot be converted to 'AfeSampleRate'$"):
        device.set_afe_config(3, 255)
    with pytest.raises(TypeError, match="^argument 'fs': 'SamplingRate' object cannot be converted to 'AfeSampleRate'$"):
        device.set_afe_config(edu.SamplingRate.SAMPLING_RATE_50, 255)
    with pytest.raises(OverflowError):
        device.set_afe_config(edu.AfeSampleRate.AFE_SR_250, -1)
    with pytest.raises(TypeError, match="^argument 'fs': 'AfeSampleRate' object cannot be converted to 'ImuSampleRate'$"):
        device.set_imu_config(edu.AfeSampleRate.AFE_SR_250)
    eeg_imu_rate = getattr(qn.eeg_cap, "ImuSampleRate", None)
    if eeg_imu_rate is not None:
        assert eeg_imu_rate is not edu.ImuSampleRate
        with pytest.raises(TypeError, match="^argument 'fs': "):
            device.set_imu_config(next(v for k, v in vars(eeg_imu_rate).items() if k.isupper()))
    with pytest.raises(TypeError, match="^argument 'py_parser': 'int' object cannot be converted to 'MessageParser'$"):
        device.start_data_stream(1)


@pytest.mark.asyncio
async def test_every_request_is_its_frame_byte_for_byte_with_consecutive_ids(kit):
    device = edu.PyEduDevice(kit.port, 921600)
    assert await device.start_data_stream(qn.MessageParser("kit", qn.MsgType.Kesto)) == ()
    D, C = edu_pb.DongleMsgTypeScope, edu_pb.MsgCmdScope
    calls = [
        (device.get_dongle_info, (), lambda m: (edu_pb.AppDongle(msg_id=m, msg_type=D.CONFIG_GET), 2)),
        (device.get_dongle_pair_stat, (), lambda m: (edu_pb.AppDongle(msg_id=m, msg_type=D.PAIR_STAT), 2)),
        (device.get_dongle_pair_cfg, (), lambda m: (edu_pb.AppDongle(msg_id=m, msg_type=D.PAIR_GET), 2)),
        (device.get_device_info, (), lambda m: (edu_pb.AppSensor(msg_id=m, msg_cmd=C.GET_DEVICE_INFO), 3)),
        (device.get_port_stat, (), lambda m: (edu_pb.AppSensor(msg_id=m, msg_cmd=C.GET_PORT_STAT), 3)),
        (device.get_sensor_cfg, (), lambda m: (edu_pb.AppSensor(msg_id=m, msg_cmd=C.GET_SENSOR_CONFIG), 3)),
        (device.stop_sensor_data_stream, (), lambda m: (edu_pb.AppSensor(msg_id=m, msg_cmd=C.STOP_DATA_STREAM), 3)),
        (device.set_afe_config, (edu.AfeSampleRate.AFE_SR_250, 255),
         lambda m: (edu_pb.AppSensor(msg_id=m, afe_config=edu_pb.AfeConfig(sample_rate=3, channel_bits=255)), 3)),
        (device.set_afe_config, (edu.AfeSampleRate.AFE_SR_INVALID, 0),
         lambda m: (edu_pb.AppSensor(msg_id=m, afe_config=edu_pb.AfeConfig()), 3)),
        (device.set_imu_config, (edu.ImuSampleRate.IMU_SR_100,),
         lambda m: (edu_pb.AppSensor(msg_id=m, imu_config=edu_pb.ImuConfig(imu_mode=3, imu_sr=4)), 3)),
        (device.set_imu_config, (edu.ImuSampleRate.IMU_SR_UNUSED,),
         lambda m: (edu_pb.AppSensor(msg_id=m, imu_config=edu_pb.ImuConfig(imu_mode=3)), 3)),
    ]
    for method, args, _ in calls:
        assert await method(*args) == ()
    requests = kit.wait_for_requests(len(calls))
    assert len(requests) == len(calls)
    first_id = requests[0][2].msg_id
    for i, ((_, _, expected), (raw, destination, _)) in enumerate(zip(calls, requests)):
        message, module = expected(first_id + i)
        assert destination == module
        assert raw == kit_frame(message.SerializeToString(), 1, module), i
    # The payloads of the two configuration requests, as bytes on the wire.
    assert requests[7][0][11:-2] == bytes([0x08, first_id + 7, 0xA2, 0x01, 0x05, 0x08, 0x03, 0x10, 0xFF, 0x01])
    assert requests[9][0][11:-2] == bytes([0x08, first_id + 9, 0x52, 0x04, 0x08, 0x03, 0x10, 0x04])


@pytest.mark.asyncio
async def test_requests_before_the_start_send_nothing_but_take_an_id_and_bad_arguments_take_none(kit):
    device = edu.PyEduDevice(kit.port, 9600)
    assert await device.get_device_info() == ()
    with pytest.raises(OverflowError):
        device.set_afe_config(edu.AfeSampleRate.AFE_SR_250, 2**32)
    with pytest.raises(TypeError):
        device.set_imu_config(edu.MagSampleRate.MAG_SR_10)
    await device.start_data_stream(qn.MessageParser("kit", qn.MsgType.Kesto))
    await device.get_device_info()
    await device.get_device_info()
    requests = kit.wait_for_requests(2)
    assert len(requests) == 2
    ids = [r[2].msg_id for r in requests]
    assert ids[1] == ids[0] + 1
    # Two devices draw from one counter.
    other = edu.PyEduDevice("/dev/tty-no-such-device", 9600)
    await other.get_dongle_info()
    await device.get_dongle_info()
    assert kit.wait_for_requests(3)[2][2].msg_id == ids[1] + 2


@pytest.mark.asyncio
async def test_open_failure(kit):
    with pytest.raises(RuntimeError, match="^Failed to open serial port: No such file or directory$"):
        await edu.PyEduDevice(kit.port + "x", 9600).start_data_stream(qn.MessageParser("kit", qn.MsgType.Kesto))


def test_a_request_after_the_kit_went_away_resolves_and_logs_the_failed_write():
    code = script_opening() + f"""
from kit_sim import KitSimulator

async def main():
    sim = KitSimulator()
    device = qn.edu.PyEduDevice(sim.port, 9600)
    await device.start_data_stream(qn.MessageParser("kit", qn.MsgType.Kesto))
    sim.close()
    # The read loop's last record marks the moment the port is gone.
    await wait_until(lambda: any((r[1], r[4]) in CLOSED_LINE_ENDS for r in RECORDS), "the read loop's end")
    return str(await device.get_sensor_cfg())

dump(asyncio.run(main()))
"""
    records, result = run_captured(code)
    assert result == "()"
    lines = [(r[0], r[1], r[4]) for r in records if r[0].startswith("qn_device_sdk.serial")
             or r[0] == "qn_device_sdk.python.py_serial"]
    loop_end, failed_write = lines[-2:]
    assert loop_end[0] == "qn_device_sdk.serial.serialport" and loop_end[1:] in CLOSED_LINE_ENDS, lines
    assert failed_write == ("qn_device_sdk.python.py_serial", 40, "Failed to write to serial port: Input/output error")


async def stream_until_marker(sim, device, marker_get, marker_row):
    """Streams the simulator's records and waits until `marker_row`, the last frame on the wire,
    has been taken from the other buffer: everything before it has then been stored."""
    await device.start_sensor_data_stream()
    await wait_until(lambda: marker_get(1, False) == [marker_row], f"the marker row {marker_row}")


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", ["afe", "imu"])
async def test_streamed_records_become_rows_within_the_buffer_limit(kind):
    # The buffer under test gets 80 records; the other kind's last record closes the stream.
    counts = {"afe": (80, 120), "imu": (120, 80)}[kind]
    sim = KitSimulator(afe_count=counts[0], imu_count=counts[1], chunk=333)
    try:
        device = edu.PyEduDevice(sim.port, 921600)
        await device.start_data_stream(qn.MessageParser("kit", qn.MsgType.Kesto))
        if kind == "afe":
            get, rows = edu.get_afe_buffer, [expected_afe_row(r) for r in sim.afe_records]
            edu.set_afe_buffer_cfg(10)
            await stream_until_marker(sim, device, edu.get_imu_buffer, expected_imu_row(sim.imu_records[-1]))
        else:
            get, rows = edu.get_imu_buffer, [expected_imu_row(r) for r in sim.imu_records]
            edu.set_imu_buffer_cfg(10)
            await stream_until_marker(sim, device, edu.get_afe_buffer, expected_afe_row(sim.afe_records[-1]))
        # The buffer kept the newest 10 rows; takes walk back from the newest, oldest first.
        assert get(0, False) == []
        assert get(3, False) == rows[-3:]
        assert get(3, False) == rows[-6:-3]
        assert get(100, False) == rows[-10:-6]
        assert get(100, False) == []
        if kind == "imu":
            assert rows[-1][0] == 70080, "the full sequence number, not its low 16 bits"
    finally:
        sim.close()


@pytest.mark.parametrize(
    "take,clean,returned,left",
    [(3, False, [8, 9, 10], [1, 2, 3, 4, 5, 6, 7]), (3, True, [8, 9, 10], []), (100, False, list(range(1, 11)), []),
     (0, False, [], list(range(1, 11))), (0, True, [], [])],
)
@pytest.mark.asyncio
async def test_take_and_clean(take, clean, returned, left):
    # Records 1 to 10 fed through a parser and its dispatch task.
    parser = qn.MessageParser("kit", qn.MsgType.Kesto)
    await parser.start_message_stream()
    for i in range(1, 12):
        record = edu_pb.ImuData(seq_num=i) if i == 11 else edu_pb.AfeData(seq_num=i)
        message = edu_pb.SensorApp(imu_data=record) if i == 11 else edu_pb.SensorApp(afe_data=record)
        parser.receive_data(kit_frame(message.SerializeToString(), 3, 1))
    await wait_until(lambda: edu.get_imu_buffer(1, False) == [[11]], "the IMU record behind the AFE records")
    assert [r[0] for r in edu.get_afe_buffer(take, clean)] == returned
    assert [r[0] for r in edu.get_afe_buffer(1000, False)] == left


def test_buffer_function_argument_errors_change_nothing():
    with pytest.raises(TypeError, match="^argument 'clean': 'int' object cannot be converted to 'PyBool'$"):
        edu.get_imu_buffer(5, 1)
    with pytest.raises(OverflowError):
        edu.get_imu_buffer(-1, False)
    with pytest.raises(TypeError, match="^argument 'take': "):
        edu.get_afe_buffer(1.5, False)
    with pytest.raises(OverflowError):
        edu.set_afe_buffer_cfg(2**64)
    with pytest.raises(TypeError, match="^argument 'imu_buffer_len': "):
        edu.set_imu_buffer_cfg("10")
    assert edu.set_afe_buffer_cfg(2**64 - 1) is None
    assert edu.clear_afe_buffer() is None
    assert edu.get_afe_buffer(10, False) == []


# ---- the log lines ----------------------------------------------------------------------------------

def test_request_and_reply_log_lines():
    code = script_opening() + f"""
from kit_sim import KitSimulator

async def main():
    sim = KitSimulator()
    device = qn.edu.PyEduDevice(sim.port, 115200)
    await device.get_port_stat()
    await device.start_data_stream(qn.MessageParser("kit", qn.MsgType.Kesto))
    await device.get_dongle_info()
    await device.get_device_info()
    # The kit answers in order and the dispatch task handles messages in order: once the reply
    # to a later dongle request is logged, the sensor's reply before it has been handled.
    await device.get_dongle_pair_stat()
    await wait_until(lambda: sum(r[4].startswith("Received message: Dongle2App(") for r in RECORDS) >= 2,
                     "the reply to the dongle's pairing request")
    sim.close()

asyncio.run(main())
dump()
"""
    records, _ = run_captured(code)
    kit_lines = [(r[0], r[1], r[4]) for r in records
                 if r[0].startswith(("qn_device_sdk.python.edu", "qn_device_sdk.proto.edu", "qn_device_sdk.edu"))]
    builder = "qn_device_sdk.proto.edu.msg_builder.edu_msg_builder"
    device = "qn_device_sdk.python.edu.py_mod_edu"
    data = "qn_device_sdk.edu.data"
    port_stat_frame = kit_frame(edu_pb.AppSensor(msg_id=1, msg_cmd=3).SerializeToString(), 1, 3)
    # The calling thread logs the requests and the dispatch task the replies, each in its own order;
    # nothing orders a record of one after a record of the other (a request's awaitable resolves
    # when its frame is written, not when its reply is handled).
    assert [line for line in kit_lines if line[0] in (device, builder)] == [
        (device, 20, "get_port_stat"),
        (builder, 20, 'encode_app_to_sensor, {"msgId":1,"msgCmd":"GET_PORT_STAT"}'),
        (device, 20, "get_port_stat: [" + ", ".join(str(b) for b in port_stat_frame) + "]"),
        (builder, 20, 'encode_app_to_dongle, msg: {"msgId":2,"msgType":"CONFIG_GET"}'),
        (builder, 20, 'encode_app_to_sensor, {"msgId":3,"msgCmd":"GET_DEVICE_INFO"}'),
        (builder, 20, 'encode_app_to_dongle, msg: {"msgId":4,"msgType":"PAIR_STAT"}'),
    ]
    # The dongle's replies are logged by the dispatch task; the sensor's reply without samples is not.
    received = [line for line in kit_lines if line[0] == data]
    assert [line[1] for line in received] == [20, 20]
    assert received[0][2].startswith("Received message: Dongle2App(DongleApp { msg_id: 2, ")
    assert 'model: "KitDongle"' in received[0][2]
    assert received[1][2].startswith("Received message: Dongle2App(DongleApp { msg_id: 4, ")
    assert [line for line in kit_lines if line[0] not in (device, builder, data)] == []


def test_records_dropped_by_a_full_buffer_are_told_at_the_next_read():
    code = script_opening() + f"""
import edu_proto_pb2 as edu_pb
from kit_sim import kit_frame

async def main():
    qn.edu.set_afe_buffer_cfg(4)
    qn.edu.set_imu_buffer_cfg(2)
    parser = qn.MessageParser("kit", qn.MsgType.Kesto)
    await parser.start_message_stream()
    for i in range(1, 11):
        sample = edu_pb.SensorApp(afe_data=edu_pb.AfeData(seq_num=i))
        parser.receive_data(kit_frame(sample.SerializeToString(), 3, 1))
    for i in range(1, 4):
        sample = edu_pb.SensorApp(imu_data=edu_pb.ImuData(seq_num=i))
        parser.receive_data(kit_frame(sample.SerializeToString(), 3, 1))
    await wait_until(lambda: qn.edu.get_imu_buffer(0, False) == [] and any("IMU" in r[4] for r in RECORDS),
                     "the record of the dropped IMU rows")
    rows = [r[0] for r in qn.edu.get_afe_buffer(100, False)]
    again = qn.edu.get_afe_buffer(100, False)
    return rows, again

rows, again = asyncio.run(main())
dump([rows, again])
"""
    records, (rows, again) = run_captured(code)
    assert rows == [7.0, 8.0, 9.0, 10.0] and again == []
    told = [(r[0], r[1], r[4]) for r in records if r[0] == "qn_device_sdk.edu.data"]
    assert told == [
        ("qn_device_sdk.edu.data", 30, "IMU buffer full: 1 oldest records were dropped since the last read"),
        ("qn_device_sdk.edu.data", 30, "AFE buffer full: 6 oldest records were dropped since the last read"),
    ]


def test_first_requests_from_two_threads_while_the_header_record_is_handled():
    # The first kit request makes the frame header, which logs a Debug record. While a handler
    # of that record lets another thread run, that thread's request must not wait for the first
    # one with the interpreter lock held: the process would hang.
    code = """
import asyncio, threading  # asyncio: loaded, as in any program that awaits requests
OUTCOME = []

class SecondRequest(logging.Handler):
    started = False
    def handle(self, record):  # without the handler's lock, which the second thread's records need
        self.emit(record)
    def emit(self, record):
        if self.started or not record.getMessage().startswith("BuilderType: Kesto"):
            return
        self.started = True
        def request():
            try:
                qn.edu.PyEduDevice("/dev/null", 115200).get_device_info()
            except RuntimeError as error:  # no event loop in this thread: built, not sent
                OUTCOME.append(str(error))
        thread = threading.Thread(target=request)
        thread.start()
        thread.join(20.0)
        OUTCOME.append("joined" if not thread.is_alive() else "still waiting")

logging.basicConfig(level=logging.DEBUG, handlers=[_Capture(), SecondRequest()])
import qn_device_sdk as qn
try:
    qn.edu.PyEduDevice("/dev/null", 115200).get_dongle_info()
except RuntimeError:
    pass
dump(OUTCOME)
"""
    records, outcome = run_captured(code, timeout=60)
    assert len(outcome) == 2 and "no running event loop" in outcome[0] and outcome[1] == "joined", outcome
    builder = "qn_device_sdk.proto.edu.msg_builder.edu_msg_builder"
    assert [r[4] for r in records if r[0] == builder] == [
        'encode_app_to_dongle, msg: {"msgId":1,"msgType":"CONFIG_GET"}',
        'encode_app_to_sensor, {"msgId":2,"msgCmd":"GET_DEVICE_INFO"}',
    ]


def test_native_request_vectors_are_what_python_protobuf_writes():
    # The native builder tests compare against this file; it must stay the independent encoder's.
    data_dir = os.path.join(os.path.dirname(__file__), "..", "data", "edu")
    sys.path.insert(0, data_dir)
    try:
        import make_request_frames
    finally:
        sys.path.remove(data_dir)
    with open(make_request_frames.OUT) as f:
        assert f.read() == make_request_frames.text()
