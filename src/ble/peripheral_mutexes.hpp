// One FIFO async mutex per peripheral, for steps that take turns peripheral by peripheral (its
// connects, its writes).
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "ble/uuid.hpp"
#include "runtime/async_mutex.hpp"

namespace qn::ble {

// An entry lives while someone holds its mutex (a turn waiting, held, or about to be taken);
// entries nobody holds any more are pruned at the next lookup.
class PeripheralMutexes {
public:
    std::shared_ptr<runtime::AsyncMutex> of(const Uuid& peripheral) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
        auto& entry = entries_[peripheral];
        auto turn = entry.lock();
        if (!turn) {
            turn = std::make_shared<runtime::AsyncMutex>();
            entry = turn;
        }
        return turn;
    }

private:
    std::mutex mutex_;  // held only to look up, add or prune entries, never across a wait
    std::map<Uuid, std::weak_ptr<runtime::AsyncMutex>> entries_;
};

}  // namespace qn::ble
