"""PyModbusClient: storing, reading back and running action sequences, against a simulated hand
that keeps sequences the way the hand does (tests/sim/gesture_hand.py)."""
import asyncio

import pytest

from qn_device_sdk import corvane
from hand_support import (
    READ_HOLDING, WRITE_SINGLE, WRITE_MULTIPLE, check_nothing_sent_before_a_read, check_refused_without_sending,
    check_signatures, hand_fixtures, run_hand_scenario,
)
from gesture_hand import GestureHand, requests_sent
from hand_sim import HandSim

SET_START, SET_FINISH, READ_START, READ_FINISH, RUN = 1, 2, 3, 4, 6
ID = corvane.ActionSequenceId
WRONG_LENGTH = "Each sequence must have exactly 20 elements"


sim, client = hand_fixtures(GestureHand)


def command(cmd, sequence_id):
    return (WRITE_SINGLE, 1098, 1, [(cmd << 8) | int(sequence_id)])


def item(n):
    """A window of 20 registers, distinct per n, with negative speeds and strengths."""
    index, duration = n, 100 * n + 1
    positions = [1000 * n + k for k in range(6)]
    speeds = [(-(n + k)) & 0xFFFF for k in range(6)]
    strengths = [(k - 3) & 0xFFFF for k in range(6)]
    return [index, duration, *positions, *speeds, *strengths]


def as_window(it):
    """An ActionSequenceItem as the 20 raw register values that store it."""
    return [it.index, it.duration, *it.positions, *(s & 0xFFFF for s in it.speeds),
            *(s & 0xFFFF for s in it.strengths)]


def test_signatures():
    check_signatures({"get_action_sequence": "($self, action_id)", "run_action_sequence": "($self, action_id)",
                      "transfer_action_sequence": "($self, action_id, sequences)"})


@pytest.mark.asyncio
@pytest.mark.parametrize("count", [0, 1, 3])
async def test_transfer_then_read_back(sim, client, count):
    items = [item(n) for n in range(1, count + 1)]
    assert await client.transfer_action_sequence(ID.CustomGesture2, items) == ()
    assert requests_sent(sim) == [
        command(SET_START, 11), (WRITE_SINGLE, 1099, 1, [count]),
        *[(WRITE_MULTIPLE, 1100, 20, block) for block in items],  # every item at the same window
        command(SET_FINISH, 11),
    ]
    assert sim.stored == {11: items}
    sim.requests.clear()

    sequence = await client.get_action_sequence(ID.CustomGesture2)
    assert requests_sent(sim) == [
        command(READ_START, 11), (READ_HOLDING, 1099, 1, None),
        *[(READ_HOLDING, 1100, 20, None)] * count,
        command(READ_FINISH, 11),
    ]
    assert type(sequence) is corvane.ActionSequence and sequence.action_id == ID.CustomGesture2
    assert all(type(it) is corvane.ActionSequenceItem for it in sequence.data)
    assert [as_window(it) for it in sequence.data] == items


@pytest.mark.asyncio
async def test_sequences_are_kept_per_id(sim, client):
    await client.transfer_action_sequence(ID.CustomGesture1, [item(1)])
    await client.transfer_action_sequence(ID.DefaultGesturePoint, (tuple(item(5)), item(6)))
    first = await client.get_action_sequence(ID.CustomGesture1)
    point = await client.get_action_sequence(ID.DefaultGesturePoint)
    assert [as_window(it) for it in first.data] == [item(1)]
    assert [as_window(it) for it in point.data] == [item(5), item(6)]
    assert (first.action_id, point.action_id) == (ID.CustomGesture1, ID.DefaultGesturePoint)


@pytest.mark.asyncio
async def test_items_are_read_by_the_window_layout(sim, client):
    window = [0x0102, 65535, 0, 1, 2, 65535, 4, 5, 0xFFFF, 1, 0x8000, 0x7FFF, 0, 2,
              0xFFFE, 0, 0, 0, 0, 0x8001]
    sim.stored[10] = [window]
    (read,) = (await client.get_action_sequence(ID.CustomGesture1)).data
    assert read.index == 2  # the low byte of the first register
    assert read.duration == 65535
    assert read.positions == [0, 1, 2, 65535, 4, 5]
    assert read.speeds == [-1, 1, -32768, 32767, 0, 2]
    assert read.strengths == [-2, 0, 0, 0, 0, -32767]


@pytest.mark.asyncio
@pytest.mark.parametrize("count_register,items_read", [(0, 0), (256, 0), (300, 44), (0xFF02, 2)])
async def test_the_item_count_is_the_low_byte(count_register, items_read):
    # A hand without the sequence store: the count register and the window as they stand.
    with HandSim(slave_id=1) as sim:
        client = corvane.PyModbusClient(sim.port, 1, 115200)
        sim.set_holding(1099, [count_register])
        sim.set_holding(1100, item(7))
        sequence = await client.get_action_sequence(ID.DefaultGestureOpen)
        assert [as_window(it) for it in sequence.data] == [item(7)] * items_read
        assert requests_sent(sim) == [command(READ_START, 1), (READ_HOLDING, 1099, 1, None),
                                      *[(READ_HOLDING, 1100, 20, None)] * items_read, command(READ_FINISH, 1)]


@pytest.mark.asyncio
async def test_run_writes_the_run_command_alone(sim, client):
    assert await client.run_action_sequence(ID.CustomGesture1) == ()
    assert await client.run_action_sequence(action_id=ID.DefaultGestureFist) == ()
    assert requests_sent(sim) == [(WRITE_SINGLE, 1098, 1, [0x060A]), (WRITE_SINGLE, 1098, 1, [0x0602])]
    assert sim.ran == [10, 2]


@pytest.mark.asyncio
async def test_a_failed_step_ends_the_reading_dialogue(sim, client):
    sim.stored[12] = [item(1), item(2)]
    # The count read is refused: no item is read and the dialogue is not closed.
    sim.fail(READ_HOLDING, 1099, 2)
    with pytest.raises(RuntimeError) as info:
        await client.get_action_sequence(ID.CustomGesture3)
    assert str(info.value) == "Error getting action sequence item: Illegal data address"
    assert requests_sent(sim) == [command(READ_START, 12), (READ_HOLDING, 1099, 1, None)]


# (fault on the item replies, the error text after the prefix)
SHORT_ITEMS = [
    ({"shorten": {20: 19}}, "the reply to item 1 of 2 holds 19 register values, 20 needed"),
    ({"shorten": {20: 0}}, "the reply to item 1 of 2 holds 0 register values, 20 needed"),
    ({"odd_count": {20}}, "invalid reply: odd byte count 39 in a register read reply"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("fault,text", SHORT_ITEMS)
async def test_a_short_or_broken_item_reply_fails_the_call(sim, client, fault, text):
    sim.stored[12] = [item(1), item(2)]
    for name, value in fault.items():
        setattr(sim, name, value)
    with pytest.raises(RuntimeError) as info:
        await client.get_action_sequence(ID.CustomGesture3)
    assert str(info.value) == "Error getting action sequence item: " + text
    assert requests_sent(sim) == [command(READ_START, 12), (READ_HOLDING, 1099, 1, None),
                                  (READ_HOLDING, 1100, 20, None)]
    # The client is free again and the next dialogue starts with its own start command.
    sim.shorten, sim.odd_count = {}, set()
    sequence = await client.get_action_sequence(ID.CustomGesture3)
    assert [as_window(it) for it in sequence.data] == [item(1), item(2)]


@pytest.mark.asyncio
async def test_exception_replies_to_the_dialogue_writes_count_as_done(sim, client):
    sim.fail(WRITE_SINGLE, 1098, 4)
    sim.fail(WRITE_SINGLE, 1099, 4)
    sim.fail(WRITE_MULTIPLE, 1100, 4)
    assert await client.transfer_action_sequence(ID.CustomGesture4, [item(1), item(2)]) == ()
    assert await client.run_action_sequence(ID.CustomGesture4) == ()
    assert [r[:2] for r in requests_sent(sim)] == [(WRITE_SINGLE, 1098), (WRITE_SINGLE, 1099), (WRITE_MULTIPLE, 1100),
                                                   (WRITE_MULTIPLE, 1100), (WRITE_SINGLE, 1098), (WRITE_SINGLE, 1098)]


@pytest.mark.asyncio
async def test_closed_link_failures_carry_each_prefix(sim, client):
    await corvane.modbus_close(client)
    cases = [
        (client.get_action_sequence(ID.CustomGesture1), "Error getting action sequence item: disconnected"),
        (client.run_action_sequence(ID.CustomGesture1), "Error running action sequence: disconnected"),
        (client.transfer_action_sequence(ID.CustomGesture1, [item(1)]),
         "Error transferring action sequence: disconnected"),
    ]
    for call, text in cases:
        with pytest.raises(RuntimeError) as info:
            await call
        assert str(info.value) == text


@pytest.mark.asyncio
@pytest.mark.parametrize("sequences", [
    [item(1), item(2), item(3), item(4)[:19]],
    [item(1)[:19], item(2)[:5]],
    [item(1) + [0]],
    [[]],
])
async def test_items_of_another_length_are_refused_at_call_time(sim, client, sequences):
    with pytest.raises(RuntimeError) as info:
        client.transfer_action_sequence(ID.CustomGesture1, sequences)
    assert str(info.value) == WRONG_LENGTH
    await check_nothing_sent_before_a_read(sim, client)


@pytest.mark.asyncio
async def test_argument_errors_send_nothing(sim, client):
    cases = [
        (lambda: client.transfer_action_sequence(ID.CustomGesture1, [item(1)[:19] + [65536]]), OverflowError, None),
        (lambda: client.transfer_action_sequence(ID.CustomGesture1, [item(1)[:19] + [-1]]), OverflowError, None),
        (lambda: client.transfer_action_sequence(ID.CustomGesture1, "12345678901234567890"), TypeError, "sequences"),
        (lambda: client.transfer_action_sequence(ID.CustomGesture1, ["12345678901234567890"]), TypeError,
         "sequences"),
        (lambda: client.transfer_action_sequence(10, [item(1)]), TypeError, "action_id"),
        (lambda: client.get_action_sequence(10), TypeError, "action_id"),
        (lambda: client.run_action_sequence(corvane.ActionCmd.Run), TypeError, "action_id"),
        (lambda: client.get_action_sequence(), TypeError, None),
    ]
    await check_refused_without_sending(sim, client, cases)


@pytest.mark.asyncio
async def test_more_items_than_the_count_register_holds_are_refused(sim, client):
    with pytest.raises(RuntimeError) as info:
        await client.transfer_action_sequence(ID.CustomGesture1, [[0] * 20] * 65536)
    assert str(info.value) == ("Error transferring action sequence: cannot store 65536 items: "
                               "the item count register holds at most 65535")
    assert sim.raw_requests == []


@pytest.mark.asyncio
async def test_another_call_never_falls_inside_a_dialogue(sim, client):
    sim.reply_delay = 0.02
    sim.stored[13] = [item(1), item(2)]
    calls = [client.get_action_sequence(ID.CustomGesture4), client.run_action_sequence(ID.CustomGesture5),
             client.transfer_action_sequence(ID.CustomGesture6, [item(3)]),
             client.get_action_sequence(ID.CustomGesture6)]
    got, _, _, stored = await asyncio.gather(*calls)
    assert [as_window(it) for it in got.data] == [item(1), item(2)]
    assert [as_window(it) for it in stored.data] == [item(3)]
    assert sim.commands == [(READ_START, 13), (READ_FINISH, 13), (RUN, 14), (SET_START, 15), (SET_FINISH, 15),
                            (READ_START, 15), (READ_FINISH, 15)]


SCENARIO = """
ID = corvane.ActionSequenceId

async def main():
    out = []
    with GestureHand() as sim:
        client = corvane.PyModbusClient(sim.port, 1, 115200)
        await client.transfer_action_sequence(ID.CustomGesture2, [[1] * 20, [2] * 20, [3] * 20])
        await client.transfer_action_sequence(ID.DefaultGestureOpen, [])
        out.append(len((await client.get_action_sequence(ID.CustomGesture2)).data))
        await client.run_action_sequence(ID.DefaultGestureFist)
        try:
            client.transfer_action_sequence(ID.CustomGesture1, [[0] * 20, [0] * 19])
        except RuntimeError as e:
            out.append(str(e))
        # The line goes dead at the first item: the dialogue is not closed.
        sim.silence_at = 1100
        call = client.transfer_action_sequence(ID.CustomGesture3, [[4] * 20, [5] * 20])
        sim.wait_for_requests(len(sim.requests) + 4)
        sim.hang_up()
        try:
            await asyncio.wait_for(call, 5)
        except RuntimeError as e:
            out.append(str(e).startswith("Error transferring action sequence: "))
    return out

"""


def test_log_records():
    records, value = run_hand_scenario(SCENARIO, result="[list(map(str, value))]")
    assert value == [["3", WRONG_LENGTH, "True"]]
    api, client = "qn_device_sdk.corvane.api", "qn_device_sdk.python.corvane.modbus_client"
    lines = [(r[0], r[1], r[4]) for r in records if not r[4].startswith("open serial port: ")]
    assert lines[:-1] == [
        (api, 20, "set_action_cmd: SetStart, CustomGesture2"),
        (api, 20, "transfer_action_sequence len: 3, CustomGesture2"),
        (api, 20, "set_action_cmd: SetFinish, CustomGesture2"),
        (api, 20, "set_action_cmd: SetStart, DefaultGestureOpen"),
        (api, 20, "transfer_action_sequence len: 0, DefaultGestureOpen"),
        (api, 20, "set_action_cmd: SetFinish, DefaultGestureOpen"),
        (api, 20, "set_action_cmd: ReadStart, CustomGesture2"),
        (api, 20, "set_action_cmd: ReadFinish, CustomGesture2"),
        (api, 20, "run_action_sequence: DefaultGestureFist"),
        (api, 20, "set_action_cmd: Run, DefaultGestureFist"),
        (client, 40, WRONG_LENGTH),
        (api, 20, "set_action_cmd: SetStart, CustomGesture3"),
        (api, 20, "transfer_action_sequence len: 2, CustomGesture3"),
    ]
    assert lines[-1][:2] == (client, 20) and lines[-1][2].startswith("Error transferring action sequence: ")
