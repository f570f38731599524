import asyncio
import functools
import inspect
import linecache
import os
import random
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


# ---- random order -----------------------------------------------------------------------------
# The tests run in a shuffled order, so that a test that depends on state an earlier one left
# behind (or that leaves state a later one trips over) shows itself. The seed is printed when the
# session starts and in the summary: QN_TEST_SEED=<seed> runs that order again, QN_TEST_SEED=off
# runs the tests in file order. The files are shuffled, and the tests within each file; a file's
# tests stay together (its module-scoped fixtures are made once), as do the tests of a class.
ORDER_SEED_VARIABLE = "QN_TEST_SEED"


def _order_seed(config):
    if not hasattr(config, "_qn_order_seed"):
        text = os.environ.get(ORDER_SEED_VARIABLE, "").strip()
        if text.lower() == "off":
            seed = None
        elif text:
            try:
                seed = int(text)
            except ValueError:
                raise pytest.UsageError(f"{ORDER_SEED_VARIABLE} must be an integer or 'off', not {text!r}") from None
        else:
            seed = random.SystemRandom().randrange(10**6)
        config._qn_order_seed = seed
    return config._qn_order_seed


def _order_line(config):
    seed = _order_seed(config)
    if seed is None:
        return f"test order: as in the files ({ORDER_SEED_VARIABLE}=off)"
    return f"test order: shuffled, {ORDER_SEED_VARIABLE}={seed} repeats it"


def pytest_sessionstart(session):
    # Written at once, so that it shows also under -q, which drops the report header.
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is not None:
        reporter.write_line(_order_line(session.config))


def pytest_terminal_summary(terminalreporter, config):
    terminalreporter.write_line(_order_line(config))


def _shuffled_groups(items, key, rng):
    """`items` in groups of equal key (in the order each key first appears), the groups shuffled."""
    groups = {}
    for item in items:
        groups.setdefault(key(item), []).append(item)
    order = list(groups.values())
    rng.shuffle(order)
    return order


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(session, config, items):
    seed = _order_seed(config)
    if seed is None:
        return
    rng = random.Random(seed)
    shuffled = []
    for module in _shuffled_groups(items, lambda item: item.nodeid.split("::")[0], rng):
        # The tests of a class stay together (their class-scoped fixtures are made once).
        for group in _shuffled_groups(module, lambda item: tuple(item.nodeid.split("::")[1:-1]) or item.nodeid, rng):
            shuffled.extend(group)
    items[:] = shuffled
