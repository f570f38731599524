"""eeg_cap.start_scan / eeg_cap.stop_scan: finding EEG caps announced by an independent mDNS
responder (python zeroconf), in a private network namespace so no real interface is touched."""
import json
import os
import sys
import time

import pytest

import qn_device_sdk as qn
from support import CAPTURE_PRELUDE, run_captured

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "..", "sim")
sys.path.insert(0, SIM)
from netns import run_in_netns, unavailable_reason  # noqa: E402

MDNS = "qn_device_sdk.utils.mdns"


@pytest.fixture(scope="module")
def netns():
    reason = unavailable_reason()
    if reason is not None:
        pytest.skip(f"mDNS tests need a private network namespace: {reason}")
    pytest.importorskip("zeroconf")


def in_netns(body, timeout=90):
    code = CAPTURE_PRELUDE + f"""
logging.basicConfig(level=logging.DEBUG, handlers=[_Capture()])
logging.getLogger("zeroconf").setLevel(logging.WARNING)
logging.getLogger("asyncio").setLevel(logging.WARNING)
import asyncio, os, sys, time
sys.path[:0] = {[SIM, HERE]!r}
import qn_device_sdk as qn
from mdns_cap import MdnsCaps
from support import wait_until

async def logged(*messages, since=0, timeout=20):
    # Waits for a record of each message after RECORDS[since]: the moment the scan has seen what
    # they tell.
    await wait_until(lambda: all(any(r[4] == m for r in RECORDS[since:]) for m in messages),
                     f"a record of each of {{messages}}", timeout)
{body}
"""
    started = time.monotonic()
    proc = run_in_netns(code, timeout=timeout)
    assert proc.returncode == 0, f"{proc.stdout}\n{proc.stderr}"
    out = json.loads(proc.stdout)
    return out["records"], out["value"], time.monotonic() - started


def mdns_lines(records):
    return [(r[1], r[4]) for r in records if r[0] == MDNS]


def test_functions_as_python_sees_them():
    names = qn.eeg_cap.__all__
    # The first two functions of the module, before the signal-processing ones.
    functions = [n for n in names if callable(getattr(qn.eeg_cap, n)) and not isinstance(getattr(qn.eeg_cap, n), type)]
    assert functions[:2] == ["start_scan", "stop_scan"]
    assert names.index("stop_scan") < names.index("calculate_fft_data")
    assert qn.eeg_cap.start_scan.__text_signature__ == "(with_sn=None)"
    assert qn.eeg_cap.stop_scan.__text_signature__ == "()"
    with pytest.raises(TypeError, match="^argument 'with_sn': 'int' object cannot be converted to 'PyString'$"):
        qn.eeg_cap.start_scan(5)
    with pytest.raises(TypeError, match=r"^start_scan\(\) takes from 0 to 1 positional arguments but 2 were given$"):
        qn.eeg_cap.start_scan("a", "b")
    with pytest.raises(TypeError, match=r"^start_scan\(\) got an unexpected keyword argument 'sn'$"):
        qn.eeg_cap.start_scan(sn="a")
    with pytest.raises(TypeError):
        qn.eeg_cap.stop_scan(1)
    with pytest.raises(RuntimeError, match="no running event loop"):
        qn.eeg_cap.start_scan()


def test_stops_without_a_scan_resolve_quietly():
    # Touches no network: the daemon opens its socket only for a browse. Each stop makes a daemon
    # (the one before was let go by the stop before it) and shuts it down without a complaint.
    records, value = run_captured(
        """
logging.basicConfig(level=logging.DEBUG, handlers=[_Capture()])
import asyncio
import qn_device_sdk as qn
async def main():
    return [await qn.eeg_cap.stop_scan(), await qn.eeg_cap.stop_scan()]
dump(asyncio.run(main()))
"""
    )
    assert value == [[], []]
    assert mdns_lines(records) == [(20, "Stopping mdns scan"), (20, "Stopping mdns scan")]


def test_discovery_by_serial_number_and_stop(netns):
    records, value, _ = in_netns(
        """
def daemon_threads():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass  # the thread ended meanwhile
    return names.count("mDNS_daemon")

async def main():
    caps = MdnsCaps()
    out = {}
    try:
        await asyncio.to_thread(caps.announce, "Cap A", 5001, {"model": "QC-1", "sn": "Y"})
        out["any"] = await asyncio.wait_for(qn.eeg_cap.start_scan(), 20)
        out["threads"] = daemon_threads()
        mark = len(RECORDS)
        # Only a cap with another serial number is there: the scan passes it over and waits for
        # the right one.
        scan = asyncio.ensure_future(qn.eeg_cap.start_scan(with_sn="X"))
        await logged("SN: Y", since=mark)
        out["waiting"] = not scan.done()
        await asyncio.to_thread(caps.announce, "Cap B", 5002, {"sn": "X"})
        out["by_sn"] = await asyncio.wait_for(scan, 20)
        out["by_sn_lines"] = [r[4] for r in RECORDS[mark:] if r[0] == "qn_device_sdk.utils.mdns" and r[1] == 20]
        # A stop ends a scan that waits, once it has passed over both caps.
        mark = len(RECORDS)
        scan = asyncio.ensure_future(qn.eeg_cap.start_scan("nobody"))
        await logged("SN: Y", "SN: X", since=mark)
        out["still_waiting"] = not scan.done()
        t = time.monotonic()
        out["stop"] = await asyncio.wait_for(qn.eeg_cap.stop_scan(), 10)
        try:
            await asyncio.wait_for(scan, 10)
        except RuntimeError as e:
            out["stopped_scan"] = str(e)
        out["stop_took"] = time.monotonic() - t
        out["after_stop"] = await asyncio.wait_for(qn.eeg_cap.start_scan("X"), 20)
    finally:
        await asyncio.to_thread(caps.close)
    return out
dump(asyncio.run(main()))
"""
    )
    assert value["any"] == ["127.0.0.1", 5001]
    assert value["threads"] == 1
    assert value["waiting"] is True
    assert value["by_sn"] == ["127.0.0.1", 5002]
    by_sn = value["by_sn_lines"]
    assert by_sn[0] == "Starting mdns scan"
    assert "SN: Y" in by_sn and "Model: QC-1" in by_sn
    assert by_sn[-2:] == ["Resolved Address: 127.0.0.1", "SN: X"]
    assert value["still_waiting"] is True
    assert value["stop"] == []
    assert value["stopped_scan"] == "Failed to scan for mDNS service: No service found"
    assert value["stop_took"] < 3
    assert value["after_stop"] == ["127.0.0.1", 5002]  # a new daemon browses again

    lines = mdns_lines(records)
    # Without a serial number, neither model nor serial number is logged for the first scan.
    first = lines[: lines.index((20, "Starting mdns scan"), 1)]
    assert (20, "Resolved Address: 127.0.0.1") in first
    assert not [l for l in first if l[1].startswith(("Model: ", "SN: "))]
    resolved = [l for l in first if l[1].startswith("At ") and "Resolved a new service" in l[1]]
    assert len(resolved) == 1 and resolved[0][0] == 10
    assert resolved[0][1].endswith(
        ": Resolved a new service: Cap A._quorin-eeg._tcp.local.\n host: cap-a.local.\n port: 5001")
    # The stop: the waiting scan sees the search stop; then the scan after it starts.
    tail = [l for l in lines if l[1] in ("Stopping mdns scan", "SearchStopped", "Starting mdns scan")][-3:]
    assert tail == [(20, "Stopping mdns scan"), (20, "SearchStopped"), (20, "Starting mdns scan")]


def test_cancelled_scan_and_a_cap_without_serial_number(netns):
    # A scan cancelled while it waits leaves the daemon usable; a cap without a serial number is
    # taken whatever serial number is asked for.
    _, value, _ = in_netns(
        """
async def main():
    caps = MdnsCaps()
    out = []
    try:
        await asyncio.to_thread(caps.announce, "Cap A", 6001, {"sn": "Y"})
        scan = asyncio.ensure_future(qn.eeg_cap.start_scan("nobody"))
        await logged("SN: Y")  # passed over: the scan waits on
        scan.cancel()
        try:
            await scan
        except asyncio.CancelledError:
            out.append("cancelled")
        out.append(await asyncio.wait_for(qn.eeg_cap.start_scan("Y"), 20))
        await asyncio.to_thread(caps.announce, "Cap C", 6003, {"model": "QC-2"})
        out.append(await asyncio.wait_for(qn.eeg_cap.start_scan("Z"), 20))
    finally:
        await asyncio.to_thread(caps.close)
    return out
dump(asyncio.run(main()))
"""
    )
    assert value == ["cancelled", ["127.0.0.1", 6001], ["127.0.0.1", 6003]]


def test_interpreter_exits_while_a_scan_waits(netns):
    _, value, took = in_netns(
        """
async def main():
    caps = MdnsCaps()
    await asyncio.to_thread(caps.announce, "Cap A", 7001, {"sn": "Y"})
    global pending
    pending = qn.eeg_cap.start_scan("nobody")   # never awaited, never stopped
    await logged("SN: Y")  # passed over: the scan waits on
    waiting = not pending.done()
    await asyncio.to_thread(caps.close)
    return waiting
dump(asyncio.run(main()))
"""
    )
    assert value is True
    assert took < 30


def test_a_scan_after_a_stop_finds_the_cap_again(netns):
    records, value, _ = in_netns(
        """
def daemon_threads():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass  # the thread ended meanwhile
    return names.count("mDNS_daemon")

async def main():
    caps = MdnsCaps()
    out = {}
    try:
        await asyncio.to_thread(caps.announce, "Cap A", 5101, {"sn": "Y"})
        out["first"] = await asyncio.wait_for(qn.eeg_cap.start_scan(), 20)
        out["stop"] = await asyncio.wait_for(qn.eeg_cap.stop_scan(), 10)
        try:
            out["second"] = await asyncio.wait_for(qn.eeg_cap.start_scan("Y"), 20)
        except RuntimeError as e:
            out["second"] = str(e)
        # The stopped daemon's thread has ended; the new daemon runs one thread.
        await wait_until(lambda: daemon_threads() == 1, "one mDNS daemon thread, the new daemon's")
        out["threads"] = daemon_threads()
        out["stop_again"] = await asyncio.wait_for(qn.eeg_cap.stop_scan(), 10)
    finally:
        await asyncio.to_thread(caps.close)
    return out
dump(asyncio.run(main()))
"""
    )
    assert value == {"first": ["127.0.0.1", 5101], "stop": [], "second": ["127.0.0.1", 5101], "threads": 1,
                     "stop_again": []}
    # Neither stop found anything to complain about.
    assert [line for line in mdns_lines(records) if line[0] >= 30] == []
