"""The corvane module: what it holds, in which order, and list_corvane_usb_ports."""
import json
import pathlib
import shutil
import subprocess
import sys

import pytest

from qn_device_sdk import corvane

ORDER = [
    "Baudrate", "CorvaneError", "SkuType", "FingerId", "MotorState", "LedMode", "LedColor", "ForceLevel",
    "PressState", "ActionSequenceId", "ActionCmd", "ActionStatus", "DfuState", "RegisterAddress", "PyModbusClient",
    "SerialPortCfg", "DeviceInfo", "MotorStatusData", "TouchSensorStatus", "LedInfo", "ButtonPressEvent",
    "ActionSequenceItem", "ActionSequence", "TurboConfig", "modbus_open", "modbus_close", "list_corvane_usb_ports",
]
DEVICE = pathlib.Path(__file__).resolve().parents[1] / "data" / "umockdev" / "ft232r_adapter.umockdev"


def test_classes_then_functions_in_order():
    assert corvane.__all__ == ORDER
    for name in ORDER:
        assert getattr(corvane, name).__name__ == name
    assert corvane.list_corvane_usb_ports.__text_signature__ == "()"


def test_list_is_compact_json_bytes():
    out = corvane.list_corvane_usb_ports()
    assert isinstance(out, bytes)
    ports = json.loads(out)
    assert all(list(p) == ["port_name"] and p["port_name"].startswith("/dev/tty") for p in ports)
    assert b" " not in out


LIST = "import qn_device_sdk; import sys; sys.stdout.write(qn_device_sdk.corvane.list_corvane_usb_ports().decode())"


@pytest.mark.skipif(shutil.which("umockdev-run") is None, reason="umockdev is not installed")
@pytest.mark.parametrize("devices, expected", [([DEVICE], '[{"port_name":"/dev/ttyUSB0"}]'), ([], "[]")])
def test_the_hand_adapter_is_listed(devices, expected):
    args = ["umockdev-run"]
    for d in devices:
        args += ["--device", str(d)]
    proc = subprocess.run(args + ["--", sys.executable, "-c", LIST], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == expected
