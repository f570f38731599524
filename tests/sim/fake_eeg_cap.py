"""A fake EEG cap on a loopback TCP server.

It accepts connections, records every byte it receives, and sends whatever a test asks for:
raw bytes or framed EEG-cap messages (built with python protobuf, framed independently of the
SDK). Everything runs in one background thread; every wait has a deadline. The cap can stop
reading for a while, so that what a client sends piles up on the way.
"""
import selectors
import socket
import struct
import threading
import time

from frames import frame_v2

# Module numbers of the cap's frames: the main controller (0) and its Bluetooth LE module (1)
# talk to the app (2).
MAIN, BLE, APP = 0, 1, 2


def main_app_frame(msg_id, **fields):
    """A MainApp message (main controller to app) in a Sondral frame."""
    import eeg_cap_proto_pb2 as pb

    msg = pb.MainApp(msg_id=msg_id, **fields)
    return frame_v2("Sondral", msg.SerializeToString(), source=MAIN, destination=APP)


class FakeEegCap:
    def __init__(self, host="127.0.0.1", port=0):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._server = socket.create_server((host, port), family=family, backlog=8)
        self.port = self._server.getsockname()[1]
        self._lock = threading.Lock()
        self._conns = []  # accepted sockets, in order
        self._received = bytearray()
        self._closed_by_peer = 0
        self._sel = selectors.DefaultSelector()
        self._sel.register(self._server, selectors.EVENT_READ)
        # Held by the thread while it waits for and handles readiness, and by close_connections
        # while it takes the sockets away: the thread never touches a socket closed under it.
        self._io = threading.Lock()
        self._reading = threading.Event()
        self._reading.set()
        self._stop = False
        self._thread = threading.Thread(target=self._run, name="fake-eeg-cap", daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            if not self._reading.wait(timeout=0.05):
                continue
            with self._io:
                self._serve_ready()

    def _serve_ready(self):
        for key, _ in self._sel.select(timeout=0.02):
            sock = key.fileobj
            if sock is self._server:
                conn, _ = self._server.accept()
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                with self._lock:
                    self._conns.append(conn)
                self._sel.register(conn, selectors.EVENT_READ)
                continue
            try:
                data = sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                self._sel.unregister(sock)
                with self._lock:
                    self._closed_by_peer += 1
                continue
            with self._lock:
                self._received += data

    # ---- what the cap saw ----------------------------------------------------------------------
    @property
    def connection_count(self):
        with self._lock:
            return len(self._conns)

    @property
    def received(self):
        with self._lock:
            return bytes(self._received)

    def wait_for(self, condition, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(0.005)
        return condition()

    def wait_connections(self, n, timeout=5.0):
        return self.wait_for(lambda: self.connection_count >= n, timeout)

    def wait_received(self, n, timeout=5.0):
        return self.wait_for(lambda: len(self.received) >= n, timeout)

    # ---- what the cap does ---------------------------------------------------------------------
    def send(self, data, conn=-1):
        with self._lock:
            sock = self._conns[conn]
        sock.sendall(data)

    def pause_reading(self):
        """The cap takes nothing in (nor accepts connections) until resume_reading."""
        self._reading.clear()

    def resume_reading(self):
        self._reading.set()

    def close_connections(self, reset=False):
        with self._io:
            with self._lock:
                conns, self._conns = self._conns, []
            for c in conns:
                try:
                    self._sel.unregister(c)
                except KeyError:
                    pass  # the peer had closed it: no longer watched
                if reset:
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                else:
                    self._drain(c)
                c.close()

    def _drain(self, conn):
        # Closing a socket whose receive queue still holds bytes makes the kernel reset the
        # connection instead of closing it; an orderly close takes in what the client sent first.
        conn.setblocking(False)
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                with self._lock:
                    self._received += data
        except OSError:
            pass

    def close(self):
        self._stop = True
        self._thread.join(timeout=2)
        self.close_connections()
        self._sel.close()
        self._server.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
