"""What the PyModbusClient tests share: the simulated hand and a client on it, the check of the
method signatures, the check that refused arguments send nothing, and the frame of a logging
scenario run in a fresh interpreter.

Importing this module puts tests/sim on the path, so a test file can import the simulators
after it."""
import asyncio
import pathlib
import sys

import pytest

from qn_device_sdk import corvane
from support import run_captured

SIM_DIR = str(pathlib.Path(__file__).resolve().parents[1] / "sim")
if SIM_DIR not in sys.path:
    sys.path.insert(0, SIM_DIR)

# Modbus function codes as the simulator records them.
READ_HOLDING, READ_INPUT, WRITE_SINGLE, WRITE_MULTIPLE = 3, 4, 6, 16
# The bytes of a read request on the line: slave id, function, address, count, CRC.
READ_REQUEST_SIZE = 8


def hand_fixtures(sim_class):
    """The fixtures `sim` (a `sim_class` hand with slave id 1) and `client` (a PyModbusClient on
    it at 115200 baud). A test file binds them at module level: `sim, client = hand_fixtures(X)`."""

    @pytest.fixture
    def sim():
        with sim_class(slave_id=1) as s:
            yield s

    @pytest.fixture
    def client(sim):
        return corvane.PyModbusClient(sim.port, 1, 115200)

    return sim, client


def check_signatures(signatures, docs=None):
    """Each method named in `signatures` shows that text signature, and the docstring `docs`
    gives it (None for every method not named there)."""
    docs = docs or {}
    for name, signature in signatures.items():
        method = getattr(corvane.PyModbusClient, name)
        assert (method.__text_signature__, method.__doc__) == (signature, docs.get(name)), name


async def check_refused_without_sending(sim, client, cases):
    """Each call of `cases` ((call, exception type, argument name or None)) raises at once, a
    TypeError naming the argument where one is given, and nothing reaches the hand: a read made
    afterwards on the same `client`, whose calls go out in order, is the first request the hand
    sees."""
    for call, exc, argument in cases:
        with pytest.raises(exc) as info:
            call()
        if argument:
            assert str(info.value).startswith(f"argument '{argument}': ")
    await check_nothing_sent_before_a_read(sim, client)


async def check_nothing_sent_before_a_read(sim, client):
    """Makes a read on `client` and checks that it is the only request the hand has seen: had an
    earlier call of the client sent anything, it would have arrived first."""
    await client.get_finger_positions()
    assert sim.requests == [(READ_INPUT, 2000, 6, None)]
    assert len(sim.sent()) == READ_REQUEST_SIZE


_SCENARIO_HEAD = """
import asyncio, logging, sys
sys.path.insert(0, {sim_dir!r})
logging.basicConfig(level={level}, handlers=[_Capture()])
logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
logging.getLogger("asyncio").setLevel(logging.CRITICAL)
from hand_sim import HandSim
from gesture_hand import GestureHand
from qn_device_sdk import corvane
from support import wait_until
"""

_SCENARIO_TAIL = """
value = asyncio.run(main())
RECORDS[:] = [r for r in RECORDS if r[0].startswith("qn_device_sdk") and r[0] != "qn_device_sdk.python.py_mod"]
dump({result})
"""


def run_hand_scenario(body, level="logging.DEBUG", result="value"):
    """Runs `body`, which defines `async def main()`, in a fresh interpreter whose logging is
    configured at `level` before the module is imported (HandSim, GestureHand, corvane and
    wait_until are imported). Returns the records of the SDK's own loggers (the module's version line left out)
    and the value of the expression `result` over `value`, what main() returned."""
    code = _SCENARIO_HEAD.format(sim_dir=SIM_DIR, level=level) + body + _SCENARIO_TAIL.format(result=result)
    return run_captured(code)
