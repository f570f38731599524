#include "python/binding/gil.hpp"

#include <atomic>
#include <mutex>
#include <vector>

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
}  // namespace

int& lock_depth() {
    thread_local int depth = 0;
    return depth;
}

bool holds_gil() {
    if (lock_depth() > 0) return true;
    return Py_IsInitialized() && PyGILState_Check();
}

void keep_thread_state() {
    thread_local bool kept = false;
    if (kept) return;
    kept = true;
    if (PyGILState_GetThisThreadState() != nullptr) return;  // a Python thread
    PyGILState_Ensure();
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
