"""The interpreter exits while the system's background work runs: serial read loops fed without a
pause, a TCP reader fed the same way, the dispatch tasks behind both, writes and sends that have
not finished, Python callbacks and log records from runtime threads, and the device side hanging
up meanwhile. Every process must end at
once, with status 0, however its exit falls between that work. (Bodies that finish after
asyncio.run closed the loop print the loop's scheduling error, as they should: standard error is
checked for signs of a crash, not for silence.)"""
import contextlib
import os
import pty
import socket
import struct
import subprocess
import sys
import threading
import time
import tty

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "sim"))
edu_pb = pytest.importorskip("edu_proto_pb2")
from cap_frames import eeg_data, mcu_frame  # noqa: E402
from kit_sim import afe_record, kit_frame  # noqa: E402

CHILD = r"""
import asyncio, logging, sys
logging.basicConfig(level=logging.DEBUG, handlers=[logging.NullHandler()])
import qn_device_sdk as qn

port, tcp_port = sys.argv[1], int(sys.argv[2])
pending = []

async def main():
    qn.eeg_cap.set_eeg_data_callback(lambda *args: None)
    stream = qn.PySerialStream(port, 115200)
    await stream.start_data_stream(qn.MessageParser("kit", qn.MsgType.Kesto))
    client = qn.PyTcpClient("127.0.0.1", tcp_port)
    await client.connect(qn.MessageParser("cap", qn.MsgType.Sondral))
    data = await client.get_data_stream()
    for i in range(50):
        pending.append(stream.write_data(bytes([i]) * 64))
        pending.append(client.send_command(i, bytes([i]) * 64))
    await asyncio.wait_for(data.__anext__(), 30)
    print("exiting", flush=True)

asyncio.run(main())
"""


class Feeder:
    """Writes frames to a pseudo-terminal and to every TCP connection until stopped."""

    def __init__(self):
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        self.port = os.ttyname(slave)
        os.close(slave)
        os.set_blocking(self.master, False)
        self.server = socket.create_server(("127.0.0.1", 0))
        self.server.settimeout(0.05)
        self.tcp_port = self.server.getsockname()[1]
        self.kit_bytes = b"".join(
            kit_frame(edu_pb.SensorApp(afe_data=afe_record(i)).SerializeToString(), 3, 1) for i in range(1, 40))
        self.cap_bytes = b"".join(mcu_frame(eeg_data(i * 4, 4)) for i in range(25))
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        conns = []
        while not self.stop.is_set():
            try:
                conn, _ = self.server.accept()
                conn.setblocking(False)
                conns.append(conn)
            except (socket.timeout, BlockingIOError):
                pass
            try:
                os.write(self.master, self.kit_bytes)
            except OSError:
                pass  # a full buffer (the child is busy or gone)
            for conn in list(conns):
                try:
                    conn.send(self.cap_bytes)
                except BlockingIOError:
                    pass
                except OSError:
                    conns.remove(conn)
                    conn.close()
        for conn in conns:
            conn.close()

    def close(self):
        self.stop.set()
        self.thread.join(10)
        self.server.close()
        os.close(self.master)


@pytest.mark.timeout(600)
def test_exits_while_background_work_runs():
    # The device side hangs up at a different moment of each child's exit, so that read loops end
    # with errors while the interpreter, and then the process, shut down.
    for i in range(12):
        feeder = Feeder()
        started = time.monotonic()
        proc = subprocess.Popen([sys.executable, "-c", CHILD, feeder.port, str(feeder.tcp_port)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            first = proc.stdout.readline()
            time.sleep(i * 0.004)
        finally:
            feeder.close()
        try:
            out, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            pytest.fail(f"run {i} hung at exit:\n{err}")
        took = time.monotonic() - started
        assert (proc.returncode, first + out) == (0, "exiting\n"), f"run {i}:\n{err}"
        for sign in ("Fatal Python error", "pure virtual", "terminate called", "runtime error", "Sanitizer"):
            assert sign not in err, f"run {i}:\n{err}"
        assert took < 30, f"run {i} took {took:.1f}s"


# ---- the interpreter exits while a callback is still running --------------------------------------

# Each child hands one kind of callback to a runtime thread, where it computes for longer than the
# exit waits for callbacks to finish, and exits meanwhile. The interpreter then ends that thread in
# the middle of the callback; the process must still end as usual.
BUSY_CHILD = r"""
import asyncio, logging, os, sys, threading, time
sys.path[:0] = [{sim!r}, {here!r}]
listening = threading.Event()
class Watch(logging.Handler):
    def emit(self, r):
        if r.getMessage() == "central.events listener started.":
            listening.set()
logging.basicConfig(level=logging.INFO, handlers=[Watch()])
import qn_device_sdk as qn

entered = threading.Event()
def busy(*args):
    entered.set()
    end = time.monotonic() + {busy}
    while time.monotonic() < end:
        pass
    print("callback finished", flush=True)  # too late: the process should be gone by now

async def until(event, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not event.is_set():
        if time.monotonic() > deadline:
            print("timed out waiting for " + what, flush=True)
            os._exit(3)
        await asyncio.sleep(0.01)

async def start():
{body}

async def main():
    await start()
    await until(entered, "the callback")
    print("exiting", flush=True)

asyncio.run(main())
"""

BUSY_KINDS = {
    "response": """
    from cap_frames import mcu_frame
    import eeg_cap_proto_pb2 as eeg
    qn.eeg_cap.set_msg_resp_callback(busy)
    parser = qn.MessageParser("cap", qn.MsgType.Sondral)
    await parser.start_message_stream()
    parser.receive_data(mcu_frame(eeg.MainApp(msg_id=11, err=1)))
""",
    "impedance": """
    from cap_frames import eeg_data, mcu_frame
    qn.eeg_cap.set_imp_data_callback(busy)
    parser = qn.MessageParser("cap", qn.MsgType.Sondral)
    await parser.start_message_stream()
    parser.receive_data(b"".join(mcu_frame(eeg_data(n, 2, chip=1)) for n in range(0, 250, 2)))
""",
    "bluetooth": """
    from bluez_mock import BluezMock
    m = BluezMock()
    m.add_adapter("hci0")
    qn.ble.set_device_discovered_callback(busy)
    await qn.ble.init_adapter()
    await until(listening, "the central's event listener")
    await qn.ble.start_scan()
    m.add_device("AA:BB:CC:DD:EE:01", name="cap")
""",
    "firmware update": """
    client = qn.corvane.PyModbusClient(os.environ["QN_HAND_PORT"], 12, 115200)
    asyncio.ensure_future(client.start_dfu(os.environ["QN_IMAGE"], 0, busy, lambda *a: None))
""",
}


@pytest.fixture(scope="module")
def busy_exits(request, tmp_path_factory):
    """Starts one child per kind at once (each takes several seconds) and yields
    {kind: (status, stdout, stderr, hung) or None when its peer cannot run here}."""
    from hand_dfu_sim import HandDfuSim
    import bluez_mock

    here = os.path.dirname(os.path.abspath(__file__))
    sim = os.path.join(here, "..", "sim")
    envs = {kind: dict(os.environ) for kind in BUSY_KINDS}
    procs = {}

    def end_children():
        for proc in procs.values():
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()

    with contextlib.ExitStack() as cleanup:
        try:
            bus = request.getfixturevalue("private_bus")
            bus.start_mock()
            cleanup.callback(bus.stop_mock)
            envs["bluetooth"].update(bus.env())
        except (pytest.skip.Exception, bluez_mock.Unavailable):
            envs["bluetooth"] = None
        image = tmp_path_factory.mktemp("image") / "fw.bin"
        data = bytes(range(256)) * 4
        image.write_bytes(data + struct.pack(">I", len(data)) + b"\xEE" * 6 + struct.pack(">H", 1) + b"\xEE" * 4
                          + struct.pack(">I", 0x12345678))
        hand = HandDfuSim(slave_id=12).start()
        cleanup.callback(hand.stop)
        envs["firmware update"].update(QN_HAND_PORT=hand.port, QN_IMAGE=str(image))

        cleanup.callback(end_children)
        started = time.monotonic()
        for kind, body in BUSY_KINDS.items():
            if envs[kind] is None:
                procs[kind] = None
                continue
            code = BUSY_CHILD.format(sim=sim, here=here, busy=7.0, body=body)
            procs[kind] = subprocess.Popen([sys.executable, "-c", code], env=envs[kind],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        results = {}
        for kind, proc in procs.items():
            if proc is None:
                results[kind] = None
                continue
            try:
                out, err = proc.communicate(timeout=max(1.0, 90 - (time.monotonic() - started)))
                hung = False
            except subprocess.TimeoutExpired:
                proc.kill()
                out, err = proc.communicate()
                hung = True
            results[kind] = (proc.returncode, out, err, hung)
        yield results


@pytest.mark.timeout(180)
@pytest.mark.parametrize("kind", list(BUSY_KINDS))
def test_exits_while_a_callback_computes_longer_than_the_exit_waits(busy_exits, kind):
    if busy_exits[kind] is None:
        pytest.skip("no private D-Bus system bus for the BlueZ mock")
    status, out, err, hung = busy_exits[kind]
    assert not hung, f"{kind}: the process did not end within 90 s:\n{out}\n{err}"
    # The callback was still computing when the process ended (it prints when it finishes).
    assert (status, out) == (0, "exiting\n"), f"{kind}:\n{err}"
    for sign in ("Fatal Python error", "terminate called", "FATAL: exception not rethrown", "Sanitizer"):
        assert sign not in err, f"{kind}:\n{err}"
