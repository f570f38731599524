"""Identity, serial settings, restart, voltage and button of PyModbusClient against the simulated hand."""
import asyncio
import json

import pytest

from qn_device_sdk import corvane
from support import wait_until
from hand_support import (
    READ_HOLDING, READ_INPUT, WRITE_SINGLE, check_refused_without_sending, check_signatures, hand_fixtures,
    run_hand_scenario,
)
from gesture_hand import GestureHand, requests_sent

BAD_SKU = "无效的 SKU 类型"

SIGNATURES = {
    "get_device_info": "($self)", "get_device_sn": "($self)", "get_device_fw_version": "($self)",
    "get_touch_sensor_fw_versions": "($self)", "get_sku_type": "($self)", "get_serialport_cfg": "($self)",
    "get_serialport_baudrate": "($self)", "get_voltage": "($self)", "get_button_event": "($self)",
    "reboot": "($self)", "set_serialport_baudrate": "($self, baudrate)",
    "set_serialport_device_id": "($self, device_id)",
}


def text_registers(text: bytes, count: int = 10) -> list[int]:
    """`text` two bytes per register, high byte first, zero-filled to `count` registers."""
    padded = text.ljust(2 * count, b"\0")
    return [padded[i] << 8 | padded[i + 1] for i in range(0, 2 * count, 2)]


sim, client = hand_fixtures(GestureHand)


def test_signatures():
    check_signatures(SIGNATURES)


# ---- identity ---------------------------------------------------------------------------------

@pytest.mark.asyncio
async def test_device_info_reads_sku_serial_number_and_firmware(sim, client):
    sim.set_holding(901, [0x0103])
    sim.set_input(3010, text_registers(b"SN-0001"))
    sim.set_input(3000, text_registers(b"V1.2.3"))
    info = await client.get_device_info()
    assert type(info) is corvane.DeviceInfo
    assert type(info.sku_type) is corvane.SkuType and info.sku_type == corvane.SkuType.SmallRight
    assert (info.serial_number, info.firmware_version) == ("SN-0001", "V1.2.3")
    assert sim.requests == [(READ_HOLDING, 901, 1, None), (READ_INPUT, 3010, 10, None), (READ_INPUT, 3000, 10, None)]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "sku, sn, fw, error, reads",
    [
        (0, b"SN", b"FW", BAD_SKU, 1),
        (5, b"SN", b"FW", BAD_SKU, 1),
        (0x0100, b"SN", b"FW", BAD_SKU, 1),  # high byte ignored: low byte 0
        (1, b"", b"FW", "SN 为空", 2),
        (1, b"SN", b"", "FW 为空", 3),
    ],
)
async def test_device_info_checks_each_value_before_the_next_read(sim, client, sku, sn, fw, error, reads):
    sim.set_holding(901, [sku])
    sim.set_input(3010, text_registers(sn))
    sim.set_input(3000, text_registers(fw))
    with pytest.raises(RuntimeError) as info:
        await client.get_device_info()
    assert str(info.value) == "Error getting device info: " + error
    assert [r[1] for r in sim.requests] == [901, 3010, 3000][:reads]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "register, expected",
    [(1, "MediumRight"), (2, "MediumLeft"), (0x0103, "SmallRight"), (0xFF04, "SmallLeft"),
     (0, None), (5, None), (0x0100, None), (255, None)],
)
async def test_sku_type(sim, client, register, expected):
    sim.set_holding(901, [register])
    if expected is None:
        with pytest.raises(RuntimeError) as info:
            await client.get_sku_type()
        assert str(info.value) == "Error getting sku type: " + BAD_SKU
    else:
        sku = await client.get_sku_type()
        assert type(sku) is corvane.SkuType and sku == getattr(corvane.SkuType, expected)
    assert sim.requests == [(READ_HOLDING, 901, 1, None)]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "registers, text",
    [
        (text_registers(b"HAND-42"), "HAND-42"),
        (text_registers(b"ABC"), "ABC"),
        ([0x4100, 0x4200], "A\0B"),  # a NUL inside stays, trailing ones go
        (text_registers(b"\xe9t\xe9"), "été"),  # each byte is one Latin-1 character
        (text_registers(b"12345678901234567890"), "12345678901234567890"),
        ([0] * 10, ""),
    ],
)
async def test_serial_number_and_firmware_texts(sim, client, registers, text):
    sim.set_input(3010, registers)
    sim.set_input(3000, registers)
    assert await client.get_device_sn() == text
    assert await client.get_device_fw_version() == text
    assert sim.requests == [(READ_INPUT, 3010, 10, None), (READ_INPUT, 3000, 10, None)]


@pytest.mark.asyncio
async def test_touch_sensor_fw_versions_in_one_read(sim, client):
    texts = [b"T1.0", b"T2.0-abcdefghijklmno", b"", b"T4\0x", b"T5.5"]
    sim.set_input(4200, [r for t in texts for r in text_registers(t)])
    versions = await client.get_touch_sensor_fw_versions()
    assert versions == ["T1.0", "T2.0-abcdefghijklmno", "", "T4\0x", "T5.5"]
    assert sim.requests == [(READ_INPUT, 4200, 50, None)]
    # A short reply gives as many texts as it has groups of ten registers, the last shorter.
    sim.shorten = {50: 25}
    assert await client.get_touch_sensor_fw_versions() == ["T1.0", "T2.0-abcdefghijklmno", ""]


# ---- serial settings and restart --------------------------------------------------------------

@pytest.mark.asyncio
@pytest.mark.parametrize(
    "register, expected",
    [(0, "Baud115200"), (1, "Baud57600"), (2, "Baud19200"), (3, "Baud460800"), (0x0103, "Baud460800")],
)
async def test_serialport_baudrate_and_cfg(sim, client, register, expected):
    sim.set_holding(1000, [0x0105, register])
    rate = await client.get_serialport_baudrate()
    assert type(rate) is corvane.Baudrate and rate == getattr(corvane.Baudrate, expected)
    cfg = await client.get_serialport_cfg()
    assert type(cfg) is corvane.SerialPortCfg
    assert cfg.slave_id == 5 and cfg.baudrate == getattr(corvane.Baudrate, expected)
    assert sim.requests == [(READ_HOLDING, 1001, 1, None), (READ_HOLDING, 1001, 1, None), (READ_HOLDING, 1000, 1, None)]


@pytest.mark.asyncio
@pytest.mark.parametrize("register, index", [(4, 4), (255, 255), (0x0004, 4), (0x0304, 4)])
async def test_a_baudrate_index_out_of_range_fails(sim, client, register, index):
    sim.set_holding(1000, [1, register])
    with pytest.raises(RuntimeError) as info:
        await client.get_serialport_baudrate()
    assert str(info.value) == f"Error getting serialport baudrate: invalid baud rate index read from the hand: {index}"
    with pytest.raises(RuntimeError) as info:
        await client.get_serialport_cfg()
    assert str(info.value) == f"Error getting serialport cfg: invalid baud rate index read from the hand: {index}"
    # The configuration is judged only after both reads.
    assert [r[1] for r in sim.requests] == [1001, 1001, 1000]


def written(*pairs):
    return [(WRITE_SINGLE, a, 1, [v]) for a, v in pairs]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "call, requests",
    [
        (lambda c: c.set_serialport_baudrate(corvane.Baudrate.Baud19200), written((1001, 2), (1009, 1))),
        (lambda c: c.set_serialport_baudrate(baudrate=corvane.Baudrate(3)), written((1001, 3), (1009, 1))),
        (lambda c: c.set_serialport_device_id(255), written((1000, 255), (1009, 1))),
        (lambda c: c.set_serialport_device_id(device_id=0), written((1000, 0), (1009, 1))),
        (lambda c: c.reboot(), written((1009, 1))),
    ],
)
async def test_setters_write_and_restart(sim, client, call, requests):
    assert await call(client) == ()
    assert requests_sent(sim) == requests


@pytest.mark.asyncio
async def test_a_refused_setting_still_restarts_and_a_refused_restart_succeeds(sim, client):
    sim.fail(WRITE_SINGLE, 1001, 2)
    sim.fail(WRITE_SINGLE, 1009, 4)
    assert await client.set_serialport_baudrate(corvane.Baudrate.Baud57600) == ()
    assert await client.reboot() == ()
    assert requests_sent(sim) == written((1001, 1), (1009, 1), (1009, 1))


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "call, address, prefix",
    [
        (lambda c: c.set_serialport_baudrate(corvane.Baudrate.Baud115200), 1001,
         "Error setting serialport baudrate: "),
        (lambda c: c.set_serialport_device_id(3), 1000, "Error setting serialport device id: "),
        (lambda c: c.set_serialport_device_id(3), 1009, "Error setting serialport device id: "),
        (lambda c: c.reboot(), 1009, "Error rebooting: "),
    ],
)
async def test_a_lost_line_on_a_setting_sends_no_restart(sim, client, call, address, prefix):
    sim.silence_at = address
    pending = call(client)
    await wait_until(lambda: requests_sent(sim) and requests_sent(sim)[-1][1] == address,
                     f"the request to register {address}", 5)
    sim.hang_up()
    with pytest.raises(RuntimeError) as info:
        await asyncio.wait_for(pending, 5)
    assert str(info.value).startswith(prefix)
    assert requests_sent(sim)[-1][1] == address


# ---- voltage and button -------------------------------------------------------------------------

@pytest.mark.asyncio
@pytest.mark.parametrize("register", [0, 3700, 0xFFFF])
async def test_voltage_is_the_raw_register(sim, client, register):
    sim.set_input(2024, [register])
    voltage = await client.get_voltage()
    assert type(voltage) is int and voltage == register
    assert sim.requests == [(READ_INPUT, 2024, 1, None)]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "register, expected",
    [(0, "None"), (1, "Down"), (0x0102, "Up"), (0xFF01, "Down"), (3, None), (0x0203, None), (255, None)],
)
async def test_button_event(sim, client, register, expected):
    sim.set_input(2025, [register])
    if expected is None:
        with pytest.raises(RuntimeError) as info:
            await client.get_button_event()
        assert str(info.value) == (
            f"Error getting button event: invalid button press state read from the hand: {register & 0xFF}")
    else:
        event = await client.get_button_event()
        assert type(event) is corvane.ButtonPressEvent
        assert (event.timestamp, event.button_id) == (0, 0)
        assert type(event.press_state) is corvane.PressState
        assert event.press_state == getattr(corvane.PressState, expected)
    assert sim.requests == [(READ_INPUT, 2025, 1, None)]


# ---- failures -------------------------------------------------------------------------------------

READERS = [
    ("get_device_info", READ_HOLDING, 901, "Error getting device info: "),
    ("get_device_sn", READ_INPUT, 3010, "Error getting device sn: "),
    ("get_device_fw_version", READ_INPUT, 3000, "Error getting device fw version: "),
    ("get_touch_sensor_fw_versions", READ_INPUT, 4200, "Error getting touch sensor fw versions: "),
    ("get_sku_type", READ_HOLDING, 901, "Error getting sku type: "),
    ("get_serialport_cfg", READ_HOLDING, 1001, "Error getting serialport cfg: "),
    ("get_serialport_baudrate", READ_HOLDING, 1001, "Error getting serialport baudrate: "),
    ("get_voltage", READ_INPUT, 2024, "Error getting voltage level: "),
    ("get_button_event", READ_INPUT, 2025, "Error getting button event: "),
]
WRITERS = [
    (lambda c: c.set_serialport_baudrate(corvane.Baudrate.Baud57600), "Error setting serialport baudrate: "),
    (lambda c: c.set_serialport_device_id(2), "Error setting serialport device id: "),
    (lambda c: c.reboot(), "Error rebooting: "),
]


@pytest.mark.asyncio
async def test_failures_carry_the_methods_prefix(sim, client):
    for method, function, address, prefix in READERS:
        sim.fail(function, address, 2)
        with pytest.raises(RuntimeError) as info:
            await getattr(client, method)()
        assert str(info.value) == prefix + "Illegal data address"
    await corvane.modbus_close(client)
    calls = [(lambda c, m=m: getattr(c, m)(), p) for m, _, _, p in READERS] + WRITERS
    for call, prefix in calls:
        with pytest.raises(RuntimeError) as info:
            await call(client)
        assert str(info.value) == prefix + "disconnected"


@pytest.mark.asyncio
async def test_failures_of_later_reads(sim, client):
    sim.set_holding(901, [1])
    sim.set_input(3010, text_registers(b"SN"))
    sim.fail(READ_INPUT, 3000, 3)
    with pytest.raises(RuntimeError, match="^Error getting device info: Illegal data value$"):
        await client.get_device_info()
    sim.fail(READ_HOLDING, 1000, 4)
    with pytest.raises(RuntimeError, match="^Error getting serialport cfg: Server device failure$"):
        await client.get_serialport_cfg()


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "method, function, address, prefix",
    [r for r in READERS if r[0] in ("get_sku_type", "get_serialport_baudrate", "get_voltage", "get_button_event")],
)
async def test_an_empty_single_register_reply_fails(sim, client, method, function, address, prefix):
    sim.shorten = {1: 0}
    with pytest.raises(RuntimeError) as info:
        await getattr(client, method)()
    assert str(info.value).startswith(prefix) and len(str(info.value)) > len(prefix)


@pytest.mark.asyncio
async def test_bad_arguments_send_nothing(sim, client):
    cases = [
        (lambda: client.set_serialport_baudrate(1), TypeError, "baudrate"),
        (lambda: client.set_serialport_baudrate(corvane.SkuType.MediumRight), TypeError, "baudrate"),
        (lambda: client.set_serialport_baudrate(), TypeError, None),
        (lambda: client.set_serialport_device_id(256), OverflowError, None),
        (lambda: client.set_serialport_device_id(-1), OverflowError, None),
        (lambda: client.set_serialport_device_id("1"), TypeError, "device_id"),
        (lambda: client.set_serialport_device_id(1.0), TypeError, "device_id"),
        (lambda: client.reboot(1), TypeError, None),
        (lambda: client.get_device_info(None), TypeError, None),
    ]
    await check_refused_without_sending(sim, client, cases)


# ---- log records ------------------------------------------------------------------------------------

SCENARIO = """

def text(data):
    data = data.ljust(20, b"\\0")
    return [data[i] << 8 | data[i + 1] for i in range(0, 20, 2)]

async def main():
    out = []
    with HandSim() as sim:
        client = corvane.PyModbusClient(sim.port, 1, 115200)
        sim.set_holding(901, [0x0102])
        sim.set_input(3010, text(b'S"N\\\\1\\x01\\0x'))
        sim.set_input(3000, text(b"V\\xe92"))
        out.append((await client.get_device_info()).description)
        await client.set_serialport_baudrate(corvane.Baudrate.Baud57600)
        await client.set_serialport_device_id(7)
        await client.reboot()
        sim.fail(6, 1009, 2)
        await client.reboot()
        for sku, sn in ((9, b"X"), (1, b"")):
            sim.set_holding(901, [sku])
            sim.set_input(3010, text(sn))
            try:
                await client.get_device_info()
            except RuntimeError as e:
                out.append(str(e))
    return out

"""


def quoted(text):
    """The quoted form of a text without control characters."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def scenario(level):
    return run_hand_scenario(SCENARIO, level=level)


def test_log_records():
    records, value = scenario("logging.DEBUG")
    sn = 'S"N\\1\x01\0x'
    assert value == [
        f"DeviceInfo {{ sku_type: MediumLeft, serial_number: {sn}, firmware_version: Vé2 }}",
        "Error getting device info: 无效的 SKU 类型",
        "Error getting device info: SN 为空",
    ]
    api, client, modbus = ("qn_device_sdk.corvane.api", "qn_device_sdk.python.corvane.modbus_client",
                           "qn_device_sdk.utils.modbus")
    lines = [(r[0], r[1], r[4]) for r in records][1:]  # after "open serial port: ..."
    info_json = json.dumps({"sku_type": "MediumLeft", "serial_number": sn, "firmware_version": "Vé2"},
                           ensure_ascii=False, separators=(",", ":"))
    assert info_json == '{"sku_type":"MediumLeft","serial_number":"S\\"N\\\\1\\u0001\\u0000x","firmware_version":"Vé2"}'
    assert lines == [
        (api, 10, "读取到的 SKU 类型: 258"),
        (api, 10, '读取到的 SN: "S\\"N\\\\1\\u{1}\\0x"'),
        (api, 10, '读取到的 FW 版本: "Vé2"'),
        (api, 10, "设备信息: " + quoted(info_json)),
        (api, 20, "set_serialport_baudrate: Baud57600"),
        (api, 20, "send reboot command"),
        (api, 20, "set_serialport_device_id: 7"),
        (api, 20, "send reboot command"),
        (api, 20, "send reboot command"),
        (api, 20, "send reboot command"),
        (modbus, 30, "modbus_write_value failed, Err(IllegalDataAddress), address: 1009, value: 1"),
        (api, 10, "读取到的 SKU 类型: 9"),
        (client, 20, "Error getting device info: 无效的 SKU 类型"),
        (api, 10, "读取到的 SKU 类型: 1"),
        (api, 10, '读取到的 SN: ""'),
        (client, 20, "Error getting device info: SN 为空"),
    ]


def test_without_debug_records_only_info_and_above_are_made():
    records, value = scenario("logging.INFO")
    assert len(value) == 3
    assert all(r[1] >= 20 for r in records)
    assert [r[4] for r in records if r[0] == "qn_device_sdk.corvane.api"] == [
        "set_serialport_baudrate: Baud57600", "send reboot command", "set_serialport_device_id: 7",
        "send reboot command", "send reboot command", "send reboot command"]
