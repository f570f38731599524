// Asynchronous methods: a coroutine body becomes an asyncio future of the caller's running
// loop. The body takes its first step on the calling thread, before the future is returned (a
// step that only starts I/O: it writes a request and begins waiting for the reply), and runs on
// the shared runtime from its first suspension on; so a call that needs no worker until its
// reply arrives wakes none. A body whose first step may block (it opens a device or a file, or
// waits for a thread) starts on the runtime instead (OnRuntime). Cancelling the future cancels
// the body at its next suspension point, running its destructors.
//
// Completion wakes the loop at most once per completion, and completions that land while the
// loop is busy share one wake-up. On a selector loop the runtime thread that finishes a body does
// not take the interpreter lock: it queues the outcome for the loop and signals the queue's event
// fd (once until the loop has read it); the loop's reader of that fd completes every queued
// future in place, on the loop thread (see awaitable.cpp). Elsewhere the finishing thread takes
// the lock and schedules a ResultSetter with call_soon (waking the loop through its self-pipe
// once the lock is released) or, where that is not allowed, call_soon_threadsafe.
//
// A function or method of the binding returns `asio::awaitable<T>` and the converter below
// turns it into the future. The body must own everything it uses: a method takes what it needs
// from `self` (clones of shared handles) in a plain function and passes it by value to the
// coroutine, so the coroutine never refers to the Python object.
//
// Loop context: every step of a body runs with the loop context of the call that made the
// awaitable installed on its thread (LoopContextExecutor), so an awaitable made during the step,
// for example by a Python callback that the body calls, belongs to the same loop without asking
// asyncio, which knows of no running loop on a runtime thread. Elsewhere on runtime threads
// (background tasks) no loop context is installed unless the code that calls Python installs
// one itself, and asyncio's "no running event loop" RuntimeError is what such a call gets.
//
// Outcomes: a value is converted with ToPy (under the interpreter lock); a unit body gives the
// empty tuple; a body that throws PyError raises that error from `await`; any other exception
// is a native fault and raises FuturePanicError.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "python/binding/convert.hpp"
#include "runtime/cancellable_task.hpp"

namespace qn::py {

// The running loop and a copy of the caller's context variables. Shared and never changed once
// made; its references are dropped with its last owner (Ref releases them later when that
// thread lacks the interpreter lock).
struct LoopContext {
    Ref loop;
    Ref context;
};
using SharedLoopContext = std::shared_ptr<const LoopContext>;

// Makes `context` the loop context of this thread for a scope: an awaitable created on this
// thread meanwhile (for example by a Python callback that a body calls) uses that loop instead
// of asking asyncio for a running one. Every step of an awaitable's body runs in such a scope,
// with the loop context of the call that made the awaitable; `context` must outlive the scope.
class LoopContextScope {
public:
    explicit LoopContextScope(const SharedLoopContext& context) noexcept;
    ~LoopContextScope();
    LoopContextScope(const LoopContextScope&) = delete;
    LoopContextScope& operator=(const LoopContextScope&) = delete;

private:
    const SharedLoopContext* previous_;
};

// The loop context installed on this thread (null outside every scope).
SharedLoopContext current_loop_context() noexcept;

// The loop context for an awaitable made now, as make_awaitable obtains it: the one installed on
// this thread, else the running loop of this thread (asyncio.get_running_loop(), which raises
// when there is none) and a copy of its context variables. Needs the interpreter lock.
SharedLoopContext capture_loop_context();

namespace detail {

// State shared by the future's done callback and the spawned task.
struct AwaitableState;

// Wakes a selector event loop through its self-pipe, without the interpreter lock.
struct LoopWaker;
void wake_loop(const std::shared_ptr<LoopWaker>& waker) noexcept;

// The completion queue of a selector loop: runtime threads queue finished bodies there without
// the interpreter lock and the loop, which watches the queue's event fd as a reader, completes
// them on its own thread (awaitable.cpp).
struct LoopChannel;

struct PreparedFuture {
    Ref future;
    Ref notifier;  // the future's done callback that cancels the body; dropped at completion
    std::shared_ptr<AwaitableState> state;
    SharedLoopContext loop;  // never null until the outcome is delivered
    // Set for loops that watch a completion queue.
    std::shared_ptr<LoopChannel> channel;
    // Set for other loops whose self-pipe we can write to: completion is then queued with
    // loop.call_soon under the lock and the loop is woken after the lock is released, so the
    // loop thread never waits for this thread to drop the lock.
    std::shared_ptr<LoopWaker> waker;
    bool wake_pending = false;
    // How the completion that is being delivered reached the interpreter lock.
    enum class Route {
        Direct,     // the finishing runtime thread took the lock itself
        Queued,     // taken from the loop's queue by a runtime thread (the loop is woken already)
        LoopThread  // taken from the queue by the loop's own reader
    } route = Route::Direct;
};

// A finished body waiting in a loop's completion queue.
struct QueuedCompletion {
    virtual ~QueuedCompletion() = default;
    // Completes the future under the interpreter lock, then drops every Python reference.
    virtual void deliver(PreparedFuture::Route route) noexcept = 0;
};

// Queues `completion` for the loop of `channel` and wakes the loop. Returns false, leaving
// `completion` untouched, when the loop is closed (or the queue cannot grow): the caller then
// completes directly, which reports the closed loop as a scheduling error.
bool queue_completion(LoopChannel& channel, std::unique_ptr<QueuedCompletion>& completion) noexcept;

// Number of completions waiting in loop queues (for tests).
std::size_t queued_completion_count();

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

// Delivers under the interpreter lock and drops the value and the Python references there.
template <typename T>
void deliver_and_release(PreparedFuture& prepared, runtime::TaskOutcome<T>& outcome,
                         PreparedFuture::Route route) {
    prepared.route = route;
    deliver<T>(prepared, outcome);
    outcome = runtime::TaskOutcome<T>(runtime::Cancelled{});
    prepared.future.reset();
    prepared.notifier.reset();
    prepared.loop.reset();
}

template <typename T>
struct OutcomeCompletion final : QueuedCompletion {
    OutcomeCompletion(std::shared_ptr<PreparedFuture> prepared, runtime::TaskOutcome<T> outcome)
        : prepared(std::move(prepared)), outcome(std::move(outcome)) {}
    void deliver(PreparedFuture::Route route) noexcept override {
        deliver_and_release<T>(*prepared, outcome, route);
    }
    std::shared_ptr<PreparedFuture> prepared;
    runtime::TaskOutcome<T> outcome;
};

// The end of an awaitable's task, on the runtime thread that ran the body's last step. On a loop
// that watches a completion queue the outcome is queued there without the interpreter lock, so
// the loop never waits for this thread and this thread never waits for the loop's lock.
// Otherwise (and for a loop that has closed) this thread completes through the loop's scheduling
// under the lock.
template <typename T>
void finish(std::shared_ptr<PreparedFuture> prepared, runtime::TaskOutcome<T> outcome) {
    if (auto channel = prepared->channel) {  // our own reference: the queued completion may be gone first
        std::unique_ptr<QueuedCompletion> completion;
        try {
            completion = std::make_unique<OutcomeCompletion<T>>(std::move(prepared), std::move(outcome));
        } catch (const std::bad_alloc&) {
            // Nothing was moved: complete directly below.
        }
        if (completion) {
            if (queue_completion(*channel, completion)) return;
            auto& own = static_cast<OutcomeCompletion<T>&>(*completion);
            prepared = std::move(own.prepared);
            outcome = std::move(own.outcome);
        }
    }
    with_interpreter_lock([&] { deliver_and_release<T>(*prepared, outcome, PreparedFuture::Route::Direct); });
    if (prepared->wake_pending) wake_loop(prepared->waker);
}

// The executor that a body runs on: the body's strand, with the loop context of the call that
// made the awaitable installed around every function it runs. So whichever runtime thread runs
// a step of the body, an awaitable made during that step belongs to the caller's loop.
template <class Inner>
class LoopContextExecutor {
public:
    LoopContextExecutor(Inner inner, SharedLoopContext context) noexcept
        : inner_(std::move(inner)), context_(std::move(context)) {}

    template <class F>
    void execute(F&& f) const {
        inner_.execute([context = context_, f = std::forward<F>(f)]() mutable {
            LoopContextScope scope(context);
            std::move(f)();
        });
    }

    template <class Property>
        requires asio::can_query<const Inner&, const Property&>::value
    decltype(auto) query(const Property& property) const
        noexcept(asio::is_nothrow_query<const Inner&, const Property&>::value) {
        return asio::query(inner_, property);
    }

    template <class Property>
        requires asio::can_require<const Inner&, const Property&>::value
    auto require(const Property& property) const {
        using Required = std::decay_t<typename asio::require_result<const Inner&, const Property&>::type>;
        return LoopContextExecutor<Required>(asio::require(inner_, property), context_);
    }

    template <class Property>
        requires asio::can_prefer<const Inner&, const Property&>::value
    auto prefer(const Property& property) const {
        using Preferred = std::decay_t<typename asio::prefer_result<const Inner&, const Property&>::type>;
        return LoopContextExecutor<Preferred>(asio::prefer(inner_, property), context_);
    }

    friend bool operator==(const LoopContextExecutor& a, const LoopContextExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.context_ == b.context_;
    }
    friend bool operator!=(const LoopContextExecutor& a, const LoopContextExecutor& b) noexcept {
        return !(a == b);
    }

private:
    Inner inner_;
    SharedLoopContext context_;
};

}  // namespace detail

// Where an awaitable's body takes its first step: on the calling thread (under the interpreter
// lock) up to its first suspension, see spawn_cancellable_here; or on a runtime worker, for a
// body whose first step may block (it opens a device or a file, or waits for a thread).
enum class BodyStart { Here, OnRuntime };

template <typename T>
PyObject* make_awaitable(asio::awaitable<T> body, BodyStart start = BodyStart::Here) {
    auto& runtime = runtime::shared_runtime();  // a runtime that cannot be built is a fault
    auto prepared = std::make_shared<detail::PreparedFuture>(detail::prepare_future());
    PyObject* result = Py_NewRef(prepared->future.get());
    auto on_done = [prepared](runtime::TaskOutcome<T> outcome) mutable {
        detail::finish<T>(std::move(prepared), std::move(outcome));
    };
    auto adapt = [context = prepared->loop](const auto& strand) {
        return detail::LoopContextExecutor<std::decay_t<decltype(strand)>>(strand, context);
    };
    auto task = start == BodyStart::Here
                    ? runtime::spawn_cancellable_here(runtime, std::move(body), std::move(on_done), std::move(adapt))
                    : runtime::spawn_cancellable(runtime, std::move(body), std::move(on_done), std::move(adapt));
    detail::attach_task(prepared->state, std::move(task));
    return result;
}

// The return type of a function whose body starts on a runtime worker: its first step may
// block, which must not hold up the caller's event loop.
template <typename T>
struct OnRuntime {
    asio::awaitable<T> body;
};

template <typename T>
struct ToPy<asio::awaitable<T>> {
    static PyObject* convert(asio::awaitable<T> body) { return make_awaitable(std::move(body)); }
};

template <typename T>
struct ToPy<OnRuntime<T>> {
    static PyObject* convert(OnRuntime<T> call) { return make_awaitable(std::move(call.body), BodyStart::OnRuntime); }
};

}  // namespace qn::py
