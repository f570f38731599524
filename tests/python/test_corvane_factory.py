"""PyModbusClient: factory settings, against the simulated hand."""
import pytest

from qn_device_sdk import corvane
from hand_support import (
    READ_HOLDING, WRITE_SINGLE, WRITE_MULTIPLE, check_refused_without_sending, check_signatures, hand_fixtures,
    run_hand_scenario,
)
from gesture_hand import GestureHand, requests_sent

LEVEL = corvane.ForceLevel

SIGNATURES = {
    "factory_set_key": "($self, key)", "factory_set_device_sn": "($self, sn)",
    "factory_set_sku_type": "($self, sku_type)", "factory_set_stall_durations": "($self, durations)",
    "factory_set_stall_currents": "($self, level, currents)", "factory_set_finger_pwms": "($self, level, pwms)",
    "factory_get_stall_durations": "($self)", "factory_get_stall_currents": "($self, level)",
    "factory_get_finger_pwms": "($self, level)",
}


sim, client = hand_fixtures(GestureHand)


def test_signatures_and_the_group_heading():
    check_signatures(SIGNATURES, docs={"factory_set_key": "Factory Functions"})


def text_registers(text):
    """The registers a text is written as: its UTF-8 bytes two to a register, high byte first,
    then zero registers up to ten."""
    data = text.encode()
    if len(data) % 2:
        data += b"\0"
    registers = [int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2)]
    return registers + [0] * (10 - len(registers))


@pytest.mark.asyncio
async def test_text_register_layout(sim, client):
    await client.factory_set_device_sn("abc")
    await client.factory_set_key(key="a\u00e9\u20ac")  # bytes 61 C3 A9 E2 82 AC
    assert requests_sent(sim) == [(WRITE_MULTIPLE, 920, 10, [0x6162, 0x6300] + [0] * 8),
                                  (WRITE_MULTIPLE, 910, 10, [0x61C3, 0xA9E2, 0x82AC] + [0] * 7)]


TEXTS = [
    ("factory_set_device_sn", 920, "abc"),
    ("factory_set_device_sn", 920, ""),
    ("factory_set_device_sn", 920, "S" * 24 + "Z"),  # 25 bytes: 13 registers, 920 to 932
    ("factory_set_device_sn", 920, "01234567890123456789"),  # exactly ten registers
    ("factory_set_key", 910, "K" * 20 + "!"),  # 21 bytes: its last register lands on 920
    ("factory_set_key", 910, "é"),  # one two-byte character fills a register
    ("factory_set_key", 910, "aé€"),  # characters straddle registers
]


@pytest.mark.asyncio
@pytest.mark.parametrize("method,register,text", TEXTS)
async def test_texts_are_written_as_utf8_registers_in_one_write(sim, client, method, register, text):
    assert await getattr(client, method)(text) == ()
    expected = text_registers(text)
    assert requests_sent(sim) == [(WRITE_MULTIPLE, register, len(expected), expected)]
    assert len(expected) == max(10, (len(text.encode()) + 1) // 2)


@pytest.mark.asyncio
async def test_a_text_too_long_for_one_request_is_refused(sim, client):
    assert await client.factory_set_key("k" * 246) == ()  # 123 registers: one full request
    with pytest.raises(RuntimeError) as info:
        await client.factory_set_key("k" * 247)
    assert str(info.value) == "Error setting key: cannot write 124 registers in one request (at most 123)"
    assert [r[:3] for r in requests_sent(sim)] == [(WRITE_MULTIPLE, 910, 123)]


# (call, the one request it makes)
WRITES = [
    (lambda c: c.factory_set_sku_type(corvane.SkuType.SmallLeft), (WRITE_SINGLE, 901, 1, [4])),
    (lambda c: c.factory_set_sku_type(sku_type=corvane.SkuType.MediumRight), (WRITE_SINGLE, 901, 1, [1])),
    (lambda c: c.factory_set_stall_durations([1, 2, 3, 4, 5, 6]), (WRITE_MULTIPLE, 936, 6, [1, 2, 3, 4, 5, 6])),
    # Seven values run into the first register of the Small PWM block (942).
    (lambda c: c.factory_set_stall_durations((0, 65535, 2, 3, 4, 5, 9)),
     (WRITE_MULTIPLE, 936, 7, [0, 65535, 2, 3, 4, 5, 9])),
    (lambda c: c.factory_set_finger_pwms(LEVEL.Small, [10] * 6), (WRITE_MULTIPLE, 942, 6, [10] * 6)),
    (lambda c: c.factory_set_finger_pwms(LEVEL.Normal, [11] * 6), (WRITE_MULTIPLE, 948, 6, [11] * 6)),
    (lambda c: c.factory_set_finger_pwms(LEVEL.Full, [12, 13]), (WRITE_MULTIPLE, 954, 2, [12, 13])),
    (lambda c: c.factory_set_stall_currents(LEVEL.Small, [20] * 6), (WRITE_MULTIPLE, 960, 6, [20] * 6)),
    (lambda c: c.factory_set_stall_currents(LEVEL.Normal, [21] * 6), (WRITE_MULTIPLE, 966, 6, [21] * 6)),
    (lambda c: c.factory_set_stall_currents(level=LEVEL.Full, currents=[22] * 6), (WRITE_MULTIPLE, 972, 6, [22] * 6)),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("call,expected", WRITES)
async def test_setters_write_their_block(sim, client, call, expected):
    assert await call(client) == ()
    assert requests_sent(sim) == [expected]


# (call, first register read)
READS = [
    (lambda c: c.factory_get_stall_durations(), 936),
    (lambda c: c.factory_get_finger_pwms(LEVEL.Small), 942),
    (lambda c: c.factory_get_finger_pwms(LEVEL.Normal), 948),
    (lambda c: c.factory_get_finger_pwms(level=LEVEL.Full), 954),
    (lambda c: c.factory_get_stall_currents(LEVEL.Small), 960),
    (lambda c: c.factory_get_stall_currents(LEVEL.Normal), 966),
    (lambda c: c.factory_get_stall_currents(LEVEL.Full), 972),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("call,register", READS)
async def test_getters_read_six_registers_of_their_block(sim, client, call, register):
    sim.set_holding(936, list(range(1000, 1042)))  # every block different
    assert await call(client) == list(range(1000 + register - 936, 1006 + register - 936))
    assert requests_sent(sim) == [(READ_HOLDING, register, 6, None)]


@pytest.mark.asyncio
async def test_getters_return_what_the_reply_carries(sim, client):
    sim.set_holding(936, [0, 65535, 7, 8, 9, 10])
    sim.shorten = {6: 4}
    assert await client.factory_get_stall_durations() == [0, 65535, 7, 8]


@pytest.mark.asyncio
async def test_setters_and_getters_round_trip(sim, client):
    for level in (LEVEL.Small, LEVEL.Normal, LEVEL.Full):
        await client.factory_set_finger_pwms(level, [100 * int(level) + k for k in range(6)])
        await client.factory_set_stall_currents(level, [200 * int(level) + k for k in range(6)])
    await client.factory_set_stall_durations([5, 4, 3, 2, 1, 0])
    for level in (LEVEL.Small, LEVEL.Normal, LEVEL.Full):
        assert await client.factory_get_finger_pwms(level) == [100 * int(level) + k for k in range(6)]
        assert await client.factory_get_stall_currents(level) == [200 * int(level) + k for k in range(6)]
    assert await client.factory_get_stall_durations() == [5, 4, 3, 2, 1, 0]
    await client.factory_set_sku_type(corvane.SkuType.SmallRight)
    assert sim.holding[901] == 3


PREFIXES = [
    (lambda c: c.factory_set_key("k"), "Error setting key: "),
    (lambda c: c.factory_set_device_sn("s"), "Error setting sn: "),
    (lambda c: c.factory_set_sku_type(corvane.SkuType.SmallLeft), "Error setting sku type: "),
    (lambda c: c.factory_set_stall_durations([1]), "Error setting stall durations: "),
    (lambda c: c.factory_set_stall_currents(LEVEL.Full, [1]), "Error setting finger currents: "),
    (lambda c: c.factory_set_finger_pwms(LEVEL.Full, [1]), "Error setting finger pwms: "),
    (lambda c: c.factory_get_stall_durations(), "Error getting stall durations: "),
    (lambda c: c.factory_get_stall_currents(LEVEL.Full), "Error getting stall currents: "),
    (lambda c: c.factory_get_finger_pwms(LEVEL.Full), "Error getting finger pwms: "),
]


@pytest.mark.asyncio
async def test_failures_carry_each_methods_prefix(sim, client):
    await corvane.modbus_close(client)
    for call, prefix in PREFIXES:
        with pytest.raises(RuntimeError) as info:
            await call(client)
        assert str(info.value) == prefix + "disconnected"
    assert sim.requests == []


@pytest.mark.asyncio
async def test_exception_replies(sim, client):
    sim.fail(READ_HOLDING, 966, 2)
    with pytest.raises(RuntimeError) as info:
        await client.factory_get_stall_currents(LEVEL.Normal)
    assert str(info.value) == "Error getting stall currents: Illegal data address"
    sim.fail(READ_HOLDING, 954, 6)
    with pytest.raises(RuntimeError, match="^Error getting finger pwms: Server device busy$"):
        await client.factory_get_finger_pwms(LEVEL.Full)


REFUSED_WRITES = """
async def main():
    from gesture_hand import requests_sent
    with GestureHand() as sim:
        for function, register in [(16, 910), (16, 920), (6, 901), (16, 936), (16, 972), (16, 942)]:
            sim.fail(function, register, 3)
        client = corvane.PyModbusClient(sim.port, 1, 115200)
        results = [
            await client.factory_set_key("k"),
            await client.factory_set_device_sn("s"),
            await client.factory_set_sku_type(corvane.SkuType.SmallLeft),
            await client.factory_set_stall_durations([1] * 6),
            await client.factory_set_stall_currents(corvane.ForceLevel.Full, [1] * 6),
            await client.factory_set_finger_pwms(corvane.ForceLevel.Small, [1] * 6),
        ]
        return [list(map(str, results)), [list(r[:3]) for r in requests_sent(sim)], sim.holding[900:980]]

"""


def test_refused_writes_complete_with_a_warning_and_store_nothing():
    records, (results, requests, holding) = run_hand_scenario(REFUSED_WRITES)
    assert results == ["()"] * 6
    # Each write went out once, was refused, and was not tried again; the hand stored nothing.
    assert requests == [[WRITE_MULTIPLE, 910, 10], [WRITE_MULTIPLE, 920, 10], [WRITE_SINGLE, 901, 1],
                        [WRITE_MULTIPLE, 936, 6], [WRITE_MULTIPLE, 972, 6], [WRITE_MULTIPLE, 942, 6]]
    assert holding == [0] * 80
    refused = "modbus_write_value failed, Err(IllegalDataValue)"
    assert [(r[0], r[1], r[4]) for r in records if not r[4].startswith("open serial port: ")] == [
        ("qn_device_sdk.utils.modbus", 30, refused),
        ("qn_device_sdk.utils.modbus", 30, refused),
        ("qn_device_sdk.utils.modbus", 30, refused + ", address: 901, value: 4"),
        ("qn_device_sdk.utils.modbus", 30, refused),
        ("qn_device_sdk.utils.modbus", 30, refused),
        ("qn_device_sdk.utils.modbus", 30, refused),
    ]


@pytest.mark.asyncio
async def test_argument_errors_send_nothing(sim, client):
    cases = [
        (lambda: client.factory_set_finger_pwms(LEVEL.Full, [1, -1]), OverflowError, None),
        (lambda: client.factory_set_finger_pwms(LEVEL.Full, [65536]), OverflowError, None),
        (lambda: client.factory_set_stall_durations("123456"), TypeError, "durations"),
        (lambda: client.factory_set_stall_currents(3, [1] * 6), TypeError, "level"),
        (lambda: client.factory_set_stall_currents(corvane.SkuType.SmallRight, [1] * 6), TypeError, "level"),
        (lambda: client.factory_get_stall_currents(1), TypeError, "level"),
        (lambda: client.factory_get_finger_pwms(corvane.LedMode.Keep), TypeError, "level"),
        (lambda: client.factory_set_sku_type(4), TypeError, "sku_type"),
        (lambda: client.factory_set_sku_type(LEVEL.Full), TypeError, "sku_type"),
        (lambda: client.factory_set_key(b"key"), TypeError, "key"),
        (lambda: client.factory_set_device_sn(123), TypeError, "sn"),
        (lambda: client.factory_set_device_sn("\ud800"), UnicodeEncodeError, None),
    ]
    await check_refused_without_sending(sim, client, cases)


SCENARIO = """
async def main():
    with GestureHand() as sim:
        client = corvane.PyModbusClient(sim.port, 1, 115200)
        await client.factory_set_key("secret-key")
        await client.factory_set_device_sn("SN-0042")
        await client.factory_set_stall_currents(corvane.ForceLevel.Normal, [1] * 6)
        await corvane.modbus_close(client)
        try:
            await client.factory_set_stall_currents(corvane.ForceLevel.Normal, [1] * 6)
        except RuntimeError as e:
            return str(e)

"""


def test_log_records_show_neither_key_nor_serial_number():
    records, value = run_hand_scenario(SCENARIO)
    assert value == "Error setting finger currents: disconnected"
    lines = [(r[0], r[1], r[4]) for r in records if not r[4].startswith("open serial port: ")]
    assert lines == [("qn_device_sdk.python.corvane.modbus_client", 20, value)]
    assert not any("secret" in r[4] or "0042" in r[4] for r in records)
