// The turns of the operations on one peripheral: its connects (with the giving up of one), its
// disconnects and its writes wait in one first-come, first-served queue per peripheral, so that
// they take effect at BlueZ one at a time, in the order in which they took their places.
//
//     auto place = peripheral_turns().place(id);  // at the call, in the calling thread
//     ... a body that owns `place` starts on the runtime, in no particular order ...
//     auto turn = co_await place.acquire();       // in the body: the operations before it are done
//     ...                                          // ask BlueZ
//     turn.release();                              // then log and report
//
// A place dropped before its turn came leaves the queue; a turn dropped unused passes on.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "ble/uuid.hpp"
#include "runtime/asio_compat.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/lock_reservation.hpp"

namespace qn::ble {

// A peripheral's turn, held: no other operation of the peripheral takes effect meanwhile. Empty
// when default-made, moved from or released. Nothing is logged and no callback runs while a turn
// is held: a callback may wait for a later operation of the same peripheral.
class PeripheralTurn {
public:
    PeripheralTurn() = default;
    PeripheralTurn(PeripheralTurn&&) noexcept = default;
    PeripheralTurn& operator=(PeripheralTurn&&) noexcept = default;

    explicit operator bool() const noexcept { return guard_.owns_lock(); }
    const Uuid& peripheral() const noexcept { return peripheral_; }
    // Passes the turn on to the next operation waiting for it. No effect when empty.
    void release() noexcept { guard_.unlock(); }

private:
    friend class PeripheralPlace;
    PeripheralTurn(const Uuid& peripheral, std::shared_ptr<runtime::AsyncMutex> queue, runtime::AsyncMutex::Guard guard)
        : peripheral_(peripheral), queue_(std::move(queue)), guard_(std::move(guard)) {}

    Uuid peripheral_;
    std::shared_ptr<runtime::AsyncMutex> queue_;  // the registry keeps the queue while a turn or place does
    runtime::AsyncMutex::Guard guard_;            // released before `queue_` goes
};

// A place in a peripheral's queue, taken when the operation is called, its turn taken later.
class PeripheralPlace {
public:
    PeripheralPlace(PeripheralPlace&&) noexcept = default;

    const Uuid& peripheral() const noexcept { return peripheral_; }
    // Waits until every operation that took its place earlier is done (cancellable).
    asio::awaitable<PeripheralTurn> acquire();

private:
    friend class PeripheralTurns;
    PeripheralPlace(const Uuid& peripheral, std::shared_ptr<runtime::AsyncMutex> queue)
        : peripheral_(peripheral), queue_(std::move(queue)), reservation_(*queue_) {}

    Uuid peripheral_;
    std::shared_ptr<runtime::AsyncMutex> queue_;
    runtime::LockReservation reservation_;
};

// The queues of the peripherals. A queue lives while a place or turn of it does; the entries of
// queues nobody holds any more are pruned whenever a place is taken.
class PeripheralTurns {
public:
    // A place at the end of the peripheral's queue, taken now.
    PeripheralPlace place(const Uuid& peripheral);
    // How many entries there are: the peripherals whose queues someone holds, and those whose
    // queues nobody holds any more until the next place() prunes them.
    std::size_t size();

private:
    void prune();  // with `mutex_` held

    std::mutex mutex_;  // guards `entries_`; held only to look up, add or prune, never across a wait
    std::map<Uuid, std::weak_ptr<runtime::AsyncMutex>> entries_;
};

// The process-wide queues, through which every operation on a peripheral takes its turn.
// Created on first use and never destroyed.
PeripheralTurns& peripheral_turns();

}  // namespace qn::ble
