// Asynchronous methods: a coroutine body becomes an asyncio future of the caller's running
// loop. The body runs on the shared runtime; its value, its error or nothing (after
// cancellation) reaches the loop through call_soon_threadsafe. Cancelling the future cancels the
// body at its next suspension point, running its destructors.
//
// A function or method of the binding returns `asio::awaitable<T>` and the converter below
// turns it into the future. The body must own everything it uses: a method takes what it needs
// from `self` (clones of shared handles) in a plain function and passes it by value to the
// coroutine, so the coroutine never refers to the Python object.
//
// Outcomes: a value is converted with ToPy (under the interpreter lock); a unit body gives the
// empty tuple; a body that throws PyError raises that error from `await`; any other exception
// is a native fault and raises FuturePanicError.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include "python/binding/convert.hpp"
#include "runtime/cancellable_task.hpp"

namespace qn::py {

// The running loop and a copy of the caller's context variables.
struct LoopContext {
    Ref loop;
    Ref context;
};

// Makes `context` the loop context of this thread for a scope: an awaitable created on this
// thread meanwhile (for example by a Python callback running on a runtime thread) uses that
// loop instead of asking asyncio for a running one.
class LoopContextScope {
public:
    explicit LoopContextScope(const LoopContext* context);
    ~LoopContextScope();
    LoopContextScope(const LoopContextScope&) = delete;
    LoopContextScope& operator=(const LoopContextScope&) = delete;

private:
    const LoopContext* previous_;
};

namespace detail {

// State shared by the future's done callback and the spawned task.
struct AwaitableState;

// Wakes a selector event loop through its self-pipe, without the interpreter lock.
struct LoopWaker;
void wake_loop(const std::shared_ptr<LoopWaker>& waker) noexcept;

struct PreparedFuture {
    Ref future;
    std::shared_ptr<AwaitableState> state;
    LoopContext loop;
    // Set for loops whose self-pipe we can write to: completion is then queued with
    // loop.call_soon under the lock and the loop is woken after the lock is released, so the
    // loop thread never waits for this thread to drop the lock.
    std::shared_ptr<LoopWaker> waker;
    bool wake_pending = false;
};

// Steps before spawning: loop context, the future, the cancel notifier as done callback.
PreparedFuture prepare_future();
// Hands the spawned task to the state (cancels it at once if the future was cancelled).
void attach_task(const std::shared_ptr<AwaitableState>& state, runtime::CancellableTask task);
bool future_cancelled(PyObject* future);
// Schedules set_result(value) (steals `value`) on the loop; prints and drops on failure.
void complete_with_value(PreparedFuture& prepared, PyObject* value);
// Schedules set_exception for the error set on this thread.
void complete_with_error(PreparedFuture& prepared);
// Completes with FuturePanicError after a native fault.
void complete_with_fault(PreparedFuture& prepared, const char* what);

PyObject* empty_tuple();

template <typename T>
PyObject* convert_outcome(T&& value) {
    if constexpr (std::is_same_v<std::decay_t<T>, std::monostate>) {
        return Py_NewRef(empty_tuple());
    } else {
        return to_py(std::forward<T>(value));
    }
}

}  // namespace detail

namespace detail {

// Completes the future with the body's outcome, unless the future was cancelled meanwhile (then
// the outcome is dropped unconverted). Runs under the interpreter lock.
template <typename T>
void deliver(PreparedFuture& prepared, runtime::TaskOutcome<T>& outcome) {
    if (std::holds_alternative<runtime::Cancelled>(outcome)) return;
    if (future_cancelled(prepared.future.get())) return;
    if (outcome.index() == 0) {
        PyObject* value = nullptr;
        try {
            value = convert_outcome(std::move(std::get<0>(outcome)));
        } catch (const ErrorAlreadySet&) {
            complete_with_error(prepared);
            return;
        } catch (const PyError& e) {
            e.restore();
            complete_with_error(prepared);
            return;
        } catch (const std::exception& fault) {
            complete_with_fault(prepared, fault.what());
            return;
        }
        complete_with_value(prepared, value);
        return;
    }
    try {
        std::rethrow_exception(std::get<1>(outcome));
    } catch (const PyError& e) {
        e.restore();
        complete_with_error(prepared);
    } catch (const std::exception& fault) {
        complete_with_fault(prepared, fault.what());
    } catch (...) {
        complete_with_fault(prepared, "native code faulted");
    }
}

}  // namespace detail

template <typename T>
PyObject* make_awaitable(asio::awaitable<T> body) {
    auto& runtime = runtime::shared_runtime();  // a runtime that cannot be built is a fault
    auto prepared = std::make_shared<detail::PreparedFuture>(detail::prepare_future());
    PyObject* result = Py_NewRef(prepared->future.get());
    auto task = runtime::spawn_cancellable(
        runtime, std::move(body), [prepared](runtime::TaskOutcome<T> outcome) mutable {
            with_interpreter_lock([&] {
                detail::deliver<T>(*prepared, outcome);
                // Drop the value and the Python references here, under the lock.
                outcome = runtime::TaskOutcome<T>(runtime::Cancelled{});
                prepared->future.reset();
                prepared->loop.loop.reset();
                prepared->loop.context.reset();
            });
            if (prepared->wake_pending) detail::wake_loop(prepared->waker);
        });
    detail::attach_task(prepared->state, std::move(task));
    return result;
}

template <typename T>
struct ToPy<asio::awaitable<T>> {
    static PyObject* convert(asio::awaitable<T> body) { return make_awaitable(std::move(body)); }
};

}  // namespace qn::py
