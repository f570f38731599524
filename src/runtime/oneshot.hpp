// One-shot channel: one value, sent once, received once.
//
//     auto [tx, rx] = oneshot::channel<int>();
//     tx.send(42);                       // from any thread; never waits
//     auto r = co_await rx.recv();       // int, or Closed when the sender is gone without sending
//
// - send() delivers the value and spends the sender; it returns false (and drops the value) when
//   the receiver is gone or the sender was already spent.
// - A sender dropped without sending closes the channel: the receiver gets Closed.
// - After the receiver has taken the value, further receives return Closed.
// - recv() is cancellable through Asio's per-operation cancellation; a cancelled recv() throws
//   asio::system_error (operation_aborted) and leaves the value (if it comes) for the next one.
//
// Thread safety: the sender and the receiver may be used on different threads. The receiver must
// not run two receives at the same time.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/asio_compat.hpp"
#include "runtime/wait_queue.hpp"

namespace qn::runtime::oneshot {

// The sender is gone without sending, or the value was taken already.
struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
};
// try_recv() only: no value yet.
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
    std::optional<T> value;
    bool sender_alive = true;    // false once sent or dropped
    bool receiver_alive = true;
    runtime::detail::WaitQueue<> waiters;  // the receiver suspended in recv(), if any
};
}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    Sender(const Sender&) = delete;
    ~Sender() { finish(std::nullopt); }

    // Sends the value; true when the receiver still exists. Spends the sender either way.
    bool send(T value) { return finish(std::optional<T>(std::move(value))); }

    // True when the receiver is gone (a send would fail), or the sender is spent.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard<std::mutex> lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>();
    explicit Sender(std::shared_ptr<detail::Shared<T>> state) : state_(std::move(state)) {}

    bool finish(std::optional<T> value) noexcept {
        if (!state_) return false;
        auto state = std::move(state_);
        bool delivered = false;
        std::vector<runtime::detail::Completion<>> wake;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->sender_alive = false;
            if (value && state->receiver_alive) {
                state->value = std::move(value);
                delivered = true;
            }
            wake = state->waiters.take_all();
        }
        try {
            runtime::detail::post_all(wake);
        } catch (const std::exception&) {
        }
        return delivered;
    }

    std::shared_ptr<detail::Shared<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() {
        if (!state_) return;
        std::optional<T> dropped;  // destroyed after the lock
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->receiver_alive = false;
        dropped = std::move(state_->value);
        state_->value.reset();
    }

    // Waits for the value; Closed when the sender is gone without sending. Cancellable.
    asio::awaitable<RecvResult<T>> recv() {
        for (;;) {
            auto r = try_recv();
            if (auto* v = std::get_if<T>(&r)) co_return RecvResult<T>(std::move(*v));
            if (std::holds_alternative<Closed>(r)) co_return RecvResult<T>(Closed{});
            co_await runtime::detail::async_wait_ready(
                state_, [s = state_.get()] { return s->value.has_value() || !s->sender_alive; },
                asio::use_awaitable);
        }
    }

    TryRecvResult<T> try_recv() {
        if (!state_) return Closed{};
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->value) {
            TryRecvResult<T> r(std::in_place_index<0>, std::move(*state_->value));
            state_->value.reset();
            return r;
        }
        if (!state_->sender_alive) return Closed{};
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
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace qn::runtime::oneshot
