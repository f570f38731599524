"""PyModbusClient: force level, turbo mode, LED and position calibration, against the simulated hand."""
import asyncio

import numpy
import pytest

from qn_device_sdk import corvane
from support import wait_until
from hand_support import (
    READ_HOLDING, WRITE_SINGLE, WRITE_MULTIPLE, check_nothing_sent_before_a_read, check_signatures, hand_fixtures,
    run_hand_scenario,
)
from gesture_hand import GestureHand, requests_sent

C = corvane

SIGNATURES = {
    "get_force_level": "($self)", "set_force_level": "($self, force_level)",
    "get_auto_calibration_enabled": "($self)", "set_position_auto_calibration": "($self, enabled)",
    "calibrate_position": "($self)", "get_turbo_mode_enabled": "($self)",
    "set_turbo_mode_enabled": "($self, enabled)", "get_turbo_config": "($self)",
    "set_turbo_config": "($self, turbo_config)", "get_led_info": "($self)", "set_led_info": "($self, led_info)",
}


sim, client = hand_fixtures(GestureHand)


def test_signatures():
    check_signatures(SIGNATURES)


def led(info):
    return (info.color, info.mode)


def turbo(config):
    return (config.interval, config.duration)


# (method, register, words in the register(s), how to view the result, expected view)
READINGS = [
    ("get_force_level", 1002, [2], repr, "ForceLevel.Normal"),
    ("get_force_level", 1002, [258], repr, "ForceLevel.Normal"),  # the high byte is ignored
    ("get_force_level", 1002, [0xFF01], repr, "ForceLevel.Small"),
    ("get_force_level", 1002, [3], repr, "ForceLevel.Full"),
    ("get_led_info", 1022, [770], led, (C.LedColor.G, C.LedMode.Blink)),
    ("get_led_info", 1022, [0], led, (C.LedColor.Unchanged, getattr(C.LedMode, "None"))),
    ("get_led_info", 1022, [0x0607], led, (C.LedColor.RGB, C.LedMode.Blink2Hz)),
    ("get_turbo_mode_enabled", 1030, [2], repr, "True"),
    ("get_turbo_mode_enabled", 1030, [0x8000], repr, "True"),
    ("get_turbo_mode_enabled", 1030, [0], repr, "False"),
    ("get_auto_calibration_enabled", 1033, [2], repr, "True"),
    ("get_auto_calibration_enabled", 1033, [0], repr, "False"),
    ("get_turbo_config", 1031, [3, 500], turbo, (3, 500)),
    ("get_turbo_config", 1031, [65535, 0], turbo, (65535, 0)),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("method,register,words,view,expected", READINGS)
async def test_getters_read_one_request_and_convert(sim, client, method, register, words, view, expected):
    sim.set_holding(register, words)
    sim.set_holding(register + len(words), [7])  # a neighbour that must not be read
    result = await getattr(client, method)()
    assert view(result) == expected
    assert requests_sent(sim) == [(READ_HOLDING, register, len(words), None)]


@pytest.mark.asyncio
async def test_results_are_instances_of_their_classes(sim, client):
    sim.set_holding(1002, [3])
    sim.set_holding(1022, [0x0305])
    sim.set_holding(1031, [9, 8])
    level, info, config = await client.get_force_level(), await client.get_led_info(), await client.get_turbo_config()
    assert type(level) is C.ForceLevel and level == C.ForceLevel.Full and level is not C.ForceLevel.Full
    assert type(info) is C.LedInfo and info.description == "LedInfo { color: RB, mode: Blink }"
    assert type(config) is C.TurboConfig and config.description == "TurboConfig { interval: 9, duration: 8 }"
    assert type(await client.get_turbo_mode_enabled()) is bool


# (method, register, word, error text after the prefix)
BAD_VALUES = [
    ("get_force_level", 1002, 0, "Error getting force level: invalid force level 0 (register value 0)"),
    ("get_force_level", 1002, 4, "Error getting force level: invalid force level 4 (register value 4)"),
    ("get_force_level", 1002, 0x0104, "Error getting force level: invalid force level 4 (register value 260)"),
    ("get_led_info", 1022, 8, "Error getting led info: invalid led color 8 (register value 8)"),
    ("get_led_info", 1022, 0x0707, "Error getting led info: invalid led mode 7 (register value 1799)"),
    ("get_led_info", 1022, 0x0708, "Error getting led info: invalid led color 8 (register value 1800)"),  # colour first
    ("get_led_info", 1022, 0xFF00, "Error getting led info: invalid led mode 255 (register value 65280)"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("method,register,word,text", BAD_VALUES)
async def test_values_outside_the_enumerations_fail_the_call(sim, client, method, register, word, text):
    sim.set_holding(register, [word])
    with pytest.raises(RuntimeError) as info:
        await getattr(client, method)()
    assert str(info.value) == text
    # The call released the client: the next one goes through.
    sim.set_holding(register, [1])
    assert await getattr(client, method)() is not None


@pytest.mark.asyncio
async def test_a_short_turbo_reply_fails_the_call(sim, client):
    sim.set_holding(1031, [4, 5])
    sim.shorten = {2: 1}
    with pytest.raises(RuntimeError) as info:
        await client.get_turbo_config()
    assert str(info.value) == "Error getting turbo config: the turbo config reply holds 1 register value, 2 needed"
    sim.shorten = {2: 0}
    with pytest.raises(RuntimeError, match=r"^Error getting turbo config: the turbo config reply holds 0 register "
                                           r"values, 2 needed$"):
        await client.get_turbo_config()
    sim.shorten = {}
    assert turbo(await client.get_turbo_config()) == (4, 5)


# (call, the requests it makes as the hand sees them)
WRITES = [
    (lambda c: c.set_force_level(C.ForceLevel.Full), [(WRITE_SINGLE, 1002, 1, [3])]),
    (lambda c: c.set_force_level(force_level=C.ForceLevel.Small), [(WRITE_SINGLE, 1002, 1, [1])]),
    (lambda c: c.set_led_info(C.LedInfo(C.LedColor.R, C.LedMode.Keep)), [(WRITE_SINGLE, 1022, 1, [513])]),
    (lambda c: c.set_led_info(C.LedInfo(C.LedColor.Unchanged, getattr(C.LedMode, "None"))),
     [(WRITE_SINGLE, 1022, 1, [0])]),
    (lambda c: c.set_led_info(C.LedInfo(C.LedColor.RGB, C.LedMode.Blink2Hz)), [(WRITE_SINGLE, 1022, 1, [0x0607])]),
    (lambda c: c.set_turbo_mode_enabled(True), [(WRITE_SINGLE, 1030, 1, [1])]),
    (lambda c: c.set_turbo_mode_enabled(False), [(WRITE_SINGLE, 1030, 1, [0])]),
    (lambda c: c.set_turbo_mode_enabled(numpy.bool_(True)), [(WRITE_SINGLE, 1030, 1, [1])]),
    (lambda c: c.set_turbo_config(C.TurboConfig(7, 65535)), [(WRITE_MULTIPLE, 1031, 2, [7, 65535])]),
    (lambda c: c.calibrate_position(), [(WRITE_SINGLE, 1034, 1, [1])]),
    (lambda c: c.set_position_auto_calibration(False),
     [(WRITE_SINGLE, 1033, 1, [0]), (WRITE_SINGLE, 1009, 1, [1])]),
    (lambda c: c.set_position_auto_calibration(enabled=True),
     [(WRITE_SINGLE, 1033, 1, [1]), (WRITE_SINGLE, 1009, 1, [1])]),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("call,expected", WRITES)
async def test_setters_write_the_registers(sim, client, call, expected):
    assert await call(client) == ()
    assert requests_sent(sim) == expected


@pytest.mark.asyncio
async def test_what_the_setters_write_reads_back(sim, client):
    for level in (C.ForceLevel.Small, C.ForceLevel.Normal, C.ForceLevel.Full):
        await client.set_force_level(level)
        assert await client.get_force_level() == level
    for color in (C.LedColor.B, C.LedColor.GB):
        for mode in (C.LedMode.Shutdown, C.LedMode.Blink0_5Hz):
            await client.set_led_info(C.LedInfo(color, mode))
            assert led(await client.get_led_info()) == (color, mode)
    await client.set_turbo_config(C.TurboConfig(interval=12, duration=34))
    assert turbo(await client.get_turbo_config()) == (12, 34)
    for flag in (True, False):
        await client.set_turbo_mode_enabled(flag)
        await client.set_position_auto_calibration(flag)
        assert (await client.get_turbo_mode_enabled(), await client.get_auto_calibration_enabled()) == (flag, flag)


READ_FAILURES = [
    ("get_force_level", 1002, "Error getting force level: "),
    ("get_led_info", 1022, "Error getting led info: "),
    ("get_turbo_mode_enabled", 1030, "Error getting turbo mode enabled: "),
    ("get_turbo_config", 1031, "Error getting turbo config: "),
    ("get_auto_calibration_enabled", 1033, "Error getting auto calibration enabled: "),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("method,register,prefix", READ_FAILURES)
async def test_exception_replies_to_reads_fail_with_the_prefix(sim, client, method, register, prefix):
    sim.fail(READ_HOLDING, register, 2)
    with pytest.raises(RuntimeError) as info:
        await getattr(client, method)()
    assert str(info.value) == prefix + "Illegal data address"


@pytest.mark.asyncio
async def test_exception_replies_to_writes_count_as_done(sim, client):
    for register in (1002, 1022, 1030, 1033, 1034):
        sim.fail(WRITE_SINGLE, register, 3)
    sim.fail(WRITE_MULTIPLE, 1031, 3)
    assert await client.set_force_level(C.ForceLevel.Normal) == ()
    assert await client.set_led_info(C.LedInfo(C.LedColor.R, C.LedMode.Keep)) == ()
    assert await client.set_turbo_mode_enabled(True) == ()
    assert await client.set_turbo_config(C.TurboConfig(1, 2)) == ()
    assert await client.calibrate_position() == ()
    # A refused flag is still followed by the restart request.
    assert await client.set_position_auto_calibration(True) == ()
    assert requests_sent(sim)[-2:] == [(WRITE_SINGLE, 1033, 1, [1]), (WRITE_SINGLE, 1009, 1, [1])]


WRITE_FAILURES = [
    (lambda c: c.set_force_level(C.ForceLevel.Full), "Error setting force level: disconnected"),
    (lambda c: c.set_position_auto_calibration(True), "Error setting position auto calibration: disconnected"),
    (lambda c: c.calibrate_position(), "Error setting manual calibration: disconnected"),
    (lambda c: c.set_turbo_mode_enabled(True), "Error setting turbo mode enabled: disconnected"),
    (lambda c: c.set_turbo_config(C.TurboConfig(1, 2)), "Error setting turbo config: disconnected"),
    (lambda c: c.set_led_info(C.LedInfo(C.LedColor.R, C.LedMode.Keep)), "Error setting led info: disconnected"),
]


@pytest.mark.asyncio
async def test_setters_on_a_closed_link_fail_with_their_prefix(sim, client):
    await corvane.modbus_close(client)
    for call, text in WRITE_FAILURES:
        with pytest.raises(RuntimeError) as info:
            await call(client)
        assert str(info.value) == text
    assert sim.requests == []


@pytest.mark.asyncio
async def test_argument_errors_send_nothing(sim, client):
    cases = [
        (lambda: client.set_force_level(3), "force_level"),
        (lambda: client.set_force_level(C.SkuType.SmallRight), "force_level"),
        (lambda: client.set_led_info(513), "led_info"),
        (lambda: client.set_led_info(C.TurboConfig(1, 2)), "led_info"),
        (lambda: client.set_turbo_config((1, 2)), "turbo_config"),
        (lambda: client.set_turbo_config(C.LedInfo(C.LedColor.R, C.LedMode.Keep)), "turbo_config"),
        (lambda: client.set_turbo_mode_enabled(1), "enabled"),
        (lambda: client.set_position_auto_calibration(None), "enabled"),
    ]
    for call, argument in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value).startswith(f"argument '{argument}': ")
    with pytest.raises(TypeError):
        client.calibrate_position(1)
    await check_nothing_sent_before_a_read(sim, client)


@pytest.mark.asyncio
async def test_calls_together_never_interleave(sim, client):
    sim.reply_delay = 0.05
    sim.set_holding(1022, [0x0201])
    results = await asyncio.gather(client.set_position_auto_calibration(True), client.get_led_info(),
                                   client.set_turbo_config(C.TurboConfig(5, 6)))
    assert results[0] == () and led(results[1]) == (C.LedColor.R, C.LedMode.Keep) and results[2] == ()
    assert [r[:2] for r in requests_sent(sim)] == [
        (WRITE_SINGLE, 1033), (WRITE_SINGLE, 1009), (READ_HOLDING, 1022), (WRITE_MULTIPLE, 1031)]


SCENARIO = """
async def main():
    out = []
    with GestureHand() as sim:
        client = corvane.PyModbusClient(sim.port, 1, 115200)
        sim.set_holding(1022, [770])
        out.append((await client.get_led_info()).description)
        sim.set_holding(1022, [0x0708])
        try:
            await client.get_led_info()
        except RuntimeError as e:
            out.append(str(e))
        out.append(await client.set_position_auto_calibration(False))
        sim.fail(6, 1033, 2)
        out.append(await client.set_position_auto_calibration(True))
        await client.set_force_level(corvane.ForceLevel.Normal)
        await client.calibrate_position()
        # The line goes dead while the flag write waits for its reply: no restart request follows.
        sim.reply_mode = "silent"
        sent = len(sim.sent())
        call = client.set_position_auto_calibration(True)
        await wait_until(lambda: len(sim.sent()) > sent, "the flag write to reach the hand", 5)
        sim.hang_up()
        try:
            await asyncio.wait_for(call, 5)
        except RuntimeError as e:
            out.append(str(e).startswith("Error setting position auto calibration: "))
    return out

"""


def test_log_records():
    records, value = run_hand_scenario(SCENARIO, result="[list(map(str, value))]")
    failure = "Error getting led info: invalid led color 8 (register value 1800)"
    assert value == [["LedInfo { color: G, mode: Blink }", failure, "()", "()", "True"]]
    lines = [(r[0], r[1], r[4]) for r in records if not r[4].startswith("open serial port: ")]
    api, client, link = "qn_device_sdk.corvane.api", "qn_device_sdk.python.corvane.modbus_client", \
        "qn_device_sdk.utils.modbus"
    assert lines[:-1] == [
        (api, 20, "get_led_info color: 2, mode: 3"),
        (api, 20, "get_led_info color: 8, mode: 7"),
        (client, 20, failure),
        (api, 20, "send reboot command"),
        (link, 30, "modbus_write_value failed, Err(IllegalDataAddress), address: 1033, value: 1"),
        (api, 20, "send reboot command"),
    ]
    assert lines[-1][:2] == (client, 20)
    assert lines[-1][2].startswith("Error setting position auto calibration: ")
