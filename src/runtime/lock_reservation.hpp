// A place in an async mutex's queue, taken now and used later.
//
//     LockReservation place(mutex);           // in the calling thread: queued here, in call order
//     ... spawn a body that owns `place` ...
//     auto guard = co_await place.acquire();  // in the body, which may start in any order
//
// Bodies spawned on the runtime start in no particular order, so a lock taken in each body would
// serve them in the order they happened to start. Taking the place when the call is made serves
// them in the order the calls were made. A reservation dropped before the lock was handed over
// leaves the queue; a lock handed over to a reservation that is gone passes on to the next
// waiter.
//
// A mutex that is free when the place is taken is locked there and then: the guard waits in the
// reservation, and acquire() returns it without a hand-over through the runtime.
#pragma once

#include <memory>
#include <optional>

#include "runtime/async_mutex.hpp"
#include "runtime/oneshot.hpp"

namespace qn::runtime {

class LockReservation {
public:
    explicit LockReservation(AsyncMutex& mutex);
    LockReservation(LockReservation&&) noexcept = default;
    LockReservation& operator=(LockReservation&&) = delete;
    ~LockReservation();

    // Waits for the lock (cancellable).
    asio::awaitable<AsyncMutex::Guard> acquire();

private:
    std::optional<AsyncMutex::Guard> held_;  // taken at once: the mutex was free
    std::shared_ptr<asio::cancellation_signal> withdraw_;
    oneshot::Receiver<AsyncMutex::Guard> granted_;
    bool acquired_ = false;
};

}  // namespace qn::runtime
