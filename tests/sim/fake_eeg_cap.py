"""A fake EEG cap on a loopback TCP server.

It accepts connections, records every byte it receives, and sends whatever a test asks for:
raw bytes or framed EEG-cap messages (built with python protobuf, framed independently of the
SDK). One background thread serves the connections; every wait has a deadline. The cap can stop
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

# What each watched socket is, as its selector key's data.
LISTENER, WAKE, CONNECTION = "listener", "wake", "connection"

# How long a control call waits for the cap's thread to take it up. The thread takes it up as soon
# as its current pass ends (a few reads); only a thread held up on purpose comes near this.
CONTROL_TIMEOUT = 10.0


def main_app_frame(msg_id, **fields):
    """A MainApp message (main controller to app) in a Sondral frame."""
    import eeg_cap_proto_pb2 as pb

    msg = pb.MainApp(msg_id=msg_id, **fields)
    return frame_v2("Sondral", msg.SerializeToString(), source=MAIN, destination=APP)


class FakeEegCap:
    # Only the cap's thread watches, reads, accepts and closes sockets; control calls (closing the
    # connections, pausing and resuming, stopping) are handed to it and run between two of its
    # waits, and the caller waits for that. The thread takes no lock across a wait: a lock it
    # released and took again at once would starve a caller waiting for it on another core.
    def __init__(self, host="127.0.0.1", port=0):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._server = socket.create_server((host, port), family=family, backlog=8)
        self._server.setblocking(False)  # a connection reset before accept leaves nothing to take
        self.port = self._server.getsockname()[1]
        # Guards what tests read and what callers hand over: _conns, _received, _closed_by_peer,
        # _jobs and _ended. Held only for a moment, never across a wait or a socket call.
        self._lock = threading.Lock()
        self._conns = []  # accepted sockets, in order, until close_connections takes them
        self._received = bytearray()
        self._closed_by_peer = 0
        self._jobs = []  # control calls waiting for the thread
        self._ended = False  # the thread takes no more jobs: callers run them themselves
        # A byte on this pair ends the thread's wait, so that it takes up a job at once.
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)
        # The thread's own state, touched by nothing else while it runs.
        self._watched = set()  # connections the thread reads
        self._reading = True
        self._stop = False
        self._sel = selectors.DefaultSelector()  # while reading: the listener, connections, wake
        self._sel.register(self._server, selectors.EVENT_READ, LISTENER)
        self._sel.register(self._wake_r, selectors.EVENT_READ, WAKE)
        self._paused_sel = selectors.DefaultSelector()  # while paused: only the wake socket
        self._paused_sel.register(self._wake_r, selectors.EVENT_READ, WAKE)
        self._thread = threading.Thread(target=self._run, name="fake-eeg-cap", daemon=True)
        self._thread.start()

    # ---- the cap's thread ----------------------------------------------------------------------
    def _run(self):
        try:
            while not self._stop:
                ready = (self._sel if self._reading else self._paused_sel).select(timeout=1.0)
                # Jobs run before the readiness just found is served: a connection found readable
                # may have been closed by one of them, and is then passed over.
                self._run_jobs()
                if self._stop or not self._reading:
                    continue
                for key, _ in ready:
                    if key.data == LISTENER:
                        self._accept()
                    elif key.data == CONNECTION and key.fileobj in self._watched:
                        self._read(key.fileobj)
        finally:
            with self._lock:
                self._ended = True
                jobs, self._jobs = self._jobs, []
            for job in jobs:
                job()

    def _run_jobs(self):
        # Drained before the jobs are taken: a job handed over after the take has its wake byte
        # written after this drain, so the next wait ends at once.
        try:
            while self._wake_r.recv(4096):
                pass
        except BlockingIOError:
            pass
        with self._lock:
            jobs, self._jobs = self._jobs, []
        for job in jobs:
            job()

    def _accept(self):
        try:
            conn, _ = self._server.accept()
        except BlockingIOError:
            return
        conn.setblocking(True)  # send() writes to it whole, from the caller's thread
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self._lock:
            self._conns.append(conn)
        self._watched.add(conn)
        self._sel.register(conn, selectors.EVENT_READ, CONNECTION)

    def _read(self, conn):
        try:
            data = conn.recv(65536)
        except OSError:
            data = b""
        if not data:
            self._unwatch(conn)
            with self._lock:
                self._closed_by_peer += 1
            return
        with self._lock:
            self._received += data

    def _unwatch(self, conn):
        if conn in self._watched:
            self._watched.discard(conn)
            self._sel.unregister(conn)

    def _call(self, action):
        """Runs action on the cap's thread between two of its waits and returns its result; once
        the thread has ended, runs it here."""
        done = threading.Event()
        outcome = []

        def job():
            try:
                outcome.append((True, action()))
            except BaseException as e:  # handed back to the caller
                outcome.append((False, e))
            finally:
                done.set()

        with self._lock:
            handed_over = not self._ended and threading.current_thread() is not self._thread
            if handed_over:
                self._jobs.append(job)
        if not handed_over:
            job()
        else:
            try:
                self._wake_w.send(b"\0")
            except BlockingIOError:
                pass  # the pair is full of wake bytes: the thread wakes anyway
            if not done.wait(CONTROL_TIMEOUT):
                raise TimeoutError(f"the fake cap's thread did not take up {action.__name__} "
                                   f"within {CONTROL_TIMEOUT} s")
        ok, value = outcome[0]
        if not ok:
            raise value
        return value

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
        """From its return until resume_reading, the cap takes nothing in (nor accepts
        connections)."""
        def pause():
            self._reading = False
        self._call(pause)

    def resume_reading(self):
        def resume():
            self._reading = True
        self._call(resume)

    def close_connections(self, reset=False):
        def close_them():
            with self._lock:
                conns, self._conns = self._conns, []
            for c in conns:
                self._unwatch(c)  # a connection the peer had closed is no longer watched
                if reset:
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                else:
                    self._drain(c)
                c.close()
        self._call(close_them)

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
        def stop():
            self._stop = True
        self._call(stop)
        self._thread.join(timeout=5)
        self.close_connections()  # on this thread: the cap's has ended
        self._sel.close()
        self._paused_sel.close()
        self._server.close()
        self._wake_r.close()
        self._wake_w.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
