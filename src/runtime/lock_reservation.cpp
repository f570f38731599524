#include "runtime/lock_reservation.hpp"

#include <system_error>
#include <utility>

namespace qn::runtime {

LockReservation::LockReservation(AsyncMutex& mutex) : held_(mutex.try_lock()) {
    if (held_) return;
    withdraw_ = std::make_shared<asio::cancellation_signal>();
    auto [sender, receiver] = oneshot::channel<AsyncMutex::Guard>();
    granted_ = std::move(receiver);
    // The handler keeps the signal alive: the mutex may still reach its slot until it completes.
    mutex.lock(asio::bind_cancellation_slot(
        withdraw_->slot(),
        [signal = withdraw_, sender = std::move(sender)](std::error_code ec, AsyncMutex::Guard guard) mutable {
            if (!ec) sender.send(std::move(guard));  // a guard nobody takes unlocks at once
        }));
}

LockReservation::~LockReservation() {
    if (withdraw_ && !acquired_) withdraw_->emit(asio::cancellation_type::terminal);
}

asio::awaitable<AsyncMutex::Guard> LockReservation::acquire() {
    if (held_) {
        acquired_ = true;
        AsyncMutex::Guard guard = std::move(*held_);
        held_.reset();
        co_return guard;
    }
    auto granted = co_await granted_.recv();
    if (auto* guard = std::get_if<AsyncMutex::Guard>(&granted)) {
        acquired_ = true;
        co_return std::move(*guard);
    }
    // The mutex completes every queued waiter; a closed channel means it was withdrawn.
    throw asio::system_error(asio::error::operation_aborted);
}

}  // namespace qn::runtime
