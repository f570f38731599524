// A place in an async mutex's queue taken in the calling thread serves the bodies that use it in
// the order the places were taken, whatever order the bodies start in; a place dropped unused
// leaves the queue, and one whose wait is cancelled lets the lock pass on.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/lock_reservation.hpp"
#include "test_support.hpp"

using namespace qn::runtime;
using namespace qn::runtime::test;

namespace {

asio::awaitable<void> serve(LockReservation place, OrderLog& served, int id) {
    auto guard = co_await place.acquire();
    served.add(id);
    co_await yield();  // hold the lock across a suspension
}

}  // namespace

TEST(LockReservation, ServesThePlacesInTheOrderTheyWereTaken) {
    AsyncMutex mutex;
    OrderLog served;
    std::optional<AsyncMutex::Guard> held = value_of(run_blocking(mutex.lock()));
    std::vector<LockReservation> places;
    for (int i = 0; i < 6; ++i) places.emplace_back(mutex);
    {
        LockReservation dropped(mutex);  // leaves the queue unused
    }
    // The bodies start in the reverse order of their places.
    std::vector<std::future<TaskOutcome<void>>> done;
    for (int i = 5; i >= 0; --i) {
        auto promise = std::make_shared<std::promise<TaskOutcome<void>>>();
        done.push_back(promise->get_future());
        spawn_cancellable(serve(std::move(places[static_cast<std::size_t>(i)]), served, i),
                          [promise](TaskOutcome<void> o) { promise->set_value(std::move(o)); });
    }
    held.reset();
    for (auto& d : done) {
        ASSERT_EQ(d.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(d.get().index(), 0u);
    }
    EXPECT_EQ(served.get(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_FALSE(mutex.is_locked());
}

TEST(LockReservation, ACancelledWaitLetsTheLockPassOn) {
    AsyncMutex mutex;
    OrderLog served;
    std::optional<AsyncMutex::Guard> held = value_of(run_blocking(mutex.lock()));
    LockReservation first(mutex);
    LockReservation second(mutex);
    std::promise<TaskOutcome<void>> first_done;
    auto first_task = spawn_cancellable(serve(std::move(first), served, 1),
                                        [&](TaskOutcome<void> o) { first_done.set_value(std::move(o)); });
    first_task.cancel();
    auto first_outcome = first_done.get_future();
    ASSERT_EQ(first_outcome.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<Cancelled>(first_outcome.get()));
    held.reset();
    auto outcome = run_blocking(serve(std::move(second), served, 2));
    EXPECT_EQ(outcome.index(), 0u);
    EXPECT_EQ(served.get(), (std::vector<int>{2}));
}

// A place taken while the mutex is free holds the lock from then on, without waiting for the
// runtime: a body that starts on the calling thread goes on past acquire() in its first step.
// Dropped unused, such a place lets the lock pass on to the next.
TEST(LockReservation, APlaceTakenWhileTheMutexIsFreeHoldsTheLockAtOnce) {
    AsyncMutex mutex;
    OrderLog served;
    {
        LockReservation place(mutex);
        EXPECT_TRUE(mutex.is_locked());
        std::thread::id acquired_on;
        std::promise<TaskOutcome<void>> done;
        spawn_cancellable_here(
            shared_runtime(),
            [](LockReservation place, std::thread::id& acquired_on) -> asio::awaitable<void> {
                auto guard = co_await place.acquire();
                acquired_on = std::this_thread::get_id();
                co_await yield();
            }(std::move(place), acquired_on),
            [&done](TaskOutcome<void> o) { done.set_value(std::move(o)); }, [](const auto& strand) { return strand; });
        EXPECT_EQ(acquired_on, std::this_thread::get_id());
        auto outcome = done.get_future();
        ASSERT_EQ(outcome.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(outcome.get().index(), 0u);
        EXPECT_FALSE(mutex.is_locked());
    }
    std::optional<LockReservation> first;
    first.emplace(mutex);
    EXPECT_TRUE(mutex.is_locked());
    EXPECT_FALSE(mutex.try_lock().has_value());
    LockReservation second(mutex);
    EXPECT_EQ(mutex.waiter_count(), 1u);
    first.reset();
    auto outcome = run_blocking(serve(std::move(second), served, 2));
    EXPECT_EQ(outcome.index(), 0u);
    EXPECT_EQ(served.get(), (std::vector<int>{2}));
    EXPECT_FALSE(mutex.is_locked());

    LockReservation third(mutex);
    EXPECT_EQ(run_blocking(serve(std::move(third), served, 3)).index(), 0u);
    EXPECT_EQ(served.get(), (std::vector<int>{2, 3}));
    EXPECT_FALSE(mutex.is_locked());
}
