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
        explicit Control(asio::io_context& context) : strand(asio::make_strand(context)) {}
        asio::strand<asio::io_context::executor_type> strand;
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
