// Interpreter-lock bookkeeping of the binding layer.
//
// `lock_depth` counts, per thread, how many nested binding entries hold the interpreter lock.
// Python references dropped on a thread without the lock go to `pending_releases` and are
// released by the next thread that enters the binding layer with the lock.
#pragma once

#include "python/binding/python.hpp"

#include <utility>

#include "core/forced_unwind.hpp"
#include "runtime/blocking_scope.hpp"

namespace qn::py {

// Per-thread nesting count of binding entries that hold the interpreter lock.
int& lock_depth();

// True when this thread holds the interpreter lock, as the interpreter says.
bool holds_gil();

// Queues `obj` (a strong reference) for release by a thread holding the lock.
void defer_release(PyObject* obj) noexcept;

// Releases every queued reference; the caller holds the interpreter lock. Cheap when clean.
void release_pending() noexcept;

// RAII: raises lock_depth for a scope that runs under the interpreter lock (entries from Python).
class DepthGuard {
public:
    DepthGuard() noexcept { ++lock_depth(); release_pending(); }
    ~DepthGuard() { --lock_depth(); }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

// False once the interpreter has begun to shut down (the exit hook has run).
bool interpreter_alive();

// Registers the exit hook; called once at import. At exit the hook closes the gate below and,
// with the interpreter lock released, waits for the threads already inside it to finish, so
// that no thread of ours is waiting for the lock when the interpreter finalises (the interpreter
// ends such threads, which would unwind through code that cannot be unwound).
void watch_interpreter_exit();

// Gives a native thread (a runtime worker) a Python thread state that it keeps, so later
// PyGILState_Ensure calls on it only take the lock instead of creating and destroying a thread
// state every time. Does nothing on threads Python already knows.
void keep_thread_state();

// Hands the awaitable completions that runtime threads queued for their loops (awaitable.cpp)
// to those loops. Called by a thread that has just taken the interpreter lock, before it does
// anything else there, so that whatever it does under the lock reaches a loop after the bodies
// that finished before it. Cheap when nothing is queued.
void flush_queued_completions() noexcept;

namespace detail {
// The gate: a thread without the lock enters before asking for it; false once closed.
bool enter_python() noexcept;
void leave_python() noexcept;

// For a thread that the interpreter ended inside a callback. Once the interpreter finalizes, a
// thread that gave the lock up in the middle of a callback (Python does so every few
// milliseconds) is ended when it asks for the lock again, by an unwind that starts there. The
// thread no longer holds the lock, and its thread state may be gone: releasing the lock would be
// a fatal error of the interpreter. Nor can the unwind go on: the frames above may be coroutine
// bodies, which catch it and do not rethrow it (also fatal). So the thread leaves the gate above,
// gives up its passes of the exit gate and stops here until the process is gone. It holds no
// native lock there: nothing calls into Python holding one.
[[noreturn]] void retire_ended_thread() noexcept;
}  // namespace detail

// Runs `op` holding the interpreter lock, from any thread (runtime workers included). Returns
// false without running it when the interpreter is shutting down and this thread does not hold
// the lock already. `kind` tells the runtime's pool what a worker waits in (a user's callable,
// or a log record).
template <typename F>
bool with_interpreter_lock(F&& op, runtime::BlockingKind kind = runtime::BlockingKind::Call) {
    int& depth = lock_depth();
    if (depth > 0) {
        ++depth;
        release_pending();
        struct Exit {
            int& depth;
            ~Exit() { --depth; }
        } exit{depth};
        std::forward<F>(op)();
        return true;
    }
    if (!detail::enter_python()) return false;
    // The lock may be long in coming, and the callback long in running.
    runtime::BlockingScope may_block(kind);
    struct Exit {
        int& depth;
        PyGILState_STATE state;
        ~Exit() {
            --depth;
            PyGILState_Release(state);
            detail::leave_python();
        }
    };
    keep_thread_state();
    Exit exit{depth, PyGILState_Ensure()};
    ++depth;
    release_pending();
    flush_queued_completions();
    try {
        std::forward<F>(op)();
    } catch (...) {
        if (core::handling_forced_unwind()) detail::retire_ended_thread();
        throw;
    }
    return true;
}

}  // namespace qn::py
