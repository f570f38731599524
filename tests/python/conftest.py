import os
import sys

import pytest

# The test-only extension `_qn_testmod` lives in the native test build; QN_TEST_BUILD_DIR names
# it. It goes at the end of the path so an installed qn_device_sdk is the one under test.
_build_dir = os.environ.get("QN_TEST_BUILD_DIR")
if _build_dir:
    for _path in (_build_dir, os.path.join(_build_dir, "generated")):
        if _path not in sys.path:
            sys.path.append(_path)
    parts = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    if _build_dir not in parts:
        os.environ["PYTHONPATH"] = os.pathsep.join(parts + [_build_dir, os.path.join(_build_dir, "generated")])

sys.path.insert(0, os.path.dirname(__file__))
# The simulators and the frame builders they share with the tests.
sys.path.insert(1, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))


# The BlueZ mock of the Bluetooth LE tests: one private system bus per test module, a fresh mock
# on it for every test.
@pytest.fixture(scope="module")
def private_bus():
    import bluez_mock

    try:
        bus = bluez_mock.PrivateBus()
    except bluez_mock.Unavailable as e:
        pytest.skip(f"no private D-Bus system bus for the BlueZ mock: {e}")
    yield bus
    bus.close()


@pytest.fixture
def own_bluez_bus():
    """A private system bus with a BlueZ mock for this test alone: for tests that kill the bus or
    the mock."""
    import bluez_mock

    try:
        bus = bluez_mock.PrivateBus()
        bus.start_mock()
    except bluez_mock.Unavailable as e:
        pytest.skip(f"no private D-Bus system bus for the BlueZ mock: {e}")
    yield bus
    bus.close()


@pytest.fixture
def bluez(private_bus):
    """A fresh BlueZ mock; the environment that leads the scenario to it."""
    import bluez_mock

    try:
        private_bus.start_mock()
    except bluez_mock.Unavailable as e:
        pytest.skip(f"the BlueZ mock cannot be started: {e}")
    yield private_bus.env()
    private_bus.stop_mock()
