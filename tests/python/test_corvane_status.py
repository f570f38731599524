"""Finger status, motor state and touch sensors of PyModbusClient against the simulated hand."""
import asyncio

import pytest

from qn_device_sdk import corvane
from support import wait_until
from hand_support import (
    READ_INPUT, WRITE_SINGLE, WRITE_MULTIPLE, check_nothing_sent_before_a_read, check_signatures, hand_fixtures,
    run_hand_scenario,
)
from gesture_hand import GestureHand, requests_sent

MS = corvane.MotorState

SIGNATURES = {
    "get_finger_status": "($self)",
    "get_motor_state": "($self)",
    "get_touch_sensor_status": "($self)",
    "touch_sensor_reset": "($self, bits)",
    "touch_sensor_calibrate": "($self, bits)",
}

# Each touch-sensor field and the register (or the first register of a high/low pair) that
# fills it, per finger: thumb, index, middle, ring, little finger. None: the finger has no such
# reading and the field is 0.
TOUCH_MAP = {
    "normal_force1": (4000, 4009, 4025, 4041, 4057),
    "tangential_force1": (4001, 4010, 4026, 4042, 4058),
    "tangential_direction1": (4002, 4011, 4027, 4043, 4059),
    "normal_force2": (4003, 4012, 4028, 4044, 4060),
    "tangential_force2": (4004, 4013, 4029, 4045, 4061),
    "tangential_direction2": (4005, 4014, 4030, 4046, 4062),
    "normal_force3": (None, 4015, 4031, 4047, None),
    "tangential_force3": (None, 4016, 4032, 4048, None),
    "tangential_direction3": (None, 4017, 4033, 4049, None),
    "self_close1": (4006, 4018, 4034, 4050, 4063),
    "self_close2": (None, 4020, 4036, 4052, None),
    "mutual_close": (None, 4022, 4038, 4054, 4065),
    "status": (4008, 4024, 4040, 4056, 4067),
}
PAIRS = {"self_close1", "self_close2", "mutual_close"}


sim, client = hand_fixtures(GestureHand)


def test_signatures():
    check_signatures(SIGNATURES)


# ---- finger status and motor state ------------------------------------------------------------

STATUS_REGISTERS = (
    [0x0137, 0, 255, 0xFF00, 1, 0x01FF]         # positions: low byte, unsigned
    + [0xFF9C, 0x0080, 200, 0x7F, 0, 0x1201]     # speeds: low byte, signed
    + [5, 0xFFFF, 0, 0x0180, 0, 0]               # currents: low byte, signed
    + [0x0100, 0x0101, 3, 255, 2, 0x0202]        # states: low byte, 3..255 read as Idle
)


@pytest.mark.asyncio
async def test_finger_status_takes_the_low_byte_of_each_register(sim, client):
    sim.set_input(2000, STATUS_REGISTERS)
    status = await client.get_finger_status()
    assert type(status) is corvane.MotorStatusData
    assert status.positions == bytes([55, 0, 255, 0, 1, 255])
    assert status.speeds == [-100, -128, -56, 127, 0, 1]
    assert status.currents == [5, -1, 0, -128, 0, 0]
    assert all(type(s) is MS for s in status.states)
    assert status.states == [MS.Idle, MS.Running, MS.Idle, MS.Idle, MS.Stall, MS.Stall]
    # The raw registers, not interpreted at all.
    motor_state = await client.get_motor_state()
    assert motor_state == [256, 257, 3, 255, 2, 514] and all(type(v) is int for v in motor_state)
    assert sim.requests == [(READ_INPUT, 2000, 24, None), (READ_INPUT, 2018, 6, None)]


@pytest.mark.asyncio
async def test_idle_hand_whatever_its_speeds(sim, client):
    sim.set_input(2000, [0] * 6 + [9] * 6 + [0] * 6 + [0x0300] * 6)
    status = await client.get_finger_status()
    assert status.is_idle and status.is_opened and not status.is_closed


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "received, lengths",
    [(24, (6, 6, 6, 6)), (20, (6, 6, 6, 2)), (8, (6, 2, 0, 0)), (0, (0, 0, 0, 0))],
)
async def test_a_short_status_reply_gives_shorter_lists(sim, client, received, lengths):
    sim.set_input(2000, list(range(1, 25)))
    sim.shorten = {24: received}
    status = await client.get_finger_status()
    values = list(range(1, received + 1))
    assert status.positions == bytes(values[0:6])
    assert status.speeds == values[6:12] and status.currents == values[12:18]
    assert tuple(map(len, (status.positions, status.speeds, status.currents, status.states))) == lengths
    assert status.is_idle is False


@pytest.mark.asyncio
async def test_motor_state_returns_what_the_reply_holds(sim, client):
    sim.set_input(2018, [1, 2, 3, 4, 5, 6])
    sim.shorten = {6: 4}
    assert await client.get_motor_state() == [1, 2, 3, 4]


# ---- touch sensors -------------------------------------------------------------------------------

def touch_block():
    """69 distinct register values, with statuses 0, 1, 2, 1, 0 and one pair at its full width."""
    block = [0x0100 + i for i in range(69)]
    for address, value in {4008: 0, 4024: 1, 4040: 2, 4056: 1, 4067: 0, 4063: 0xFFFF, 4064: 0xFFFF}.items():
        block[address - 4000] = value
    return block


def expected_field(block, field, address):
    if address is None:
        return 0
    value = block[address - 4000]
    return value * 65536 + block[address - 4000 + 1] if field in PAIRS else value


@pytest.mark.asyncio
async def test_touch_sensor_status_maps_every_register(sim, client):
    block = touch_block()
    sim.set_input(4000, block)
    fingers = await client.get_touch_sensor_status()
    assert sim.requests == [(READ_INPUT, 4000, 69, None)]
    assert type(fingers) is list and len(fingers) == 5
    assert all(type(f) is corvane.TouchSensorStatus for f in fingers)
    for field, addresses in TOUCH_MAP.items():
        assert [getattr(f, field) for f in fingers] == [expected_field(block, field, a) for a in addresses], field
    assert fingers[4].self_close1 == 0xFFFFFFFF
    assert [(f.is_normal, f.is_abnormal) for f in fingers] == [
        (True, False), (False, True), (False, False), (False, True), (True, False)]


@pytest.mark.asyncio
async def test_touch_sensor_pair_is_high_word_first(sim, client):
    sim.set_input(4006, [0x0001, 0x0002])
    thumb = (await client.get_touch_sensor_status())[0]
    assert thumb.self_close1 == 65538
    assert (thumb.self_close2, thumb.mutual_close, thumb.normal_force3) == (0, 0, 0)


@pytest.mark.asyncio
@pytest.mark.parametrize("received", [68, 69])
async def test_touch_sensor_reply_of_68_registers_is_enough(sim, client, received):
    block = touch_block()
    sim.set_input(4000, block)
    sim.shorten = {69: received}
    fingers = await client.get_touch_sensor_status()
    assert fingers[4].status == block[67]


@pytest.mark.asyncio
@pytest.mark.parametrize("received", [67, 1, 0])
async def test_a_short_touch_sensor_reply_fails(sim, client, received):
    sim.shorten = {69: received}
    with pytest.raises(RuntimeError) as info:
        await client.get_touch_sensor_status()
    assert str(info.value) == (
        f"Error getting touch sensor status: the touch sensor reply holds {received} registers, 68 are needed")
    # The client is still usable afterwards.
    assert await client.get_motor_state() == [0] * 6



def singles(*addresses):
    return [(WRITE_SINGLE, a, 1, [1]) for a in addresses]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "method, bits, requests",
    [
        ("touch_sensor_reset", 31, [(WRITE_MULTIPLE, 4100, 5, [1] * 5)]),
        ("touch_sensor_calibrate", 31, [(WRITE_MULTIPLE, 4105, 5, [1] * 5)]),
        ("touch_sensor_reset", 5, singles(4100, 4102)),
        ("touch_sensor_calibrate", 16, singles(4109)),
        ("touch_sensor_reset", 30, singles(4101, 4102, 4103, 4104)),
        # Only the five low bits count, and only exactly 31 takes the single request.
        ("touch_sensor_reset", 63, singles(4100, 4101, 4102, 4103, 4104)),
        ("touch_sensor_calibrate", 255, singles(4105, 4106, 4107, 4108, 4109)),
        ("touch_sensor_reset", 33, singles(4100)),
        ("touch_sensor_reset", 32, []),
        ("touch_sensor_calibrate", 0, []),
    ],
)
async def test_touch_sensor_commands(sim, client, method, bits, requests):
    assert await getattr(client, method)(bits) == ()
    assert requests_sent(sim) == requests


@pytest.mark.asyncio
async def test_a_refused_touch_command_does_not_stop_the_next_fingers(sim, client):
    sim.fail(WRITE_SINGLE, 4101, 4)
    assert await client.touch_sensor_reset(bits=7) == ()
    assert requests_sent(sim) == singles(4100, 4101, 4102)


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "method, prefix, base",
    [("touch_sensor_reset", "Error resetting touch sensor: ", 4100),
     ("touch_sensor_calibrate", "Error calibrating touch sensor: ", 4105)],
)
async def test_a_lost_line_stops_the_touch_commands(sim, client, method, prefix, base):
    sim.silence_at = base + 1
    call = getattr(client, method)(7)
    await wait_until(lambda: len(requests_sent(sim)) == 2, "the hand to see both requests", 5)
    sim.hang_up()
    with pytest.raises(RuntimeError) as info:
        await asyncio.wait_for(call, 5)
    assert str(info.value).startswith(prefix)
    assert requests_sent(sim) == singles(base, base + 1)


@pytest.mark.asyncio
async def test_failures_carry_the_methods_prefix(sim, client):
    cases = [
        ("get_finger_status", (), 2000, "Error getting finger status: "),
        ("get_motor_state", (), 2018, "Error getting motor state: "),
        ("get_touch_sensor_status", (), 4000, "Error getting touch sensor status: "),
    ]
    for method, args, address, prefix in cases:
        sim.fail(READ_INPUT, address, 2)
        with pytest.raises(RuntimeError) as info:
            await getattr(client, method)(*args)
        assert str(info.value) == prefix + "Illegal data address"
    await corvane.modbus_close(client)
    cases += [("touch_sensor_reset", (1,), None, "Error resetting touch sensor: "),
              ("touch_sensor_calibrate", (31,), None, "Error calibrating touch sensor: ")]
    for method, args, _, prefix in cases:
        with pytest.raises(RuntimeError) as info:
            await getattr(client, method)(*args)
        assert str(info.value) == prefix + "disconnected"


@pytest.mark.asyncio
async def test_bad_bits_send_nothing(sim, client):
    for method in ("touch_sensor_reset", "touch_sensor_calibrate"):
        with pytest.raises(OverflowError):
            getattr(client, method)(256)
        with pytest.raises(OverflowError):
            getattr(client, method)(-1)
        with pytest.raises(TypeError, match="^argument 'bits': "):
            getattr(client, method)("1")
        with pytest.raises(TypeError):
            getattr(client, method)()
    await check_nothing_sent_before_a_read(sim, client)


SCENARIO = """
async def main():
    out = []
    with GestureHand() as sim:
        client = corvane.PyModbusClient(sim.port, 1, 115200)
        sim.set_input(2000, [1, 2] + [0] * 4 + [0xFF9C] + [0] * 17)
        await client.get_finger_status()
        await client.get_motor_state()
        await client.get_touch_sensor_status()
        await client.touch_sensor_reset(5)
        await client.touch_sensor_calibrate(255)
        sim.shorten = {24: 3}
        await client.get_finger_status()
        sim.fail(4, 2018, 4)
        try:
            await client.get_motor_state()
        except RuntimeError as e:
            out.append(str(e))
    return out

"""


def test_log_records():
    records, value = run_hand_scenario(SCENARIO)
    records = [r for r in records if r[0] != "qn_device_sdk.utils.modbus"]
    assert value == ["Error getting motor state: Server device failure"]
    api = "qn_device_sdk.corvane.api"
    assert [(r[0], r[1], r[4]) for r in records] == [
        (api, 10, "get_finger_status, values: [1, 2, 0, 0, 0, 0, 65436" + ", 0" * 17 + "]"),
        (api, 10, "send touch sensor reset command, bits: 5"),
        (api, 10, "send touch sensor calibrate command, bits: 255"),
        (api, 10, "get_finger_status, values: [1, 2, 0]"),
        ("qn_device_sdk.python.corvane.modbus_client", 20, "Error getting motor state: Server device failure"),
    ]
