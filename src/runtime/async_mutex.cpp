#include "runtime/async_mutex.hpp"

#include <exception>

namespace qn::runtime {

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

void AsyncMutex::Guard::unlock() noexcept {
    auto state = std::move(state_);
    if (!state) return;
    detail::Completion<Guard> next;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->waiters.empty()) {
            state->locked = false;
            return;
        }
        // Hand the lock over: `locked` stays true and the oldest waiter receives a guard.
        next = state->waiters.pop_front();
    }
    // If posting fails (out of memory) the guard inside is destroyed and the lock passes on to
    // the following waiter, so the mutex is never left locked without an owner.
    try {
        next.post(std::error_code{}, Guard(std::move(state)));
    } catch (const std::exception&) {
    }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
}

bool AsyncMutex::is_locked() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->locked;
}

std::size_t AsyncMutex::waiter_count() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->waiters.size();
}

}  // namespace qn::runtime
