// Broadcast channel with a fixed capacity: many senders, many receivers, every receiver gets
// every item.
//
//     auto [tx, rx] = broadcast::channel<Item>(16384);
//     tx.send(item);                        // never waits
//     auto r = co_await rx.recv();          // Item, Lagged{n} or Closed
//
// Rules:
// - Every receiver receives every item sent after it subscribed, in sending order (the order in
//   which send() calls took the channel's lock), and gets its own copy of the item (the item
//   itself, moved out, when it was owed to that receiver alone).
// - Sending never waits. The channel holds the last `capacity` items; a receiver that falls more
//   than `capacity` items behind has lost the oldest ones: its next receive returns Lagged{n}
//   with the exact number n of items it missed, and the receive after that continues with the
//   oldest item still held.
// - send() fails, handing the item back in SendError, when the channel has no receiver at all;
//   the item is then stored nowhere. That case takes no lock (may_have_receivers()).
// - Senders are reference-counted: copies of a Sender share the channel. When the last sender is
//   gone the channel is closed: each receiver first takes the items still held for it, then
//   receives Closed (for ever).
// - Receivers are created by Sender::subscribe() (starting after the last item sent) or by
//   copying a Receiver (the copy starts at the same place and will see the same items).
// - An item is kept only while some receiver that existed when it was sent has not taken it yet
//   (and at most until `capacity` newer items replaced it); the channel never keeps copies that
//   nobody can receive any more.
// - recv() is cancellable (Asio per-operation cancellation, for example a CancellableTask's
//   cancel() or `rx.recv() || timer`): a cancelled recv() throws asio::system_error
//   (operation_aborted) and takes nothing from the channel, so the next recv() gets the item the
//   cancelled one would have got.
//
// Thread safety: senders and receivers may be used on any threads, concurrently. One Receiver
// object must not run two receives at the same time (copy it instead).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/asio_compat.hpp"
#include "runtime/wait_queue.hpp"

namespace qn::runtime::broadcast {

// The receiver fell behind and lost `missed` items.
struct Lagged {
    std::uint64_t missed = 0;
    friend bool operator==(const Lagged&, const Lagged&) = default;
};
// Every sender is gone and the receiver has taken every item held for it.
struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
};
// try_recv() only: nothing to take right now.
struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
};

template <class T>
using RecvResult = std::variant<T, Lagged, Closed>;
template <class T>
using TryRecvResult = std::variant<T, Lagged, Closed, Empty>;

// send() on a channel without receivers: the item comes back.
template <class T>
struct SendError {
    T value;
};
// Number of receivers the item was queued for, or the SendError.
template <class T>
using SendResult = std::variant<std::size_t, SendError<T>>;

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct Shared {
    struct Slot {
        std::uint64_t pos = 0;        // sequence number of the item in this slot
        std::size_t remaining = 0;    // receivers that have still to take it
        std::size_t owed = 0;         // receivers it was ever owed to (remaining, plus those done)
        std::shared_ptr<T> value;     // null once every receiver took it
    };

    explicit Shared(std::size_t capacity) : ring(capacity) {}

    // Guards every field below. Held only for bookkeeping and pointer moves: items are copied
    // for a receiver, completions are posted and old items are destroyed after it is released.
    // Nothing else is ever locked under it, and nothing logs under it.
    std::mutex mutex;
    std::vector<Slot> ring;   // allocated in full at creation
    std::uint64_t tail = 0;   // sequence number of the next item to send
    std::size_t senders = 0;
    std::size_t receivers = 0;
    // `receivers` as last set under the lock, read without it: a sender with no receiver to
    // send to does not build the item's shared copy at all.
    std::atomic<std::size_t> receivers_hint{0};
    bool closed = false;      // the last sender is gone
    runtime::detail::WaitQueue<> waiters;  // receivers suspended in recv()

    std::uint64_t oldest() const { return tail > ring.size() ? tail - ring.size() : 0; }
    // Both under the lock.
    void add_receiver() { receivers_hint.store(++receivers, std::memory_order_release); }
    void remove_receiver() { receivers_hint.store(--receivers, std::memory_order_release); }
    Slot& slot(std::uint64_t pos) { return ring[pos % ring.size()]; }
};

}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

template <class T>
class Sender {
public:
    Sender() = default;  // an empty sender: send() fails, subscribe() gives a closed receiver
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard<std::mutex> lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Publishes a copy-able item to every current receiver. Never waits. Fails only when the
    // channel has no receiver; the item is then handed back.
    SendResult<T> send(T value) {
        // No receiver: the item goes back without the lock (see may_have_receivers()).
        if (!may_have_receivers()) return SendError<T>{std::move(value)};
        auto item = std::make_shared<T>(std::move(value));
        std::shared_ptr<T> overwritten;  // destroyed after the lock is released
        std::vector<runtime::detail::Completion<>> wake;
        std::size_t receivers = 0;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            receivers = state_->receivers;
            if (receivers != 0) {
                auto& slot = state_->slot(state_->tail);
                overwritten = std::move(slot.value);
                slot.value = item;
                slot.pos = state_->tail;
                slot.remaining = receivers;
                slot.owed = receivers;
                ++state_->tail;
                wake = state_->waiters.take_all();
            }
        }
        if (receivers == 0) return SendError<T>{std::move(*item)};
        runtime::detail::post_all(wake);
        return receivers;
    }

    // A new receiver that gets the items sent from now on.
    Receiver<T> subscribe() const {
        if (!state_) return Receiver<T>();
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->add_receiver();
        return Receiver<T>(state_, state_->tail);
    }

    // Whether the channel may have a receiver, read without the lock: false means that an item
    // sent now reaches nobody, so a sender may drop it without building it. Every receiver
    // created before this call (in the thread's order, or made visible to it by any
    // synchronisation) is counted; one subscribing at the same time on another thread without
    // such an order may or may not be, as if it had subscribed just after (send() decides the
    // same way).
    bool may_have_receivers() const noexcept {
        return state_ && state_->receivers_hint.load(std::memory_order_acquire) != 0;
    }

    std::size_t receiver_count() const {
        if (!state_) return 0;
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->receivers;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
    explicit Sender(std::shared_ptr<detail::Shared<T>> state) : state_(std::move(state)) {}

    void release() noexcept {
        if (!state_) return;
        std::vector<runtime::detail::Completion<>> wake;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (--state_->senders == 0) {
                state_->closed = true;
                wake = state_->waiters.take_all();
            }
        }
        state_.reset();
        try {
            runtime::detail::post_all(wake);
        } catch (const std::exception&) {
            // Out of memory while posting: the waiter is dropped with its coroutine.
        }
    }

    std::shared_ptr<detail::Shared<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;  // an empty receiver: always Closed
    Receiver(const Receiver& other) : state_(other.state_), next_(other.next_) {
        if (!state_) return;
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->add_receiver();
        // The copy has to take every item the original has still to take.
        next_ = std::max(next_, state_->oldest());
        for (auto pos = next_; pos < state_->tail; ++pos) {
            auto& slot = state_->slot(pos);
            ++slot.remaining;
            ++slot.owed;
        }
    }
    Receiver(Receiver&& other) noexcept
        : state_(std::move(other.state_)), next_(other.next_) {}
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        std::swap(next_, other.next_);
        return *this;
    }
    ~Receiver() { release(); }

    // Waits for the next item. Returns the item (a copy of its own), Lagged{n} when items were
    // lost to this receiver, or Closed. Cancellable; a cancelled recv() takes nothing.
    asio::awaitable<RecvResult<T>> recv() {
        for (;;) {
            if (auto result = take()) co_return std::move(*result);
            co_await runtime::detail::async_wait_ready(
                state_, [this] { return has_news_locked(); }, asio::use_awaitable);
        }
    }

    // Takes the next item without waiting.
    TryRecvResult<T> try_recv() {
        auto result = take();
        if (!result) return Empty{};
        return std::visit([](auto&& v) -> TryRecvResult<T> { return std::move(v); },
                          std::move(*result));
    }

private:
    friend class Sender<T>;
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
    Receiver(std::shared_ptr<detail::Shared<T>> state, std::uint64_t next)
        : state_(std::move(state)), next_(next) {}

    // Called with the channel's lock held.
    bool has_news_locked() const {
        return next_ != state_->tail || state_->closed;
    }

    // nullopt: nothing to take now.
    std::optional<RecvResult<T>> take() {
        if (!state_) return RecvResult<T>(Closed{});
        std::shared_ptr<T> item;
        bool only_taker = false;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            auto oldest = state_->oldest();
            if (next_ < oldest) {
                auto missed = oldest - next_;
                next_ = oldest;
                return RecvResult<T>(Lagged{missed});
            }
            if (next_ == state_->tail) {
                if (state_->closed) return RecvResult<T>(Closed{});
                return std::nullopt;
            }
            auto& slot = state_->slot(next_);
            if (slot.owed == 1 && slot.remaining == 1) {
                // Owed to this receiver alone: nobody else ever held it, so it is moved out
                // instead of copied.
                item = std::move(slot.value);
                slot.remaining = 0;
                only_taker = true;
            } else {
                item = slot.value;
                if (slot.remaining > 0 && --slot.remaining == 0) slot.value.reset();
            }
            ++next_;
        }
        // Moved or copied outside the lock; the last reference may die here too.
        if (only_taker) return RecvResult<T>(std::in_place_index<0>, std::move(*item));
        return RecvResult<T>(std::in_place_index<0>, *item);
    }

    void release() noexcept {
        if (!state_) return;
        std::vector<std::shared_ptr<T>> dropped;  // destroyed after the lock
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->remove_receiver();
            for (auto pos = std::max(next_, state_->oldest()); pos < state_->tail; ++pos) {
                auto& slot = state_->slot(pos);
                if (slot.remaining > 0 && --slot.remaining == 0) {
                    dropped.push_back(std::move(slot.value));
                }
            }
        }
        state_.reset();
    }

    std::shared_ptr<detail::Shared<T>> state_;
    std::uint64_t next_ = 0;  // sequence number of the next item to take; under the lock
};

// Creates a channel holding up to `capacity` items (at least 1), with one sender and one
// receiver. The slots are allocated at once.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("broadcast channel capacity must be at least 1");
    auto state = std::make_shared<detail::Shared<T>>(capacity);
    state->senders = 1;
    state->add_receiver();
    return {Sender<T>(state), Receiver<T>(state, 0)};
}

}  // namespace qn::runtime::broadcast
