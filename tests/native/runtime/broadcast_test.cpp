#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/broadcast.hpp"
#include "test_support.hpp"

using namespace qn::runtime;
using namespace qn::runtime::test;
namespace bc = qn::runtime::broadcast;

namespace {

// Text form of one receive result: the item, "L<n>", "C" or "E".
template <class R>
std::string show(const R& r) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, bc::Lagged>) return "L" + std::to_string(v.missed);
            else if constexpr (std::is_same_v<V, bc::Closed>) return "C";
            else if constexpr (std::is_same_v<V, bc::Empty>) return "E";
            else return std::to_string(v);
        },
        r);
}

// An item that counts its live copies through a shared token.
struct Tracked {
    std::shared_ptr<int> token;
};

}  // namespace

// Scripts of sends ("s<n>": send the next n numbers) and receives ("r<n>": n try_recv calls),
// with the results of the receives.
TEST(Broadcast, LagCountsAndOrder) {
    struct Case { std::size_t capacity; std::string script; std::string expected; };
    const Case cases[] = {
        {4, "s4 r5", "0 1 2 3 E"},
        {4, "s5 r5", "L1 1 2 3 4"},
        {4, "s10 r6", "L6 6 7 8 9 E"},
        {1, "s3 r3", "L2 2 E"},
        {4, "s4 r2 s5 r6", "0 1 L3 5 6 7 8 E"},
        {3, "s2 r1 s2 r4", "0 1 2 3 E"},
        {3, "s1 r1 s4 r1 s1 r4", "0 L1 L1 3 4 5"},  // lagged twice
        {16384, "s16385 r2", "L1 1"},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = bc::channel<int>(c.capacity);
        std::istringstream ops(c.script);
        std::string op;
        std::vector<std::string> got;
        int next = 0;
        while (ops >> op) {
            int n = std::stoi(op.substr(1));
            for (int i = 0; i < n; ++i) {
                if (op[0] == 's') {
                    auto r = tx.send(next++);
                    ASSERT_EQ(r.index(), 0u);
                    EXPECT_EQ(std::get<0>(r), 1u);
                } else {
                    got.push_back(show(rx.try_recv()));
                }
            }
        }
        std::string joined;
        for (const auto& g : got) joined += (joined.empty() ? "" : " ") + g;
        EXPECT_EQ(joined, c.expected) << "capacity " << c.capacity << ", " << c.script;
    }
}

TEST(Broadcast, EveryReceiverGetsEveryLaterItem) {
    auto [tx, rx1] = bc::channel<int>(8);
    tx.send(1);
    auto rx2 = tx.subscribe();  // late: sees only what follows
    auto rx3 = rx1;             // copy: sees what rx1 still has to see
    EXPECT_EQ(tx.receiver_count(), 3u);
    auto sent = tx.send(2);
    ASSERT_EQ(sent.index(), 0u);
    EXPECT_EQ(std::get<0>(sent), 3u);
    EXPECT_EQ(show(rx1.try_recv()), "1");
    EXPECT_EQ(show(rx1.try_recv()), "2");
    EXPECT_EQ(show(rx1.try_recv()), "E");
    EXPECT_EQ(show(rx2.try_recv()), "2");
    EXPECT_EQ(show(rx2.try_recv()), "E");
    EXPECT_EQ(show(rx3.try_recv()), "1");
    EXPECT_EQ(show(rx3.try_recv()), "2");
    EXPECT_EQ(show(rx3.try_recv()), "E");
}

TEST(Broadcast, SendWithoutReceiverHandsTheItemBack) {
    auto [tx, rx] = bc::channel<std::string>(4);
    EXPECT_TRUE(tx.may_have_receivers());
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_FALSE(tx.may_have_receivers());
    EXPECT_FALSE(bc::Sender<std::string>().may_have_receivers());
    auto r = tx.send("chunk");
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r).value, "chunk");
    auto late = tx.subscribe();  // nothing was stored for it
    EXPECT_TRUE(tx.may_have_receivers());
    {
        auto copy = late;  // a copy counts until it goes
        { auto gone = std::move(late); }
        EXPECT_TRUE(tx.may_have_receivers());
        late = std::move(copy);
    }
    EXPECT_TRUE(std::holds_alternative<bc::Empty>(late.try_recv()));
    tx.send("next");
    auto got = late.try_recv();
    ASSERT_EQ(got.index(), 0u);
    EXPECT_EQ(std::get<0>(got), "next");
}

TEST(Broadcast, ClosedAfterHeldItemsWhenLastSenderGoes) {
    auto [tx, rx] = bc::channel<int>(4);
    auto tx2 = tx;
    tx.send(1);
    { auto gone = std::move(tx); }
    tx2.send(2);  // one sender remains: still open
    EXPECT_EQ(show(rx.try_recv()), "1");
    { auto gone = std::move(tx2); }
    EXPECT_EQ(show(rx.try_recv()), "2");
    EXPECT_EQ(show(rx.try_recv()), "C");
    EXPECT_EQ(show(rx.try_recv()), "C");
}

TEST(Broadcast, LaggedThenClosed) {
    auto [tx, rx] = bc::channel<int>(2);
    for (int i = 0; i < 5; ++i) tx.send(i);
    { auto gone = std::move(tx); }
    std::string joined;
    for (int i = 0; i < 4; ++i) joined += show(rx.try_recv()) + " ";
    EXPECT_EQ(joined, "L3 3 4 C ");
}

TEST(Broadcast, WaitingReceiverSeesCloseWhenLastSenderDropped) {
    auto [tx, rx] = bc::channel<int>(4);
    std::atomic<bool> waiting{false};
    std::promise<TaskOutcome<std::string>> done;
    spawn_cancellable(
        [](bc::Receiver<int> rx, std::atomic<bool>* waiting) -> asio::awaitable<std::string> {
            auto first = co_await rx.recv();
            waiting->store(true);
            auto second = co_await rx.recv();  // suspends until the sender is dropped
            co_return show(first) + " " + show(second);
        }(std::move(rx), &waiting),
        [&](TaskOutcome<std::string> o) { done.set_value(std::move(o)); });
    tx.send(7);
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    std::this_thread::sleep_for(20ms);  // let it suspend in the second recv
    std::thread([tx = std::move(tx)]() mutable { auto gone = std::move(tx); }).join();
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(value_of(f.get()), "7 C");
}

TEST(Broadcast, CancelledRecvTakesNothing) {
    using namespace qn::runtime::awaitable_operators;
    auto [tx, rx] = bc::channel<int>(4);
    // `||` flattens the result variants: the timer's alternative is std::monostate.
    auto timer_won = value_of(run_blocking([](bc::Receiver<int>& rx) -> asio::awaitable<bool> {
        auto v = co_await (rx.recv() || sleep_for(5ms));
        co_return std::holds_alternative<std::monostate>(v);
    }(rx)));
    EXPECT_TRUE(timer_won);
    tx.send(5);
    // A recv cancelled through its task, while it waits.
    std::promise<TaskOutcome<int>> done;
    auto [tx2, rx2] = bc::channel<int>(4);
    std::atomic<bool> started{false};
    auto task = spawn_cancellable(
        [](bc::Receiver<int>& rx, std::atomic<bool>* started) -> asio::awaitable<int> {
            started->store(true);
            auto v = co_await rx.recv();
            co_return std::get<0>(v);
        }(rx2, &started),
        [&](TaskOutcome<int> o) { done.set_value(std::move(o)); });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    task.cancel();
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<Cancelled>(f.get()));
    tx2.send(9);
    // Both receivers still work and lost nothing.
    EXPECT_EQ(value_of(run_blocking([](bc::Receiver<int>& a, bc::Receiver<int>& b) -> asio::awaitable<std::string> {
                  auto x = co_await a.recv();
                  auto y = co_await b.recv();
                  co_return show(x) + " " + show(y);
              }(rx, rx2))),
              "5 9");
}

TEST(Broadcast, ItemsAreReleasedOnceEveryReceiverTookThem) {
    auto token = std::make_shared<int>(0);
    auto [tx, rx1] = bc::channel<Tracked>(4);
    auto rx2 = tx.subscribe();
    tx.send(Tracked{token});
    EXPECT_EQ(token.use_count(), 2);  // ours and the stored item
    {
        auto got = rx1.try_recv();
        ASSERT_EQ(got.index(), 0u);
        EXPECT_EQ(std::get<0>(got).token, token);  // a copy of its own
    }
    EXPECT_EQ(token.use_count(), 2);  // still held for rx2
    { auto got = rx2.try_recv(); }
    EXPECT_EQ(token.use_count(), 1);

    // A receiver that leaves releases what it has not taken.
    tx.send(Tracked{token});
    { auto got = rx1.try_recv(); }
    EXPECT_EQ(token.use_count(), 2);
    { auto gone = std::move(rx2); }
    EXPECT_EQ(token.use_count(), 1);

    // A receiver that never reads keeps an item until `capacity` newer ones replace it.
    auto other = std::make_shared<int>(1);
    tx.send(Tracked{token});
    for (int i = 0; i < 3; ++i) tx.send(Tracked{other});
    EXPECT_EQ(token.use_count(), 2);
    tx.send(Tracked{other});
    EXPECT_EQ(token.use_count(), 1);
}

// An item owed to one receiver alone reaches it without a copy; as soon as a second receiver
// is owed it (subscribed before the send, or copied from one that still has to take it), every
// receiver gets a copy of its own and the stored item stays intact for the others.
TEST(Broadcast, ItemOwedToOneReceiverIsMovedNotCopied) {
    struct Counted {
        std::shared_ptr<int> copies;
        std::string text;
        Counted(std::shared_ptr<int> c, std::string t) : copies(std::move(c)), text(std::move(t)) {}
        Counted(const Counted& o) : copies(o.copies), text(o.text) { ++*copies; }
        Counted(Counted&&) noexcept = default;
        Counted& operator=(const Counted& o) {
            copies = o.copies;
            text = o.text;
            ++*copies;
            return *this;
        }
        Counted& operator=(Counted&&) noexcept = default;
    };
    struct Case {
        const char* name;
        int extra_subscribed;   // receivers subscribed before the send, besides the first
        bool copy_first;        // a copy of the first receiver made before it takes the item
        int expected_copies;
    };
    const Case cases[] = {
        {"one receiver", 0, false, 0},
        {"two receivers", 1, false, 2},
        {"a copied receiver", 0, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto copies = std::make_shared<int>(0);
        auto [tx, rx] = bc::channel<Counted>(4);
        std::vector<bc::Receiver<Counted>> others;
        for (int i = 0; i < c.extra_subscribed; ++i) others.push_back(tx.subscribe());
        tx.send(Counted(copies, "payload"));
        if (c.copy_first) others.push_back(rx);
        others.insert(others.begin(), std::move(rx));
        for (auto& r : others) {
            auto got = r.try_recv();
            ASSERT_EQ(got.index(), 0u);
            EXPECT_EQ(std::get<0>(got).text, "payload");
        }
        EXPECT_EQ(*copies, c.expected_copies);
    }
}

// Several sender threads, several asynchronous receivers: each receiver gets every item, in
// each sender's order; with a small capacity the lost items are counted exactly.
TEST(Broadcast, ConcurrentSendersAndReceivers) {
    for (std::size_t capacity : {std::size_t{4096}, std::size_t{8}}) {
        constexpr int kSenders = 4;
        constexpr int kItems = 500;
        constexpr int kReceivers = 3;
        auto [tx, rx] = bc::channel<std::pair<int, int>>(capacity);
        std::vector<std::future<TaskOutcome<std::string>>> results;
        for (int r = 0; r < kReceivers; ++r) {
            auto promise = std::make_shared<std::promise<TaskOutcome<std::string>>>();
            results.push_back(promise->get_future());
            spawn_cancellable(
                [](bc::Receiver<std::pair<int, int>> rx) -> asio::awaitable<std::string> {
                    std::map<int, int> last;
                    std::uint64_t items = 0, missed = 0;
                    for (;;) {
                        auto v = co_await rx.recv();
                        if (auto* item = std::get_if<0>(&v)) {
                            auto [who, seq] = *item;
                            auto it = last.find(who);
                            if (it != last.end() && seq <= it->second) co_return "out of order";
                            last[who] = seq;
                            ++items;
                        } else if (auto* lag = std::get_if<bc::Lagged>(&v)) {
                            missed += lag->missed;
                        } else {
                            break;
                        }
                    }
                    co_return std::to_string(items + missed) + (missed ? " lagged" : "");
                }(tx.subscribe()),
                [promise](TaskOutcome<std::string> o) { promise->set_value(std::move(o)); });
        }
        { auto gone = std::move(rx); }
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back([tx = tx, s]() mutable {
                for (int i = 0; i < kItems; ++i) tx.send({s, i});
            });
        }
        for (auto& t : senders) t.join();
        { auto gone = std::move(tx); }
        for (auto& f : results) {
            ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
            auto text = value_of(f.get());
            EXPECT_EQ(text.substr(0, text.find(' ')), std::to_string(kSenders * kItems))
                << "capacity " << capacity << ": " << text;
            if (capacity >= kSenders * kItems) {
                EXPECT_EQ(text, std::to_string(kSenders * kItems));
            }
        }
    }
}

TEST(Broadcast, ZeroCapacityIsRejected) {
    EXPECT_THROW(bc::channel<int>(0), std::invalid_argument);
}
