"""The ble submodule's shape and argument errors, and its operations when no central adapter can
be had (no bus needed: the system bus address points nowhere)."""
import ctypes
import os

import pytest

import qn_device_sdk
from qn_device_sdk import ble
from support import run_captured

FUNCTIONS = [
    ("init_adapter", "()"),
    ("start_scan", "(with_uuids=None)"),
    ("stop_scan", "()"),
    ("connect", "(id)"),
    ("disconnect", "(id)"),
    ("set_adapter_state_callback", "(func)"),
    ("set_device_discovered_callback", "(func)"),
    ("set_scan_result_callback", "(func)"),
    ("set_connection_state_callback", "(func)"),
    ("set_received_data_callback", "(func)"),
    ("set_battery_level_callback", "(func)"),
    ("set_device_info_callback", "(func)"),
]

NO_BUS = {"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/qn-ble-test-bus"}


def test_module_lists_the_enumerations_then_the_functions():
    assert ble.__all__ == ["CentralAdapterState", "ConnectionState"] + [name for name, _ in FUNCTIONS]
    assert "ble" in qn_device_sdk.__all__
    for name, signature in FUNCTIONS:
        f = getattr(ble, name)
        assert f.__text_signature__ == signature
        assert f.__doc__ is None
        assert f.__module__ == "ble"
    assert not hasattr(ble, "ScanResult")
    assert not hasattr(ble, "BLEDeviceInfo")


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: ble.start_scan("0d740001-d26f-4dbb-95e8-a4f5c55c57a9"), TypeError,
         "argument 'with_uuids': 'str' object cannot be taken as a list"),
        (lambda: ble.start_scan(5), TypeError, "argument 'with_uuids': 'int' object cannot be converted to 'Sequence'"),
        (lambda: ble.start_scan({"a"}), TypeError, "argument 'with_uuids': 'set' object cannot be converted to 'Sequence'"),
        (lambda: ble.start_scan(["a", 1]), TypeError, "argument 'with_uuids': 'int' object cannot be converted to 'PyString'"),
        (lambda: ble.start_scan(None, None), TypeError, "start_scan() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: ble.connect(5), TypeError, "argument 'id': 'int' object cannot be converted to 'PyString'"),
        (lambda: ble.disconnect(b"x"), TypeError, "argument 'id': 'bytes' object cannot be converted to 'PyString'"),
        (lambda: ble.connect(), TypeError, "connect() missing 1 required positional argument: 'id'"),
        (lambda: ble.set_scan_result_callback(), TypeError, "set_scan_result_callback() missing 1 required positional argument: 'func'"),
        # Python's own text for a function without parameters.
        (lambda: ble.init_adapter(1), TypeError, "ble.init_adapter() takes no arguments (1 given)"),
        (lambda: ble.stop_scan(None), TypeError, "ble.stop_scan() takes no arguments (1 given)"),
        # Valid arguments but no running event loop: nothing is started.
        (lambda: ble.connect("00000000-0000-0000-0000-aabbccddee01"), RuntimeError, "no running event loop"),
    ],
)
def test_argument_errors_are_raised_by_the_call(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == text


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def test_disconnect_entry_is_exported_for_native_callers():
    # The dynamic linker resolves the name to a definition in the module itself, exported under
    # exactly that name (not one that merely resolves from another library).
    lib = ctypes.CDLL(qn_device_sdk.__file__)
    address = ctypes.cast(lib.disconnect_ble, ctypes.c_void_p).value
    info = _DlInfo()
    libc = ctypes.CDLL(None)
    libc.dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
    assert libc.dladdr(address, ctypes.byref(info)) != 0
    assert os.path.samefile(info.dli_fname.decode(), qn_device_sdk.__file__)
    assert (info.dli_sname, info.dli_saddr) == (b"disconnect_ble", address)


def test_without_a_central_every_operation_resolves_and_logs_its_own_lines():
    records, value = run_captured(
        """
logging.basicConfig(level=logging.DEBUG, handlers=[_Capture()])
import asyncio
from qn_device_sdk import ble
states = []
ble.set_connection_state_callback(lambda i, s: states.append((i, s)))
async def main():
    out = []
    out.append(await ble.init_adapter())
    out.append(await ble.start_scan())
    out.append(await ble.start_scan(["0D740001-D26F-4DBB-95E8-A4F5C55C57A9"]))
    out.append(await ble.stop_scan())
    out.append(await ble.connect("00000000-0000-0000-0000-aabbccddee01"))
    # The central is checked before the id is read.
    out.append(await ble.connect("not an id"))
    out.append(await ble.disconnect("00000000-0000-0000-0000-aabbccddee01"))
    try:
        await ble.start_scan(["0d740001-d26f-4dbb-95e8-a4f5c55c57a9", "nope"])
    except RuntimeError as e:
        out.append(str(e))
    return out
dump([[list(x) if isinstance(x, tuple) else x for x in asyncio.run(main())], states])
""",
        env=NO_BUS,
    )
    results, states = value
    assert results == [[], [], [], [], [], [], [], 'invalid UUID: "nope"']
    assert states == []
    ble_records = [(r[0], r[1], r[4]) for r in records if r[0].startswith("qn_device_sdk.ble")]
    assert ble_records == [
        ("qn_device_sdk.ble.core", 20, "start_scan_with_uuids: []"),
        ("qn_device_sdk.ble.core", 20, "start_scan_with_uuids: [0d740001-d26f-4dbb-95e8-a4f5c55c57a9]"),
        ("qn_device_sdk.ble.core", 20, "stop_scan"),
        ("qn_device_sdk.ble.lib", 40, "No central adapter available."),
        ("qn_device_sdk.ble.lib", 40, "No central adapter available."),
        ("qn_device_sdk.ble.lib", 40, "No central adapter available."),
    ]
