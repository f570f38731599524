/*
 * Tests `AsyncMutex`, covering `try_lock`, the awaitable `lock()` and the callback-token `lock()`,
 * all of which hand out a movable `Guard` that releases on `unlock` or destruction. Most tests
 * hold the mutex through `try_lock` and queue coroutine waiters with `queue_waiters`, which waits
 * for `waiter_count` to grow before each next spawn so arrival order is fixed. Coverage includes
 * FIFO hand-off, a releasing holder queuing behind existing waiters, exclusion under contention,
 * and cancellation through a task, a racing timer (`||`) or a bound cancellation slot. Outcomes
 * come back to the test thread through promises and futures, with `eventually` polling state that
 * the runtime threads change.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/cancellable_task.hpp"
#include "test_support.hpp"

using namespace qn::runtime;
using namespace qn::runtime::test;

namespace {

// The guard lives until the coroutine frame ends, so the lock is released only after the yield.
// This hands the mutex to the next waiter from a resumed coroutine rather than straight after
// acquisition.
asio::awaitable<void> lock_and_log(AsyncMutex& mutex, OrderLog& log, int id) {
    auto guard = co_await mutex.lock();
    log.add(id);
    co_await yield();  // hold it across a suspension
}

// Spawns `lock_and_log` tasks one by one, each only after the previous one is queued, so that
// the arrival order is known; returns the futures of their outcomes.
std::vector<std::future<TaskOutcome<void>>> queue_waiters(AsyncMutex& mutex, OrderLog& log,
                                                         int first_id, int count) {
    std::vector<std::future<TaskOutcome<void>>> done;
    // The mutex must already be held by the caller; otherwise each task takes the lock at once,
    // `waiter_count` never grows, and the `eventually` check fails.
    for (int i = 0; i < count; ++i) {
        auto promise = std::make_shared<std::promise<TaskOutcome<void>>>();
        done.push_back(promise->get_future());
        const auto before = mutex.waiter_count();
        spawn_cancellable(lock_and_log(mutex, log, first_id + i),
                          [promise](TaskOutcome<void> o) { promise->set_value(std::move(o)); });
        // Without this wait, two spawned tasks could reach the queue in either order, and the
        // order tests would be racy.
        EXPECT_TRUE(eventually([&] { return mutex.waiter_count() == before + 1; }));
    }
    return done;
}

}  // namespace

TEST(AsyncMutex, TryLockAndGuardRelease) {
    AsyncMutex m;
    EXPECT_FALSE(m.is_locked());
    auto g = m.try_lock();
    ASSERT_TRUE(g.has_value());
    EXPECT_TRUE(g->owns_lock());
    EXPECT_TRUE(m.is_locked());
    EXPECT_FALSE(m.try_lock().has_value());
    // Moving the guard transfers ownership without touching the mutex. The moved-from guard no
    // longer owns it, and the mutex stays locked.
    AsyncMutex::Guard moved = std::move(*g);
    EXPECT_FALSE(g->owns_lock());
    EXPECT_TRUE(m.is_locked());
    moved.unlock();
    EXPECT_FALSE(moved.owns_lock());
    EXPECT_FALSE(m.is_locked());
    moved.unlock();  // no effect on an empty guard
    // The optional guard returned by `try_lock` is a temporary, destroyed at the end of the
    // statement, which releases the mutex again.
    EXPECT_TRUE(m.try_lock().has_value());  // taken and released again at once
    EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
    AsyncMutex m;
    OrderLog log;
    auto holder = m.try_lock();
    ASSERT_TRUE(holder);
    constexpr int kWaiters = 24;
    auto done = queue_waiters(m, log, 0, kWaiters);
    // The waiters are queued in ids 0 to 23, and the log must show them served in exactly that
    // order.
    holder->unlock();
    for (auto& d : done) {
        ASSERT_EQ(d.wait_for(kPatience), std::future_status::ready);
        value_of(d.get());
    }
    std::vector<int> expected(kWaiters);
    for (int i = 0; i < kWaiters; ++i) expected[i] = i;
    EXPECT_EQ(log.get(), expected);
    EXPECT_FALSE(m.is_locked());
}

// Checks that a released lock is handed to the first queued waiter, so a holder that asks again at
// once cannot barge past the two waiters already queued.
TEST(AsyncMutex, ReleasingHolderThatAsksAgainQueuesBehindWaiters) {
    AsyncMutex m;
    OrderLog log;
    std::promise<void> holding;
    std::promise<void> go;
    std::promise<TaskOutcome<void>> holder_done;
    // The holder takes the lock, waits until two waiters are queued, releases and asks again at
    // once: it must come after both.
    spawn_cancellable(
        [](AsyncMutex& m, OrderLog& log, std::promise<void>& holding,
           std::future<void> go) -> asio::awaitable<void> {
            auto g = co_await m.lock();
            log.add(0);
            holding.set_value();
            while (go.wait_for(0ms) != std::future_status::ready) co_await sleep_for(1ms);
            g.unlock();
            auto again = co_await m.lock();
            log.add(100);
        }(m, log, holding, go.get_future()),
        [&](TaskOutcome<void> o) { holder_done.set_value(std::move(o)); });
    ASSERT_EQ(holding.get_future().wait_for(kPatience), std::future_status::ready);
    // Waiters 1 and 2 queue while the holder still owns the lock; the expected log 0, 1, 2, 100
    // shows the relock went behind them.
    auto done = queue_waiters(m, log, 1, 2);
    go.set_value();
    auto hf = holder_done.get_future();
    ASSERT_EQ(hf.wait_for(kPatience), std::future_status::ready);
    value_of(hf.get());
    for (auto& d : done) value_of(d.get());
    EXPECT_EQ(log.get(), (std::vector<int>{0, 1, 2, 100}));
}

// Eight tasks each make 150 locked read-yield-write increments. If two tasks were ever inside
// together, `overlaps` would count it and increments would be lost.
TEST(AsyncMutex, MutualExclusionUnderContention) {
    AsyncMutex m;
    constexpr int kTasks = 8;
    constexpr int kRounds = 150;
    int counter = 0;  // plain int: only ever touched under the lock
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::future<TaskOutcome<void>>> done;
    for (int t = 0; t < kTasks; ++t) {
        auto promise = std::make_shared<std::promise<TaskOutcome<void>>>();
        done.push_back(promise->get_future());
        spawn_cancellable(
            [](AsyncMutex& m, int& counter, std::atomic<int>& inside,
               std::atomic<int>& overlaps) -> asio::awaitable<void> {
                for (int i = 0; i < kRounds; ++i) {
                    auto g = co_await m.lock();
                    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                    int seen = counter;
                    // Yielding on every third round (50 of the 150 rounds) gives other tasks a
                    // chance to run between the read and the write.
                    if (i % 3 == 0) co_await yield();
                    counter = seen + 1;
                    inside.fetch_sub(1);
                }
            }(m, counter, inside, overlaps),
            [promise](TaskOutcome<void> o) { promise->set_value(std::move(o)); });
    }
    for (auto& d : done) {
        ASSERT_EQ(d.wait_for(kPatience), std::future_status::ready);
        value_of(d.get());
    }
    EXPECT_EQ(overlaps.load(), 0);
    // Taking the lock here both shows the mutex ended free and makes the final read of `counter`
    // happen under it; the expected total is 8·150 = 1200.
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    EXPECT_EQ(counter, kTasks * kRounds);
}

TEST(AsyncMutex, CancelledWaiterLeavesQueueWithoutTheLock) {
    AsyncMutex m;
    OrderLog log;
    auto holder = m.try_lock();
    ASSERT_TRUE(holder);

    std::atomic<bool> destroyed{false};
    std::atomic<bool> saw_aborted{false};
    std::promise<TaskOutcome<void>> cancelled_done;
    // Its destructor marks that the cancelled coroutine's frame, and so its locals, were really
    // destroyed.
    struct Probe {
        std::atomic<bool>* flag;
        ~Probe() { flag->store(true); }
    };
    auto cancelled = spawn_cancellable(
        [](AsyncMutex& m, OrderLog& log, std::atomic<bool>* destroyed,
           std::atomic<bool>* saw_aborted) -> asio::awaitable<void> {
            Probe probe{destroyed};
            try {
                auto g = co_await m.lock();
                log.add(-1);  // must never happen
            } catch (const asio::system_error& e) {
                saw_aborted->store(e.code() == asio::error::operation_aborted);
                // Rethrowing the abort lets the task end as `Cancelled` instead of completing
                // normally.
                throw;
            }
        }(m, log, &destroyed, &saw_aborted),
        [&](TaskOutcome<void> o) { cancelled_done.set_value(std::move(o)); });
    // The cancelled task must be queued first so that the second waiter sits behind it.
    ASSERT_TRUE(eventually([&] { return m.waiter_count() == 1; }));
    auto later = queue_waiters(m, log, 1, 1);  // a second waiter behind the cancelled one

    cancelled.cancel();
    auto cf = cancelled_done.get_future();
    ASSERT_EQ(cf.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<Cancelled>(cf.get()));
    EXPECT_TRUE(destroyed.load());
    EXPECT_TRUE(saw_aborted.load());
    // One waiter remains, so the cancelled one was removed from the queue, and the holder still
    // owns the lock.
    EXPECT_EQ(m.waiter_count(), 1u);
    EXPECT_TRUE(m.is_locked());

    // Released from another thread: the lock goes to the waiter that was not cancelled.
    std::thread([&] { holder->unlock(); }).join();
    ASSERT_EQ(later[0].wait_for(kPatience), std::future_status::ready);
    value_of(later[0].get());
    EXPECT_EQ(log.get(), (std::vector<int>{1}));
    // The waiter releases the lock on a runtime thread, so the test polls instead of checking
    // once.
    EXPECT_TRUE(eventually([&] { return !m.is_locked(); }));
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, LockRacingATimerLosesCleanly) {
    using namespace qn::runtime::awaitable_operators;
    AsyncMutex m;
    auto holder = m.try_lock();
    ASSERT_TRUE(holder);
    auto which = value_of(run_blocking([](AsyncMutex& m) -> asio::awaitable<std::size_t> {
        // The timer wins after 5 ms because the holder never releases, so the losing `lock()` is
        // cancelled and must leave no queued waiter behind.
        auto v = co_await (m.lock() || sleep_for(5ms));
        co_return v.index();
    }(m)));
    EXPECT_EQ(which, 1u);
    EXPECT_EQ(m.waiter_count(), 0u);
    holder->unlock();
    EXPECT_FALSE(m.is_locked());
    // The mutex still works, asynchronously too.
    auto got = value_of(run_blocking([](AsyncMutex& m) -> asio::awaitable<bool> {
        auto g = co_await m.lock();
        co_return g.owns_lock();
    }(m)));
    EXPECT_TRUE(got);
}

// Waiters that give up after a timeout race with holders that release at about the same time.
// Whatever wins each race, no wake-up may be lost: every task finishes and the mutex ends free.
TEST(AsyncMutex, TimeoutsRacingReleasesLoseNoWakeUp) {
    using namespace qn::runtime::awaitable_operators;
    AsyncMutex m;
    constexpr int kTasks = 8;
    constexpr int kRounds = 40;
    std::atomic<int> acquired{0};
    std::atomic<int> timed_out{0};
    std::vector<std::future<TaskOutcome<void>>> done;
    for (int t = 0; t < kTasks; ++t) {
        auto promise = std::make_shared<std::promise<TaskOutcome<void>>>();
        done.push_back(promise->get_future());
        spawn_cancellable(
            [](AsyncMutex& m, int t, std::atomic<int>& acquired,
               std::atomic<int>& timed_out) -> asio::awaitable<void> {
                for (int i = 0; i < kRounds; ++i) {
                    // Timeouts vary from 50 to 272 µs (50 + 37·k for k in 0..6) by task and round,
                    // so timeouts and releases interleave differently on each run.
                    auto wait = std::chrono::microseconds(50 + 37 * ((t + i) % 7));
                    auto v = co_await (m.lock() || sleep_for(wait));
                    if (v.index() == 0) {
                        acquired.fetch_add(1);
                        // The guard inside `v` is held 60 µs, then released when `v` is destroyed
                        // at the end of the iteration.
                        co_await sleep_for(std::chrono::microseconds(60));
                    } else {
                        timed_out.fetch_add(1);
                    }
                }
            }(m, t, acquired, timed_out),
            [promise](TaskOutcome<void> o) { promise->set_value(std::move(o)); });
    }
    for (auto& d : done) {
        ASSERT_EQ(d.wait_for(kPatience), std::future_status::ready);
        value_of(d.get());
    }
    // Every one of the 8·40 = 320 attempts must end as either acquired or timed out.
    EXPECT_EQ(acquired + timed_out, kTasks * kRounds);
    EXPECT_GT(acquired.load(), 0);
    EXPECT_EQ(m.waiter_count(), 0u);
    EXPECT_TRUE(eventually([&] { return !m.is_locked(); }));
}

// Without a coroutine: a plain callback completes on the shared runtime, and a cancellation slot
// bound to it cancels the wait.
TEST(AsyncMutex, CallbackTokenAndBoundCancellationSlot) {
    AsyncMutex m;
    auto holder = m.try_lock();
    ASSERT_TRUE(holder);
    asio::cancellation_signal signal;
    std::promise<std::pair<std::error_code, bool>> cancelled;
    // Cancellation bound through the slot makes the first callback complete with
    // `operation_aborted` and an empty guard, while the second waiter stays queued.
    m.lock(asio::bind_cancellation_slot(signal.slot(), [&](std::error_code ec, AsyncMutex::Guard g) {
        cancelled.set_value({ec, g.owns_lock()});
    }));
    std::promise<std::pair<std::error_code, std::thread::id>> granted;
    m.lock([&](std::error_code ec, AsyncMutex::Guard g) {
        granted.set_value({ec, std::this_thread::get_id()});
    });
    EXPECT_EQ(m.waiter_count(), 2u);
    signal.emit(asio::cancellation_type::terminal);
    auto c = cancelled.get_future();
    ASSERT_EQ(c.wait_for(kPatience), std::future_status::ready);
    auto [ec, owned] = c.get();
    EXPECT_EQ(ec, asio::error::operation_aborted);
    EXPECT_FALSE(owned);
    EXPECT_EQ(m.waiter_count(), 1u);
    holder->unlock();
    auto g = granted.get_future();
    ASSERT_EQ(g.wait_for(kPatience), std::future_status::ready);
    auto [ec2, thread] = g.get();
    EXPECT_FALSE(ec2);
    // The granted callback runs on a runtime thread, not on the thread that unlocked.
    EXPECT_NE(thread, std::this_thread::get_id());
    // The guard passed to the callback by value dies when the callback returns, which frees the
    // mutex.
    EXPECT_TRUE(eventually([&] { return !m.is_locked(); }));  // the callback dropped its guard
}
