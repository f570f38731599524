"""The simulated hand with its action-sequence store, and replies that can be cut short.

GestureHand behaves like HandSim and in addition keeps action sequences the way the hand does:
commands written to ActionCmd (1098; command in the high byte, sequence id in the low byte)
open and close a dialogue, items pass one at a time through the 20-register window at
ActionData (1100):

    SetStart (1)    begins collecting the items written to the window
    SetFinish (2)   stores the collected items under the sequence id
    ReadStart (3)   puts the stored item count into ActionNum (1099) and queues the items; each
                    read of the window then finds the next one there
    ReadFinish (4)  ends the reading
    Run (6)         records the id in `ran`

    sim.stored      {sequence id: [20-value item, ...]}
    sim.commands    [(command, sequence id)] in the order they were written

Faults on demand, besides HandSim's:
    sim.shorten = {20: 19}       a read reply that carries 20 registers carries only 19
    sim.odd_count = {20}         a read reply of 20 registers comes with an odd byte count
    sim.silence_at = 1100        the hand stops answering from the first request at that address
"""
from __future__ import annotations

from pymodbus.framer import FramerRTU

from hand_sim import HandSim

ACTION_CMD, ACTION_NUM, ACTION_DATA = 1098, 1099, 1100
WINDOW = 20
READ_HOLDING, WRITE_SINGLE, WRITE_MULTIPLE = 3, 6, 16


def requests_sent(sim: HandSim) -> list:
    """The requests as the SDK sent them. pymodbus reads a register back after a single-register
    write (to echo it in the reply) and the simulator records that read as a request of its own
    without values; those entries are left out."""
    with sim.lock:
        return [r for r in sim.requests if not (r[0] == WRITE_SINGLE and r[3] is None)]


def _rtu(body: bytes) -> bytes:
    return body + FramerRTU.compute_CRC(body).to_bytes(2, "big")


class GestureHand(HandSim):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.stored: dict[int, list[list[int]]] = {}
        self.commands: list[tuple[int, int]] = []
        self.ran: list[int] = []
        self.shorten: dict[int, int] = {}
        self.odd_count: set[int] = set()
        self.silence_at: int | None = None
        self._collecting: list[list[int]] | None = None
        self._reading: list[list[int]] | None = None

    async def _action(self, function_code, start, address, count, registers, values):
        with self.lock:
            if address == self.silence_at:
                self.reply_mode = "silent"
            if function_code == READ_HOLDING and address == ACTION_DATA and self._reading:
                self.holding[ACTION_DATA : ACTION_DATA + WINDOW] = self._reading.pop(0)
        result = await super()._action(function_code, start, address, count, registers, values)
        if result is not None or values is None:
            return result
        with self.lock:
            if function_code == WRITE_SINGLE and address == ACTION_CMD:
                self._command(values[0] >> 8, values[0] & 0xFF)
            elif function_code == WRITE_MULTIPLE and address == ACTION_DATA and self._collecting is not None:
                self._collecting.append(list(values))
        return result

    def _command(self, command: int, sequence_id: int) -> None:
        self.commands.append((command, sequence_id))
        if command == 1:
            self._collecting = []
        elif command == 2 and self._collecting is not None:
            self.stored[sequence_id] = self._collecting
            self._collecting = None
        elif command == 3:
            self._reading = [list(item) for item in self.stored.get(sequence_id, [])]
            self.holding[ACTION_NUM] = len(self._reading)
        elif command == 4:
            self._reading = None
        elif command == 6:
            self.ran.append(sequence_id)

    def _send_reply(self, data: bytes) -> None:
        with self.lock:
            shorten, odd = dict(self.shorten), set(self.odd_count)
        if len(data) >= 5 and data[1] in (3, 4) and len(data) == 5 + data[2]:
            registers = data[2] // 2
            if registers in shorten:
                keep = 2 * shorten[registers]
                data = _rtu(data[:2] + bytes([keep]) + data[3 : 3 + keep])
            elif registers in odd:
                data = _rtu(data[:2] + bytes([data[2] - 1]) + data[3 : 2 + data[2]])
        super()._send_reply(data)
