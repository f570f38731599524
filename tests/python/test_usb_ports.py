"""available_usb_ports against a faked USB serial adapter (umockdev) and on this machine."""
import json
import pathlib
import shutil
import subprocess
import sys

import pytest

import qn_device_sdk

DEVICE = pathlib.Path(__file__).resolve().parents[1] / "data" / "umockdev" / "ft232r_adapter.umockdev"


def test_result_is_compact_json_bytes():
    out = qn_device_sdk.available_usb_ports(0x0403, 0x6001)
    assert isinstance(out, bytes)
    ports = json.loads(out)
    assert isinstance(ports, list)
    for port in ports:
        assert list(port) == ["port_name"] and port["port_name"].startswith("/dev/tty")
    assert b" " not in out


CAPTURE = """
import json, logging, sys
records = []
class H(logging.Handler):
    def emit(self, r): records.append([r.name, r.levelno, r.getMessage()])
logging.basicConfig(level=logging.DEBUG, handlers=[H()])
import qn_device_sdk
out = [qn_device_sdk.available_usb_ports(v, p).decode() for v, p in ARGS]
print(json.dumps({"out": out, "records": records}))
"""


@pytest.mark.skipif(shutil.which("umockdev-run") is None, reason="umockdev is not installed")
def test_fake_ftdi_adapter_is_listed_for_its_ids_only():
    args = [(0x0403, 0x6001), (0x0403, 0x6015), (0, 0x6001)]
    code = CAPTURE.replace("ARGS", repr(args))
    proc = subprocess.run(
        ["umockdev-run", "--device", str(DEVICE), "--", sys.executable, "-c", code],
        capture_output=True, text=True, timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout)
    assert result["out"] == ['[{"port_name":"/dev/ttyUSB0"}]', "[]", "[]"]
    lines = [r for r in result["records"] if r[0] == "qn_device_sdk.serial.serialport"]
    assert len(lines) == 3 and all(r[1] == 20 and r[2].startswith("Available usb ports: ") for r in lines)
    assert 'port_name: "/dev/ttyUSB0"' in lines[0][2] and "vid: 1027" in lines[0][2]
    assert lines[1][2] == "Available usb ports: []"
