"""The demo (examples/demo.py) with its output piped, as `python examples/demo.py 2>&1 | less`
runs it: its sections and the log records they cause come out in the order they happen, and
every section title is a line of its own."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

# The simulators the demo drives need the generated protobuf modules.
pytest.importorskip("eeg_cap_proto_pb2")

DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo.py"
TITLES = [
    "=== Robotic hand over Modbus RTU (simulated)",
    "=== Education kit on a serial port (simulated)",
    "=== EEG cap over TCP (simulated)",
    "=== Signal processing",
]


def first_line(lines, start):
    return next(i for i, line in enumerate(lines) if line.startswith(start))


def test_piped_output_keeps_sections_and_log_records_in_order():
    env = dict(os.environ)
    # Standard output buffered as a plain shell leaves it when it is a pipe.
    env.pop("PYTHONUNBUFFERED", None)
    proc = subprocess.run([sys.executable, str(DEMO)], cwd=DEMO.parent, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=90)
    assert proc.returncode == 0, proc.stdout
    lines = proc.stdout.splitlines()
    # The first printed line comes before the records of the EEG-cap section, which runs later.
    assert first_line(lines, "qn_device_sdk: ") < first_line(lines, "INFO    qn_device_sdk.utils.tcp_client: Connecting to")
    positions = [lines.index(title) for title in TITLES]
    assert positions == sorted(positions)
    assert first_line(lines, "INFO    qn_device_sdk.serial.serialport: Available usb ports") > positions[0]
