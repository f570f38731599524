// Interpreter-lock bookkeeping of the binding layer.
//
// `lock_depth` counts, per thread, how many nested binding entries hold the interpreter lock.
// Python references dropped on a thread without the lock go to `pending_releases` and are
// released by the next thread that enters the binding layer with the lock.
#pragma once

#include "python/binding/python.hpp"

#include <utility>

namespace qn::py {

// Per-thread nesting count of binding entries that hold the interpreter lock.
int& lock_depth();

// True when this thread holds the interpreter lock as far as the binding layer knows, or the
// interpreter says so.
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

// Gives a native thread (a runtime worker) a Python thread state that it keeps, so later
// PyGILState_Ensure calls on it only take the lock instead of creating and destroying a thread
// state every time. Does nothing on threads Python already knows.
void keep_thread_state();

// Runs `op` holding the interpreter lock, from any thread (runtime workers included).
template <typename F>
decltype(auto) with_interpreter_lock(F&& op) {
    int& depth = lock_depth();
    PyGILState_STATE state{};
    const bool ensured = depth <= 0;
    if (ensured) {
        keep_thread_state();
        state = PyGILState_Ensure();
    }
    ++depth;
    release_pending();
    struct Exit {
        int& depth;
        bool ensured;
        PyGILState_STATE state;
        ~Exit() {
            --depth;
            if (ensured) PyGILState_Release(state);
        }
    } exit{depth, ensured, state};
    return std::forward<F>(op)();
}

}  // namespace qn::py
