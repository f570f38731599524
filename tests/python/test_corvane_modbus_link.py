"""The hand's Modbus link when a call is cancelled before its reply came, and what the link throws
away: a late reply that comes before the next request goes out is never taken for that request's
reply (one that comes after is, and the frame that follows it is named for what it may be), and
discarded bytes are logged with their count and first bytes, at little cost on a line that babbles
megabytes."""
import asyncio
import os
import re
import struct
import time
import tty

import pytest

from qn_device_sdk import corvane
from hand_support import READ_INPUT, hand_fixtures, run_hand_scenario
from hand_sim import HandSim  # noqa: E402  (hand_support put tests/sim on the path)
from frames import with_crc  # noqa: E402

sim, client = hand_fixtures(HandSim)

POSITIONS = [101, 102, 103, 104, 105, 106]
SPEEDS = [7, 8, 9, 10, 11, 12]


@pytest.mark.asyncio
@pytest.mark.timeout(30)
async def test_the_late_reply_of_a_cancelled_call_is_not_the_reply_to_the_next(sim, client):
    # Positions and speeds are both six input registers: their replies differ only in content.
    sim.set_input(2000, POSITIONS)
    sim.set_input(2006, SPEEDS)
    # The hand answers 50 ms after the call was given up, within the guard time.
    sim.reply_delay = 0.15
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(client.get_finger_positions(), 0.1)
    assert await asyncio.wait_for(client.get_finger_speeds(), 5) == SPEEDS
    # The speeds went out only once the positions had come back.
    assert [r[:3] for r in sim.requests] == [(READ_INPUT, 2000, 6), (READ_INPUT, 2006, 6)]
    assert sim.request_times[1] - sim.request_times[0] >= 0.15


@pytest.mark.asyncio
@pytest.mark.timeout(30)
async def test_after_a_cancelled_call_whose_reply_never_comes_the_next_waits_for_a_quiet_line(sim, client):
    sim.set_input(2006, SPEEDS)
    sim.reply_mode = "silent"
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(client.get_finger_positions(), 0.1)
    sim.reply_mode = "normal"
    started = time.monotonic()
    assert await asyncio.wait_for(client.get_finger_speeds(), 5) == SPEEDS
    assert sim.request_times[1] - started >= 0.1


@pytest.mark.asyncio
@pytest.mark.timeout(30)
async def test_a_call_made_on_the_loop_has_written_its_request_when_it_returns():
    # A call whose client is free writes its request on the calling thread: the bytes are on the
    # line before the call is awaited, and the awaited call takes the reply.
    master, slave = os.openpty()
    try:
        tty.setraw(master)
        name = os.ttyname(slave)
        os.close(slave)
        client = corvane.PyModbusClient(name, 1, 115200)
        os.set_blocking(master, False)
        pending = client.get_finger_positions()
        assert os.read(master, 64) == with_crc(bytes([1, 4, 0x07, 0xD0, 0, 6]))
        os.write(master, with_crc(bytes([1, 4, 12]) + struct.pack(">6H", *POSITIONS)))
        assert await asyncio.wait_for(pending, 5) == POSITIONS
        # A call made while another holds the client waits for it, then writes its own request.
        first = client.get_finger_speeds()
        second = client.get_finger_positions()
        assert os.read(master, 64) == with_crc(bytes([1, 4, 0x07, 0xD6, 0, 6]))
        os.write(master, with_crc(bytes([1, 4, 12]) + struct.pack(">6H", *SPEEDS)))
        assert await asyncio.wait_for(first, 5) == SPEEDS
        os.set_blocking(master, True)
        assert os.read(master, 64) == with_crc(bytes([1, 4, 0x07, 0xD0, 0, 6]))
        os.write(master, with_crc(bytes([1, 4, 12]) + struct.pack(">6H", *POSITIONS)))
        assert await asyncio.wait_for(second, 5) == POSITIONS
    finally:
        os.close(master)


DISCARDS = """
async def main():
    with HandSim(slave_id=1) as sim:
        client = corvane.PyModbusClient(sim.port, 1, 115200)
        sim.set_input(2000, [1, 2, 3, 4, 5, 6])
        sim.reply_mode = "noise"
        first = await client.get_finger_positions()
        sim.reply_mode = "normal"
        sim.reply_delay = 0.15
        try:
            await asyncio.wait_for(client.get_finger_positions(), 0.1)
        except asyncio.TimeoutError:
            pass
        sim.reply_delay = 0
        second = await client.get_finger_positions()
        return first, second, sim.raw_replies[1].hex()
"""


@pytest.mark.timeout(60)
def test_discarded_bytes_are_logged_at_warn_with_their_count_and_bytes():
    records, (first, second, late) = run_hand_scenario(DISCARDS, level="logging.WARNING")
    assert first == second == [1, 2, 3, 4, 5, 6]
    late_bytes = ", ".join(late[i : i + 2] for i in range(0, len(late), 2))
    assert [(r[0], r[1], r[4]) for r in records] == [
        # the line noise (with a false start of a reply) before the reply
        ("qn_device_sdk.utils.modbus", 30,
         "discarded bytes that are not the awaited reply, 7 bytes holding 0 frames: [01, 04, f0, 00, 55, aa, ff]"),
        # the reply to the cancelled call, dropped before the next request went out
        ("qn_device_sdk.utils.modbus", 30, f"discarded the late reply to a cancelled request: [{late_bytes}]"),
    ]


IN_ORDER_HAND = """
import array, fcntl, os, struct, termios, tty
from frames import with_crc

def reply(values):
    return with_crc(bytes([1, 4, 2 * len(values)]) + struct.pack(f">{len(values)}H", *values))

def read_request(master, address, count):
    request = b""
    while len(request) < 8:
        request += os.read(master, 8 - len(request))
    assert request == with_crc(bytes([1, 4]) + struct.pack(">HH", address, count)), request.hex()

def unread(fd):
    waiting = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, waiting)
    return waiting[0]

async def main():
    # The test plays a hand that answers in order. The positions read is cancelled; the speeds
    # read (the same shape) goes out once the line has been quiet for the guard time, and the
    # hand answers it with the late positions first, its own reply after.
    late, own = reply([1, 2, 3, 4, 5, 6]), reply([7] * 6)
    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    os.set_blocking(master, True)
    client = corvane.PyModbusClient(os.ttyname(slave), 1, 115200)
    try:
        await asyncio.wait_for(client.get_finger_positions(), 0.1)
    except asyncio.TimeoutError:
        pass
    await asyncio.to_thread(read_request, master, 2000, 6)
    speeds = asyncio.ensure_future(client.get_finger_speeds())
    await asyncio.to_thread(read_request, master, 2006, 6)
    os.write(master, late)
    taken = await asyncio.wait_for(speeds, 10)
    # The speeds' own reply comes with the line idle; it waits at the client's end when the
    # voltage read is made.
    os.write(master, own)
    await wait_until(lambda: unread(slave) >= len(own), "the speeds' own reply at the client's end")
    voltage = asyncio.ensure_future(client.get_voltage())
    await asyncio.to_thread(read_request, master, 2024, 1)
    os.write(master, reply([1200]))
    result = taken, await asyncio.wait_for(voltage, 10), own.hex()
    os.close(master)
    os.close(slave)
    return result
"""


@pytest.mark.timeout(60)
def test_the_reply_after_a_late_reply_taken_by_the_next_call_is_not_named_the_late_reply():
    # The speeds read took the late positions, which nothing on the line tells apart from its
    # own reply (the documented residual). Its own reply, dropped before the voltage request, is
    # named for what it may be: the record must not say that the late reply was discarded.
    records, (taken, voltage, own) = run_hand_scenario(IN_ORDER_HAND, level="logging.WARNING")
    assert (taken, voltage) == ([1, 2, 3, 4, 5, 6], 1200)
    own_bytes = ", ".join(own[i : i + 2] for i in range(0, len(own), 2))
    assert [(r[0], r[1], r[4]) for r in records] == [
        ("qn_device_sdk.utils.modbus", 30,
         "discarded a second reply to the previous request (the first one, taken for it, was likely the late reply "
         f"to a cancelled request): [{own_bytes}]"),
    ]


NOISY_LINE = """
import os, random, select, struct, threading, time, tty
from frames import with_crc

def send(master, data):
    rest = memoryview(data)
    while rest:
        rest = rest[os.write(master, rest):]

def hand(master, noises):
    # Each request is answered by megabytes of random bytes, then the reply.
    for i, noise in enumerate(noises):
        request = b""
        while len(request) < 8:
            request += os.read(master, 8 - len(request))
        send(master, noise + with_crc(bytes([1, 4, 12]) + struct.pack(">6H", *[i + 1] * 6)))

def raw_pty():
    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    return master, slave

def moved(data):
    # What moving `data` through a pseudo-terminal to a reader that only takes it costs this
    # process. One thread writes what the line takes and reads what has come, in turn: with a
    # writer and a reader thread, each handing the interpreter's lock to the other every few
    # kilobytes, a loaded machine stretched the transfer to many seconds.
    master, slave = raw_pty()
    try:
        os.set_blocking(master, False)
        rest, got = memoryview(data), 0
        started = time.process_time()
        while got < len(data):
            if rest:
                try:
                    rest = rest[os.write(master, rest):]
                except BlockingIOError:
                    pass
            readable, _, _ = select.select([slave], [master] if rest else [], [], 10)
            if readable:
                got += len(os.read(slave, 1 << 16))
        return time.process_time() - started
    finally:
        os.close(master)
        os.close(slave)

async def main():
    # Random bytes hold a frame with a valid checksum every few hundred bytes; this seed holds
    # none that is a reply of slave 1 to function 4.
    rng = random.Random(2718)
    noises = [rng.randbytes({size}) for _ in range({calls})]
    master, slave = raw_pty()
    client = corvane.PyModbusClient(os.ttyname(slave), 1, 115200)
    threading.Thread(target=hand, args=(master, noises), daemon=True).start()
    costs, references, values = [], [], []
    for noise in noises:
        references.append(moved(noise + bytes(17)))
        started = time.process_time()
        values.append(await asyncio.wait_for(client.get_finger_positions(), 120))
        costs.append(time.process_time() - started)
    return costs, references, values
"""


@pytest.mark.timeout(120)
def test_a_noisy_line_costs_few_records_and_no_time():
    # Each reply comes after 8 MB of noise, which the client reads, counts and drops at about
    # twice what merely moving those bytes through a pseudo-terminal costs, measured before each
    # call; trying the checksum at every offset costs over 15 times as much, and a record per
    # discarded run writes thousands of records. Costs are CPU times of the process (all its
    # threads): other processes on the machine stretch the time that passes, not the work done.
    size, calls, ratio = 8_000_000, 4, 4
    records, (costs, references, values) = run_hand_scenario(NOISY_LINE.format(size=size, calls=calls),
                                                             level="logging.WARNING")
    assert values == [[i + 1] * 6 for i in range(calls)]
    assert sum(costs) < ratio * sum(references), (costs, references)
    warns = [r[4] for r in records if r[1] == 30]
    # One record per call (the rest of a burst is held back and counted), each showing at most
    # 64 bytes; every discarded byte is counted in one of them.
    assert len(warns) <= calls + 1, (len(warns), warns[:3])
    counted = 0
    for message in warns:
        match = re.fullmatch(r"(?:discarded bytes that are not the awaited reply|held back \d+ records of discarded "
                             r"bytes), (\d+) bytes holding \d+ frames?(?:: \[([0-9a-f, .]*)\])?", message)
        assert match, message
        counted += int(match.group(1))
        if match.group(2) is not None:
            assert len(match.group(2).split(", ")) <= 65
    assert counted == size * calls
