import asyncio
import functools
import inspect
import linecache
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


# Every asynchronous test runs under a deadline. A test still awaiting something when it passes
# (a device reply that never comes, a reply the SDK does not take as the answer) fails with the
# await it is stuck in, instead of waiting until the runner's time limit kills the whole run.
# `@pytest.mark.deadline(seconds)` gives a test a deadline of its own.
DEFAULT_DEADLINE = 60.0


def pytest_configure(config):
    config.addinivalue_line("markers", "deadline(seconds): the time an asynchronous test may take")


def _awaiting(task):
    """The chain of awaits a task is suspended in, outermost first, as 'file:line: source'; the
    innermost awaited object (a future of a device call, say) last."""
    chain, awaited = [], task.get_coro()
    while awaited is not None:
        frame = getattr(awaited, "cr_frame", None) or getattr(awaited, "gi_frame", None)
        if frame is None:
            break
        source = linecache.getline(frame.f_code.co_filename, frame.f_lineno).strip()
        chain.append(f"{os.path.basename(frame.f_code.co_filename)}:{frame.f_lineno}: {source}")
        awaited = getattr(awaited, "cr_await", None) or getattr(awaited, "gi_yieldfrom", None)
    if awaited is not None and not type(awaited).__name__.endswith("FutureIter"):
        chain.append(repr(awaited))
    return chain


def _with_deadline(test, seconds):
    @functools.wraps(test)
    async def run(*args, **kwargs):
        body = asyncio.ensure_future(test(*args, **kwargs))
        await asyncio.wait({body}, timeout=seconds)
        if not body.done():
            chain = _awaiting(body)
            body.cancel()
            await asyncio.wait({body}, timeout=5.0)
            pytest.fail(f"no outcome within {seconds:g} s; the test was awaiting:\n  " + "\n  ".join(chain),
                        pytrace=False)
        return body.result()

    return run


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item):
    test = getattr(item, "obj", None)
    if not inspect.iscoroutinefunction(test):
        return (yield)
    marker = item.get_closest_marker("deadline")
    if marker:
        seconds = marker.args[0]
    else:
        # Within the runner's own time limit of the test, so that this message comes first.
        seconds = DEFAULT_DEADLINE
        limit = item.get_closest_marker("timeout")
        if limit and limit.args:
            seconds = min(seconds, 0.8 * float(limit.args[0]))
    item.obj = _with_deadline(test, seconds)
    try:
        return (yield)
    finally:
        item.obj = test
