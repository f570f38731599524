"""The eeg_cap module's Bluetooth LE requests, written to a mocked BlueZ peripheral on a private
system bus (and, without any bus, to no adapter at all).

Each scenario runs in a fresh interpreter, so message ids start at 1. What reached the mock's
characteristic is reassembled from its chunks, split into frames and decoded with python
protobuf."""
import os
import sys

import pytest

from qn_device_sdk import eeg_cap as ec
from cap_frames import app_frames
from support import run_captured

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))
import bluez_mock  # noqa: E402

pb = pytest.importorskip("eeg_cap_proto_pb2")

ADDR = "AA:BB:CC:DD:EE:01"
PID = bluez_mock.peripheral_id(ADDR)
LIB = "qn_device_sdk.ble.lib"
BUILDER = "qn_device_sdk.proto.eeg_cap.msg_builder.eeg_cap_msg_builder"
NO_BUS = {"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/qn-ble-test-bus"}
CHUNK = 20

FUNCTIONS = [
    ("get_ble_device_info", "(id)"),
    ("get_wifi_config", "(id)"),
    ("get_wifi_status", "(id)"),
    ("set_ble_device_info", "(id, model, sn)"),
    ("set_wifi_config", "(id, enable, security, ssid, password)"),
]

PRELUDE = """
logging.basicConfig(level=logging.DEBUG, handlers=[_Capture()])
import asyncio
from qn_device_sdk import ble, eeg_cap as ec
"""


def T():
    return pb.BoolValue(value=True)


def test_registered_after_the_callback_setters():
    names = ec.__all__
    assert names[-6:] == ["set_imp_data_callback"] + [name for name, _ in FUNCTIONS]
    for name, signature in FUNCTIONS:
        f = getattr(ec, name)
        assert f.__text_signature__ == signature
        assert f.__doc__ is None


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: ec.get_wifi_config(5), TypeError, "argument 'id': 'int' object cannot be converted to 'PyString'"),
        (lambda: ec.get_wifi_status(), TypeError, "get_wifi_status() missing 1 required positional argument: 'id'"),
        (lambda: ec.set_ble_device_info(PID, "m", None), TypeError,
         "argument 'sn': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda: ec.set_wifi_config(PID, 1, ec.WiFiSecurity.SECURITY_OPEN, "s", "p"), TypeError,
         "argument 'enable': 'int' object cannot be converted to 'PyBool'"),
        (lambda: ec.set_wifi_config(PID, True, 1, "s", "p"), TypeError,
         "argument 'security': 'int' object cannot be converted to 'WiFiSecurity'"),
        (lambda: ec.set_wifi_config(PID, True, ec.LeadOffChip.Chip1, "s", "p"), TypeError,
         "argument 'security': 'LeadOffChip' object cannot be converted to 'WiFiSecurity'"),
        (lambda: ec.set_wifi_config(PID, True, ec.WiFiSecurity.SECURITY_OPEN, b"s", "p"), TypeError,
         "argument 'ssid': 'bytes' object cannot be converted to 'PyString'"),
        (lambda: ec.get_ble_device_info(PID), RuntimeError, "no running event loop"),
    ],
)
def test_argument_errors_are_raised_by_the_call(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == text


def test_requests_reach_the_write_characteristic_in_chunks(bluez):
    records, value = run_captured(
        PRELUDE
        + f"""
from bluez_mock import *
m = BluezMock()
m.add_adapter("hci0")
dev, paths = m.add_data_peripheral("{ADDR}")
async def main():
    await ble.init_adapter()
    ids = [
        await ec.get_wifi_config("{PID}"),
        await ec.get_wifi_status("{PID}"),
        await ec.get_ble_device_info("{PID}"),
        await ec.set_ble_device_info("{PID}", "M1", "S2"),
        await ec.set_wifi_config("{PID}", False, ec.WiFiSecurity.SECURITY_WPA2_MIXED_PSK, "home-net", "secret pass"),
        await ec.set_wifi_config(password="", ssid="caf\\u00e9 \\u2615", security=ec.WiFiSecurity.SECURITY_OPEN,
                                 enable=True, id="{PID}"),
        await ec.set_ble_device_info("{PID}", "", ""),
    ]
    written = [[v.hex(), kind] for v, kind in m.written(paths["data"])]
    out = {{"ids": ids, "written": written}}
    try:
        await ec.get_wifi_config("not-an-id")
    except RuntimeError as e:
        out["malformed"] = str(e)
    # A well-formed id of a peripheral the adapter does not know: logged, and resolved.
    out["unknown"] = await ec.get_wifi_status("00000000-0000-0000-0000-000000000009")
    try:
        ec.get_wifi_config(5)
    except TypeError:
        pass
    out["next"] = await ec.get_ble_device_info("{PID}")
    out["written_after"] = len(m.written(paths["data"])) - len(written)
    return out
dump(asyncio.run(main()))
""",
        env=bluez,
        timeout=90,
    )
    assert value["ids"] == list(range(1, 8))
    chunks = [(bytes.fromhex(v), kind) for v, kind in value["written"]]
    assert {kind for _, kind in chunks} == {"command"}  # written without response
    stream = b"".join(v for v, _ in chunks)
    frames, rest = app_frames(stream)
    assert rest == b"" and len(frames) == 7
    assert {d for d, _ in frames} == {1}  # the cap's Bluetooth LE module
    # Each frame is cut into 20-byte chunks of its own, the last one shorter.
    lengths = []
    for _, payload in frames:
        size = 13 + len(payload)
        lengths += [CHUNK] * (size // CHUNK) + ([size % CHUNK] if size % CHUNK else [])
    assert [len(v) for v, _ in chunks] == lengths
    assert stream[4:11] == bytes.fromhex("020b0600020100")

    payloads = [p for _, p in frames]
    assert [p.hex(" ") for p in payloads[:4]] == [
        "08 01 3a 02 08 01",
        "08 02 42 02 08 01",
        "08 03 32 02 08 01",
        "08 04 1a 08 0a 02 4d 31 12 02 53 32",
    ]
    expected = [
        pb.AppBle(msg_id=1, wifi_config_req=T()),
        pb.AppBle(msg_id=2, wifi_status_req=T()),
        pb.AppBle(msg_id=3, device_info_req=T()),
        pb.AppBle(msg_id=4, device_info=pb.DeviceInfoConfig(model="M1", sn="S2")),
        pb.AppBle(msg_id=5, wifi_config=pb.WiFiConfig(
            band_40mhz=pb.UInt32Value(value=0),
            wpa_config=pb.WpaConfig(security=2, ssid="home-net", password="secret pass"))),
        pb.AppBle(msg_id=6, wifi_config=pb.WiFiConfig(
            band_40mhz=pb.UInt32Value(value=1), wpa_config=pb.WpaConfig(security=1, ssid="caf\u00e9 \u2615"))),
        pb.AppBle(msg_id=7, device_info=pb.DeviceInfoConfig()),
    ]
    decoded = [pb.AppBle.FromString(p) for p in payloads]
    assert decoded == expected
    assert payloads == [m.SerializeToString() for m in expected]

    # enable False: band_40mhz present, holding 0 (an empty sub-message); True: 0A 02 08 01.
    off, on = decoded[4].wifi_config, decoded[5].wifi_config
    assert off.HasField("band_40mhz") and off.band_40mhz.value == 0
    assert off.SerializeToString()[:2] == b"\x0a\x00"
    assert on.SerializeToString()[:4] == b"\x0a\x02\x08\x01"
    # Empty texts are not on the wire; the sub-messages that would hold them are.
    ssid = "caf\u00e9 \u2615".encode()
    assert on.wpa_config.SerializeToString() == b"\x08\x01\x12" + bytes([len(ssid)]) + ssid
    assert payloads[6] == b"\x08\x07\x1a\x00"

    # A malformed peripheral id fails the awaitable; its id was drawn all the same. An argument
    # error draws none.
    assert value["malformed"] == 'invalid peripheral id: "not-an-id"'
    assert value["unknown"] == 9
    assert value["next"] == 10
    assert value["written_after"] == 1

    errors = [(r[0], r[4]) for r in records if r[1] >= 40]
    assert errors == [(LIB, "Write value process failed: Peripheral not found.")]
    logged = [r[4] for r in records if r[0] == BUILDER and r[1] == 20]
    assert logged[3] == 'encode_app_to_ble: {"msgId":4,"deviceInfo":{"model":"M1","sn":"S2"}}'
    assert len(logged) == 10
    # The Wi-Fi password reaches the cap but never the log; an empty one needs no mask.
    assert logged[4] == ('encode_app_to_ble: {"msgId":5,"wifiConfig":{"band40mhz":{},'
                         '"wpaConfig":{"security":"SECURITY_WPA2_MIXED_PSK","ssid":"home-net","password":"********"}}}')
    assert not any("secret pass" in r[4] for r in records)
    assert '"password"' not in logged[5]


def test_without_an_adapter_the_request_is_logged_and_resolves():
    # The largest model text whose request, with any message id, still fits one frame.
    longest = max(n for n in range(65500, 65536)
                  if pb.AppBle(msg_id=2**32 - 1, device_info=pb.DeviceInfoConfig(model="x" * n)).ByteSize() <= 65535)
    records, value = run_captured(
        PRELUDE
        + f"""
async def main():
    out = [await ec.get_wifi_config("{PID}"), await ec.set_ble_device_info("{PID}", "x" * {longest}, "")]
    try:
        ec.set_ble_device_info("{PID}", "x" * {longest + 1}, "")
    except ValueError as e:
        out.append(str(e))
    try:
        ec.set_wifi_config("{PID}", True, ec.WiFiSecurity.SECURITY_OPEN, "s", "p" * 70000)
    except ValueError as e:
        out.append(str(e))
    out.append(await ec.get_wifi_status("{PID}"))
    return out
dump(asyncio.run(main()))
""",
        env=NO_BUS,
    )
    assert value[:2] == [1, 2]
    # Texts too long for one frame are refused at the call, before an id is drawn.
    too_long = pb.AppBle(msg_id=2**32 - 1, device_info=pb.DeviceInfoConfig(model="x" * (longest + 1))).ByteSize()
    assert value[2] == (f"request too long for one frame: its payload would take up to {too_long} bytes, "
                        "a frame carries at most 65535")
    assert value[3].startswith("request too long for one frame: ")
    assert value[4] == 3
    assert [(r[0], r[1], r[4]) for r in records if r[0] == LIB] == [(LIB, 40, "No central adapter available.")] * 3


def test_concurrent_requests_to_one_peripheral_reach_it_whole_and_in_call_order(bluez):
    # Eight requests of four chunks each, made at once: each goes out whole, in the order of the
    # calls, while a request to another peripheral goes its own way meanwhile.
    records, value = run_captured(
        PRELUDE
        + f"""
from bluez_mock import *
m = BluezMock()
m.add_adapter("hci0")
dev, paths = m.add_data_peripheral("{ADDR}")
other, other_paths = m.add_data_peripheral("AA:BB:CC:DD:EE:02")
async def main():
    await ble.init_adapter()
    calls = [ec.set_wifi_config("{PID}", True, ec.WiFiSecurity.SECURITY_WPA2_MIXED_PSK, f"network-{{i}}" * 3,
                                f"password-{{i}}" * 3)
             for i in range(8)]
    calls.insert(3, ec.get_wifi_status("00000000-0000-0000-0000-aabbccddee02"))
    ids = await asyncio.gather(*calls)
    return {{"ids": ids, "written": [v.hex() for v, _ in m.written(paths["data"])],
            "other": [v.hex() for v, _ in m.written(other_paths["data"])]}}
dump(asyncio.run(main()))
""",
        env=bluez,
        timeout=90,
    )
    chunks = [bytes.fromhex(v) for v in value["written"]]
    frames, rest = app_frames(b"".join(chunks))
    assert rest == b"" and len(frames) == 8
    decoded = [pb.AppBle.FromString(payload) for _, payload in frames]
    assert [m.wifi_config.wpa_config.ssid for m in decoded] == [f"network-{i}" * 3 for i in range(8)]
    assert [m.wifi_config.wpa_config.password for m in decoded] == [f"password-{i}" * 3 for i in range(8)]
    # Each frame has chunks of its own (no chunk holds the end of one and the start of the next).
    sizes = [13 + len(payload) for _, payload in frames]
    assert all(size > 3 * CHUNK for size in sizes)
    assert [len(c) for c in chunks] == [
        n for size in sizes for n in [CHUNK] * (size // CHUNK) + ([size % CHUNK] if size % CHUNK else [])]
    # Ids are drawn in the order in which the requests reach the peripheral.
    assert [m.msg_id for m in decoded] == [value["ids"][i] for i in (0, 1, 2, 4, 5, 6, 7, 8)]
    assert value["ids"][:3] + value["ids"][4:] == sorted(value["ids"][:3] + value["ids"][4:])
    other_frames, other_rest = app_frames(b"".join(bytes.fromhex(v) for v in value["other"]))
    assert other_rest == b"" and [pb.AppBle.FromString(p).msg_id for _, p in other_frames] == [value["ids"][3]]
    assert [r for r in records if r[1] >= 30] == []
