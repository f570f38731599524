// Multi-producer, single-consumer channel, unbounded.
//
//     auto [tx, rx] = mpsc::channel<Event>();
//     tx.send(event);                    // from any thread, coroutine or not; never waits
//     auto r = co_await rx.recv();       // Event, or Closed once every sender is gone
//
// Why unbounded: its producers include threads that are not coroutines (platform callbacks, for
// example a Bluetooth stack's event thread) and must never block or drop an event; the consumer
// is one task that handles each item promptly. Nothing is ever dropped while the receiver
// exists, so memory grows if the consumer stops taking items.
//
// - Items from one sender arrive in the order sent; items from different senders in the order
//   in which their send() calls took the channel's lock.
// - Senders are reference-counted (copy a Sender to get another producer). When the last sender
//   is gone, the receiver takes the items still queued and then receives Closed.
// - send() returns false, and the item is dropped, when the receiver is gone.
// - recv() is cancellable through Asio's per-operation cancellation; a cancelled recv() throws
//   asio::system_error (operation_aborted) and takes nothing.
//
// Thread safety: senders may be used on any threads concurrently; the receiver must not run two
// receives at the same time.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "runtime/asio_compat.hpp"
#include "runtime/wait_queue.hpp"

namespace qn::runtime::mpsc {

// Every sender is gone and every queued item has been taken.
struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
};
// try_recv() only: nothing queued right now.
struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
};

template <class T>
using RecvResult = std::variant<T, Closed>;
template <class T>
using TryRecvResult = std::variant<T, Closed, Empty>;

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct Shared {
    // Guards every field below. Nothing is posted, destroyed or logged under it.
    std::mutex mutex;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    runtime::detail::WaitQueue<> waiters;  // the receiver suspended in recv(), if any
};
}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

template <class T>
class Sender {
public:
    Sender() = default;  // an empty sender: send() fails
    Sender(const Sender& other) : state_(other.state_) {
        if (!state_) return;
        std::lock_guard<std::mutex> lock(state_->mutex);
        ++state_->senders;
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues the item; false (item dropped) when the receiver is gone. Never waits.
    bool send(T value) {
        if (!state_) return false;
        std::vector<runtime::detail::Completion<>> wake;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->items.push_back(std::move(value));
            wake = state_->waiters.take_all();
        }
        runtime::detail::post_all(wake);
        return true;
    }

    // True when the receiver is gone.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard<std::mutex> lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>();
    explicit Sender(std::shared_ptr<detail::Shared<T>> state) : state_(std::move(state)) {}

    void release() noexcept {
        if (!state_) return;
        std::vector<runtime::detail::Completion<>> wake;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (--state_->senders == 0) wake = state_->waiters.take_all();
        }
        state_.reset();
        try {
            runtime::detail::post_all(wake);
        } catch (const std::exception&) {
        }
    }

    std::shared_ptr<detail::Shared<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;  // an empty receiver: always Closed
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() {
        if (!state_) return;
        std::deque<T> dropped;  // destroyed after the lock
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->items);
    }

    // Waits for the next item; Closed once every sender is gone and the queue is empty.
    // Cancellable; a cancelled recv() takes nothing.
    asio::awaitable<RecvResult<T>> recv() {
        for (;;) {
            auto r = try_recv();
            if (auto* v = std::get_if<T>(&r)) co_return RecvResult<T>(std::move(*v));
            if (std::holds_alternative<Closed>(r)) co_return RecvResult<T>(Closed{});
            co_await runtime::detail::async_wait_ready(
                state_, [s = state_.get()] { return !s->items.empty() || s->senders == 0; },
                asio::use_awaitable);
        }
    }

    TryRecvResult<T> try_recv() {
        if (!state_) return Closed{};
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->items.empty()) {
            TryRecvResult<T> r(std::in_place_index<0>, std::move(state_->items.front()));
            state_->items.pop_front();
            return r;
        }
        if (state_->senders == 0) return Closed{};
        return Empty{};
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>();
    explicit Receiver(std::shared_ptr<detail::Shared<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::Shared<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<detail::Shared<T>>();
    state->senders = 1;
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace qn::runtime::mpsc
