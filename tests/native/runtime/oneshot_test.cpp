/*
 * Tests the one-shot channel. It carries one value and then reports Closed, and a second send
 * fails. A sender dropped without sending closes a waiting receiver, and a dropped receiver makes
 * the sender closed. A value sent from another thread wakes a waiting recv, and a recv that loses
 * a race leaves the channel ready for the next one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "runtime/oneshot.hpp"
#include "test_support.hpp"

using namespace qn::runtime;
using namespace qn::runtime::test;
namespace os = qn::runtime::oneshot;

TEST(Oneshot, ValueOnceThenClosed) {
    auto [tx, rx] = os::channel<std::string>();
    EXPECT_TRUE(std::holds_alternative<os::Empty>(rx.try_recv()));
    EXPECT_FALSE(tx.is_closed());
    EXPECT_TRUE(tx.send("hello"));
    // Refused: the single value has already been sent.
    EXPECT_FALSE(tx.send("again"));  // spent
    auto r = rx.try_recv();
    ASSERT_EQ(r.index(), 0u);
    EXPECT_EQ(std::get<0>(r), "hello");
    // Once its value is taken, the channel reports Closed, not Empty.
    EXPECT_TRUE(std::holds_alternative<os::Closed>(rx.try_recv()));
}

TEST(Oneshot, SenderDroppedWithoutSendingCloses) {
    auto [tx, rx] = os::channel<int>();
    std::atomic<bool> started{false};
    std::promise<TaskOutcome<bool>> done;
    spawn_cancellable(
        [](os::Receiver<int> rx, std::atomic<bool>* started) -> asio::awaitable<bool> {
            started->store(true);
            auto r = co_await rx.recv();
            co_return std::holds_alternative<os::Closed>(r);
        }(std::move(rx), &started),
        [&](TaskOutcome<bool> o) { done.set_value(std::move(o)); });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // The sender is destroyed on another thread without sending; the waiting recv must end with
    // Closed.
    std::thread([tx = std::move(tx)]() mutable { auto gone = std::move(tx); }).join();
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(value_of(f.get()));
}

TEST(Oneshot, ReceiverGoneMakesSendFail) {
    auto [tx, rx] = os::channel<std::unique_ptr<int>>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    // With the receiver gone, send returns false.
    EXPECT_FALSE(tx.send(std::make_unique<int>(1)));
}

TEST(Oneshot, WaitingReceiverGetsValueSentFromAnotherThread) {
    auto [tx, rx] = os::channel<std::unique_ptr<int>>();
    std::atomic<bool> started{false};
    std::promise<TaskOutcome<int>> done;
    spawn_cancellable(
        [](os::Receiver<std::unique_ptr<int>> rx, std::atomic<bool>* started) -> asio::awaitable<int> {
            started->store(true);
            auto r = co_await rx.recv();
            co_return *std::get<0>(r);
        }(std::move(rx), &started),
        [&](TaskOutcome<int> o) { done.set_value(std::move(o)); });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    std::thread([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(std::make_unique<int>(11))); })
        .join();
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(value_of(f.get()), 11);
}

TEST(Oneshot, CancelledRecvLeavesTheValueForTheNextOne) {
    using namespace qn::runtime::awaitable_operators;
    auto [tx, rx] = os::channel<int>();
    auto timer_won = value_of(run_blocking([](os::Receiver<int>& rx) -> asio::awaitable<bool> {
        // Both waits run; nothing has been sent, so the 5 ms timer wins and shows as monostate,
        // and the recv is cancelled.
        auto v = co_await (rx.recv() || sleep_for(5ms));
        co_return std::holds_alternative<std::monostate>(v);
    }(rx)));
    EXPECT_TRUE(timer_won);
    // The cancelled recv did not close the channel, so this send still succeeds.
    EXPECT_TRUE(tx.send(3));
    auto got = value_of(run_blocking([](os::Receiver<int>& rx) -> asio::awaitable<int> {
        auto v = co_await rx.recv();
        co_return std::get<0>(v);
    }(rx)));
    // The value reaches the recv that came after the cancelled one.
    EXPECT_EQ(got, 3);
}
