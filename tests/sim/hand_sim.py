"""A simulated hand on a pseudo-terminal, for tests and demos.

The Modbus side is pymodbus's RTU server (an independent implementation of the protocol) with
the hand's register map: holding registers and input registers 0 to 4999, all 0 at the start.
Between it and the port the SDK opens sits a relay that records every request byte for byte
and can hold back, split, garble or drop the replies:

    sim = HandSim(slave_id=1)
    sim.start()
    client = qn_device_sdk.corvane.PyModbusClient(sim.port, 1, 115200)
    ...
    sim.requests        # [(function_code, address, count, values)] as pymodbus decoded them
    sim.request_times   # when each of them reached the hand
    sim.raw_requests    # the bytes from the SDK, as each read took them off the line
    sim.sent()          # all of them joined: a frame may come in several reads, or share one
    sim.replies()       # every byte the hand answered, joined, whether the relay passed it on or not
    sim.stop()

Two requests that the hand reads together get one answer: pymodbus's RTU framer (3.16) takes the
whole read for the first frame in it, answers that one and drops the rest. A test that sends a
second request while the hand may not yet have read the first (from a second client on the port,
say) waits until the hand has answered the first.

Faults on demand:
    sim.fail(function_code, address, code)   exception reply `code` to requests at `address`
    sim.reply_mode = "silent"                 the hand never answers
    sim.reply_mode = "split"                  replies arrive one byte at a time
    sim.reply_mode = "noise"                  line noise (including a false frame start) first
    sim.reply_delay = 0.5                     the hand answers late
"""
from __future__ import annotations

import asyncio
import os
import pty
import select
import threading
import time
import tty

from pymodbus.constants import ExcCodes
from pymodbus.server import ModbusSerialServer
from pymodbus.simulator import DataType, SimData, SimDevice

REGISTER_SPACE = 5000

# A false start of a read reply from slave 1 (slave id and function code, then a byte count that
# would make a long frame) followed by bytes that belong to no frame.
NOISE = bytes([0x01, 0x04, 0xF0, 0x00, 0x55, 0xAA, 0xFF])


def _raw_pty():
    master, slave = pty.openpty()
    tty.setraw(slave)
    tty.setraw(master)
    return master, slave, os.ttyname(slave)


class HandSim:
    def __init__(self, slave_id: int = 1, baudrate: int = 115200):
        self.slave_id = slave_id
        self.baudrate = baudrate
        self.lock = threading.Lock()
        self.requests: list[tuple[int, int, int, list[int] | None]] = []
        self.request_times: list[float] = []  # time.monotonic() of each decoded request
        self.raw_requests: list[bytes] = []
        self.raw_replies: list[bytes] = []
        self.failures: dict[tuple[int, int], int] = {}
        self.reply_mode = "normal"
        self.reply_delay = 0.0
        self.holding = [0] * REGISTER_SPACE
        self.input = [0] * REGISTER_SPACE
        # The SDK side and the server side of the relay.
        self._sdk_master, self._sdk_slave, self.port = _raw_pty()
        self._srv_master, self._srv_slave, self._srv_port = _raw_pty()
        self._stop = threading.Event()
        self._hang_up = threading.Event()
        self._hung_up = threading.Event()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._server: ModbusSerialServer | None = None
        self._threads: list[threading.Thread] = []

    # ---- register contents ----------------------------------------------------------------
    def set_input(self, address: int, values: list[int]) -> None:
        with self.lock:
            self.input[address : address + len(values)] = values

    def set_holding(self, address: int, values: list[int]) -> None:
        with self.lock:
            self.holding[address : address + len(values)] = values

    def fail(self, function_code: int, address: int, code: int) -> None:
        """Answer requests of `function_code` at `address` with exception `code`."""
        with self.lock:
            self.failures[(function_code, address)] = code

    def wait_for_requests(self, n: int, timeout: float = 5.0) -> list:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.requests) >= n:
                    return list(self.requests)
            time.sleep(0.01)
        with self.lock:
            return list(self.requests)

    # ---- pymodbus side ------------------------------------------------------------------------
    async def _action(self, function_code, _start, address, count, registers, values):
        with self.lock:
            self.requests.append((function_code, address, count, list(values) if values is not None else None))
            self.request_times.append(time.monotonic())
            code = self.failures.get((function_code, address))
            store = self.input if function_code == 4 else self.holding
            if code is None:
                if values is not None:
                    store[address : address + len(values)] = values
                registers[address : address + count] = store[address : address + count]
            delay = self.reply_delay
        if delay:
            await asyncio.sleep(delay)
        return ExcCodes(code) if code is not None else None

    def _device(self) -> SimDevice:
        bits = [SimData(0, count=1, values=False, datatype=DataType.BITS)]
        return SimDevice(
            self.slave_id,
            simdata=(
                bits,
                list(bits),
                [SimData(0, count=REGISTER_SPACE, values=0, datatype=DataType.REGISTERS)],
                [SimData(0, count=REGISTER_SPACE, values=0, datatype=DataType.REGISTERS)],
            ),
            action=self._action,
        )

    def _serve(self, ready: threading.Event) -> None:
        async def serve() -> None:
            self._server = ModbusSerialServer(self._device(), port=self._srv_port, baudrate=self.baudrate)
            asyncio.get_running_loop().call_later(0.2, ready.set)
            await self._server.serve_forever()

        self._loop = asyncio.new_event_loop()
        try:
            self._loop.run_until_complete(serve())
        except (asyncio.CancelledError, Exception):
            pass
        finally:
            self._loop.close()

    # ---- the relay ----------------------------------------------------------------------------
    def _send_reply(self, data: bytes) -> None:
        with self.lock:
            mode = self.reply_mode
            self.raw_replies.append(data)
        if mode == "silent" or self._sdk_master < 0:
            return
        if mode == "split":
            for b in data:
                os.write(self._sdk_master, bytes([b]))
                time.sleep(0.002)
            return
        if mode == "noise":
            os.write(self._sdk_master, NOISE)
            time.sleep(0.01)
        os.write(self._sdk_master, data)

    def _relay(self) -> None:
        while not self._stop.is_set():
            if self._hang_up.is_set() and self._sdk_master >= 0:
                os.close(self._sdk_master)
                os.close(self._sdk_slave)
                self._sdk_master = self._sdk_slave = -1
                self._hung_up.set()
            fds = [fd for fd in (self._sdk_master, self._srv_master) if fd >= 0]
            readable, _, _ = select.select(fds, [], [], 0.02)
            for fd in readable:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    data = b""
                if not data:
                    continue
                if fd == self._sdk_master:
                    self._from_sdk(data)
                else:
                    self._send_reply(data)

    def sent(self) -> bytes:
        """Every byte the SDK wrote to the hand so far, in order, however the reads split them."""
        with self.lock:
            return b"".join(self.raw_requests)

    def replies(self) -> bytes:
        """Every byte the hand answered so far, in order, including what the relay dropped."""
        with self.lock:
            return b"".join(self.raw_replies)

    def _from_sdk(self, data: bytes) -> None:
        # Bytes the SDK wrote: kept, then handed to the Modbus server.
        with self.lock:
            self.raw_requests.append(data)
        os.write(self._srv_master, data)

    # ---- life cycle ---------------------------------------------------------------------------
    def start(self) -> "HandSim":
        ready = threading.Event()
        for target, args in ((self._serve, (ready,)), (self._relay, ())):
            t = threading.Thread(target=target, args=args, daemon=True)
            t.start()
            self._threads.append(t)
        if not ready.wait(5):
            raise RuntimeError("the simulated hand did not start")
        return self

    def hang_up(self) -> None:
        """Closes the line on the SDK's side: its reads fail from now on."""
        self._hang_up.set()
        if not self._hung_up.wait(5):
            raise RuntimeError("the relay did not hang up")

    def stop(self) -> None:
        self._stop.set()
        if self._loop is not None and self._server is not None:
            fut = asyncio.run_coroutine_threadsafe(self._server.shutdown(), self._loop)
            try:
                fut.result(timeout=5)
            except Exception:
                pass
        for t in self._threads:
            t.join(timeout=5)
        for fd in (self._sdk_master, self._sdk_slave, self._srv_master, self._srv_slave):
            if fd >= 0:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self._sdk_master = self._sdk_slave = -1

    def __enter__(self) -> "HandSim":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
