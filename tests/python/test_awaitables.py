"""Asynchronous methods: futures of the caller's loop, results, errors, faults, cancellation."""
import asyncio
import gc
import selectors
import threading
import weakref

import pytest

from support import block_until, run_python, wait_until

t = pytest.importorskip("_qn_testmod")


async def sleep_future(ms):
    return t.sleep_ms(ms)


def test_outside_a_running_loop_raises_at_once_and_no_body_runs():
    with pytest.raises(RuntimeError, match="no running event loop"):
        t.sleep_ms(50)
    assert t.live_bodies() == 0


@pytest.mark.asyncio
async def test_values_units_and_bytes():
    fut = t.sleep_ms(5)
    assert isinstance(fut, asyncio.Future)
    assert not asyncio.iscoroutine(fut)
    assert await fut == 5
    assert await t.unit_body() == ()
    assert await t.bytes_body(3) == b"\x07\x07\x07"


@pytest.mark.asyncio
async def test_a_body_takes_its_first_step_before_the_call_returns():
    # A body that ends in its first step has queued its outcome for the loop by the time the call
    # returns; the same body started on the runtime does so later, on a worker.
    assert t.queued_completions() == 0
    here = t.unit_body()
    assert t.queued_completions() == 1
    assert await here == ()
    assert t.queued_completions() == 0
    assert await t.unit_body_on_runtime() == ()


@pytest.mark.asyncio
async def test_body_error_raises_runtime_error_with_its_text():
    with pytest.raises(RuntimeError, match="^Failed to do the thing: boom$"):
        await t.fail_after(1, "boom")


@pytest.mark.asyncio
async def test_fault_in_body_is_future_panic_error():
    with pytest.raises(Exception) as info:
        await t.fault_in_body()
    assert type(info.value).__name__ == "FuturePanicError"
    assert "vector index" not in str(info.value)


@pytest.mark.asyncio
async def test_wait_for_timeout_cancels_the_body_and_runs_its_destructors():
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(t.sleep_ms(5000), 0.05)
    await asyncio.to_thread(block_until, lambda: t.live_bodies() == 0, "the cancelled body to end")


@pytest.mark.asyncio
async def test_unawaited_future_still_runs_and_can_be_awaited_by_many():
    fut = t.sleep_ms(20)
    # Never awaited, only looked at.
    await wait_until(fut.done, "the unawaited future")
    assert fut.result() == 20
    shared = t.sleep_ms(10)
    a, b = await asyncio.gather(shared, shared)
    assert a == b == 10
    results = await asyncio.gather(*(t.sleep_ms(i) for i in range(20)))
    assert results == list(range(20))


@pytest.mark.asyncio
async def test_context_variables_do_not_break_completion():
    import contextvars

    var = contextvars.ContextVar("v", default=0)
    var.set(5)
    assert await t.sleep_ms(1) == 1
    assert var.get() == 5


def test_closed_loop_prints_the_scheduling_error_and_process_survives():
    proc = run_python(
        """
import asyncio, sys, time
import _qn_testmod as t
class Seen:  # stderr as it is, and what was written to it
    text = ""
    def write(self, s):
        Seen.text += s
        return sys.__stderr__.write(s)
    def flush(self):
        sys.__stderr__.flush()
sys.stderr = Seen()
loop = asyncio.new_event_loop()
async def start():
    return t.sleep_ms(100)
fut = loop.run_until_complete(start())
loop.close()
from support import block_until
block_until(lambda: "Event loop is closed" in Seen.text and t.live_bodies() == 0,
            "the report of the closed loop and the body's end", 20)
print("pending" if not fut.done() else "done", t.live_bodies())
""",
    )
    assert proc.stdout.strip() == "pending 0"
    assert "Event loop is closed" in proc.stderr


def test_bodies_still_running_at_exit_do_not_crash_the_process():
    proc = run_python(
        """
import asyncio
import _qn_testmod as t
async def main():
    for _ in range(50):
        t.sleep_ms(30)
    await asyncio.sleep(0.01)
asyncio.run(main())
print("exiting")
"""
    )
    assert proc.stdout.strip() == "exiting"
    assert proc.returncode == 0


@pytest.mark.asyncio
async def test_debug_loop_completes_through_call_soon_threadsafe():
    # A loop in debug mode refuses call_soon from other threads; completion must still arrive.
    loop = asyncio.get_running_loop()
    loop.set_debug(True)
    try:
        assert await t.sleep_ms(2) == 2
        assert await asyncio.gather(*(t.sleep_ms(i) for i in range(5))) == [0, 1, 2, 3, 4]
    finally:
        loop.set_debug(False)


def test_each_new_loop_gets_its_completions():
    async def once():
        return await asyncio.wait_for(t.sleep_ms(1), 5)

    for _ in range(3):
        assert asyncio.run(once()) == 1


def test_completion_precedes_what_a_runtime_thread_schedules_after_it():
    # The body has finished and its completion waits for the busy loop; a runtime thread then
    # schedules a callback on the loop. The callback must find the future done, as it would if
    # the finishing thread had scheduled the completion itself.
    async def main():
        loop = asyncio.get_running_loop()
        fut = t.unit_body()
        block_until(lambda: t.queued_completions() == 1, "the body's queued completion")
        seen = []
        called = threading.Event()

        def from_runtime():
            loop.call_soon_threadsafe(lambda: seen.append(fut.done()))
            called.set()

        t.call_from_runtime(from_runtime)
        assert called.wait(5)
        assert await fut == ()
        await asyncio.sleep(0)
        return seen

    assert asyncio.run(main()) == [True]


def test_completion_waits_for_a_stopped_loop_and_arrives_when_it_runs_again():
    loop = asyncio.new_event_loop()
    try:
        fut = loop.run_until_complete(sleep_future(30))  # finishes after the loop has stopped
        block_until(lambda: t.queued_completions() == 1, "the body's queued completion")
        assert not fut.done()
        assert loop.run_until_complete(asyncio.wait_for(fut, 5)) == 30
        assert t.queued_completions() == 0
    finally:
        loop.close()


def test_closing_a_loop_releases_the_completions_it_never_took():
    loop = asyncio.new_event_loop()
    fut = loop.run_until_complete(sleep_future(30))
    block_until(lambda: t.queued_completions() == 1, "the body's queued completion")
    ref = weakref.ref(fut)
    del fut
    loop.close()
    gc.collect()
    assert t.queued_completions() == 0
    assert ref() is None



def completion_fd_count(selector):
    """The counter of the loop's completion fd (an eventfd, which adds up what each write adds:
    one per write), read from /proc without disturbing it."""
    for key in selector.get_map().values():
        reader = key.data[0]
        if reader is not None and getattr(reader._callback, "__name__", "") == "_qn_device_sdk_completions":
            with open(f"/proc/self/fdinfo/{key.fd}") as info:
                for line in info:
                    if line.startswith("eventfd-count:"):
                        return int(line.split()[1], 16)
    raise AssertionError("the loop has no reader of a completion fd")


def test_completions_that_land_together_share_one_wake_up_and_complete_in_one_iteration():
    # Fifty bodies finish while the loop is busy. The fd of the loop's completion queue is
    # written once for all of them, so the loop's next iteration sees one event and its reader
    # completes every future right there.
    class CountingSelector(selectors.DefaultSelector):
        def select(self, timeout=None):
            events = super().select(timeout)
            self.calls.append(len(events))
            return events

    selector = CountingSelector()
    selector.calls = []
    loop = asyncio.SelectorEventLoop(selector)
    try:
        async def start():
            return [t.sleep_ms(30) for _ in range(50)]  # they finish after the loop has stopped

        futures = loop.run_until_complete(start())
        block_until(lambda: t.queued_completions() == 50, "the 50 bodies' queued completions")
        assert completion_fd_count(selector) == 1
        selector.calls.clear()
        loop.call_soon(loop.stop)
        loop.run_forever()  # one iteration
        assert selector.calls == [1]
        assert completion_fd_count(selector) == 0  # the reader took the one write
        assert [f.done() for f in futures] == [True] * 50
        assert [f.result() for f in futures] == [30] * 50
    finally:
        loop.close()


def test_completions_keep_their_order_when_a_runtime_thread_handed_one_over_first():
    # Body A finishes and waits in the queue; in the loop iteration whose reader will take the
    # queue, a runtime thread takes the interpreter lock and so hands A to the loop first (as a
    # callback that the loop runs next iteration). Body B then finishes and the reader takes it:
    # B must not complete before A.
    async def main():
        order = []
        a = t.unit_body()
        a.add_done_callback(lambda f: order.append("a"))
        block_until(lambda: t.queued_completions() == 1, "A's queued completion")
        await asyncio.sleep(0)  # the next iteration runs this step, then the queue's reader
        called = threading.Event()
        t.call_from_runtime(called.set)
        assert called.wait(5), "the runtime thread did not run the callback"
        assert t.queued_completions() == 0  # A was handed over
        b = t.unit_body()
        b.add_done_callback(lambda f: order.append("b"))
        block_until(lambda: t.queued_completions() == 1, "B's queued completion")
        await asyncio.wait_for(asyncio.gather(a, b), 5)
        await asyncio.sleep(0)
        return order

    assert asyncio.run(main()) == ["a", "b"]


# ---- the loop of an awaitable made inside a body ---------------------------------------------


def test_a_callback_called_by_a_body_makes_awaitables_of_the_callers_loop():
    # Two loops on two threads, many bodies each, every callback on some runtime thread: each
    # awaitable made inside a body belongs to the loop of the call that made that body, and
    # completes there.
    results = {}

    def run_loop(name):
        async def main():
            loop = asyncio.get_running_loop()

            async def one(i):
                made = []

                def callback():
                    inner = t.sleep_ms(i % 5)
                    made.append(inner)
                    return threading.get_ident()

                runtime_thread = await t.call_in_body(callback)
                inner = made[0]
                return (runtime_thread != threading.get_ident(), inner.get_loop() is loop, await inner == i % 5)

            return await asyncio.wait_for(asyncio.gather(*(one(i) for i in range(60))), 30)

        results[name] = asyncio.run(main())

    threads = [threading.Thread(target=run_loop, args=(n,)) for n in ("a", "b")]
    for th in threads:
        th.start()
    for th in threads:
        th.join(60)
    assert sorted(results) == ["a", "b"]
    for name, outcomes in results.items():
        assert outcomes == [(True, True, True)] * 60, name


@pytest.mark.asyncio
async def test_an_awaitable_made_inside_a_body_can_be_cancelled_and_fail():
    made = []

    def callback():
        made.append(t.sleep_ms(10_000))
        made.append(t.fail_after(1, "inner"))
        return len(made)

    assert await t.call_in_body(callback) == 2
    slow, failing = made
    with pytest.raises(RuntimeError, match="^Failed to do the thing: inner$"):
        await asyncio.wait_for(failing, 5)
    slow.cancel()
    with pytest.raises(asyncio.CancelledError):
        await slow
    # The loop runs the future's done callbacks, which cancel the body.
    await wait_until(lambda: t.live_bodies() == 0, "the cancelled body to end")


def test_runtime_threads_outside_bodies_have_no_loop():
    # One worker thread runs both the bodies (with their loop installed) and the callbacks made
    # by other runtime work afterwards: those callbacks see no loop at all, not a body's.
    proc = run_python(
        """
import asyncio, threading
import _qn_testmod as t
out = []
async def main():
    def in_body():
        fut = t.sleep_ms(0)
        return fut
    for _ in range(3):
        assert await (await t.call_in_body(in_body)) == 0
    done = threading.Event()
    def outside():
        try:
            t.sleep_ms(0)
            out.append("made")
        except RuntimeError as e:
            out.append(str(e))
        done.set()
    t.call_from_runtime(outside)
    await asyncio.to_thread(done.wait, 10)
asyncio.run(main())
print(out)
""",
        env={"QN_WORKER_THREADS": "1"},
    )
    assert proc.stdout.strip() == "['no running event loop']"


def test_first_async_calls_from_two_threads_while_asyncio_is_being_imported():
    # The first asynchronous call of a process looks up asyncio.get_running_loop, importing
    # asyncio. The import runs Python code, so another thread may run meanwhile and make its own
    # first call; that thread must not wait for the first one while holding the interpreter lock.
    code = """
import sys, threading
import qn_device_sdk as qn
assert "asyncio" not in sys.modules
outcome = []

def call(tag):
    try:
        qn.MessageParser("dev", qn.MsgType.Kesto).start_message_stream()
    except RuntimeError as error:
        outcome.append((tag, str(error)))

entered = threading.Event()

def watch(frame, event, arg):
    # The second thread has reached the import of asyncio inside its first call.
    if event == "call" and frame.f_code.co_name == "_find_and_load" and frame.f_locals.get("name") == "asyncio":
        entered.set()

class SecondCallDuringImport:
    started = False
    def find_spec(self, name, path=None, target=None):
        if name == "asyncio" and not self.started:
            self.started = True
            threading.setprofile(watch)  # for the thread started next
            threading.Thread(target=call, args=("second",)).start()
            entered.wait(20.0)
        return None

sys.meta_path.insert(0, SecondCallDuringImport())
first = threading.Thread(target=call, args=("first",))
first.start()
first.join(20.0)
from support import block_until  # asyncio is imported by now
block_until(lambda: len(outcome) >= 2, "both calls' outcomes", 20.0)
print(sorted(outcome))
"""
    proc = run_python(code, timeout=60)
    assert proc.stdout.strip() == str([("first", "no running event loop"), ("second", "no running event loop")])


# ---- two copies of the binding in one process ------------------------------------------------


@pytest.mark.parametrize("first", ["qn_device_sdk", "_qn_testmod"])
def test_awaitables_of_both_copies_of_the_binding_complete_in_one_process(first):
    # The shipped module and the test module are built from the same binding sources, each with
    # its own runtime and completion queue. Imported into one process, in either order, both must
    # complete their awaitables on the same loop, one after the other and side by side.
    second = "_qn_testmod" if first == "qn_device_sdk" else "qn_device_sdk"
    proc = run_python(
        f"""
import asyncio, importlib
importlib.import_module("{first}")
importlib.import_module("{second}")
import qn_device_sdk as qn
import _qn_testmod as t

async def shipped():
    parser = qn.MessageParser("dev", qn.MsgType.Kesto)
    return await parser.start_message_stream()

async def awaited(what, awaitable):
    try:
        return await asyncio.wait_for(awaitable, 10)
    except asyncio.TimeoutError:
        raise SystemExit("no completion within 10 s from " + what)

async def main():
    out = []
    for _ in range(3):
        out.append(await awaited("qn_device_sdk", shipped()))
        out.append(await awaited("_qn_testmod", t.sleep_ms(1)))
    out += await awaited("both side by side", asyncio.gather(shipped(), t.sleep_ms(2), shipped(), t.unit_body()))
    return out

print(asyncio.run(main()))
""",
        timeout=60,
        check=False,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.strip() == str([(), 1, (), 1, (), 1, (), 2, (), ()])
