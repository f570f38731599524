// A coroutine body run on the runtime that its starter can cancel.
//
//     auto task = spawn_cancellable(body(), [](TaskOutcome<int> outcome) { ... });
//     task.cancel();   // from any thread
//
// The body runs on a strand of its own. cancel() emits a terminal cancellation on that strand:
// the operation the body is suspended in (a timer, a channel receive, a mutex wait, socket I/O)
// completes with operation_aborted, so the body stops at that suspension point, its exception
// unwinds it and every destructor in it runs. A body that is running (not suspended) when the
// cancellation arrives is stopped at its next suspension point: Asio makes every later co_await
// of a cancelled coroutine throw operation_aborted. A cancel() that arrives before the body has
// started keeps it from starting.
//
// `on_done` is called exactly once, on the task's strand (a runtime thread), after the body has
// ended and its frame has been destroyed, with a TaskOutcome:
//   - the body's value (std::monostate for awaitable<void>) when it returned normally, even if a
//     cancel() came too late to stop it (the caller decides whether to drop it);
//   - Cancelled when it ended by an exception after cancel() had been called (the exception
//     is then the consequence of the cancellation);
//   - the exception (std::exception_ptr) when it ended by one without cancel().
// An exception thrown by on_done itself is logged by the runtime worker.
//
// Where the body starts: spawn_cancellable hands the body's first step to a runtime worker.
// spawn_cancellable_here runs it on the calling thread instead, holding the task's strand, up to
// the body's first suspension (or its end); what follows runs on the runtime as usual. It saves
// the wake-up of a worker for a body whose first step is short and never blocks (it writes a
// request and starts waiting for the reply). The calling thread runs that step with whatever it
// holds (a Python caller: the interpreter lock), so the step must not wait for anything.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/asio_compat.hpp"
#include "runtime/shared_runtime.hpp"

namespace qn::runtime {

struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
};

template <class T>
using TaskValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
using TaskOutcome = std::variant<TaskValue<T>, std::exception_ptr, Cancelled>;

class CancellableTask;

namespace detail {

// Executor of a spawned task's completion handler: runs the handler at once when the calling
// thread is already running the task's strand, else posts it to the strand.
//
// co_spawn posts the completion of a body that finished without suspending. Posted to the
// strand from inside the strand, it would wait for the strand's invoker to re-post itself to the
// io_context, which wakes a second worker thread only to call on_done. The completion is the
// last step of the task's own coroutine, so running it in place keeps it on the strand, in order.
template <class Strand>
class InlineOnStrand {
public:
    explicit InlineOnStrand(Strand strand) : strand_(std::move(strand)) {}

    template <class F>
    void execute(F&& f) const {
        if (strand_.running_in_this_thread()) {
            std::forward<F>(f)();
        } else {
            asio::post(strand_, std::forward<F>(f));
        }
    }

    InlineOnStrand require(asio::execution::blocking_t::never_t) const { return *this; }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.possibly;
    }
    auto& query(asio::execution::context_t) const noexcept { return strand_.context(); }

    friend bool operator==(const InlineOnStrand& a, const InlineOnStrand& b) noexcept {
        return a.strand_ == b.strand_;
    }
    friend bool operator!=(const InlineOnStrand& a, const InlineOnStrand& b) noexcept {
        return !(a == b);
    }

private:
    Strand strand_;
};

// Set on a thread while it spawns a task whose first step is to run on it; taken (cleared) by
// the first function that the task's executor is given to run, which is the task's start.
inline thread_local bool t_start_here = false;

class StartHereScope {
public:
    StartHereScope() noexcept : previous_(t_start_here) { t_start_here = true; }
    ~StartHereScope() { t_start_here = previous_; }
    StartHereScope(const StartHereScope&) = delete;
    StartHereScope& operator=(const StartHereScope&) = delete;

private:
    bool previous_;
};

// The executor under every task's strand: the io_context's, except that the strand's first
// invocation runs on the calling thread when the task is started by spawn_cancellable_here (the
// strand is then held by that thread, so a completion that arrives meanwhile waits for it).
// Anything required never-blocking (a post, the strand handing itself on) goes to the runtime.
template <class Inner>
class StartHereExecutor {
public:
    explicit StartHereExecutor(Inner inner) noexcept : inner_(std::move(inner)) {}

    template <class F>
    void execute(F&& f) const {
        if (t_start_here && asio::query(inner_, asio::execution::blocking) != asio::execution::blocking.never) {
            t_start_here = false;
            std::forward<F>(f)();
            return;
        }
        asio::execution::execute(inner_, std::forward<F>(f));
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
        return StartHereExecutor<Required>(asio::require(inner_, property));
    }

    template <class Property>
        requires asio::can_prefer<const Inner&, const Property&>::value
    auto prefer(const Property& property) const {
        using Preferred = std::decay_t<typename asio::prefer_result<const Inner&, const Property&>::type>;
        return StartHereExecutor<Preferred>(asio::prefer(inner_, property));
    }

    friend bool operator==(const StartHereExecutor& a, const StartHereExecutor& b) noexcept {
        return a.inner_ == b.inner_;
    }
    friend bool operator!=(const StartHereExecutor& a, const StartHereExecutor& b) noexcept {
        return !(a == b);
    }

private:
    Inner inner_;
};

using TaskStrand = asio::strand<StartHereExecutor<asio::io_context::executor_type>>;

}  // namespace detail

template <class T, class OnDone, class Adapt>
CancellableTask spawn_cancellable(asio::io_context& context, asio::awaitable<T> body,
                                  OnDone on_done, Adapt adapt);

// Handle of a spawned body. Copyable; dropping every handle does not cancel the body.
class CancellableTask {
public:
    CancellableTask() = default;  // no task: cancel() does nothing

    // Requests cancellation. Thread-safe, idempotent, never blocks; no effect once the body
    // has ended.
    void cancel() const {
        if (!control_) return;
        if (control_->cancel_requested.exchange(true, std::memory_order_acq_rel)) return;
        asio::post(control_->strand, [control = control_] {
            if (!control->finished) control->signal.emit(asio::cancellation_type::terminal);
        });
    }

    bool cancel_requested() const {
        return control_ && control_->cancel_requested.load(std::memory_order_acquire);
    }

private:
    template <class T, class OnDone, class Adapt>
    friend CancellableTask spawn_cancellable(asio::io_context&, asio::awaitable<T>, OnDone, Adapt);

    struct Control {
        explicit Control(asio::io_context& context)
            : strand(detail::StartHereExecutor<asio::io_context::executor_type>(context.get_executor())) {}
        detail::TaskStrand strand;
        // Both touched only on `strand`.
        asio::cancellation_signal signal;
        bool finished = false;
        std::atomic<bool> cancel_requested{false};
    };

    explicit CancellableTask(std::shared_ptr<Control> control) : control_(std::move(control)) {}

    template <class T>
    static asio::awaitable<void> run(std::shared_ptr<Control> control,
                                     std::shared_ptr<std::optional<TaskValue<T>>> result,
                                     asio::awaitable<T> body) {
        if (control->cancel_requested.load(std::memory_order_acquire)) {
            throw asio::system_error(asio::error::operation_aborted);
        }
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            result->emplace();
        } else {
            result->emplace(co_await std::move(body));
        }
    }

    std::shared_ptr<Control> control_;
};

// Spawns `body` on `context` (on a new strand), its coroutine running on `adapt(strand)`: the
// strand itself, or an executor that wraps it (for example one that installs a thread-local
// value around every step of the body) and runs what it is given on the strand. See the file
// comment for cancel() and on_done, which is called as on_done(TaskOutcome<T>).
template <class T, class OnDone, class Adapt>
CancellableTask spawn_cancellable(asio::io_context& context, asio::awaitable<T> body,
                                  OnDone on_done, Adapt adapt) {
    using Control = CancellableTask::Control;
    auto control = std::make_shared<Control>(context);
    auto result = std::make_shared<std::optional<TaskValue<T>>>();
    auto& signal = control->signal;
    auto inline_executor = detail::InlineOnStrand<decltype(control->strand)>(control->strand);
    asio::co_spawn(
        adapt(control->strand), CancellableTask::run<T>(control, result, std::move(body)),
        asio::bind_cancellation_slot(
            signal.slot(),
            asio::bind_executor(inline_executor, [control, result, on_done = std::move(on_done)](
                                                     std::exception_ptr error) mutable {
                control->finished = true;
                if (!error) {
                    on_done(TaskOutcome<T>(std::in_place_index<0>, std::move(**result)));
                } else if (control->cancel_requested.load(std::memory_order_acquire)) {
                    on_done(TaskOutcome<T>(Cancelled{}));
                } else {
                    on_done(TaskOutcome<T>(std::in_place_index<1>, error));
                }
            })));
    return CancellableTask(std::move(control));
}

// As spawn_cancellable, but the body's first step runs on the calling thread (see the file
// comment); `on_done` too, when the body ends in that step.
template <class T, class OnDone, class Adapt>
CancellableTask spawn_cancellable_here(asio::io_context& context, asio::awaitable<T> body,
                                       OnDone on_done, Adapt adapt) {
    detail::StartHereScope here;
    return spawn_cancellable(context, std::move(body), std::move(on_done), std::move(adapt));
}

// Spawns `body` on `context` (on a new strand).
template <class T, class OnDone>
CancellableTask spawn_cancellable(asio::io_context& context, asio::awaitable<T> body,
                                  OnDone on_done) {
    return spawn_cancellable(context, std::move(body), std::move(on_done),
                             [](const auto& strand) { return strand; });
}

// Spawns `body` on the shared runtime.
template <class T, class OnDone>
CancellableTask spawn_cancellable(asio::awaitable<T> body, OnDone on_done) {
    return spawn_cancellable(shared_runtime(), std::move(body), std::move(on_done));
}

}  // namespace qn::runtime
