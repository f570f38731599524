#include "python/binding/awaitable.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>

#include <sys/socket.h>
#include <unistd.h>

#include "python/binding/class_builder.hpp"

namespace qn::py {

namespace {

thread_local const LoopContext* t_loop_context = nullptr;

PyObject* cached_attr(const char* module, const char* name) {
    Ref mod = Ref::steal(check(PyImport_ImportModule(module)));
    return check(PyObject_GetAttrString(mod.get(), name));  // kept for the life of the process
}

PyObject* get_running_loop_fn() {
    static PyObject* fn = cached_attr("asyncio", "get_running_loop");
    return fn;
}

PyObject* copy_context_fn() {
    static PyObject* fn = cached_attr("contextvars", "copy_context");
    return fn;
}

}  // namespace

LoopContextScope::LoopContextScope(const LoopContext* context) : previous_(t_loop_context) {
    t_loop_context = context;
}
LoopContextScope::~LoopContextScope() { t_loop_context = previous_; }

namespace detail {

struct LoopWaker {
    explicit LoopWaker(int fd) : fd(fd) {}
    ~LoopWaker() { ::close(fd); }
    int fd;  // our own duplicate of the loop's self-pipe write end
};

void wake_loop(const std::shared_ptr<LoopWaker>& waker) noexcept {
    if (!waker) return;
    // A full pipe already wakes the loop; a loop closed meanwhile has nothing to wake.
    (void)::send(waker->fd, "", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

namespace {

constexpr const char* kWakerAttr = "_qn_device_sdk_waker";

void destroy_waker_capsule(PyObject* capsule) {
    delete static_cast<std::shared_ptr<LoopWaker>*>(PyCapsule_GetPointer(capsule, kWakerAttr));
}

// The waker of a selector loop (cached on the loop), or null for loops without a self-pipe
// (other loop implementations complete through call_soon_threadsafe).
std::shared_ptr<LoopWaker> waker_for(PyObject* loop) {
    Ref cached = Ref::steal(PyObject_GetAttrString(loop, kWakerAttr));
    if (cached) {
        if (PyCapsule_CheckExact(cached.get())) {
            return *static_cast<std::shared_ptr<LoopWaker>*>(PyCapsule_GetPointer(cached.get(), kWakerAttr));
        }
        return nullptr;
    }
    PyErr_Clear();
    std::shared_ptr<LoopWaker> waker;
    Ref csock = Ref::steal(PyObject_GetAttrString(loop, "_csock"));
    Ref fileno = csock ? Ref::steal(PyObject_CallMethod(csock.get(), "fileno", nullptr)) : Ref();
    long fd = fileno ? PyLong_AsLong(fileno.get()) : -1;
    PyErr_Clear();
    if (fd >= 0) {
        int copy = ::dup(static_cast<int>(fd));
        if (copy >= 0) waker = std::make_shared<LoopWaker>(copy);
    }
    Ref marker = waker ? Ref::steal(PyCapsule_New(new std::shared_ptr<LoopWaker>(waker), kWakerAttr,
                                                  &destroy_waker_capsule))
                       : Ref::borrow(Py_None);
    if (!marker || PyObject_SetAttrString(loop, kWakerAttr, marker.get()) < 0) {
        // A loop without an instance dict: fall back to call_soon_threadsafe every time.
        PyErr_Clear();
        return nullptr;
    }
    return waker;
}

}  // namespace

struct AwaitableState {
    // Guards `cancelled` and `task`: the done callback may run before the task is attached.
    std::mutex mutex;
    bool cancelled = false;
    std::optional<runtime::CancellableTask> task;

    void cancel() {
        std::optional<runtime::CancellableTask> to_cancel;
        {
            std::lock_guard<std::mutex> guard(mutex);
            cancelled = true;
            to_cancel = task;
        }
        if (to_cancel) to_cancel->cancel();
    }
};

PyObject* empty_tuple() {
    static PyObject* tuple = check(PyTuple_New(0));
    return tuple;
}

bool future_cancelled(PyObject* future) {
    Ref result = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    int truth = result ? PyObject_IsTrue(result.get()) : -1;
    if (truth < 0) {
        PyErr_PrintEx(1);
        return false;
    }
    return truth != 0;
}

namespace {

// The done callback of every awaitable's future: fires the cancel signal when the future was
// cancelled.
struct CancelNotifierClass {
    using Value = std::shared_ptr<AwaitableState>;
    static constexpr const char* kName = "CancelNotifier";
    static constexpr const char* kTextSignature = nullptr;

    static PyObject* call(PyObject* self, PyObject* args, PyObject* /*kwargs*/) {
        return entry_guard([&]() -> PyObject* {
            auto state = PyClass<CancelNotifierClass>::extract_copy(self);
            if (PyTuple_GET_SIZE(args) >= 1 && future_cancelled(PyTuple_GET_ITEM(args, 0))) state->cancel();
            Py_RETURN_NONE;
        });
    }
    static void describe(ClassBuilder<CancelNotifierClass>& b) {
        b.slot(Py_tp_call, reinterpret_cast<void*>(&call));
    }
};

// Runs on the loop thread: sets the result or exception unless the future was cancelled.
PyObject* result_setter(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "ResultSetter takes (future, method, value)");
        return nullptr;
    }
    Ref cancelled = Ref::steal(PyObject_CallMethod(args[0], "cancelled", nullptr));
    if (!cancelled) return nullptr;
    int truth = PyObject_IsTrue(cancelled.get());
    if (truth < 0) return nullptr;
    if (truth) Py_RETURN_NONE;
    return PyObject_CallOneArg(args[1], args[2]);
}

PyMethodDef g_result_setter_def = {"ResultSetter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&result_setter)),
                                   METH_FASTCALL, nullptr};

PyObject* result_setter_fn() {
    static PyObject* fn = check(PyCFunction_New(&g_result_setter_def, nullptr));
    return fn;
}

// loop.call_soon_threadsafe(ResultSetter, future, future.<method>, value, context=None), or
// loop.call_soon(...) followed by a wake-up after the lock is released when the loop has a
// waker and is not in debug mode (where call_soon insists on the loop's own thread).
bool loop_in_debug(PyObject* loop) {
    Ref debug = Ref::steal(PyObject_CallMethod(loop, "get_debug", nullptr));
    int truth = debug ? PyObject_IsTrue(debug.get()) : 1;
    PyErr_Clear();
    return truth != 0;
}

void schedule(PreparedFuture& prepared, const char* method_name, PyObject* value) {
    const bool direct = prepared.waker && !loop_in_debug(prepared.loop.loop.get());
    Ref method = Ref::steal(PyObject_GetAttrString(prepared.future.get(), method_name));
    Ref call = method ? Ref::steal(PyObject_GetAttrString(prepared.loop.loop.get(),
                                                          direct ? "call_soon" : "call_soon_threadsafe"))
                      : Ref();
    Ref setter = call ? Ref::borrow(result_setter_fn()) : Ref();
    Ref args = setter ? Ref::steal(PyTuple_Pack(4, setter.get(), prepared.future.get(), method.get(), value)) : Ref();
    Ref kwargs = args ? Ref::steal(PyDict_New()) : Ref();
    bool ok = kwargs && PyDict_SetItemString(kwargs.get(), "context", Py_None) == 0;
    Ref handle = ok ? Ref::steal(PyObject_Call(call.get(), args.get(), kwargs.get())) : Ref();
    if (!handle) {
        PyErr_PrintEx(1);  // for example a closed loop: the future stays pending
        return;
    }
    prepared.wake_pending = direct;
}

}  // namespace

PreparedFuture prepare_future() {
    PreparedFuture prepared;
    if (t_loop_context != nullptr) {
        prepared.loop = *t_loop_context;
    } else {
        prepared.loop.loop = Ref::steal(check(PyObject_CallNoArgs(get_running_loop_fn())));
        prepared.loop.context = Ref::steal(check(PyObject_CallNoArgs(copy_context_fn())));
    }
    prepared.future = Ref::steal(check(PyObject_CallMethod(prepared.loop.loop.get(), "create_future", nullptr)));
    prepared.waker = waker_for(prepared.loop.loop.get());
    prepared.state = std::make_shared<AwaitableState>();
    Ref notifier = Ref::steal(PyClass<CancelNotifierClass>::create(prepared.state));
    Ref added = Ref::steal(check(PyObject_CallMethod(prepared.future.get(), "add_done_callback", "O", notifier.get())));
    return prepared;
}

void attach_task(const std::shared_ptr<AwaitableState>& state, runtime::CancellableTask task) {
    bool cancel_now = false;
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        state->task = task;
        cancel_now = state->cancelled;
    }
    if (cancel_now) task.cancel();
}

void complete_with_value(PreparedFuture& prepared, PyObject* value) {
    Ref owned = Ref::steal(value);
    schedule(prepared, "set_result", owned.get());
}

void complete_with_error(PreparedFuture& prepared) {
    ensure_error_set();
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Ref type_ref = Ref::steal(type), value_ref = Ref::steal(value), tb_ref = Ref::steal(tb);
    schedule(prepared, "set_exception", value_ref.get());
}

void complete_with_fault(PreparedFuture& prepared, const char* what) {
    std::fprintf(stderr, "qn_device_sdk: native code faulted inside an asynchronous body: %s\n", what);
    std::fflush(stderr);
    PyErr_SetString(future_panic_error_type(), "the native future faulted");
    complete_with_error(prepared);
}

}  // namespace detail

}  // namespace qn::py
