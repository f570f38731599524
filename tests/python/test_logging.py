"""Records handed to Python's logging: names, levels, caching, failures, foreign threads."""
from support import run_captured, run_python

SETUP = """
logging.basicConfig(level=logging.DEBUG, handlers=[_Capture()])
import _qn_testmod as t
TARGET = "qn_device_sdk.testmod"
"""


def records_of(records, name="qn_device_sdk.testmod"):
    return [(r[1], r[4]) for r in records if r[0] == name]


def test_levels_map_and_trace_never_arrives():
    records, _ = run_captured(
        SETUP
        + """
for level in (1, 2, 3, 4, 5):
    t.log(level, f"level {level}")
dump()
"""
    )
    assert records_of(records) == [(40, "level 1"), (30, "level 2"), (20, "level 3"), (10, "level 4")]


def test_percent_and_non_ascii_arrive_unchanged():
    records, _ = run_captured(SETUP + "t.log(3, '100% %s %d done \u00fc'); dump()")
    assert records_of(records) == [(20, "100% %s %d done \u00fc")]


def test_target_level_cached_at_first_record():
    records, _ = run_captured(
        """
import _qn_testmod as t
logging.getLogger("qn_device_sdk.late").setLevel(logging.ERROR)
logging.getLogger().addHandler(_Capture())
t.log_target("qn_device_sdk::late", 1, "first error")   # caches filter Error
logging.getLogger("qn_device_sdk.late").setLevel(logging.DEBUG)
t.log_target("qn_device_sdk::late", 3, "info after reconfiguring")  # still dropped
t.log_target("qn_device_sdk::late", 1, "second error")
logging.getLogger("qn_device_sdk.late").setLevel(logging.CRITICAL)
t.log_target("qn_device_sdk::late", 1, "suppressed by isEnabledFor")
dump()
"""
    )
    assert records_of(records, "qn_device_sdk.late") == [(40, "first error"), (40, "second error")]


def test_raising_filter_loses_record_but_caller_goes_on():
    proc = run_python(
        """
import logging, sys
seen = []
class Boom(logging.Filter):
    calls = 0
    def filter(self, record):
        Boom.calls += 1
        if Boom.calls == 1:
            raise ValueError("filter exploded")
        seen.append(record.getMessage())
        return True
logging.basicConfig(level=logging.DEBUG)
logging.getLogger("qn_device_sdk.testmod").addFilter(Boom())
import _qn_testmod as t
unraisable = []
sys.unraisablehook = lambda u: unraisable.append(type(u.exc_value).__name__)
t.log(3, "lost")
assert sys.exc_info() == (None, None, None)
# The next record of the same target is handed over again, and an unrelated call is clean.
t.log(3, "kept")
assert t.takes_str("x") == "x"
print(seen, unraisable)
"""
    )
    assert "['kept'] ['ValueError']" in proc.stdout


def test_record_from_native_thread_waits_for_the_lock():
    records, _ = run_captured(
        SETUP
        + """
import time
from support import block_until
t.log_from_thread("from a native thread")
# Hold the interpreter lock for a while: the thread's record must wait, then arrive.
end = time.monotonic() + 0.2
while time.monotonic() < end:
    pass
block_until(lambda: [r for r in RECORDS if r[4] == "from a native thread"], "the native thread's record")
dump()
"""
    )
    assert (20, "from a native thread") in records_of(records)


def test_reference_dropped_without_lock_is_released_later():
    proc = run_python(
        """
import gc, weakref
import _qn_testmod as t
class Payload: pass
p = Payload()
ref = weakref.ref(p)
t.drop_on_thread(p)
del p
gc.collect()
t.takes_str("next entry releases queued references")
print("released" if ref() is None else "alive")
"""
    )
    assert proc.stdout.strip() == "released"


def test_native_threads_logging_through_interpreter_exit():
    # Records keep arriving from native threads while the interpreter shuts down.
    for _ in range(3):
        proc = run_python(
            """
import logging, time
logging.basicConfig(level=logging.INFO, handlers=[logging.NullHandler()])
import _qn_testmod as t
t.log_storm(4, 2000)
time.sleep(0.05)
print("exiting")
""",
            timeout=60,
        )
        assert proc.returncode == 0 and proc.stdout.strip() == "exiting", proc.stderr
