"""The interpreter exits while the system's background work runs: serial read loops fed without a
pause, a TCP reader fed the same way, the dispatch tasks behind both, writes and sends that have
not finished, Python callbacks and log records from runtime threads, and the device side hanging
up meanwhile. Every process must end at
once, with status 0, however its exit falls between that work. (Bodies that finish after
asyncio.run closed the loop print the loop's scheduling error, as they should: standard error is
checked for signs of a crash, not for silence.)"""
import os
import pty
import socket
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
