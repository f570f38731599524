#include "python/binding/awaitable.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "python/binding/class_builder.hpp"

namespace qn::py {

namespace {

thread_local const SharedLoopContext* t_loop_context = nullptr;

// `module.name`, looked up once and kept in `slot` for the life of the process. The slot is
// guarded by the interpreter lock, not by a static's initialisation guard: the import runs Python
// code, which may let another Python thread run, and that thread waiting on such a guard while
// holding the interpreter lock would never let the first finish.
PyObject* cached_attr(PyObject*& slot, const char* module, const char* name) {
    if (slot != nullptr) return slot;
    Ref mod = Ref::steal(check(PyImport_ImportModule(module)));
    PyObject* found = check(PyObject_GetAttrString(mod.get(), name));
    if (slot == nullptr) {
        slot = found;  // another thread may have filled it meanwhile; the first one stays
    } else {
        Py_DECREF(found);
    }
    return slot;
}

PyObject* get_running_loop_fn() {
    static PyObject* fn = nullptr;
    return cached_attr(fn, "asyncio", "get_running_loop");
}

PyObject* copy_context_fn() {
    static PyObject* fn = nullptr;
    return cached_attr(fn, "contextvars", "copy_context");
}

// Attribute and method names, interned once and kept for the life of the process.
struct Names {
    PyObject* cancelled = intern("cancelled");
    PyObject* create_future = intern("create_future");
    PyObject* add_done_callback = intern("add_done_callback");
    PyObject* remove_done_callback = intern("remove_done_callback");
    PyObject* add_reader = intern("add_reader");
    PyObject* call_soon = intern("call_soon");
    PyObject* call_soon_threadsafe = intern("call_soon_threadsafe");
    PyObject* get_debug = intern("get_debug");
    PyObject* set_result = intern("set_result");
    PyObject* set_exception = intern("set_exception");
    // The loop attributes that cache this copy's waker and completion queue. A process may hold
    // two copies of the binding (the shipped module and a test module built from the same
    // sources), each with its own runtime and its own queue: a copy that took the other's queue
    // from the loop would queue completions that the other's reader never looks for. So each
    // copy's names carry an address of its own.
    PyObject* waker_attr = intern_own("_qn_device_sdk_waker");
    PyObject* channel_attr = intern_own("_qn_device_sdk_completions");
    PyObject* context_kwname = check(PyTuple_Pack(1, intern("context")));

    static PyObject* intern(const char* text) { return check(PyUnicode_InternFromString(text)); }
    static PyObject* intern_own(const char* stem) {
        PyObject* name = check(PyUnicode_FromFormat("%s_%p", stem, static_cast<const void*>(&copy_tag)));
        PyUnicode_InternInPlace(&name);
        return name;
    }
    static const char copy_tag;
};

const char Names::copy_tag = 0;

const Names& names() {
    static const Names* n = new Names;
    return *n;
}

}  // namespace

LoopContextScope::LoopContextScope(const SharedLoopContext& context) noexcept : previous_(t_loop_context) {
    t_loop_context = &context;
}
LoopContextScope::~LoopContextScope() { t_loop_context = previous_; }

SharedLoopContext current_loop_context() noexcept {
    return t_loop_context != nullptr ? *t_loop_context : nullptr;
}

SharedLoopContext capture_loop_context() {
    if (t_loop_context != nullptr && *t_loop_context) return *t_loop_context;
    auto context = std::make_shared<LoopContext>();
    context->loop = Ref::steal(check(PyObject_CallNoArgs(get_running_loop_fn())));
    context->context = Ref::steal(check(PyObject_CallNoArgs(copy_context_fn())));
    return context;
}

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

// A duplicate of the loop's self-pipe write end, or -1 for loops without one.
int duplicate_self_pipe(PyObject* loop) {
    Ref csock = Ref::steal(PyObject_GetAttrString(loop, "_csock"));
    Ref fileno = csock ? Ref::steal(PyObject_CallMethod(csock.get(), "fileno", nullptr)) : Ref();
    long fd = fileno ? PyLong_AsLong(fileno.get()) : -1;
    PyErr_Clear();
    return fd >= 0 ? ::dup(static_cast<int>(fd)) : -1;
}

constexpr const char* kWakerCapsule = "_qn_device_sdk_waker";

void destroy_waker_capsule(PyObject* capsule) {
    delete static_cast<std::shared_ptr<LoopWaker>*>(PyCapsule_GetPointer(capsule, kWakerCapsule));
}

// The waker of a selector loop (cached on the loop), or null for loops without a self-pipe
// (other loop implementations complete through call_soon_threadsafe).
std::shared_ptr<LoopWaker> waker_for(PyObject* loop) {
    Ref cached = Ref::steal(PyObject_GetAttr(loop, names().waker_attr));
    if (cached) {
        if (PyCapsule_CheckExact(cached.get())) {
            return *static_cast<std::shared_ptr<LoopWaker>*>(PyCapsule_GetPointer(cached.get(), kWakerCapsule));
        }
        return nullptr;
    }
    PyErr_Clear();
    std::shared_ptr<LoopWaker> waker;
    int copy = duplicate_self_pipe(loop);
    if (copy >= 0) waker = std::make_shared<LoopWaker>(copy);
    Ref marker = waker ? Ref::steal(PyCapsule_New(new std::shared_ptr<LoopWaker>(waker), kWakerCapsule,
                                                  &destroy_waker_capsule))
                       : Ref::borrow(Py_None);
    if (!marker || PyObject_SetAttr(loop, names().waker_attr, marker.get()) < 0) {
        // A loop without an instance dict: fall back to call_soon_threadsafe every time.
        PyErr_Clear();
        return nullptr;
    }
    return waker;
}

}  // namespace

// ---- completion queues of selector loops ---------------------------------------------------
//
// A runtime thread that finishes a body queues the outcome and writes the loop's event fd (only
// when the fd is not signalled yet: completions that land before the loop reads it share one
// wake-up); it never waits for the interpreter lock, which the loop thread holds while it runs.
// The loop's reader (`drain_channel`) then completes the futures in place, on the loop thread,
// so each awaiter resumes in the loop's next iteration.
//
// Futures complete in the order their bodies finished, and before anything that a runtime
// thread does under the interpreter lock afterwards: every runtime thread that takes the lock
// first hands the queued completions to their loops (`flush_queued_completions`, through
// call_soon(ResultSetter, ...), which the loop runs before it reads the fd again), so a callback
// that follows a finished body in native order also follows its completion on the loop.

struct LoopChannel {
    LoopChannel(int event_fd, int self_pipe) : event_fd(event_fd), self_pipe(self_pipe) {}
    ~LoopChannel() {
        ::close(event_fd);
        ::close(self_pipe);
    }
    LoopChannel(const LoopChannel&) = delete;
    LoopChannel& operator=(const LoopChannel&) = delete;

    const int event_fd;   // readable while completions wait for the loop's reader
    const int self_pipe;  // duplicate of the loop's self-pipe write end: hangs up once the loop closed
    // Both guarded by the queue's mutex.
    bool signalled = false;  // event_fd written since the reader last ran
    bool closed = false;     // the loop dropped its reader (closed): queue nothing more
    // Guarded by the interpreter lock: ResultSetters scheduled for this loop's futures that the
    // loop has not run yet. While there are any, the reader schedules setters too instead of
    // completing in place, so that the futures still complete in the order of their bodies.
    int setters_pending = 0;
};

namespace {

struct PendingCompletion {
    LoopChannel* channel;  // kept alive by the completion's PreparedFuture
    std::unique_ptr<QueuedCompletion> completion;
};

// Every queued completion of every loop, in the order they were queued. Process-wide and never
// destroyed, like the runtime that fills it.
struct CompletionQueue {
    // Guards `items`, `delivering` and the channels' `signalled`/`closed`. Never held while
    // calling Python, nor while waiting for the interpreter lock.
    std::mutex mutex;
    std::condition_variable idle;  // `delivering` became false
    std::deque<PendingCompletion> items;
    // A thread is completing a batch taken from `items`. Its Python calls may let other threads
    // take the interpreter lock meanwhile; they wait for it (without the lock) before taking
    // more, so that completions reach the loops in queue order.
    bool delivering = false;
    std::thread::id deliverer;  // the thread that is delivering
    int depth = 0;              // its nested batches
    // Hints of `items` being non-empty and of `delivering`, read without the mutex.
    std::atomic<bool> nonempty{false};
    std::atomic<bool> delivering_hint{false};
};

CompletionQueue& completion_queue() {
    static auto* queue = new CompletionQueue;
    return *queue;
}

// Takes the queued completions of `channel` (all of them when null), in order, once no other
// thread is between taking and delivering. Called under the interpreter lock, which it releases
// while it waits.
std::vector<PendingCompletion> take_completions(const LoopChannel* channel) {
    auto& queue = completion_queue();
    const auto self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(queue.mutex);
    // Another thread's batch goes first. It needs the interpreter lock to finish, so the wait
    // releases it; a batch of this very thread (Python code of a delivery that comes back here)
    // is not waited for.
    while (queue.delivering && queue.deliverer != self) {
        lock.unlock();
        Py_BEGIN_ALLOW_THREADS
        std::unique_lock<std::mutex> wait_lock(queue.mutex);
        queue.idle.wait(wait_lock, [&] { return !queue.delivering; });
        Py_END_ALLOW_THREADS
        lock.lock();
    }
    std::vector<PendingCompletion> batch;
    if (channel == nullptr) {
        batch.assign(std::make_move_iterator(queue.items.begin()), std::make_move_iterator(queue.items.end()));
        queue.items.clear();
    } else {
        auto keep = queue.items.begin();
        for (auto it = queue.items.begin(); it != queue.items.end(); ++it) {
            if (it->channel == channel) {
                batch.push_back(std::move(*it));
            } else {
                if (keep != it) *keep = std::move(*it);
                ++keep;
            }
        }
        queue.items.erase(keep, queue.items.end());
    }
    queue.nonempty.store(!queue.items.empty(), std::memory_order_release);
    if (!batch.empty()) {
        queue.delivering = true;
        queue.deliverer = self;
        queue.delivering_hint.store(true, std::memory_order_release);
    }
    return batch;
}

// Delivers a batch taken by take_completions, then lets waiting threads take theirs. A nested
// batch of the same thread (see take_completions) leaves the outer one in charge.
void deliver_batch(std::vector<PendingCompletion>& batch, PreparedFuture::Route route) noexcept {
    if (batch.empty()) return;
    auto& queue = completion_queue();
    bool outer = false;
    {
        std::lock_guard<std::mutex> guard(queue.mutex);
        outer = queue.depth++ == 0;
    }
    for (auto& pending : batch) {
        pending.completion->deliver(route);
        pending.completion.reset();
    }
    {
        std::lock_guard<std::mutex> guard(queue.mutex);
        --queue.depth;
        if (!outer) return;
        queue.delivering = false;
        queue.deliverer = std::thread::id();
        queue.delivering_hint.store(false, std::memory_order_release);
    }
    queue.idle.notify_all();
}

}  // namespace

std::size_t queued_completion_count() {
    auto& queue = completion_queue();
    std::lock_guard<std::mutex> guard(queue.mutex);
    return queue.items.size();
}

bool queue_completion(LoopChannel& channel, std::unique_ptr<QueuedCompletion>& completion) noexcept {
    // A closed loop has closed its self-pipe: our duplicate then reports a hang-up.
    pollfd probe{channel.self_pipe, 0, 0};
    if (::poll(&probe, 1, 0) != 0) return false;
    auto& queue = completion_queue();
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(queue.mutex);
        if (channel.closed) return false;
        try {
            queue.items.push_back(PendingCompletion{&channel, std::move(completion)});
        } catch (const std::bad_alloc&) {
            return false;  // push_back left `completion` as it was
        }
        queue.nonempty.store(true, std::memory_order_release);
        wake = !channel.signalled;
        channel.signalled = true;
    }
    if (wake) {
        const std::uint64_t one = 1;
        (void)!::write(channel.event_fd, &one, sizeof one);
    }
    return true;
}

}  // namespace detail

void flush_queued_completions() noexcept {
    auto& queue = detail::completion_queue();
    // A batch being delivered by another thread counts too: what this thread does next must
    // follow it, so it waits for it (in take_completions).
    if (!queue.nonempty.load(std::memory_order_acquire) && !queue.delivering_hint.load(std::memory_order_acquire)) {
        return;
    }
    auto batch = detail::take_completions(nullptr);
    detail::deliver_batch(batch, detail::PreparedFuture::Route::Queued);
}

namespace detail {

namespace {

constexpr const char* kChannelCapsule = "_qn_device_sdk_completions";
constexpr const char* kReaderCapsule = "_qn_device_sdk_completions_reader";

std::shared_ptr<LoopChannel>* channel_in(PyObject* capsule, const char* name) {
    return static_cast<std::shared_ptr<LoopChannel>*>(PyCapsule_GetPointer(capsule, name));
}

void destroy_channel_capsule(PyObject* capsule) { delete channel_in(capsule, kChannelCapsule); }

// The reader's own reference dies when the loop drops the reader, which a closing loop does:
// nothing more is queued for it, and what waits is released here, under the interpreter lock.
void destroy_reader_capsule(PyObject* capsule) {
    auto* channel = channel_in(capsule, kReaderCapsule);
    if (channel == nullptr) return;
    std::vector<std::unique_ptr<QueuedCompletion>> dropped;
    {
        auto& queue = completion_queue();
        std::lock_guard<std::mutex> guard(queue.mutex);
        (*channel)->closed = true;
        auto keep = queue.items.begin();
        for (auto it = queue.items.begin(); it != queue.items.end(); ++it) {
            if (it->channel == channel->get()) {
                dropped.push_back(std::move(it->completion));
            } else {
                if (keep != it) *keep = std::move(*it);
                ++keep;
            }
        }
        queue.items.erase(keep, queue.items.end());
        queue.nonempty.store(!queue.items.empty(), std::memory_order_release);
    }
    dropped.clear();
    delete channel;
}

// The loop's reader of the event fd: completes every queued body of this loop, in order.
PyObject* drain_channel(PyObject* capsule, PyObject* /*unused*/) {
    return entry_guard([&]() -> PyObject* {
        auto* channel = channel_in(capsule, kReaderCapsule);
        if (channel == nullptr) return nullptr;
        // Read before taking: a completion queued after our take writes the fd again.
        std::uint64_t count = 0;
        (void)!::read((*channel)->event_fd, &count, sizeof count);
        {
            auto& queue = completion_queue();
            std::lock_guard<std::mutex> guard(queue.mutex);
            (*channel)->signalled = false;
        }
        auto batch = take_completions(channel->get());
        deliver_batch(batch, PreparedFuture::Route::LoopThread);
        Py_RETURN_NONE;
    });
}

PyMethodDef g_drain_def = {"_qn_device_sdk_completions", &drain_channel, METH_NOARGS, nullptr};

// Creates the completion queue of a selector loop and adds its reader to the loop. The reader is
// added in an empty context, so that its handle keeps no caller's context variables alive.
std::shared_ptr<LoopChannel> open_channel(PyObject* loop) {
    int self_pipe = duplicate_self_pipe(loop);
    if (self_pipe < 0) return nullptr;
    int event_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (event_fd < 0) {
        ::close(self_pipe);
        return nullptr;
    }
    auto channel = std::make_shared<LoopChannel>(event_fd, self_pipe);
    Ref cached = Ref::steal(PyCapsule_New(new std::shared_ptr<LoopChannel>(channel), kChannelCapsule,
                                          &destroy_channel_capsule));
    Ref reader_self = cached ? Ref::steal(PyCapsule_New(new std::shared_ptr<LoopChannel>(channel), kReaderCapsule,
                                                        &destroy_reader_capsule))
                             : Ref();
    Ref reader = reader_self ? Ref::steal(PyCFunction_New(&g_drain_def, reader_self.get())) : Ref();
    Ref fd = reader ? Ref::steal(PyLong_FromLong(event_fd)) : Ref();
    Ref context = fd ? Ref::steal(PyContext_New()) : Ref();
    if (!context || PyContext_Enter(context.get()) < 0) return nullptr;
    PyObject* args[] = {loop, fd.get(), reader.get()};
    Ref added = Ref::steal(PyObject_VectorcallMethod(names().add_reader, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    PyContext_Exit(context.get());
    if (!added) return nullptr;
    if (PyObject_SetAttr(loop, names().channel_attr, cached.get()) < 0) return nullptr;
    return channel;
}

// The completion queue of `loop`: opened by the first awaitable made on the loop's own thread;
// null for loops that cannot have one, which complete through their own scheduling.
std::shared_ptr<LoopChannel> channel_for(PyObject* loop, bool on_loop_thread) {
    Ref cached = Ref::steal(PyObject_GetAttr(loop, names().channel_attr));
    if (cached) {
        if (PyCapsule_CheckExact(cached.get())) return *channel_in(cached.get(), kChannelCapsule);
        return nullptr;
    }
    PyErr_Clear();
    if (!on_loop_thread) return nullptr;
    auto channel = open_channel(loop);
    if (!channel) {
        PyErr_Clear();
        if (PyObject_SetAttr(loop, names().channel_attr, Py_None) < 0) PyErr_Clear();
    }
    return channel;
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
    Ref result = Ref::steal(PyObject_CallMethodNoArgs(future, names().cancelled));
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

constexpr const char* kSetterCapsule = "_qn_device_sdk_setter";

void destroy_setter_capsule(PyObject* capsule) { delete channel_in(capsule, kSetterCapsule); }

// Runs on the loop thread: sets the result or exception unless the future was cancelled. Bound
// to a capsule of the loop's channel, it also counts itself off the channel's pending setters.
PyObject* result_setter(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (self != nullptr) {
        if (auto* channel = channel_in(self, kSetterCapsule)) --(*channel)->setters_pending;
        PyErr_Clear();
    }
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "ResultSetter takes (future, method, value)");
        return nullptr;
    }
    Ref cancelled = Ref::steal(PyObject_CallMethodNoArgs(args[0], names().cancelled));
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

// A ResultSetter counted on `channel` (see LoopChannel::setters_pending).
Ref counted_result_setter(const std::shared_ptr<LoopChannel>& channel) {
    Ref capsule = Ref::steal(PyCapsule_New(new std::shared_ptr<LoopChannel>(channel), kSetterCapsule,
                                           &destroy_setter_capsule));
    return capsule ? Ref::steal(PyCFunction_New(&g_result_setter_def, capsule.get())) : Ref();
}

bool loop_in_debug(PyObject* loop) {
    Ref debug = Ref::steal(PyObject_CallMethodNoArgs(loop, names().get_debug));
    int truth = debug ? PyObject_IsTrue(debug.get()) : 1;
    PyErr_Clear();
    return truth != 0;
}

// The body has ended, so the future's cancel notifier has nothing left to cancel: it is taken
// off the future, which then runs only its awaiter's callback when it completes.
void drop_notifier(PreparedFuture& prepared) {
    if (!prepared.notifier) return;
    Ref removed = Ref::steal(PyObject_CallMethodOneArg(prepared.future.get(), names().remove_done_callback,
                                                       prepared.notifier.get()));
    if (!removed) PyErr_Clear();  // it then runs and finds nothing to cancel
    prepared.notifier.reset();
}

// On the loop's own thread, in its reader: the future is completed here and now, so its
// awaiter resumes in the loop's next iteration, as after any other callback of the loop. (The
// caller found it not cancelled, on this thread, just before.)
void complete_in_place(PreparedFuture& prepared, PyObject* method_name, PyObject* value) {
    PyObject* args[] = {prepared.future.get(), value};
    Ref set = Ref::steal(PyObject_VectorcallMethod(method_name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!set) PyErr_PrintEx(1);
}

// Completes the future. On the loop's own thread (the loop's reader) in place, unless setters
// scheduled earlier for the loop wait in its ready queue; otherwise through
// loop.call_soon_threadsafe(ResultSetter, future, future.<method>, value, context=None), or
// loop.call_soon(...) with the same arguments where that is equivalent: on the loop's thread,
// and from another thread when the loop is sure to wake (its completion queue is signalled, or
// we wake it after releasing the lock) and is not in debug mode (where call_soon insists on the
// loop's own thread).
void schedule(PreparedFuture& prepared, PyObject* method_name, PyObject* value) {
    drop_notifier(prepared);
    const auto& channel = prepared.channel;
    const bool on_loop_thread = prepared.route == PreparedFuture::Route::LoopThread;
    if (on_loop_thread && (!channel || channel->setters_pending == 0)) {
        complete_in_place(prepared, method_name, value);
        return;
    }
    PyObject* loop = prepared.loop->loop.get();
    const bool queued = prepared.route == PreparedFuture::Route::Queued;
    const bool direct = on_loop_thread || ((queued || prepared.waker) && !loop_in_debug(loop));
    const bool wake_after = direct && prepared.route == PreparedFuture::Route::Direct;
    Ref setter = channel ? counted_result_setter(channel) : Ref::borrow(result_setter_fn());
    Ref method = setter ? Ref::steal(PyObject_GetAttr(prepared.future.get(), method_name)) : Ref();
    Ref handle;
    if (method) {
        PyObject* args[] = {loop, setter.get(), prepared.future.get(), method.get(), value, Py_None};
        handle = Ref::steal(PyObject_VectorcallMethod(direct ? names().call_soon : names().call_soon_threadsafe,
                                                      args, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                      names().context_kwname));
    }
    if (!handle) {
        PyErr_PrintEx(1);  // for example a closed loop: the future stays pending
        return;
    }
    if (channel) ++channel->setters_pending;
    prepared.wake_pending = wake_after;
}

}  // namespace

PreparedFuture prepare_future() {
    PreparedFuture prepared;
    // Inside a body's step (or another scope) the loop is that of the call that made the body,
    // and this is not that loop's thread.
    const bool on_loop_thread = t_loop_context == nullptr || !*t_loop_context;
    prepared.loop = capture_loop_context();
    PyObject* loop = prepared.loop->loop.get();
    prepared.future = Ref::steal(check(PyObject_CallMethodNoArgs(loop, names().create_future)));
    prepared.channel = channel_for(loop, on_loop_thread);
    if (!prepared.channel) prepared.waker = waker_for(loop);
    prepared.state = std::make_shared<AwaitableState>();
    Ref notifier = Ref::steal(check(PyClass<CancelNotifierClass>::create(prepared.state)));
    Ref added = Ref::steal(
        check(PyObject_CallMethodOneArg(prepared.future.get(), names().add_done_callback, notifier.get())));
    prepared.notifier = std::move(notifier);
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
    schedule(prepared, names().set_result, owned.get());
}

void complete_with_error(PreparedFuture& prepared) {
    ensure_error_set();
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Ref type_ref = Ref::steal(type), value_ref = Ref::steal(value), tb_ref = Ref::steal(tb);
    schedule(prepared, names().set_exception, value_ref.get());
}

void complete_with_fault(PreparedFuture& prepared, const char* what) {
    std::fprintf(stderr, "qn_device_sdk: native code faulted inside an asynchronous body: %s\n", what);
    std::fflush(stderr);
    PyErr_SetString(future_panic_error_type(), "the native future faulted");
    complete_with_error(prepared);
}

}  // namespace detail

}  // namespace qn::py
