"""Runs Python code in a private network namespace: only a loopback interface, with multicast
enabled and a multicast route, so mDNS traffic never reaches a real interface."""
import os
import shutil
import subprocess
import sys

SETUP = "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"


def unavailable_reason():
    """None when a namespace can be made here, else why not."""
    for tool in ("unshare", "ip"):
        if shutil.which(tool) is None:
            return f"'{tool}' is not installed"
    probe = subprocess.run(["unshare", "--net", "sh", "-c", SETUP], capture_output=True, text=True, timeout=20)
    if probe.returncode != 0:
        return f"cannot create a network namespace: {probe.stderr.strip() or probe.returncode}"
    return None


def run_in_netns(code, timeout=60):
    """Runs `code` with this interpreter inside a new network namespace; returns the process."""
    return subprocess.run(
        ["unshare", "--net", "sh", "-c", SETUP + ' && exec "$0" -c "$1"', sys.executable, code],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=dict(os.environ),
    )
