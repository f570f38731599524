#include "python/binding/gil.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "runtime/exit_gate.hpp"
#include "runtime/shared_runtime.hpp"

namespace qn::py {

namespace {
// Guards the list of references waiting for a thread with the interpreter lock. Never held while
// calling into Python: the list is swapped out under the lock and released after.
std::mutex& pending_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<PyObject*>& pending_list() {
    static auto* v = new std::vector<PyObject*>;
    return *v;
}
std::atomic<bool> g_dirty{false};
std::atomic<bool> g_interpreter_alive{true};
// Threads between enter_python() and leave_python(). Guarded for waiting by g_gate_mutex.
std::atomic<int> g_in_python{0};
std::mutex& gate_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::condition_variable& gate_empty() {
    static auto* cv = new std::condition_variable;
    return *cv;
}

PyObject* close_gate_at_exit(PyObject*, PyObject*) {
    g_interpreter_alive.store(false, std::memory_order_seq_cst);
    if (g_in_python.load(std::memory_order_seq_cst) > 0) {
        // Let the threads already inside take the lock, finish and leave. A callback that never
        // returns cannot hold up the exit for ever.
        Py_BEGIN_ALLOW_THREADS
        std::unique_lock<std::mutex> lock(gate_mutex());
        gate_empty().wait_for(lock, std::chrono::seconds(5),
                              [] { return g_in_python.load(std::memory_order_seq_cst) == 0; });
        Py_END_ALLOW_THREADS
    }
    Py_RETURN_NONE;
}

PyMethodDef g_exit_hook_def = {"_qn_device_sdk_exit_hook", &close_gate_at_exit, METH_NOARGS, nullptr};
}  // namespace

namespace detail {
bool enter_python() noexcept {
    g_in_python.fetch_add(1, std::memory_order_seq_cst);
    if (g_interpreter_alive.load(std::memory_order_seq_cst)) return true;
    leave_python();
    return false;
}
void leave_python() noexcept {
    if (g_in_python.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        !g_interpreter_alive.load(std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> guard(gate_mutex());
        gate_empty().notify_all();
    }
}

void retire_ended_thread() noexcept {
    leave_python();
    runtime::exit_gate::retire();
}
}  // namespace detail

bool interpreter_alive() { return g_interpreter_alive.load(std::memory_order_acquire); }

namespace {
// Whether keep_thread_state() has looked at this thread, and whether it made its thread state.
thread_local bool t_state_checked = false;
thread_local bool t_state_made = false;

// A runtime worker that ends (the pool let it go) deletes the thread state it kept: the
// interpreter would otherwise keep one per thread that ever called into Python.
void forget_kept_thread_state() {
    if (!t_state_made || !detail::enter_python()) return;
    t_state_made = false;
    if (PyThreadState* state = PyGILState_GetThisThreadState()) {
        PyEval_RestoreThread(state);
        // The counter drops from one to zero: the state is cleared and deleted, the lock released.
        PyGILState_Release(PyGILState_UNLOCKED);
    }
    detail::leave_python();
}
}  // namespace

void watch_interpreter_exit() {
    static bool registered = false;
    if (registered) return;
    PyObject* atexit = PyImport_ImportModule("atexit");
    PyObject* hook = atexit ? PyCFunction_New(&g_exit_hook_def, nullptr) : nullptr;
    PyObject* done = hook ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
    Py_XDECREF(done);
    Py_XDECREF(hook);
    Py_XDECREF(atexit);
    if (done == nullptr) throw std::runtime_error("cannot register the interpreter exit hook");
    registered = true;
    runtime::set_worker_exit_hook(&forget_kept_thread_state);
}

int& lock_depth() {
    thread_local int depth = 0;
    return depth;
}

bool holds_gil() {
    // Inside a binding entry the lock is held, except while the interpreter ends a daemon thread
    // that gave the lock up in a callback: that thread's forced unwind runs our destructors
    // without the lock, so the interpreter is asked, and their references are queued instead.
    if (lock_depth() > 0) return PyGILState_Check() != 0;
    return Py_IsInitialized() && PyGILState_Check();
}


void keep_thread_state() {
    if (t_state_checked) return;
    t_state_checked = true;
    if (PyGILState_GetThisThreadState() != nullptr) return;  // a Python thread
    PyGILState_Ensure();
    t_state_made = true;
    // Release the lock but keep the thread state (its gilstate counter stays at one).
    PyEval_SaveThread();
}

void defer_release(PyObject* obj) noexcept {
    if (obj == nullptr) return;
    try {
        std::lock_guard<std::mutex> guard(pending_mutex());
        pending_list().push_back(obj);
        g_dirty.store(true, std::memory_order_release);
    } catch (...) {
        // Out of memory while queueing: leaking one reference is the only safe choice here.
    }
}

void release_pending() noexcept {
    if (!g_dirty.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> batch;
    {
        std::lock_guard<std::mutex> guard(pending_mutex());
        batch.swap(pending_list());
        g_dirty.store(false, std::memory_order_release);
    }
    for (PyObject* obj : batch) Py_DECREF(obj);
}

}  // namespace qn::py
