"""PyModbusClient end to end against a simulated hand served by pymodbus on a pseudo-terminal."""
import asyncio
import os
import termios

import pytest
from pymodbus.framer import FramerRTU
from pymodbus.pdu import DecodePDU
from pymodbus.pdu.register_message import (
    ReadInputRegistersRequest, ReadInputRegistersResponse, WriteMultipleRegistersRequest,
)

import qn_device_sdk
from qn_device_sdk import corvane
from hand_support import (
    READ_INPUT, WRITE_MULTIPLE, check_nothing_sent_before_a_read, check_refused_without_sending, hand_fixtures,
    run_hand_scenario,
)
from hand_sim import HandSim
from support import wait_until


METHOD_ORDER = [
    "get_device_info", "get_device_sn", "get_device_fw_version", "get_touch_sensor_fw_versions", "get_sku_type",
    "get_serialport_cfg", "get_serialport_baudrate", "get_force_level", "get_voltage",
    "get_auto_calibration_enabled", "get_turbo_mode_enabled", "get_turbo_config", "get_led_info",
    "get_button_event", "get_motor_state", "get_finger_positions", "get_finger_speeds", "get_finger_currents",
    "get_finger_status", "get_touch_sensor_status", "get_action_sequence", "run_action_sequence",
    "transfer_action_sequence", "reboot", "set_serialport_baudrate", "set_serialport_device_id", "set_force_level",
    "set_position_auto_calibration", "calibrate_position", "set_turbo_mode_enabled", "set_turbo_config",
    "set_led_info", "set_finger_position", "set_finger_positions", "set_finger_speed", "set_finger_speeds",
    "touch_sensor_reset", "touch_sensor_calibrate", "factory_set_key", "factory_set_device_sn",
    "factory_set_sku_type", "factory_set_stall_durations", "factory_set_stall_currents", "factory_set_finger_pwms",
    "factory_get_stall_durations", "factory_get_stall_currents", "factory_get_finger_pwms", "start_dfu",
]
MOTION = {
    "set_finger_position": "($self, position)", "set_finger_positions": "($self, positions)",
    "set_finger_speed": "($self, speed)", "set_finger_speeds": "($self, speeds)",
    "get_finger_positions": "($self)", "get_finger_speeds": "($self)", "get_finger_currents": "($self)",
}


def frame(pdu):
    """The request frame as pymodbus' own RTU framer builds it."""
    return FramerRTU(DecodePDU(False)).buildFrame(pdu)


# The request of get_finger_positions, and the hand's answer while its registers are all 0.
READ_2000 = frame(ReadInputRegistersRequest(address=2000, count=6, dev_id=1))
READ_2000_ZEROS = frame(ReadInputRegistersResponse(registers=[0] * 6, dev_id=1))

sim, client = hand_fixtures(HandSim)


def test_methods_follow_the_method_table():
    defined = [n for n in vars(corvane.PyModbusClient) if not n.startswith("_")]
    assert defined == [n for n in METHOD_ORDER if n in defined]
    for name, signature in MOTION.items():
        method = getattr(corvane.PyModbusClient, name)
        assert method.__text_signature__ == signature and method.__doc__ is None
    assert corvane.PyModbusClient.__text_signature__ == "(port_name, slave_id, baudrate)"


@pytest.mark.asyncio
async def test_setters_write_the_registers_pymodbus_sees(sim, client):
    assert await client.set_finger_position(1000) == ()
    assert await client.set_finger_speed(-100) == ()
    assert await client.set_finger_positions([1, 2, 3]) == ()
    assert await client.set_finger_positions((10, 11, 12, 13, 14, 15, 16)) == ()
    assert await client.set_finger_speeds([-1, 32767, -32768]) == ()
    assert sim.requests == [
        (WRITE_MULTIPLE, 1010, 6, [1000] * 6),
        (WRITE_MULTIPLE, 1016, 6, [65436] * 6),
        (WRITE_MULTIPLE, 1010, 3, [1, 2, 3]),
        (WRITE_MULTIPLE, 1010, 7, [10, 11, 12, 13, 14, 15, 16]),
        (WRITE_MULTIPLE, 1016, 3, [65535, 32767, 32768]),
    ]
    assert sim.sent() == b"".join(
        frame(WriteMultipleRegistersRequest(address=a, registers=r, dev_id=1))
        for a, r in [(1010, [1000] * 6), (1016, [65436] * 6), (1010, [1, 2, 3]), (1010, list(range(10, 17))),
                     (1016, [65535, 32767, 32768])]
    )
    assert sim.holding[1010:1022] == [10, 11, 12, 13, 14, 15, 65535, 32767, 32768, 65436, 65436, 65436]


@pytest.mark.asyncio
async def test_readers_convert_the_registers(sim, client):
    sim.set_input(2000, [0, 1, 65535, 7, 8, 9])
    sim.set_input(2006, [0x8000, 0xFFFF, 1, 0x7FFF, 0, 2])
    sim.set_input(2012, [1, 0xFF9C, 0, 0, 0, 0])
    assert await client.get_finger_positions() == [0, 1, 65535, 7, 8, 9]
    assert await client.get_finger_speeds() == [-32768, -1, 1, 32767, 0, 2]
    assert await client.get_finger_currents() == [1, -100, 0, 0, 0, 0]
    assert sim.requests == [(READ_INPUT, 2000, 6, None), (READ_INPUT, 2006, 6, None), (READ_INPUT, 2012, 6, None)]
    assert sim.sent() == b"".join(frame(ReadInputRegistersRequest(address=a, count=6, dev_id=1)) for a in (2000, 2006, 2012))


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", ["split", "noise"])
async def test_replies_in_pieces_or_after_noise(sim, client, mode):
    sim.set_input(2000, [5, 6, 7, 8, 9, 10])
    sim.reply_mode = mode
    assert await client.get_finger_positions() == [5, 6, 7, 8, 9, 10]
    assert await client.set_finger_position(3) == ()
    assert await client.get_finger_positions() == [5, 6, 7, 8, 9, 10]


@pytest.mark.asyncio
async def test_exception_replies(sim, client):
    sim.fail(READ_INPUT, 2000, 2)
    with pytest.raises(RuntimeError) as info:
        await client.get_finger_positions()
    assert str(info.value) == "Error getting finger positions: Illegal data address"
    sim.fail(READ_INPUT, 2006, 4)
    with pytest.raises(RuntimeError, match="^Error getting finger speeds: Server device failure$"):
        await client.get_finger_speeds()
    sim.fail(READ_INPUT, 2012, 7)
    with pytest.raises(RuntimeError, match="^Error getting finger currents: Custom$"):
        await client.get_finger_currents()
    # A refused write is still a completed call.
    sim.fail(WRITE_MULTIPLE, 1010, 3)
    assert await client.set_finger_positions([1, 2, 3]) == ()
    assert await client.set_finger_speeds([]) == ()  # quantity 0: the hand refuses it


SCENARIO = """
async def main():
    out = []
    with HandSim() as sim:
        client = corvane.PyModbusClient(sim.port, 1, 115200)
        await client.set_finger_position(1000)
        sim.fail(16, 1010, 2)
        out.append(await client.set_finger_position(500))
        out.append(await client.set_finger_speeds([]))
        sim.fail(4, 2000, 2)
        try:
            await client.get_finger_positions()
        except RuntimeError as e:
            out.append(str(e))
        await corvane.modbus_close(client)
        try:
            await client.get_finger_speeds()
        except RuntimeError as e:
            out.append(str(e))
        try:
            await corvane.modbus_open("/dev/tty-no-such-hand", 1, corvane.Baudrate.Baud115200)
        except RuntimeError as e:
            out.append(str(e))
    return out

"""


def test_log_records_and_error_texts():
    records, value = run_hand_scenario(SCENARIO, result="[list(map(str, value))]")
    assert value == [["()", "()", "Error getting finger positions: Illegal data address",
                      "Error getting finger speeds: disconnected",
                      "Failed to open Modbus context: No such file or directory"]]
    lines = [(r[0], r[1], r[4]) for r in records]
    assert lines == [
        ("qn_device_sdk.utils.modbus", 10, f"open serial port: {lines[0][2][len('open serial port: '):]}"),
        ("qn_device_sdk.corvane.api", 10, "set_finger_position: 1000"),
        ("qn_device_sdk.corvane.api", 10, "set_finger_position: 500"),
        ("qn_device_sdk.utils.modbus", 30, "modbus_write_value failed, Err(IllegalDataAddress)"),
        ("qn_device_sdk.utils.modbus", 30, "modbus_write_value failed, Err(IllegalDataValue)"),
        ("qn_device_sdk.python.corvane.modbus_client", 20, "Error getting finger positions: Illegal data address"),
        ("qn_device_sdk.python.corvane.modbus_client", 20, "Error getting finger speeds: disconnected"),
        ("qn_device_sdk.utils.modbus", 10, "open serial port: /dev/tty-no-such-hand"),
        ("qn_device_sdk.python.corvane.py_mod_corvane", 40, "Failed to open Modbus: No such file or directory"),
    ]
    assert lines[0][2].startswith("open serial port: /dev/pts/")


@pytest.mark.asyncio
async def test_argument_errors_send_nothing(sim, client):
    cases = [
        (lambda: client.set_finger_position(70000), OverflowError, None),
        (lambda: client.set_finger_position(-1), OverflowError, None),
        (lambda: client.set_finger_position("500"), TypeError, "position"),
        (lambda: client.set_finger_speed(32768), OverflowError, None),
        (lambda: client.set_finger_positions("123"), TypeError, "positions"),
        (lambda: client.set_finger_positions([1, 70000]), OverflowError, None),
        (lambda: client.set_finger_speeds(5), TypeError, "speeds"),
        (lambda: client.set_finger_position(), TypeError, None),
        (lambda: client.get_finger_positions(1), TypeError, None),
        (lambda: corvane.PyModbusClient.get_finger_positions(5), TypeError, None),
    ]
    await check_refused_without_sending(sim, client, cases)


@pytest.mark.asyncio
async def test_a_list_longer_than_one_request_can_carry_is_refused(sim, client):
    # 123 registers fill a request; one more would not fit its one-byte byte count.
    assert await client.set_finger_positions(list(range(123))) == ()
    with pytest.raises(RuntimeError) as info:
        await client.set_finger_speeds([1] * 124)
    assert str(info.value) == "Error setting finger speeds: cannot write 124 registers in one request (at most 123)"
    assert await client.get_finger_positions() == [0] * 6
    assert [(r[0], r[1], r[2]) for r in sim.requests] == [(WRITE_MULTIPLE, 1010, 123), (READ_INPUT, 2000, 6)]


def test_calls_outside_a_running_loop_send_nothing(sim, client):
    with pytest.raises(RuntimeError, match="no running event loop"):
        client.set_finger_position(1)
    asyncio.run(check_nothing_sent_before_a_read(sim, client))


@pytest.mark.asyncio
async def test_calls_on_one_client_run_one_at_a_time_in_order(sim, client):
    sim.reply_delay = 0.15
    sim.set_input(2000, [3] * 6)
    calls = [client.set_finger_position(p) for p in (1, 2, 3)] + [client.get_finger_positions()]
    results = await asyncio.gather(*calls)
    assert results == [(), (), (), [3] * 6]
    assert [r[3][0] if r[3] else None for r in sim.requests] == [1, 2, 3, None]
    gaps = [b - a for a, b in zip(sim.request_times, sim.request_times[1:])]
    assert all(g >= 0.14 for g in gaps), gaps


@pytest.mark.asyncio
async def test_two_clients_on_one_port_do_not_wait_for_each_other(sim):
    a = corvane.PyModbusClient(sim.port, 1, 115200)
    b = corvane.PyModbusClient(sim.port, 1, 115200)
    sim.reply_mode = "silent"
    stuck = a.get_finger_positions()
    # The hand answers a and the relay drops the answer: a's call waits for a reply that never
    # comes. Cancelled only once the hand has answered, so that b's request cannot reach the hand
    # in the same read as a's (the hand would answer a's alone: see HandSim).
    await wait_until(lambda: sim.replies() == READ_2000_ZEROS, "the hand's dropped answer to the first client")
    stuck.cancel()
    sim.reply_mode = "normal"
    # b's call goes out and is answered: a's client, which still owes a reply, holds nothing of b's.
    assert await asyncio.wait_for(b.set_finger_position(4), 5) == ()
    assert sim.requests == [(READ_INPUT, 2000, 6, None), (WRITE_MULTIPLE, 1010, 6, [4] * 6)]


@pytest.mark.asyncio
async def test_cancelling_a_call_to_a_silent_hand_frees_the_client(sim, client):
    sim.reply_mode = "silent"
    stuck = client.get_finger_positions()
    queued = client.set_finger_position(9)  # waits for the lock behind the first call
    await wait_until(lambda: sim.sent() == READ_2000, "the first call's request to reach the hand")
    queued.cancel()  # leaves the queue, never sent
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(stuck, 0.2)
    sim.reply_mode = "normal"
    sim.set_input(2000, [4] * 6)
    assert await asyncio.wait_for(client.get_finger_positions(), 5) == [4] * 6
    assert [r[1] for r in sim.requests] == [2000, 2000]


@pytest.mark.asyncio
async def test_close_waits_for_earlier_calls_and_later_calls_fail(sim, client):
    # The hand answers the earlier call late. A close that did not wait for it would close the
    # port under it and the call would fail; it gets its reply.
    sim.reply_delay = 0.3
    sim.set_input(2000, [6] * 6)
    pending = client.get_finger_positions()
    closing = corvane.modbus_close(client)
    later = client.get_finger_speeds()
    assert await closing == ()
    assert await pending == [6] * 6
    with pytest.raises(RuntimeError, match="^Error getting finger speeds: disconnected$"):
        await later
    assert len(sim.requests) == 1


@pytest.mark.asyncio
async def test_close_behind_a_call_to_a_silent_hand_ends_once_the_call_is_cancelled(sim, client):
    sim.reply_mode = "silent"
    pending = client.get_finger_positions()
    await wait_until(lambda: sim.sent() == READ_2000, "the call's request to reach the hand")
    closing = corvane.modbus_close(client)
    later = client.get_finger_speeds()
    pending.cancel()
    assert await closing == ()
    with pytest.raises(RuntimeError, match="^Error getting finger speeds: disconnected$"):
        await later
    with pytest.raises(RuntimeError, match="^Error getting finger positions: disconnected$"):
        await client.get_finger_positions()
    assert await corvane.modbus_close(client) == ()
    # Only the first call's request went out. The hand, which never answered it, decodes it on
    # a thread of its own, at any time after its bytes came: wait for that.
    await wait_until(lambda: len(sim.requests) >= 1, "the hand to decode the call's request")
    assert sim.requests == [(READ_INPUT, 2000, 6, None)]
    assert sim.sent() == READ_2000


@pytest.mark.asyncio
async def test_a_lost_line_fails_the_call(sim, client):
    sim.reply_mode = "silent"
    call = client.get_finger_positions()
    await wait_until(lambda: sim.sent() == READ_2000, "the call's request to reach the hand")
    sim.hang_up()
    with pytest.raises(RuntimeError) as info:
        await asyncio.wait_for(call, 5)
    assert str(info.value).startswith("Error getting finger positions: ")


@pytest.mark.asyncio
async def test_a_call_in_flight_keeps_the_link_after_the_client_is_dropped(sim):
    client = corvane.PyModbusClient(sim.port, 1, 115200)
    sim.reply_delay = 0.2
    call = client.set_finger_position(77)
    del client
    assert await call == ()
    assert sim.requests == [(WRITE_MULTIPLE, 1010, 6, [77] * 6)]


def test_constructor_failures():
    with pytest.raises(OverflowError):
        corvane.PyModbusClient("/dev/tty-no-such-hand", 256, 115200)
    with pytest.raises(TypeError, match="^argument 'baudrate': "):
        corvane.PyModbusClient("/dev/tty-no-such-hand", 1, corvane.Baudrate.Baud115200)
    with pytest.raises(BaseException) as info:
        corvane.PyModbusClient("/dev/tty-no-such-hand", 1, 115200)
    assert type(info.value).__name__ == "PanicException" and not isinstance(info.value, Exception)
    assert "No such file or directory" in str(info.value)


@pytest.mark.asyncio
async def test_modbus_open_uses_the_members_rate(sim):
    client = await corvane.modbus_open(sim.port, 1, corvane.Baudrate.Baud460800)
    assert type(client) is corvane.PyModbusClient
    fd = os.open(sim.port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        assert termios.tcgetattr(fd)[5] == termios.B460800
    finally:
        os.close(fd)
    assert await client.set_finger_speed(1) == ()
    with pytest.raises(TypeError, match="^argument 'baudrate': "):
        corvane.modbus_open(sim.port, 1, 0)
    with pytest.raises(TypeError, match="^argument 'client': "):
        corvane.modbus_close(5)
    assert corvane.modbus_open.__text_signature__ == "(port_name, slave_id, baudrate)"
    assert corvane.modbus_close.__text_signature__ == "(client)"
    assert qn_device_sdk.corvane.modbus_open.__module__ == "corvane"
