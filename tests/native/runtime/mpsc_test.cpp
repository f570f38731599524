/*
 * Tests the multi-producer single-consumer channel under threads, drops and cancellation. Each
 * producer's items arrive in the order it sent them, and queued items are received before Closed.
 * Dropping the receiver frees what was queued and makes later sends fail. A waiting receiver sees
 * Closed only once every copy of the sender is gone, and a cancelled recv takes no item.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/mpsc.hpp"
#include "test_support.hpp"

using namespace qn::runtime;
using namespace qn::runtime::test;
namespace mp = qn::runtime::mpsc;

TEST(Mpsc, ProducersOnThreadsKeepTheirOrderThenClosed) {
    constexpr int kProducers = 4;
    constexpr int kItems = 1000;
    auto [tx, rx] = mp::channel<std::pair<int, int>>();
    std::promise<TaskOutcome<std::string>> done;
    spawn_cancellable(
        [](mp::Receiver<std::pair<int, int>> rx) -> asio::awaitable<std::string> {
            // next[p] is the sequence number expected next from producer p; operator[] starts it
            // at 0. If producer 2's items came 0, 1, 3, the check would fail at 3 because next[2]
            // is 2.
            std::map<int, int> next;
            int count = 0;
            for (;;) {
                auto v = co_await rx.recv();
                auto* item = std::get_if<0>(&v);
                // Any result other than an item ends the loop: here the Closed that comes once
                // every sender is dropped.
                if (!item) break;
                if (item->second != next[item->first]++) co_return "out of order";
                ++count;
            }
            co_return std::to_string(count);
        }(std::move(rx)),
        [&](TaskOutcome<std::string> o) { done.set_value(std::move(o)); });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // Each thread holds its own copy of the sender, so the channel stays open until all of
        // them and the original are gone.
        producers.emplace_back([tx = tx, p]() mutable {
            for (int i = 0; i < kItems; ++i) EXPECT_TRUE(tx.send({p, i}));
        });
    }
    { auto gone = std::move(tx); }
    // Once the threads are joined, their copies are destroyed; with the original already dropped,
    // the receiver gets Closed after the 4 × 1000 = 4000 items.
    for (auto& t : producers) t.join();
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(value_of(f.get()), std::to_string(kProducers * kItems));
}

TEST(Mpsc, QueuedItemsComeBeforeClosed) {
    auto [tx, rx] = mp::channel<int>();
    // Empty, not Closed: nothing has been sent, but a sender still exists.
    EXPECT_TRUE(std::holds_alternative<mp::Empty>(rx.try_recv()));
    tx.send(1);
    tx.send(2);
    { auto gone = std::move(tx); }
    EXPECT_EQ(std::get<0>(rx.try_recv()), 1);
    EXPECT_EQ(std::get<0>(rx.try_recv()), 2);
    EXPECT_TRUE(std::holds_alternative<mp::Closed>(rx.try_recv()));
}

TEST(Mpsc, ReceiverGoneMakesSendFailAndFreesQueuedItems) {
    auto token = std::make_shared<int>(0);
    auto [tx, rx] = mp::channel<std::shared_ptr<int>>();
    EXPECT_TRUE(tx.send(token));
    // Two owners: the test's token and the copy waiting in the queue.
    EXPECT_EQ(token.use_count(), 2);
    { auto gone = std::move(rx); }
    // Destroying the receiver destroyed the queued copy.
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(token));
    // The refused value is not kept by the channel: the count stays 1.
    EXPECT_EQ(token.use_count(), 1);
}

TEST(Mpsc, WaitingReceiverSeesCloseWhenLastSenderDropped) {
    auto [tx, rx] = mp::channel<int>();
    // A second sender, so dropping the first does not close the channel.
    auto tx2 = tx;
    std::atomic<bool> started{false};
    std::promise<TaskOutcome<bool>> done;
    spawn_cancellable(
        [](mp::Receiver<int> rx, std::atomic<bool>* started) -> asio::awaitable<bool> {
            started->store(true);
            auto v = co_await rx.recv();
            co_return std::holds_alternative<mp::Closed>(v);
        }(std::move(rx), &started),
        [&](TaskOutcome<bool> o) { done.set_value(std::move(o)); });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    { auto gone = std::move(tx); }
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);  // one sender is left
    // The last sender is dropped on another thread, which must still wake the waiting receiver.
    std::thread([tx2 = std::move(tx2)]() mutable { auto gone = std::move(tx2); }).join();
    ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(value_of(f.get()));
}

TEST(Mpsc, CancelledRecvTakesNothing) {
    auto [tx, rx] = mp::channel<int>();
    std::atomic<bool> started{false};
    std::promise<TaskOutcome<int>> done;
    auto task = spawn_cancellable(
        [](mp::Receiver<int>& rx, std::atomic<bool>* started) -> asio::awaitable<int> {
            started->store(true);
            auto v = co_await rx.recv();
            co_return std::get<0>(v);
        }(rx, &started),
        [&](TaskOutcome<int> o) { done.set_value(std::move(o)); });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    task.cancel();
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<Cancelled>(f.get()));
    tx.send(4);
    tx.send(5);
    auto got = value_of(run_blocking([](mp::Receiver<int>& rx) -> asio::awaitable<int> {
        auto a = co_await rx.recv();
        auto b = co_await rx.recv();
        co_return std::get<0>(a) * 10 + std::get<0>(b);
    }(rx)));
    // 4 * 10 + 5 = 45: the cancelled recv took neither item, and the next two recvs get them in
    // order.
    EXPECT_EQ(got, 45);
}
