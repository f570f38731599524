#include "ble/peripheral_turns.hpp"

#include <utility>

namespace qn::ble {

asio::awaitable<PeripheralTurn> PeripheralPlace::acquire() {
    auto guard = co_await reservation_.acquire();
    co_return PeripheralTurn(peripheral_, queue_, std::move(guard));
}

PeripheralPlace PeripheralTurns::place(const Uuid& peripheral) {
    std::lock_guard<std::mutex> lock(mutex_);
    prune();
    auto& entry = entries_[peripheral];
    auto queue = entry.lock();
    if (!queue) {
        queue = std::make_shared<runtime::AsyncMutex>();
        entry = queue;
    }
    // Queued under the lock, so that places taken by two threads are in the order of the lookups.
    // (Queueing never waits: a free queue hands its turn over at once.)
    return PeripheralPlace(peripheral, std::move(queue));
}

std::size_t PeripheralTurns::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void PeripheralTurns::prune() {
    std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
}

PeripheralTurns& peripheral_turns() {
    static auto* turns = new PeripheralTurns;
    return *turns;
}

}  // namespace qn::ble
