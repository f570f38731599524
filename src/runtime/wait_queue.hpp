// Building blocks of the asynchronous primitives (mutex, channels): a type-erased completion and
// a queue of suspended operations with per-operation cancellation.
//
// A primitive keeps its state in a std::shared_ptr with a std::mutex inside. An operation that
// must wait stores its completion in a WaitQueue under that mutex; whoever ends the wait removes
// the completion under the mutex and posts it after releasing the mutex. A completion is never
// run inline: it always goes to the waiting operation's own executor, so no handler ever runs
// while a primitive's mutex is held.
//
// Cancellation: when the waiting operation has a cancellation slot (every co_await inside a
// coroutine has one), a handler is installed there that removes the waiter from the queue and
// completes it with asio::error::operation_aborted. The handler holds only weak references, so a
// stale handler (left in the slot after the operation has completed) does nothing. As Asio
// requires, cancellation must be emitted from the waiting operation's executor; the tasks of
// runtime/cancellable_task.hpp run on strands and do so.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/asio_compat.hpp"
#include "runtime/shared_runtime.hpp"

namespace qn::runtime::detail {

// A move-only, single-shot completion handler for the signature void(std::error_code, Args...).
// It keeps outstanding work on the handler's executor until it is posted, so that an io_context
// with a suspended waiter does not run out of work.
template <class... Args>
class Completion {
public:
    Completion() = default;

    template <class Handler>
    static Completion make(Handler&& handler) {
        Completion c;
        c.impl_ = std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler));
        return c;
    }

    explicit operator bool() const noexcept { return impl_ != nullptr; }

    // Hands the handler and its arguments to the handler's executor. Call it without holding
    // any lock. The completion is empty afterwards.
    void post(std::error_code ec, Args... args) {
        auto impl = std::move(impl_);
        impl->post(ec, std::move(args)...);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void post(std::error_code ec, Args&&... args) = 0;
    };

    // A handler without an executor of its own (a plain callback) completes on the shared
    // runtime; every other handler (a coroutine's, a strand-bound one) on its own executor.
    template <class Handler>
    static auto executor_for(const Handler& h) {
        if constexpr (std::is_same_v<asio::associated_executor_t<Handler>, asio::system_executor>) {
            return shared_runtime().get_executor();
        } else {
            return asio::get_associated_executor(h);
        }
    }

    template <class Handler>
    struct Impl final : Base {
        using Executor = decltype(executor_for(std::declval<const Handler&>()));

        explicit Impl(Handler&& h) : work(executor_for(h)), handler(std::move(h)) {}
        explicit Impl(const Handler& h) : work(executor_for(h)), handler(h) {}

        void post(std::error_code ec, Args&&... args) override {
            auto ex = work.get_executor();
            asio::post(ex, [h = std::move(handler), ec, ... a = std::move(args)]() mutable {
                std::move(h)(ec, std::move(a)...);
            });
            work.reset();
        }

        asio::executor_work_guard<Executor> work;
        Handler handler;
    };

    std::unique_ptr<Base> impl_;
};

// FIFO queue of suspended operations. Not thread-safe: the owning primitive's mutex guards it.
template <class... Args>
class WaitQueue {
    struct Node;
    using List = std::list<std::shared_ptr<Node>>;
    struct Node {
        Completion<Args...> completion;
        typename List::iterator pos;
    };

public:
    // Identifies one queued waiter. It expires as soon as the waiter leaves the queue.
    using Ticket = std::weak_ptr<Node>;

    bool empty() const noexcept { return list_.empty(); }
    std::size_t size() const noexcept { return list_.size(); }

    Ticket push(Completion<Args...> completion) {
        auto node = std::make_shared<Node>();
        node->completion = std::move(completion);
        list_.push_back(node);
        node->pos = std::prev(list_.end());
        return node;
    }

    // Removes the oldest waiter. Precondition: !empty().
    Completion<Args...> pop_front() {
        auto node = std::move(list_.front());
        list_.pop_front();
        return std::move(node->completion);
    }

    // Removes the waiter `ticket` if it is still queued; otherwise returns an empty completion.
    Completion<Args...> remove(const Ticket& ticket) {
        auto node = ticket.lock();
        if (!node || !node->completion) return {};
        list_.erase(node->pos);
        return std::move(node->completion);
    }

    std::vector<Completion<Args...>> take_all() {
        std::vector<Completion<Args...>> out;
        out.reserve(list_.size());
        for (auto& node : list_) out.push_back(std::move(node->completion));
        list_.clear();
        return out;
    }

private:
    List list_;
};

// Posts every completion with a success code; call without holding any lock.
inline void post_all(std::vector<Completion<>>& completions) {
    for (auto& c : completions) c.post(std::error_code{});
    completions.clear();
}

// Installs in `slot` (if connected) a handler that, on any cancellation type, removes `ticket`
// from `state->waiters` and completes it with operation_aborted and default-constructed
// arguments. Take the slot from the handler before moving the handler into the queue, and call
// this while still holding `state->mutex`, right after queueing.
template <class... Args, class State, class Slot>
void cancel_waiter_on_signal(Slot& slot, const std::shared_ptr<State>& state,
                             typename WaitQueue<Args...>::Ticket ticket) {
    if (!slot.is_connected()) return;
    slot.assign([weak_state = std::weak_ptr<State>(state),
                 ticket = std::move(ticket)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto state = weak_state.lock();
        if (!state) return;
        Completion<Args...> completion;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            completion = state->waiters.remove(ticket);
        }
        if (completion) completion.post(asio::error::operation_aborted, Args{}...);
    });
}

// Waits until `ready()` holds or until the primitive wakes its waiters; completes with
// void(std::error_code). `ready` is called with `state->mutex` held, once, at initiation; a
// wake-up does not re-test it, so callers re-check their condition after the wait (spurious
// wake-ups are allowed). State needs `std::mutex mutex` and `WaitQueue<> waiters`.
template <class State, class Ready, class Token>
auto async_wait_ready(std::shared_ptr<State> state, Ready ready, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [state = std::move(state), ready = std::move(ready)](auto handler) mutable {
            std::unique_lock<std::mutex> lock(state->mutex);
            if (ready()) {
                lock.unlock();
                Completion<>::make(std::move(handler)).post(std::error_code{});
                return;
            }
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto ticket = state->waiters.push(Completion<>::make(std::move(handler)));
            cancel_waiter_on_signal<>(slot, state, std::move(ticket));
        },
        token);
}

}  // namespace qn::runtime::detail
