"""How a firmware update ends: every abnormal end reports Aborted, and every end, Completed or
Aborted, leaves the hand's line and the hand free again (tests/sim/hand_dfu_sim.py).

Slave ids 60 to 69 belong to this file (the hands' update records live as long as the process).
"""
import asyncio
import time

import pytest

from qn_device_sdk import corvane
from support import run_captured
from test_corvane_dfu import SIM_DIR, Reports, image_bytes, write_image  # also puts tests/sim on the path
from hand_dfu_sim import FW_DATA, FW_INFO, OK_FW_INFO, OK_FW_UPDATED, HandDfuSim  # noqa: E402

DfuState = corvane.DfuState
IMAGE_SIZE = 1200
UNNAMED_CMD_CODE = 5  # no OtaCmd has this number: such a reply has no JSON form


async def back_to_modbus_and_read(sim, slave, times=10):
    """The hand returns to Modbus mode; a new client on the same port then gets every reply."""
    with sim.lock:
        sim.update_mode = False
    sim.set_input(2000, [9, 8, 7, 6, 5, 4])
    client = corvane.PyModbusClient(sim.port, slave, 115200)
    for _ in range(times):
        assert await asyncio.wait_for(client.get_finger_positions(), 2.0) == [9, 8, 7, 6, 5, 4]


ABORTS = [
    # (case, slave id, the board's answer to the firmware information)
    ("an offset beyond the image", 60, {"code": FW_INFO, "status": OK_FW_INFO, "offset": IMAGE_SIZE + 10}),
    ("a reply with a cmd_code that has no name", 61, {"code": UNNAMED_CMD_CODE, "status": 5}),
]


@pytest.mark.asyncio
@pytest.mark.timeout(60)
@pytest.mark.parametrize("case,slave,answer", ABORTS, ids=[a[0] for a in ABORTS])
async def test_an_abnormal_end_reports_aborted_and_frees_the_line_and_the_hand(tmp_path, case, slave, answer):
    path = write_image(tmp_path, image_bytes(IMAGE_SIZE))
    with HandDfuSim(slave_id=slave) as sim:
        sim.answer = lambda req: [answer] if req.cmd_code == FW_INFO else None
        reports = Reports()
        await corvane.PyModbusClient(sim.port, slave, 115200).start_dfu(path, 0, reports.on_state, reports.on_progress)
        started = time.monotonic()
        await reports.wait_state(DfuState.Aborted)
        assert time.monotonic() - started < 5  # ended by the reply, not by the board's silence
        assert [s for _, s in reports.states] == [1, 2, 5]
        assert sim.chunks == []
        # The update's reader is gone: a client on the same port gets all of its replies.
        await back_to_modbus_and_read(sim, slave)
        # And the hand can be updated again.
        sim.answer = None
        again = Reports()
        await corvane.PyModbusClient(sim.port, slave, 115200).start_dfu(path, 0, again.on_state, again.on_progress)
        await again.wait_state(DfuState.Completed)
        assert bytes(sim.image) == image_bytes(IMAGE_SIZE)


@pytest.mark.asyncio
@pytest.mark.timeout(30)
async def test_a_board_that_reports_the_update_done_with_a_cmd_code_that_has_no_name_completes_it(tmp_path):
    path = write_image(tmp_path, image_bytes(IMAGE_SIZE))
    with HandDfuSim(slave_id=62) as sim:
        def answer(req):
            data = req.firmware_data
            if req.cmd_code == FW_DATA and data.offset + len(data.data) >= IMAGE_SIZE:
                return [{"code": UNNAMED_CMD_CODE, "status": OK_FW_UPDATED}]
            return None

        sim.answer = answer
        reports = Reports()
        await corvane.PyModbusClient(sim.port, 62, 115200).start_dfu(path, 0, reports.on_state, reports.on_progress)
        await reports.wait_state(DfuState.Completed)
        assert [s for _, s in reports.states] == [1, 2, 3, 4]
        assert bytes(sim.image) == image_bytes(IMAGE_SIZE)
        await back_to_modbus_and_read(sim, 62)


@pytest.mark.asyncio
@pytest.mark.timeout(30)
async def test_a_hang_up_during_the_update_reports_aborted(tmp_path):
    path = write_image(tmp_path, image_bytes(IMAGE_SIZE))
    with HandDfuSim(slave_id=63) as sim:
        sim.silent_after = 2  # the update waits for the reply to its first chunk
        reports = Reports()
        await corvane.PyModbusClient(sim.port, 63, 115200).start_dfu(path, 0, reports.on_state, reports.on_progress)
        await reports.wait_state(DfuState.Transfer)
        hung_up = time.monotonic()
        sim.hang_up()
        await reports.wait_state(DfuState.Aborted)
        assert time.monotonic() - hung_up < 5  # ended by the hang-up, not by the board's silence
        assert [s for _, s in reports.states] == [1, 2, 3, 5]


REFUSED_WHILE_RUNNING = """
import asyncio, logging, sys
sys.path.insert(0, {sim_dir!r})
logging.basicConfig(level=logging.INFO, handlers=[_Capture()])
from qn_device_sdk import corvane
from hand_dfu_sim import HandDfuSim
from support import wait_until

async def main():
    states = []
    async def wait_for(state):
        await wait_until(lambda: state in states, f"the state {{state}} (states so far: {{states}})")

    with HandDfuSim(slave_id=64) as sim:
        sim.silent_after = 2  # the update waits for the reply to its first chunk
        await corvane.PyModbusClient(sim.port, 64, 115200).start_dfu(
            {path!r}, 0, lambda slave, state: states.append(state), lambda *a: None)
        await wait_for(3)
        try:
            await corvane.PyModbusClient(sim.port, 64, 115200).start_dfu({path!r}, 0, print, print)
            refused = None
        except RuntimeError as e:
            refused = str(e)
        sim.hang_up()  # ends the update
        await wait_for(5)
    return refused, states

dump(asyncio.run(main()))
"""


@pytest.mark.timeout(60)
def test_a_start_while_an_update_runs_is_refused_and_the_warning_names_the_update_state(tmp_path):
    path = write_image(tmp_path, image_bytes(IMAGE_SIZE))
    records, (refused, states) = run_captured(REFUSED_WHILE_RUNNING.format(sim_dir=SIM_DIR, path=path))
    assert refused == "Error starting DFU: dfu is not available"
    assert states == [1, 2, 3, 5]
    warnings = [m for name, lvl, _, _, m in records if name == "qn_device_sdk.corvane.device_ota" and lvl == 30]
    assert "start_dfu, while dfu is not available for slave[64], state: Transfer" in warnings
