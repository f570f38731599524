// First-come, first-served mutex for coroutines.
//
//     auto guard = co_await mutex.lock();   // suspends until the lock is ours
//     ...                                   // guard releases on destruction (or guard.unlock())
//
// Waiters are served strictly in the order in which they called lock(): on release the lock is
// handed directly to the oldest waiter, so a releasing holder that asks again queues behind
// everybody already waiting. A waiting lock() is cancellable through Asio's per-operation
// cancellation (a CancellableTask's cancel(), `lock() || timer`, ...): the cancelled waiter leaves
// the queue without ever being granted the lock and completes with operation_aborted. If the
// cancellation comes after the lock has been handed over, the operation completes with the guard
// instead; a guard that is dropped unused releases the lock to the next waiter, so no wake-up is
// ever lost.
//
// The mutex state is shared with guards and waiters: a guard may outlive the AsyncMutex object,
// and may be released on any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "runtime/asio_compat.hpp"
#include "runtime/wait_queue.hpp"

namespace qn::runtime {

class AsyncMutex {
    struct State;

public:
    // Ownership of the lock. Empty when default-constructed, moved from, or unlocked.
    class [[nodiscard]] Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        bool owns_lock() const noexcept { return state_ != nullptr; }
        explicit operator bool() const noexcept { return owns_lock(); }

        // Releases the lock now (handing it to the oldest waiter, if any). No effect when empty.
        void unlock() noexcept;

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Asynchronously takes the lock; completes with void(std::error_code, Guard). With the default
    // token, `co_await m.lock()` returns the Guard and throws asio::system_error
    // (operation_aborted) when cancelled.
    template <class Token = asio::use_awaitable_t<>>
    auto lock(Token&& token = {}) {
        return asio::async_initiate<Token, void(std::error_code, Guard)>(
            [state = state_](auto handler) {
                std::unique_lock<std::mutex> lock(state->mutex);
                if (!state->locked) {
                    state->locked = true;
                    lock.unlock();
                    detail::Completion<Guard>::make(std::move(handler))
                        .post(std::error_code{}, Guard(state));
                    return;
                }
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto ticket =
                    state->waiters.push(detail::Completion<Guard>::make(std::move(handler)));
                detail::cancel_waiter_on_signal<Guard>(slot, state, std::move(ticket));
            },
            token);
    }

    // Takes the lock if it is free right now (no holder, hence no waiter).
    std::optional<Guard> try_lock();

    // Diagnostics (the values may be stale by the time they are read).
    bool is_locked() const;
    std::size_t waiter_count() const;

private:
    struct State {
        // Guards `locked` and `waiters`. Never held while a completion is posted or run, nor
        // while logging; nothing else is ever locked under it.
        mutable std::mutex mutex;
        bool locked = false;  // a guard exists or is on its way to the oldest waiter
        detail::WaitQueue<Guard> waiters;
    };

    std::shared_ptr<State> state_;
};

}  // namespace qn::runtime
