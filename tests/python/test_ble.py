"""The Bluetooth LE central against a mocked BlueZ on a private system bus.

Each scenario runs in a fresh interpreter (logging is configured before the import) that drives
the mock through tests/sim/bluez_mock.py and records every callback and log record."""
import os
import sys

import pytest

from support import run_captured

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "sim"))
import bluez_mock  # noqa: E402

ADDR = "AA:BB:CC:DD:EE:01"
PID = bluez_mock.peripheral_id(ADDR)
CORE = "qn_device_sdk.ble.core"
LIB = "qn_device_sdk.ble.lib"
PYBLE = "qn_device_sdk.python.ble.py_mod_ble"


PRELUDE = """
logging.basicConfig(level=logging.DEBUG, handlers=[_Capture()])
import asyncio, sys, threading, time
import qn_device_sdk
from qn_device_sdk import ble
from bluez_mock import *
from support import block_until, wait_until
m = BluezMock()
CALLS = []
def plain(a):
    if type(a).__name__ == "ScanResult":
        return {"type": "ScanResult", "id": a.id, "name": a.name, "rssi": a.rssi,
                "pairing": a.is_in_pairing_mode, "battery": a.battery_level}
    if type(a).__name__ == "BLEDeviceInfo":
        return {"type": "BLEDeviceInfo", "manufacturer": a.manufacturer, "model": a.model,
                "serial": a.serial, "hardware": a.hardware, "firmware": a.firmware}
    if isinstance(a, bytes):
        return {"bytes": list(a)}
    return a
def recorder(kind):
    def cb(*args):
        CALLS.append([kind] + [plain(a) for a in args])
    return cb
def set_all_callbacks():
    ble.set_adapter_state_callback(recorder("adapter"))
    ble.set_device_discovered_callback(recorder("discovered"))
    ble.set_scan_result_callback(recorder("scan"))
    ble.set_connection_state_callback(recorder("state"))
    ble.set_received_data_callback(recorder("data"))
    ble.set_battery_level_callback(recorder("battery"))
    ble.set_device_info_callback(recorder("info"))
def calls(kind):
    return [c[1:] for c in CALLS if c[0] == kind]
def count(message):
    return sum(1 for r in RECORDS if r[4] == message)
async def listeners(n=1):
    await wait_until(lambda: count("central.events listener started.") >= n, f"{n} central event listeners")
async def settle():
    # Lets events already sent reach their listeners: the mock answers in order, so once a
    # round trip through it has finished, the listener has at least received earlier signals.
    m.add_adapter("hci9")
    m.remove_adapter("hci9")
    await asyncio.sleep(0.2)
"""


def scenario(env, code, timeout=90):
    return run_captured(PRELUDE + code, timeout=timeout, env=env)


def ble_lines(records, *names):
    names = names or (CORE, LIB, PYBLE)
    return [(r[0], r[1], r[4]) for r in records if r[0] in names]


def messages(records, name=None):
    return [r[4] for r in records if name is None or r[0] == name]


# ---- adapter and scanning ------------------------------------------------------------------------


def test_init_adapter_takes_the_first_adapter_and_each_init_adds_a_listener(bluez):
    records, value = scenario(
        bluez,
        """
m.add_adapter("hci0")
m.add_adapter("hci1", "other")
async def main():
    out = [list(await ble.init_adapter())]
    await listeners(1)
    m.add_device("AA:BB:CC:DD:EE:01", name="one")
    await wait_until(lambda: count("DeviceDiscovered: PeripheralId(00000000-0000-0000-0000-aabbccddee01)") == 1, "count('DeviceDiscovered: PeripheralId(00000000-0000-0000-0000-aabbccddee01)') == 1")
    await ble.init_adapter()
    await listeners(2)
    m.add_device("AA:BB:CC:DD:EE:02", name="two")
    await wait_until(lambda: count("DeviceDiscovered: PeripheralId(00000000-0000-0000-0000-aabbccddee02)") == 2, "count('DeviceDiscovered: PeripheralId(00000000-0000-0000-0000-aabbccddee02)') == 2")
    await settle()
    return out
dump(asyncio.run(main()))
""",
    )
    assert value == [[]]
    lines = ble_lines(records, CORE)
    first_init = lines[: lines.index((CORE, 20, "central.events listener started.")) + 1]
    assert first_init == [
        (CORE, 20, 'Using adapter: "hci0 (00:01:02:03:04:05)"'),
        (CORE, 10, 'Other adapter: "hci1 (01:02:03:04:05:06)"'),
        (CORE, 20, "Central adapter initialized."),
        (CORE, 20, "Starting central event listener..."),
        (CORE, 20, "Initializing central event listener..."),
        (CORE, 20, "central.events listener started."),
    ]
    # One listener per init: the first device was seen once, the second by both listeners.
    assert messages(records).count("DeviceDiscovered: PeripheralId(00000000-0000-0000-0000-aabbccddee01)") == 1
    assert messages(records).count("DeviceDiscovered: PeripheralId(00000000-0000-0000-0000-aabbccddee02)") == 2
    assert messages(records).count("central.events listener started.") == 2
    assert not [r for r in records if r[1] < 10]  # Trace never reaches Python


def test_init_adapter_failures_resolve_quietly_and_scanning_waits_for_a_central(bluez):
    records, value = scenario(
        bluez,
        """
async def main():
    out = []
    out.append(list(await ble.init_adapter()))          # BlueZ has no adapter yet
    out.append(list(await ble.start_scan()))
    out.append(len(RECORDS))
    m.add_adapter("hci0")
    await ble.init_adapter()
    await ble.start_scan()
    out.append(len(m.calls("/org/bluez/hci0", "StartDiscovery")))
    return out
dump(asyncio.run(main()))
""",
    )
    assert value[:2] == [[], []]
    assert value[3] == 1
    before_adapter = [(r[0], r[1], r[4]) for r in records[: value[2]] if r[0].startswith("qn_device_sdk.ble")]
    assert before_adapter == [(CORE, 20, "start_scan_with_uuids: []")]


def test_start_and_stop_scan_keep_their_state_and_pass_the_filter(bluez):
    records, value = scenario(
        bluez,
        """
A = "/org/bluez/hci0"
m.add_adapter("hci0")
def n(method):
    return len(m.calls(A, method))
async def main():
    out = {}
    await ble.init_adapter()
    out["stop_idle"] = list(await ble.stop_scan())
    out["stop_idle_calls"] = n("StopDiscovery")
    await ble.start_scan()
    out["filter_none"] = {str(k): (list(map(str, v)) if k == "UUIDs" else str(v)) for k, v in m.calls(A, "SetDiscoveryFilter")[-1][0].items()}
    out["discovering"] = bool(m.property(A, "org.bluez.Adapter1", "Discovering"))
    await ble.start_scan(["0d740001-d26f-4dbb-95e8-a4f5c55c57a9"])  # already running
    out["starts_after_second"] = n("StartDiscovery")
    await ble.stop_scan()
    await ble.stop_scan()
    out["stops"] = n("StopDiscovery")
    await ble.start_scan(("0D740001-D26F-4DBB-95E8-A4F5C55C57A9", "4de50001a20cae01bf630242ac130002"))
    out["filter_two"] = [str(u) for u in m.calls(A, "SetDiscoveryFilter")[-1][0]["UUIDs"]]
    await ble.stop_scan()
    try:
        await ble.start_scan(["0d740001-d26f-4dbb-95e8-a4f5c55c57a9", "0d740001"])
    except RuntimeError as e:
        out["malformed"] = str(e)
    out["starts_after_malformed"] = n("StartDiscovery")
    await ble.start_scan(with_uuids=None)
    out["starts_final"] = n("StartDiscovery")
    return out
dump(asyncio.run(main()))
""",
    )
    assert value["stop_idle"] == []
    assert value["stop_idle_calls"] == 0
    assert value["filter_none"] == {"Transport": "le", "UUIDs": []}
    assert value["discovering"] is True
    assert value["starts_after_second"] == 1
    assert value["stops"] == 1
    assert value["filter_two"] == ["0d740001-d26f-4dbb-95e8-a4f5c55c57a9", "4de50001-a20c-ae01-bf63-0242ac130002"]
    assert value["malformed"] == 'invalid UUID: "0d740001"'
    assert value["starts_after_malformed"] == 2  # the failed call changed nothing
    assert value["starts_final"] == 3
    scan_lines = [m for m in messages(records, CORE) if m.startswith(("start_scan", "stop_scan"))]
    assert scan_lines == [
        "stop_scan",
        "start_scan_with_uuids: []",
        "start_scan_with_uuids: [0d740001-d26f-4dbb-95e8-a4f5c55c57a9]",
        "stop_scan",
        "stop_scan",
        "start_scan_with_uuids: [0d740001-d26f-4dbb-95e8-a4f5c55c57a9, 4de50001-a20c-ae01-bf63-0242ac130002]",
        "stop_scan",
        "start_scan_with_uuids: []",
    ]


def test_scan_start_and_stop_failures_of_bluez(bluez):
    _, value = scenario(
        bluez,
        """
A = "/org/bluez/hci0"
m.add_adapter("hci0")
async def main():
    await ble.init_adapter()
    m.fail(A, "StartDiscovery", "busy", after=0)
    await ble.start_scan()
    m.fail(A, "StartDiscovery", "busy", after=1)  # the next start succeeds
    await ble.start_scan()                       # tried again: the failed start left no scan
    starts = len(m.calls(A, "StartDiscovery"))
    m.fail(A, "StopDiscovery", "stuck", after=0)
    await ble.stop_scan()
    await ble.start_scan()                       # the scan still counts as running
    return [starts, len(m.calls(A, "StartDiscovery")), len(m.calls(A, "StopDiscovery"))]
dump(asyncio.run(main()))
""",
    )
    assert value == [2, 2, 1]


# How StopDiscovery fails, and whether the central then takes the scan as stopped. Only BlueZ's
# own answer to a client without a discovery means that no scan runs; any other failure may leave
# the adapter discovering.
STOP_FAILURES = [
    ("org.bluez.Error.Failed", "No discovery started", True),
    ("org.bluez.Error.Failed", "stuck", False),
    ("org.bluez.Error.NotReady", "No discovery started", False),
    ("org.bluez.Error.Failed", "No discovery started yet", False),
]


@pytest.mark.parametrize("name, message, stopped", STOP_FAILURES)
def test_a_stop_refused_for_want_of_a_discovery_counts_as_stopped(bluez, name, message, stopped):
    records, value = scenario(
        bluez,
        f"""
A = "/org/bluez/hci0"
m.add_adapter("hci0")
def n(method):
    return len(m.calls(A, method))
async def main():
    await ble.init_adapter()
    await ble.start_scan()
    m.fail(A, "StopDiscovery", {message!r}, name={name!r})
    out = [list(await ble.stop_scan()), n("StopDiscovery")]
    await ble.start_scan()
    out.append(n("StartDiscovery"))
    await ble.stop_scan()
    out.append(n("StopDiscovery"))
    return out
dump(asyncio.run(main()))
""",
    )
    if stopped:
        # The stop succeeded: the next start scans, and the stop after it asks BlueZ again.
        assert value == [[], 1, 2, 2]
    else:
        # The scan still counts as running: the start is refused and the stop tried again.
        assert value == [[], 1, 1, 2]
    assert [m for m in messages(records, CORE) if m.startswith(("start_scan", "stop_scan"))] == [
        "start_scan_with_uuids: []",
        "stop_scan",
        "start_scan_with_uuids: []",
        "stop_scan",
    ]
    assert [r for r in records if r[0].startswith("qn_device_sdk.ble") and r[1] >= 30] == []


def test_a_scan_outlives_neither_an_adapter_plugged_back_nor_a_restarted_bluez(own_bluez_bus):
    env = dict(own_bluez_bus.env(), QN_TEST_MOCK_PID=str(own_bluez_bus.mock.pid))
    records, value = scenario(
        env,
        """
import os, signal
A = "/org/bluez/hci0"
m.add_adapter("hci0")
def n(method):
    return len(m.calls(A, method))
def discovering():
    return bool(m.property(A, "org.bluez.Adapter1", "Discovering"))
async def main():
    global m
    out = {}
    await ble.init_adapter()
    await ble.start_scan()
    # The adapter is unplugged and plugged back: BlueZ forgot the scan.
    m.remove_adapter("hci0")
    m.add_adapter("hci0")
    await ble.stop_scan()
    await ble.start_scan()
    out["replugged"] = [n("StopDiscovery"), n("StartDiscovery"), discovering()]
    # bluetoothd dies during the scan. A stop while it is away fails and changes nothing.
    os.kill(int(os.environ["QN_TEST_MOCK_PID"]), signal.SIGKILL)
    await wait_until(lambda: not m.bus.name_has_owner("org.bluez"), "not m.bus.name_has_owner('org.bluez')")
    await ble.stop_scan()
    restarted = start_bluez_again()
    try:
        await wait_until(lambda: m.bus.name_has_owner("org.bluez"), "m.bus.name_has_owner('org.bluez')")
        m = BluezMock()
        m.add_adapter("hci0")
        await ble.start_scan()                  # still counts as running
        out["restarted_start"] = n("StartDiscovery")
        await ble.stop_scan()                   # the new bluetoothd has no discovery of ours
        await ble.start_scan()
        out["restarted"] = [n("StopDiscovery"), n("StartDiscovery"), discovering()]
        await ble.stop_scan()
        out["stopped"] = [n("StopDiscovery"), discovering()]
        return out
    finally:
        restarted.terminate()
        restarted.wait(5)
dump(asyncio.run(main()))
""",
    )
    assert value == {
        "replugged": [1, 1, True],
        "restarted_start": 0,
        "restarted": [1, 1, True],
        "stopped": [2, False],
    }
    assert [r for r in records if r[0].startswith("qn_device_sdk.ble") and r[1] >= 30] == []


# ---- central events and classification -----------------------------------------------------------

CLASSIFY_CASES = [
    # address, services, manufacturer data, name, rssi, expected (battery, pairing), warnings
    ("AA:BB:CC:00:00:01", [bluez_mock.FDRL_SERVICE], {0x5551: [0x5A, 0x01]}, "fdrl", -40, (90, True),
     ["is_fdrl: true, is_pallowen: false"]),
    ("AA:BB:CC:00:00:02", [bluez_mock.FDRL_SERVICE], {0x5551: [0x5A]}, "short", -41, (0, False),
     ["is_fdrl: true, is_pallowen: false"]),
    ("AA:BB:CC:00:00:03", [bluez_mock.PALLOWEN_SERVICE], {0x5155: [0, 0, 0, 0, 0, 0, 77, 1]}, "pal", -42, (77, True),
     ["is_fdrl: false, is_pallowen: true"]),
    ("AA:BB:CC:00:00:04", [bluez_mock.PALLOWEN_SERVICE], {0x5155: [0, 0, 0, 0, 0, 0, 77]}, "pal7", -43, (0, False),
     ["is_fdrl: false, is_pallowen: true"]),
    ("AA:BB:CC:00:00:05", [bluez_mock.FDRL_SERVICE], {0x5155: [0x11, 0x01], 0x5551: [0x22, 0x00]}, "both", -44,
     (34, False), ["is_fdrl: true, is_pallowen: false"]),
    ("AA:BB:CC:00:00:06", [bluez_mock.BATTERY_SERVICE], {0x5551: [0x5A, 0x01]}, "other", -45, (0, False), []),
    ("AA:BB:CC:00:00:07", [bluez_mock.FDRL_SERVICE], {0x004C: [0x5A, 0x01]}, "apple", -46, (0, False),
     ["is_fdrl: true, is_pallowen: false", "No manufacturer data found."]),
    ("AA:BB:CC:00:00:08", [bluez_mock.FDRL_SERVICE], {0x5551: [0x05, 0x01]}, None, None, (5, True),
     ["is_fdrl: true, is_pallowen: false"]),
]


def test_manufacturer_advertisements_are_classified_into_scan_results(bluez):
    records, value = scenario(
        bluez,
        f"""
CASES = {[(c[0], c[1], c[2], c[3], c[4]) for c in CLASSIFY_CASES]!r}
m.add_adapter("hci0")
set_all_callbacks()
async def main():
    await ble.init_adapter()
    await listeners()
    await ble.start_scan()
    for address, services, data, name, rssi in CASES:
        m.add_device(address, name=name, rssi=rssi, uuids=services, manufacturer=data)
    await wait_until(lambda: len(calls("scan")) == len(CASES), "len(calls('scan')) == len(CASES)")
    # A later change of the data is a new advertisement.
    m.update_device(m_path("AA:BB:CC:00:00:01"), ManufacturerData=m.manufacturer_data({{0x5551: [0x10, 0x00]}}))
    await wait_until(lambda: len(calls("scan")) == len(CASES) + 1, "len(calls('scan')) == len(CASES) + 1")
    await settle()
    return {{"scan": calls("scan"), "discovered": calls("discovered"), "adapter": calls("adapter")}}
def m_path(address):
    return "/org/bluez/hci0/dev_" + address.replace(":", "_")
dump(asyncio.run(main()))
""",
    )
    scans = {args[0]: args[1] for args in value["scan"][: len(CLASSIFY_CASES)]}
    for address, services, data, name, rssi, (battery, pairing), warnings in CLASSIFY_CASES:
        pid = bluez_mock.peripheral_id(address)
        result = scans[pid]
        assert result == {"type": "ScanResult", "id": pid, "name": name or "N/A", "rssi": rssi or 0,
                          "pairing": pairing, "battery": battery}, address
        # The records of this advertisement: from its Debug line to its Info line.
        msgs = messages(records, CORE)
        start = msgs.index(f"ManufacturerDataAdvertisement: PeripheralId({pid}), "
                           + "{" + ", ".join(f"{k}: {v}" for k, v in sorted(data.items())) + "}")
        end = next(i for i in range(start, len(msgs)) if msgs[i].startswith("Device address: "))
        assert msgs[start + 1:end] == warnings, address
        shown_name = f'Some("{name}")' if name else "None"
        assert msgs[end] == (f'Device address: "{pid}", name: {shown_name}, RSSI: {rssi or 0}, '
                             f"is_in_pairing_mode: {str(pairing).lower()}, battery_level: {battery}")
    assert value["scan"][-1][1]["battery"] == 16 and value["scan"][-1][1]["pairing"] is False
    # The discovered callback gets every device, unclassified; both kinds pass the id twice.
    discovered = {args[0]: args[1] for args in value["discovered"]}
    assert len(discovered) == len(CLASSIFY_CASES)
    for args in value["scan"] + value["discovered"]:
        assert args[0] == args[1]["id"]
    assert discovered[bluez_mock.peripheral_id("AA:BB:CC:00:00:08")] == {
        "type": "ScanResult", "id": bluez_mock.peripheral_id("AA:BB:CC:00:00:08"), "name": "N/A", "rssi": 0,
        "pairing": False, "battery": 0}
    assert value["adapter"] == []


def test_events_while_not_scanning_disconnections_and_state_updates(bluez):
    records, value = scenario(
        bluez,
        """
m.add_adapter("hci0")
set_all_callbacks()
async def main():
    await ble.init_adapter()
    await listeners()
    dev = m.add_device("AA:BB:CC:DD:EE:01", name="cap", uuids=[FDRL_SERVICE], manufacturer={0x5551: [1, 1]})
    m.update_device(dev, Connected=dbus_true())
    m.update_device(dev, Connected=dbus_false())
    await wait_until(lambda: len(calls("state")) == 1, "len(calls('state')) == 1")
    m.set_powered("/org/bluez/hci0", False)
    await wait_until(lambda: count("Central StateUpdate: PoweredOff") == 1, "count('Central StateUpdate: PoweredOff') == 1")
    m.remove_adapter("hci0")
    await wait_until(lambda: count("central.events stopped.") == 1, "count('central.events stopped.') == 1")
    state = calls("state")[0][1]
    return {"calls": CALLS, "state_type": type(state).__name__, "is_disconnected": state == ble.ConnectionState.Disconnected}
def dbus_true():
    return m.dbus.Boolean(True)
def dbus_false():
    return m.dbus.Boolean(False)
dump(asyncio.run(main()))
""",
    )
    assert value["calls"] == [["state", PID, 3]]
    assert value["state_type"] == "int" and value["is_disconnected"]
    lines = [line for line in ble_lines(records) if "StateUpdate" in line[2] or "Device" in line[2]
             or "Advertisement" in line[2] or "stopped" in line[2] or "run_connection" in line[2]]
    assert lines == [
        (CORE, 20, f"DeviceDiscovered: PeripheralId({PID})"),
        (CORE, 10, f"ManufacturerDataAdvertisement: PeripheralId({PID}), {{21841: [1, 1]}}"),
        (CORE, 20, f"DeviceConnected: PeripheralId({PID})"),
        (CORE, 20, f"DeviceDisconnected: PeripheralId({PID})"),
        (LIB, 10, f"run_connection_state_callback: {PID}, Disconnected"),
        (CORE, 20, "Central StateUpdate: PoweredOff"),
        (CORE, 20, "central.events stopped."),
    ]


# ---- connections, notifications ------------------------------------------------------------------

DEVICE_INFO = {0x2A29: b"Acme", 0x2A24: b"M\xff1", 0x2A25: b"SN-7", 0x2A26: b"1.2.3"}  # no 0x2A27


def test_connect_reads_battery_and_device_info_and_forwards_notifications(bluez):
    records, value = scenario(
        bluez,
        f"""
m.add_adapter("hci0")
set_all_callbacks()
dev, paths = m.add_data_peripheral("{ADDR}", device_info={DEVICE_INFO!r})
other_svc = m.add_service(dev, "service0040", short_uuid(0x1800))
other = m.add_characteristic(other_svc, "char0041", short_uuid(0x2A00), ["read", "notify"])
async def main():
    await ble.init_adapter()
    await listeners()
    out = {{"connect": list(await ble.connect("{PID.upper()}"))}}
    out["after_connect"] = list(CALLS)
    out["notifying"] = [bool(m.property(paths[k], "org.bluez.GattCharacteristic1", "Notifying")) for k in ("data", "battery")]
    out["reads"] = {{k: len(m.calls(p, "ReadValue")) for k, p in paths.items()}}
    m.notify(paths["data"], b"\\x01\\x02\\x03")
    m.notify(paths["battery"], b"\\x64")
    m.notify(paths["battery"], b"")
    m.notify(other, b"\\x09")
    m.notify(paths["data"], bytes(range(40)))
    await wait_until(lambda: len(calls("data")) == 2, "len(calls('data')) == 2")
    await settle()
    out["notified"] = CALLS[len(out["after_connect"]):]
    del CALLS[:]
    out["disconnect"] = list(await ble.disconnect("{PID}"))
    await wait_until(lambda: len(calls("state")) == 2, "len(calls('state')) == 2")
    m.notify(paths["data"], b"late")
    await settle()
    out["after_disconnect"] = list(CALLS)
    return out
dump(asyncio.run(main()))
""",
    )
    assert value["connect"] == []
    info = {"type": "BLEDeviceInfo", "manufacturer": "Acme", "model": "M\ufffd1", "serial": "SN-7", "hardware": "",
            "firmware": "1.2.3"}
    assert value["after_connect"] == [["state", PID, 0], ["info", PID, info], ["state", PID, 1]]
    assert value["notifying"] == [True, True]
    assert value["reads"] == {"data": 0, "battery": 1, "10793": 1, "10788": 1, "10789": 1, "10790": 1}
    assert value["notified"] == [
        ["data", PID, {"bytes": [1, 2, 3]}],
        ["battery", PID, 100],
        ["data", PID, {"bytes": list(range(40))}],
    ]
    # Disconnecting is reported at once; Disconnected when BlueZ reports it; the listener ends.
    assert value["after_disconnect"] == [["state", PID, 2], ["state", PID, 3]]

    lines = ble_lines(records, CORE, LIB)
    connect = lines[lines.index((LIB, 20, f"connect_ble, peripheral_id: PeripheralId({PID})")):]
    connect = [line for line in connect if "DeviceConnected" not in line[2] and "DeviceUpdated" not in line[2]]
    data_chrc = ("Characteristic { uuid: 0d740003-d26f-4dbb-95e8-a4f5c55c57a9, service_uuid: "
                 "0d740001-d26f-4dbb-95e8-a4f5c55c57a9, properties: WRITE | NOTIFY, descriptors: "
                 "{00002902-0000-1000-8000-00805f9b34fb} }")
    assert connect[:17] == [
        (LIB, 20, f"connect_ble, peripheral_id: PeripheralId({PID})"),
        (LIB, 10, f"run_connection_state_callback: {PID}, Connecting"),
        (CORE, 10, "Characteristic: 00002a00-0000-1000-8000-00805f9b34fb"),
        (CORE, 10, "Characteristic: 00002a19-0000-1000-8000-00805f9b34fb"),
        (CORE, 10, "Characteristic: 00002a24-0000-1000-8000-00805f9b34fb"),
        (CORE, 10, "Characteristic: 00002a25-0000-1000-8000-00805f9b34fb"),
        (CORE, 10, "Characteristic: 00002a26-0000-1000-8000-00805f9b34fb"),
        (CORE, 10, "Characteristic: 00002a29-0000-1000-8000-00805f9b34fb"),
        (CORE, 10, "Characteristic: 0d740003-d26f-4dbb-95e8-a4f5c55c57a9"),
        (CORE, 10, "RX Characteristic: " + data_chrc),
        (CORE, 10, "TX Characteristic: " + data_chrc),
        (CORE, 10, "Subscribed to RX characteristic."),
        (CORE, 20, "Read battery level: 90"),
        (CORE, 20, 'Device info: BLEDeviceInfo { manufacturer: "Acme", model: "M\ufffd1", serial: "SN-7", '
                   'hardware: "", firmware: "1.2.3" }'),
        (LIB, 20, f'Successfully connected to peripheral: "{PID.upper()}"'),
        (LIB, 10, f"run_connection_state_callback: {PID}, Connected"),
        (CORE, 10, "Cap, battery level: 100"),
    ]
    assert (LIB, 20, f"disconnect_ble, peripheral_id: PeripheralId({PID})") in lines
    assert (LIB, 20, f"Successfully disconnected from peripheral: PeripheralId({PID})") in lines
    assert not [line for line in lines if line[1] >= 30]


def test_signals_that_do_not_come_from_bluez_are_ignored(bluez):
    # Any client of the system bus can send a signal straight to the central's connection; only
    # the owner of org.bluez speaks for BlueZ.
    records, value = scenario(
        bluez,
        f"""
import dbus
m.add_adapter("hci0")
set_all_callbacks()
dev, paths = m.add_data_peripheral("{ADDR}")
def forge(*signal):
    for name in m.own_connections():
        m.forge_signal(name, *signal)
async def main():
    await ble.init_adapter()
    await listeners()
    await ble.start_scan()
    await ble.connect("{PID}")
    del CALLS[:]
    forge("/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded", "oa{{sa{{sv}}}}",
          dbus.ObjectPath("/org/bluez/hci0/dev_11_22_33_44_55_66"),
          {{"org.bluez.Device1": {{"Address": dbus.String("11:22:33:44:55:66"),
                                   "ManufacturerData": m.manufacturer_data({{0x5551: b"\\x5a\\x01"}})}}}})
    forge(paths["data"], "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{{sv}}as",
          "org.bluez.GattCharacteristic1", {{"Value": dbus.ByteArray(b"forged")}}, [])
    forge(dev, "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{{sv}}as",
          "org.bluez.Device1", {{"Connected": dbus.Boolean(False)}}, [])
    await settle()
    m.notify(paths["data"], b"real")
    await wait_until(lambda: calls("data"), "calls('data')")
    await settle()
    return CALLS
dump(asyncio.run(main()))
""",
    )
    assert value == [["data", PID, {"bytes": list(b"real")}]]
    assert not [m for m in messages(records, CORE) if "112233445566" in m]


def test_connects_of_a_connected_peripheral_subscribe_once(bluez):
    # Two connects one after the other, then, after a disconnection, two at the same time: each
    # time BlueZ is asked to connect and subscribe once, and each notification arrives once.
    records, value = scenario(
        bluez,
        f"""
m.add_adapter("hci0")
set_all_callbacks()
dev, paths = m.add_data_peripheral("{ADDR}", battery=None)
def asked():
    return [len(m.calls(dev, "Connect")), len(m.calls(paths["data"], "StartNotify"))]
async def notified(value):
    m.notify(paths["data"], value)
    await wait_until(lambda: ["{PID}", {{"bytes": list(value)}}] in calls("data"), "['{PID}', {{'bytes': list(value)}}] in calls('data')")
    await settle()
async def main():
    out = {{}}
    await ble.init_adapter()
    await listeners()
    await ble.connect("{PID}")
    await ble.connect("{PID}")
    out["one_after_the_other"] = asked()
    await notified(b"x")
    await ble.disconnect("{PID}")
    await wait_until(lambda: ["{PID}", 3] in calls("state"), "['{PID}', 3] in calls('state')")
    out["first"] = [c for c in CALLS if c[0] in ("state", "data")]
    del CALLS[:]
    await asyncio.gather(ble.connect("{PID}"), ble.connect("{PID}"))
    out["at_once"] = asked()
    await notified(b"y")
    out["second"] = [c for c in CALLS if c[0] in ("state", "data")]
    return out
dump(asyncio.run(main()))
""",
    )
    assert value["one_after_the_other"] == [1, 1]
    assert value["at_once"] == [2, 2]
    assert value["first"] == [["state", PID, 0], ["state", PID, 1], ["state", PID, 0], ["state", PID, 1],
                              ["data", PID, {"bytes": list(b"x")}], ["state", PID, 2], ["state", PID, 3]]
    second = value["second"]
    # Each connect reports Connecting and Connected; the connects run side by side.
    assert sorted(c[2] for c in second[:4]) == [0, 0, 1, 1] and second[3] == ["state", PID, 1]
    assert second[4:] == [["data", PID, {"bytes": list(b"y")}]]
    assert messages(records, LIB).count(f'Already connected to peripheral: "{PID}"') == 2


# Two connects of one peripheral while BlueZ holds the first one's Connect; one is cancelled.
TURN_CANCELS = [
    # (what, the connect cancelled, its Connect calls once settled, what BlueZ saw, the states)
    # The second, waiting for its turn: it reports nothing of its own, asks BlueZ nothing, and the
    # first connects as usual.
    ("the waiting connect", "second", 1, ["Connect"], [[PID, 0], [PID, 0], [PID, 1]]),
    # The first, which asked BlueZ: the second asks only once the first's Disconnect has taken
    # effect (it takes 0.3 s), which would otherwise end the second's Connect too.
    ("the connect that asked bluez", "first", 2, ["Connect", "Disconnect", "Connect"],
     [[PID, 0], [PID, 0], [PID, 3], [PID, 1]]),
]


@pytest.mark.parametrize("what, cancelled, connects, bluez_calls, states", TURN_CANCELS,
                         ids=[c[0] for c in TURN_CANCELS])
def test_connects_of_one_peripheral_take_turns_when_one_is_cancelled(bluez, what, cancelled, connects, bluez_calls,
                                                                     states):
    _, value = scenario(
        bluez,
        f"""
m.add_adapter("hci0")
set_all_callbacks()
dev, paths = m.add_data_peripheral("{ADDR}", battery=None)
m.hold_connect(dev)
m.slow_disconnect(dev, 0.3)
async def main():
    await ble.init_adapter()
    connects = {{"first": asyncio.ensure_future(ble.connect("{PID}"))}}
    await wait_until(lambda: len(m.calls(dev, "Connect")) == 1, "the first connect's call")
    connects["second"] = asyncio.ensure_future(ble.connect("{PID}"))
    await wait_until(lambda: calls("state") == [["{PID}", 0], ["{PID}", 0]], "the second Connecting report")
    cancelled = connects.pop("{cancelled}")
    cancelled.cancel()
    try:
        await cancelled
    except asyncio.CancelledError:
        pass
    await wait_until(lambda: len(m.calls(dev, "Connect")) == {connects}, "{connects} Connect calls")
    await settle()
    m.complete_held_connect(dev)
    await connects.popitem()[1]
    await settle()
    return {{"bluez": [c for c in m.methods(dev) if c in ("Connect", "Disconnect")], "states": calls("state"),
            "subscribed": len(m.calls(paths["data"], "StartNotify"))}}
dump(asyncio.run(main()))
""",
    )
    assert value == {"bluez": bluez_calls, "states": states, "subscribed": 1}


# A connect and a disconnect of one peripheral called together, the second before the first has
# been awaited: BlueZ is asked in the order of the calls, the peripheral ends as the later call
# says, and each operation's reports come in their order.
CALL_ORDERS = [
    # (what, connected before, the calls, what BlueZ is asked then, connected at the end,
    #  the outcomes reported, in order)
    # The connect's Connected is reported before the disconnect takes effect.
    ("connect then disconnect", False, ["connect", "disconnect"], ["Connect", "Disconnect"], False, [1, 3]),
    # The central's listener reports BlueZ's disconnection as soon as it gets to it, the connect
    # its Connected only after its whole exchange with BlueZ.
    ("disconnect then connect", True, ["disconnect", "connect"], ["Disconnect", "Connect"], True, [3, 1]),
]


@pytest.mark.parametrize("what, connected_before, operations, bluez_calls, connected, outcomes", CALL_ORDERS,
                         ids=[c[0] for c in CALL_ORDERS])
def test_a_connect_and_a_disconnect_called_together_take_effect_in_call_order(bluez, what, connected_before,
                                                                               operations, bluez_calls, connected,
                                                                               outcomes):
    records, value = scenario(
        bluez,
        f"""
m.add_adapter("hci0")
set_all_callbacks()
dev, paths = m.add_data_peripheral("{ADDR}", battery=None)
def asked():
    return [c for c in m.methods(dev) if c in ("Connect", "Disconnect")]
async def main():
    await ble.init_adapter()
    await listeners()
    if {connected_before}:
        await ble.connect("{PID}")
    out = {{"asked_before": len(asked()), "first_record": len(RECORDS)}}
    del CALLS[:]
    await asyncio.gather(*[getattr(ble, name)("{PID}") for name in {operations!r}])
    await wait_until(lambda: all(["{PID}", s] in calls("state") for s in (1, 3)), "both outcomes")
    m.notify(paths["data"], b"n")
    if {connected}:
        await wait_until(lambda: calls("data"), "the notification")
    await settle()
    out.update(bluez=asked()[out["asked_before"]:], connected=bool(m.property(dev, DEVICE_IFACE, "Connected")),
               states=[c[1] for c in calls("state")], data=calls("data"))
    return out
dump(asyncio.run(main()))
""",
    )
    assert value["bluez"] == bluez_calls
    assert value["connected"] is connected
    states = value["states"]
    assert sorted(states) == [0, 1, 2, 3]  # Disconnected once
    assert [s for s in states if s in (0, 1)] == [0, 1]
    assert [s for s in states if s in (2, 3)] == [2, 3]
    assert [s for s in states if s in (1, 3)] == outcomes
    # Notifications reach the callback once while connected, and not at all once disconnected.
    assert value["data"] == ([[PID, {"bytes": list(b"n")}]] if connected else [])
    assert [r for r in records[value["first_record"]:] if r[0].startswith("qn_device_sdk") and r[1] >= 30] == []


def test_a_connect_called_after_a_cancel_that_lost_its_race_takes_effect_after_the_giving_up(bluez):
    # The cancel comes as the first connect resolves, too late to stop it, and the second connect
    # is called before asyncio has run the cancelled future's callbacks: the first connection is
    # given up before the second connect takes effect, although BlueZ takes 0.3 s to disconnect.
    _, value = scenario(
        bluez,
        f"""
m.add_adapter("hci0")
set_all_callbacks()
dev, paths = m.add_data_peripheral("{ADDR}", battery=None)
m.slow_disconnect(dev, 0.3)
async def main():
    out = {{}}
    await ble.init_adapter()
    await listeners()
    cancelled = asyncio.ensure_future(ble.connect("{PID}"))
    # The loop is held up until the connect has finished; then its future is cancelled before the
    # loop can take the result.
    block_until(lambda: ["{PID}", 1] in calls("state"), "the Connected report")
    cancelled.cancel()
    again = asyncio.ensure_future(ble.connect("{PID}"))
    try:
        await cancelled
        out["first"] = "resolved"
    except asyncio.CancelledError:
        out["first"] = "cancelled"
    out["second"] = list(await again)
    m.notify(paths["data"], b"z")
    await wait_until(lambda: calls("data"), "the notification")
    await settle()
    out.update(bluez=[c for c in m.methods(dev) if c in ("Connect", "Disconnect")],
               connected=bool(m.property(dev, DEVICE_IFACE, "Connected")), states=[c[1] for c in calls("state")],
               data=calls("data"), subscribed=len(m.calls(paths["data"], "StartNotify")))
    return out
dump(asyncio.run(main()))
""",
    )
    assert value["first"] == "cancelled" and value["second"] == []
    assert value["bluez"] == ["Connect", "Disconnect", "Connect"]
    assert value["connected"] is True
    # The first connect's outcome, the giving up's, the second connect's (its Connecting comes
    # when it is called, before the giving up has taken effect).
    assert value["states"][:2] == [0, 1]
    assert sorted(value["states"][2:]) == [0, 1, 3]
    assert [s for s in value["states"] if s in (1, 3)] == [1, 3, 1]
    assert value["data"] == [[PID, {"bytes": list(b"z")}]]
    assert value["subscribed"] == 2


def test_connect_waits_until_bluez_has_resolved_the_services(bluez):
    _, value = scenario(
        bluez,
        f"""
m.add_adapter("hci0")
set_all_callbacks()
dev, paths = m.add_data_peripheral("{ADDR}", service=PALLOWEN_ALT_SERVICE, data_uuid=PALLOWEN_ALT_DATA)
m.set_auto_resolve(dev, False)
async def main():
    await ble.init_adapter()
    task = asyncio.ensure_future(ble.connect("{PID}"))
    await wait_until(lambda: len(m.calls(dev, "Connect")) == 1, "len(m.calls(dev, 'Connect')) == 1")
    await asyncio.sleep(0.3)
    waiting = [task.done(), list(CALLS)]
    m.resolve_services(dev)
    await task
    m.notify(paths["data"], b"alt")
    await wait_until(lambda: len(calls("data")) == 1, "len(calls('data')) == 1")
    return [waiting, CALLS]
dump(asyncio.run(main()))
""",
    )
    waiting, final = value
    assert waiting == [False, [["state", PID, 0]]]
    assert final[-2:] == [["state", PID, 1], ["data", PID, {"bytes": list(b"alt")}]]


CONNECT_FAILURES = [
    # (what, peripheral setup code, expected Error lines of the connection)
    ("unknown peripheral", "pass", ["Failed to connect to peripheral: Peripheral not found."]),
    ("connect refused", 'dev, paths = m.add_data_peripheral(ADDR); m.fail(dev, "Connect", "refused")',
     ["Failed to connect to peripheral: org.bluez.Error.Failed: refused"]),
    ("write without response only",
     'dev, paths = m.add_data_peripheral(ADDR, data_flags=["notify", "write-without-response"])',
     ["Failed to connect to peripheral: Write characteristic not found"]),
    ("no notify", 'dev, paths = m.add_data_peripheral(ADDR, data_flags=["read", "write"])',
     ["Failed to connect to peripheral: Notification characteristic not found"]),
    ("rx subscription refused",
     'dev, paths = m.add_data_peripheral(ADDR); m.fail(paths["data"], "StartNotify", "no notify")',
     ["Failed to subscribe to RX characteristic: org.bluez.Error.Failed: no notify",
      "Failed to connect to peripheral: org.bluez.Error.Failed: no notify"]),
]


@pytest.mark.parametrize("what, setup, errors", CONNECT_FAILURES, ids=[c[0] for c in CONNECT_FAILURES])
def test_failed_connections_are_logged_and_reported_disconnected(bluez, what, setup, errors):
    records, value = scenario(
        bluez,
        f"""
ADDR = "{ADDR}"
m.add_adapter("hci0")
set_all_callbacks()
{setup}
async def main():
    await ble.init_adapter()
    out = list(await ble.connect("{PID}"))
    return [out, calls("state")]
dump(asyncio.run(main()))
""",
    )
    result, states = value
    assert result == []
    assert states == [[PID, 0], [PID, 3]]
    assert [line[2] for line in ble_lines(records, CORE, LIB) if line[1] >= 30] == errors
    assert not any("Successfully connected" in r[4] for r in records)


def test_battery_and_device_info_troubles_do_not_stop_a_connection(bluez):
    records, value = scenario(
        bluez,
        f"""
m.add_adapter("hci0")
set_all_callbacks()
ble.set_device_info_callback(recorder("info"))
dev1, p1 = m.add_data_peripheral("AA:BB:CC:00:00:01", battery=None)
dev2, p2 = m.add_data_peripheral("AA:BB:CC:00:00:02", device_info={{0x2A29: b"Acme", 0x2A24: b"M1"}})
m.fail(p2["battery"], "StartNotify", "cannot notify")
m.fail(p2["battery"], "ReadValue", "cannot read")
m.fail(p2[0x2A24], "ReadValue", "cannot read")
async def main():
    await ble.connect("00000000-0000-0000-0000-aabbccddee01")   # no central yet: nothing happens
    await ble.init_adapter()
    await ble.connect("00000000-0000-0000-0000-aabbcc000001")
    await ble.connect("00000000-0000-0000-0000-aabbcc000002")
    return CALLS
dump(asyncio.run(main()))
""",
    )
    one, two = "00000000-0000-0000-0000-aabbcc000001", "00000000-0000-0000-0000-aabbcc000002"
    empty = {"type": "BLEDeviceInfo", "manufacturer": "", "model": "", "serial": "", "hardware": "", "firmware": ""}
    assert value == [
        ["state", one, 0], ["info", one, empty], ["state", one, 1],
        ["state", two, 0], ["info", two, dict(empty, manufacturer="Acme")], ["state", two, 1],
    ]
    notable = [line for line in ble_lines(records, CORE, LIB) if line[1] >= 20 and "Device" not in line[2][:7]]
    assert (LIB, 40, "No central adapter available.") == notable[0]
    assert (CORE, 20, "Battery characteristic not found.") in notable
    assert (CORE, 40, "Failed to subscribe to battery characteristic: org.bluez.Error.Failed: cannot notify") in notable
    assert (CORE, 40, "Failed to read battery level: org.bluez.Error.Failed: cannot read") in notable


def test_device_information_is_read_only_for_a_device_info_callback(bluez):
    _, value = scenario(
        bluez,
        f"""
m.add_adapter("hci0")
ble.set_connection_state_callback(recorder("state"))
dev, paths = m.add_data_peripheral("{ADDR}", device_info={{0x2A29: b"Acme"}})
async def main():
    await ble.init_adapter()
    await ble.connect("{PID}")
    return [len(m.calls(paths[0x2A29], "ReadValue")), calls("state")]
dump(asyncio.run(main()))
""",
    )
    assert value == [0, [[PID, 0], [PID, 1]]]


def test_separate_notify_and_write_characteristics_and_disconnect_failures(bluez):
    records, value = scenario(
        bluez,
        f"""
m.add_adapter("hci0")
set_all_callbacks()
dev = m.add_device("{ADDR}", name="pal", uuids=[PALLOWEN_SERVICE])
svc = m.add_service(dev, "service0010", PALLOWEN_SERVICE)
rx = m.add_characteristic(svc, "char0011", PALLOWEN_DATA, ["notify"])
tx = m.add_characteristic(svc, "char0014", "4de50002-a20c-ae01-bf63-0242ac130002", ["write", "write-without-response"])
async def main():
    await ble.init_adapter()
    await ble.connect("{PID}")
    await ble.disconnect("{PID}")
    await wait_until(lambda: len(calls("state")) == 4, "len(calls('state')) == 4")
    await ble.disconnect("{PID}")                                  # not connected any more
    await ble.disconnect("00000000-0000-0000-0000-000000000009")   # unknown
    errors = []
    for op in (ble.connect, ble.disconnect):
        try:
            await op("{PID}-0")
        except RuntimeError as e:
            errors.append(str(e))
    return [calls("state"), errors]
dump(asyncio.run(main()))
""",
    )
    states, errors = value
    assert states == [[PID, 0], [PID, 1], [PID, 2], [PID, 3], [PID, 2],
                      ["00000000-0000-0000-0000-000000000009", 2]]
    assert errors == [f'invalid peripheral id: "{PID}-0"'] * 2
    debug = messages(records, CORE)
    assert any(m.startswith("RX Characteristic: Characteristic { uuid: 4de50003-") for m in debug)
    assert any(m.startswith("TX Characteristic: Characteristic { uuid: 4de50002-") for m in debug)
    assert [line[2] for line in ble_lines(records, LIB) if line[1] == 40] == [
        "Failed to disconnect from peripheral: org.bluez.Error.NotConnected: Not Connected",
        "Failed to disconnect from peripheral: Peripheral not found.",
    ]


# ---- Python callbacks ------------------------------------------------------------------------------

UNKNOWN = "00000000-0000-0000-0000-000000000077"  # connect() to it reports Connecting, Disconnected


def test_setters_replace_release_and_survive_bad_callables(bluez):
    records, value = scenario(
        bluez,
        f"""
m.add_adapter("hci0")
dev, paths = m.add_data_peripheral("{ADDR}", battery=None)
class First:
    def __call__(self, *args):
        CALLS.append(["first"] + list(args))
first = First()
seen = []
def second(i, s):
    seen.append((i, s))
async def main():
    out = {{}}
    out["set_returns"] = ble.set_connection_state_callback(first)
    await ble.init_adapter()
    await ble.connect("{UNKNOWN}")
    before = sys.getrefcount(first)
    ble.set_connection_state_callback(second)
    out["refs_dropped"] = before - sys.getrefcount(first)
    await ble.connect("{UNKNOWN}")
    out["first"] = CALLS[:]
    out["second"] = seen[:]
    out["none_returns"] = ble.set_received_data_callback(None)
    await ble.connect("{PID}")
    m.notify(paths["data"], b"1")
    await wait_until(lambda: count_prefix("Error calling callback: ") == 1, "count_prefix('Error calling callback: ') == 1")
    def bad(i, d):
        if d == b"2":
            raise ValueError("bad")
        CALLS.append(["good", list(d)])
    ble.set_received_data_callback(bad)
    m.notify(paths["data"], b"2")
    m.notify(paths["data"], b"3")
    await wait_until(lambda: CALLS[-1:] == [["good", [51]]], "CALLS[-1:] == [['good', [51]]]")
    return out
def count_prefix(prefix):
    return sum(1 for r in RECORDS if r[4].startswith(prefix))
dump(asyncio.run(main()))
""",
    )
    assert value["set_returns"] is None and value["none_returns"] is None
    assert value["first"] == [["first", UNKNOWN, 0], ["first", UNKNOWN, 3]]
    assert value["second"] == [[UNKNOWN, 0], [UNKNOWN, 3]]
    assert value["refs_dropped"] == 1
    errors = [r for r in records if r[0] == PYBLE]
    assert [(r[1], r[4]) for r in errors[:1]] == [
        (40, "Error calling callback: PyErr { type: <class 'TypeError'>, value: TypeError(\"'NoneType' object is "
             "not callable\"), traceback: None }")
    ]
    assert errors[1][1] == 40
    assert errors[1][4].startswith("Error calling callback: PyErr { type: <class 'ValueError'>, "
                                   "value: ValueError('bad'), traceback: Some(<traceback object at 0x")
    assert errors[1][4].endswith(">) }")
    assert len(errors) == 2


def test_callbacks_may_call_setters_while_events_are_delivered(bluez):
    _, value = scenario(
        bluez,
        f"""
m.add_adapter("hci0")
log = []
def replacing(i, s):
    log.append(("replacing", s))
    ble.set_connection_state_callback(lambda i, s: log.append(("replacement", s)))
stop = threading.Event()
def hammer():
    while not stop.is_set():
        ble.set_battery_level_callback(lambda i, l: None)
        ble.set_connection_state_callback(lambda i, s: log.append(("hammer", s)))
async def main():
    await ble.init_adapter()
    ble.set_connection_state_callback(replacing)
    await ble.connect("{UNKNOWN}")
    first = list(log)
    t = threading.Thread(target=hammer)
    t.start()
    for _ in range(20):
        await ble.connect("{UNKNOWN}")
    stop.set()
    t.join()
    return [first, len(log)]
dump(asyncio.run(main()))
""",
        timeout=60,
    )
    first, total = value
    assert first == [["replacing", 0], ["replacement", 3]]
    assert total == 2 + 40


# ---- writes ------------------------------------------------------------------------------------------
# Only the EEG-cap commands write; the test-only extension reaches the same native write_value
# (it carries its own copy of the central, initialised through it).

WRITE_PRELUDE = """
logging.basicConfig(level=logging.DEBUG, handlers=[_Capture()])
import asyncio
import _qn_testmod as t
from bluez_mock import *
from support import wait_until
m = BluezMock()
"""


def test_writes_go_to_tx_in_chunks_of_twenty_bytes(bluez):
    pytest.importorskip("_qn_testmod")
    records, value = run_captured(
        WRITE_PRELUDE
        + f"""
m.add_adapter("hci0")
dev, paths = m.add_data_peripheral("{ADDR}")
dev2 = m.add_device("AA:BB:CC:00:00:02", uuids=[FDRL_SERVICE])
svc2 = m.add_service(dev2, "service0010", FDRL_SERVICE)
m.add_characteristic(svc2, "char0011", FDRL_DATA, ["notify", "write-without-response"])
dev3, paths3 = m.add_data_peripheral("AA:BB:CC:00:00:03")
m.fail(paths3["data"], "WriteValue", "link lost", after=1)
async def main():
    out = {{}}
    out["no_central"] = list(await t.ble_write_value("{PID}", b"x"))
    await t.ble_init_adapter()
    data = bytes(range(45))
    await t.ble_write_value("{PID}", data)
    await t.ble_write_value("{PID}", b"")
    await t.ble_write_value("{PID}", b"ok", with_response=True)
    out["written"] = [[list(v), kind] for v, kind in m.written(paths["data"])]
    await t.ble_write_value("00000000-0000-0000-0000-aabbcc000002", b"nope")
    await t.ble_write_value("00000000-0000-0000-0000-000000000009", b"nope")
    await t.ble_write_value("00000000-0000-0000-0000-aabbcc000003", bytes(50))
    out["tried"] = [len(v) for v, kind in m.written(paths3["data"])]
    try:
        await t.ble_write_value("not-an-id", b"x")
    except RuntimeError as e:
        out["malformed"] = str(e)
    return out
dump(asyncio.run(main()))
""",
        env=bluez,
    )
    data = list(range(45))
    assert value["no_central"] == []
    assert value["written"] == [[data[:20], "command"], [data[20:40], "command"], [data[40:], "command"],
                                [list(b"ok"), "request"]]
    # The second chunk failed: nothing after it was sent.
    assert value["tried"] == [20, 20]
    assert value["malformed"] == 'invalid peripheral id: "not-an-id"'
    dev2 = "PeripheralId(00000000-0000-0000-0000-aabbcc000002)"
    dev3 = "PeripheralId(00000000-0000-0000-0000-aabbcc000003)"
    failures = [line for line in ble_lines(records) if line[1] >= 30]
    assert failures == [
        (LIB, 40, "No central adapter available."),
        (CORE, 40, f"TX characteristic not found for peripheral: {dev2}"),
        (LIB, 40, f"Write value process failed: TX characteristic not found for peripheral: {dev2}"),
        (LIB, 40, "Write value process failed: Peripheral not found."),
        (CORE, 30, f"Failed to write value to peripheral: {dev3}, error: org.bluez.Error.Failed: link lost"),
        (LIB, 40, "Write value process failed: org.bluez.Error.Failed: link lost"),
    ]


def test_losing_the_bus_ends_the_listener_and_nothing_hangs(own_bluez_bus):
    env = dict(own_bluez_bus.env(), QN_TEST_BUS_PID=str(own_bluez_bus.daemon.pid))
    records, value = scenario(
        env,
        f"""
import os, signal
m.add_adapter("hci0")
set_all_callbacks()
async def main():
    await ble.init_adapter()
    await listeners()
    os.kill(int(os.environ["QN_TEST_BUS_PID"]), signal.SIGKILL)
    await wait_until(lambda: count("central.events stopped.") == 1, "count('central.events stopped.') == 1")
    out = [list(await ble.connect("{PID}")), list(await ble.start_scan()), list(await ble.init_adapter())]
    return [out, calls("state")]
dump(asyncio.run(main()))
""",
    )
    out, states = value
    assert out == [[], [], []]
    assert states == [[PID, 0], [PID, 3]]
    assert (LIB, 40, "Failed to connect to peripheral: Peripheral not found.") in ble_lines(records)


def test_when_bluez_goes_away_its_streams_end_and_a_restarted_bluez_is_served_once(own_bluez_bus):
    env = dict(own_bluez_bus.env(), QN_TEST_MOCK_PID=str(own_bluez_bus.mock.pid))
    records, value = scenario(
        env,
        f"""
import os, signal
def peripheral():
    m.add_adapter("hci0")
    return m.add_data_peripheral("{ADDR}")[1]
paths = peripheral()
set_all_callbacks()
async def main():
    global m
    await ble.init_adapter()
    await listeners()
    await ble.connect("{PID}")
    os.kill(int(os.environ["QN_TEST_MOCK_PID"]), signal.SIGKILL)  # bluetoothd dies
    await wait_until(lambda: count("central.events stopped.") == 1, "count('central.events stopped.') == 1")
    restarted = start_bluez_again()
    try:
        await wait_until(lambda: m.bus.name_has_owner("org.bluez"), "m.bus.name_has_owner('org.bluez')")
        m = BluezMock()
        paths = peripheral()
        del CALLS[:]
        await ble.connect("{PID}")
        m.notify(paths["data"], b"once")
        await wait_until(lambda: calls("data"), "calls('data')")
        await settle()
        return calls("data")
    finally:
        restarted.terminate()
        restarted.wait(5)
dump(asyncio.run(main()))
""",
    )
    # The listener of the first connection ended with BlueZ; only the new one forwards.
    assert value == [[PID, {"bytes": list(b"once")}]]
    assert messages(records).count("central.events stopped.") == 1


def test_callbacks_run_on_runtime_threads(bluez):
    _, value = scenario(
        bluez,
        f"""
m.add_adapter("hci0")
threads = []
ble.set_connection_state_callback(lambda i, s: threads.append(threading.current_thread() is threading.main_thread()))
async def main():
    await ble.init_adapter()
    await ble.connect("{UNKNOWN}")
    return threads
dump(asyncio.run(main()))
""",
    )
    assert value == [False, False]


def test_value_objects_are_read_only_and_cannot_be_constructed(bluez):
    _, value = scenario(
        bluez,
        f"""
m.add_adapter("hci0")
kept = {{}}
ble.set_device_discovered_callback(lambda i, r: kept.setdefault("scan", r))
ble.set_device_info_callback(lambda i, info: kept.setdefault("info", info))
dev, paths = m.add_data_peripheral("{ADDR}", device_info={{0x2A29: b"Acme"}})
async def main():
    await ble.init_adapter()
    await listeners()
    await ble.start_scan()
    m.add_device("AA:BB:CC:00:00:05", name="late", rssi=-70)
    await wait_until(lambda: "scan" in kept, "'scan' in kept")
    await ble.connect("{PID}")
    out = {{}}
    for key, obj, field in (("scan", kept["scan"], "rssi"), ("info", kept["info"], "manufacturer")):
        cls = type(obj)
        entry = {{"name": cls.__name__, "module": cls.__module__, "value": getattr(obj, field)}}
        try:
            cls()
        except TypeError as e:
            entry["construct"] = str(e)
        try:
            setattr(obj, field, 1)
        except AttributeError:
            entry["assign"] = "AttributeError"
        out[key] = entry
    return out
dump(asyncio.run(main()))
""",
    )
    assert value == {
        "scan": {"name": "ScanResult", "module": "builtins", "value": -70,
                 "construct": "No constructor defined for ScanResult", "assign": "AttributeError"},
        "info": {"name": "BLEDeviceInfo", "module": "builtins", "value": "Acme",
                 "construct": "No constructor defined for BLEDeviceInfo", "assign": "AttributeError"},
    }


def test_adapter_and_scan_failures_resolve_and_are_logged_at_warn(bluez):
    records, value = scenario(
        bluez,
        """
A = "/org/bluez/hci0"
async def main():
    out = [list(await ble.init_adapter()), list(await ble.start_scan()), list(await ble.stop_scan())]
    m.add_adapter("hci0")
    out.append(list(await ble.init_adapter()))
    m.fail(A, "StartDiscovery", "busy", after=0)
    out.append(list(await ble.start_scan()))
    m.fail(A, "StartDiscovery", "busy", after=1)   # the next start succeeds
    out.append(list(await ble.start_scan()))
    out.append(list(await ble.start_scan()))
    m.fail(A, "StopDiscovery", "stuck", after=0)
    out.append(list(await ble.stop_scan()))
    return out
dump(asyncio.run(main()))
""",
    )
    assert value == [[]] * 8
    # Each failure, with its text; the operations that succeeded log nothing here.
    assert [(r[1], r[4]) for r in records if r[0] == PYBLE] == [
        (30, "Failed to initialize adapter: No Bluetooth adapters found."),
        (30, "Failed to start scan: Central adapter not initialized."),
        (30, "Failed to stop scan: Scan not running."),
        (30, "Failed to start scan: org.bluez.Error.Failed: busy"),
        (30, "Failed to start scan: Scan already running."),
        (30, "Failed to stop scan: org.bluez.Error.Failed: stuck"),
    ]


# How BlueZ keeps a connection from completing while the connect is cancelled.
CANCELLED_CONNECTS = [
    ("bluez still connecting", "m.hold_connect(dev)"),
    ("services never resolved", "m.set_auto_resolve(dev, False)"),
]


@pytest.mark.parametrize("what, setup", CANCELLED_CONNECTS, ids=[c[0] for c in CANCELLED_CONNECTS])
def test_a_cancelled_connect_cancels_the_bluez_connect_and_reports_disconnected(bluez, what, setup):
    records, value = scenario(
        bluez,
        f"""
m.add_adapter("hci0")
set_all_callbacks()
dev, paths = m.add_data_peripheral("{ADDR}")
{setup}
async def main():
    await ble.init_adapter()
    task = asyncio.ensure_future(ble.connect("{PID}"))
    await wait_until(lambda: len(m.calls(dev, "Connect")) == 1, "the connect call")
    await asyncio.sleep(0.2)
    waiting = [task.done(), calls("state")]
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass
    await wait_until(lambda: ["{PID}", 3] in calls("state"), "the Disconnected report")
    await settle()
    return {{"waiting": waiting, "states": calls("state"), "disconnects": len(m.calls(dev, "Disconnect")),
            "connected": bool(m.property(dev, DEVICE_IFACE, "Connected"))}}
dump(asyncio.run(main()))
""",
    )
    assert value["waiting"] == [False, [[PID, 0]]]
    # Connecting, then Disconnected once the connect was given up; once, although BlueZ reports
    # the disconnection of a connection it had made as well.
    assert value["states"] == [[PID, 0], [PID, 3]]
    # BlueZ was told to give the connection up, and did.
    assert value["disconnects"] == 1
    assert value["connected"] is False
    assert (LIB, 20, f"Connect cancelled, peripheral_id: PeripheralId({PID})") in ble_lines(records)
    assert not any("Successfully connected" in r[4] for r in records)


# A cancel that loses the race to the connect: the connection is given up all the same.
CANCEL_RACES = [
    # (what, setup, how the race is run, the states that may be reported)
    # The cancel reaches the connect when the event loop next runs the task, by which time the
    # connect may have finished and reported Connected: either way is right.
    ("bluez completes the connect as the cancel arrives", "m.hold_connect(dev)",
     """
    await wait_until(lambda: len(m.calls(dev, "Connect")) == 1, "the connect call")
    m.complete_held_connect(dev)
    task.cancel()
""", [[[PID, 0], [PID, 3]], [[PID, 0], [PID, 1], [PID, 3]]]),
    ("the cancel comes as the connect resolves", "pass",
     """
    # The loop is held up until the connect has finished; then its future is cancelled before
    # the loop can take the result.
    block_until(lambda: ["{PID}", 1] in calls("state"), "the Connected report")
    task.cancel()
""", [[[PID, 0], [PID, 1], [PID, 3]]]),
]


@pytest.mark.parametrize("what, setup, race, states", CANCEL_RACES, ids=[c[0] for c in CANCEL_RACES])
def test_a_cancel_that_loses_the_race_to_the_connect_leaves_no_connection(bluez, what, setup, race, states):
    records, value = scenario(
        bluez,
        f"""
m.add_adapter("hci0")
set_all_callbacks()
dev, paths = m.add_data_peripheral("{ADDR}", battery=None)
{setup}
async def main():
    out = {{}}
    await ble.init_adapter()
    await listeners()
    task = asyncio.ensure_future(ble.connect("{PID}"))
{race.format(PID=PID)}
    try:
        await task
        out["outcome"] = "resolved"
    except asyncio.CancelledError:
        out["outcome"] = "cancelled"
    await wait_until(lambda: ["{PID}", 3] in calls("state"), "the Disconnected report")
    await wait_until(lambda: not m.property(dev, DEVICE_IFACE, "Connected"), "the disconnection")
    await settle()
    out["states"] = calls("state")
    # A connect afterwards connects and subscribes once.
    del CALLS[:]
    await ble.connect("{PID}")
    m.notify(paths["data"], b"z")
    await wait_until(lambda: calls("data"), "the notification")
    await settle()
    out["again"] = [c for c in CALLS if c[0] in ("state", "data")]
    return out
dump(asyncio.run(main()))
""",
    )
    assert value["outcome"] == "cancelled"
    assert value["states"] in states
    # Connected is reported only by a connect that finished, and then it says so.
    starts = [i for i, r in enumerate(records) if r[4] == f"connect_ble, peripheral_id: PeripheralId({PID})"]
    assert len(starts) == 2
    first_connect = records[:starts[1]]
    assert any("Successfully connected" in r[4] for r in first_connect) == ([PID, 1] in value["states"])
    assert value["again"] == [["state", PID, 0], ["state", PID, 1], ["data", PID, {"bytes": list(b"z")}]]
    assert (LIB, 20, f"Connect cancelled, peripheral_id: PeripheralId({PID})") in ble_lines(records)


def test_a_state_callback_may_disconnect_its_peripheral_on_the_disconnected_of_a_given_up_connect(bluez):
    # A connect cancelled while BlueZ still makes the connection is given up in the peripheral's
    # turn, and its Disconnected is reported once that turn has passed on. A callback that waits
    # there, as a user's would, for a disconnect of the same peripheral (called on the loop, so
    # queued behind the giving up) gets it at once; were the report delivered in the turn, each
    # would wait for the other until the callback's wait ran out (5 s, then TimeoutError).
    records, value = scenario(
        bluez,
        f"""
m.add_adapter("hci0")
dev, paths = m.add_data_peripheral("{ADDR}", battery=None)
m.hold_connect(dev)
asked = []
waited = []
async def main():
    loop = asyncio.get_running_loop()
    def on_state(i, s):
        CALLS.append(["state", i, s])
        if s != 3 or asked:
            return
        asked.append(i)
        async def disconnect():
            await ble.disconnect(i)
        started = time.monotonic()
        try:
            asyncio.run_coroutine_threadsafe(disconnect(), loop).result(timeout=5)
            outcome = "disconnected"
        except Exception as e:
            outcome = type(e).__name__
        waited.append([outcome, time.monotonic() - started])
    ble.set_connection_state_callback(on_state)
    await ble.init_adapter()
    task = asyncio.ensure_future(ble.connect("{PID}"))
    await wait_until(lambda: len(m.calls(dev, "Connect")) == 1, "the connect call")
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass
    await wait_until(lambda: waited, "the end of the callback's wait", timeout=20)
    # The disconnect's own report, delivered once the callback has returned.
    await wait_until(lambda: ["{PID}", 2] in calls("state"), "the Disconnecting report")
    await settle()
    return {{"waited": waited, "states": calls("state"),
            "bluez": [c for c in m.methods(dev) if c in ("Connect", "Disconnect")]}}
dump(asyncio.run(main()))
""",
    )
    (outcome, seconds), = value["waited"]
    assert outcome == "disconnected"
    # The disconnect waited for nothing but BlueZ's answer: far from the callback's 5 s.
    assert seconds < 2.5
    assert value["states"] == [[PID, 0], [PID, 3], [PID, 2]]
    # The giving up's Disconnect, then the callback's, which finds the peripheral not connected.
    assert value["bluez"] == ["Connect", "Disconnect", "Disconnect"]
    assert (LIB, 40, "Failed to disconnect from peripheral: org.bluez.Error.NotConnected: Not Connected") in \
        ble_lines(records)


def test_the_giving_up_of_a_connect_that_lost_its_race_waits_for_an_operation_called_before_it(bluez):
    # A disconnect is called as the connect resolves, and the connect's future is cancelled only
    # afterwards, too late to stop the connect: the giving up of its connection, decided when the
    # loop takes the cancel in, takes effect after the disconnect. The loop takes it in only once
    # the disconnect's Disconnect is at BlueZ, which takes 1 s to answer: a giving up that did not
    # wait for its turn would ask BlueZ meanwhile.
    _, value = scenario(
        bluez,
        f"""
m.add_adapter("hci0")
set_all_callbacks()
dev, paths = m.add_data_peripheral("{ADDR}", battery=None)
m.slow_disconnect(dev, 1.0)
def disconnects():
    return m.methods(dev).count("Disconnect")
async def main():
    out = {{}}
    await ble.init_adapter()
    await listeners()
    connect = asyncio.ensure_future(ble.connect("{PID}"))
    # The loop is held up from here until the disconnect's call is at BlueZ.
    block_until(lambda: ["{PID}", 1] in calls("state"), "the Connected report")
    disconnect = ble.disconnect("{PID}")
    connect.cancel()
    block_until(lambda: disconnects() == 1, "the disconnect's Disconnect")
    try:
        await connect
        out["connect"] = "resolved"
    except asyncio.CancelledError:
        out["connect"] = "cancelled"
    out["disconnect"] = list(await disconnect)
    await wait_until(lambda: disconnects() == 2, "the giving up's Disconnect")
    # The giving up has ended once its Disconnected has reached the callback or been found a
    # repeat of the disconnection that BlueZ reported (in either order, one of the two is).
    await wait_until(lambda: count("run_connection_state_callback: {PID}, Disconnected (reported already)") == 1,
                     "both Disconnected reports")
    await settle()
    out.update(in_progress=m.disconnects_in_progress(dev), states=[c[1] for c in calls("state")],
               connected=bool(m.property(dev, DEVICE_IFACE, "Connected")),
               given_up=count("Disconnect of a given-up connect: org.bluez.Error.NotConnected: Not Connected"))
    return out
dump(asyncio.run(main()))
""",
    )
    assert value["connect"] == "cancelled" and value["disconnect"] == []
    # BlueZ had one Disconnect at a time: the giving up's came after the disconnect's answer, and
    # found the peripheral disconnected.
    assert value["in_progress"] == [0, 0]
    assert value["given_up"] == 1
    assert value["connected"] is False
    assert value["states"] == [0, 1, 2, 3]
