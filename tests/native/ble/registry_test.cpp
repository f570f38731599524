// The callback registry: replacement, queries, re-entrant registration and concurrent runs, and
// the order in which a peripheral's connection states are delivered; the registry of the
// peripherals' turns; and the exported C entry for disconnecting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "ble/lib.hpp"
#include "ble/peripheral_turns.hpp"
#include "common/log_capture.hpp"
#include "runtime/test_support.hpp"

using namespace qn::ble;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLib = "qn_device_sdk::ble::lib";
const std::string kId = "00000000-0000-0000-0000-aabbccddee01";

// Tests that register callbacks leave a no-op in every slot: a callback that refers to a finished
// test's locals must never be run by a later test.
class BleCallbackRegistry : public ::testing::Test {
protected:
    void TearDown() override {
        register_adapter_state_callback([](CentralAdapterState) {});
        register_device_discovered_callback([](ScanResult) {});
        register_scan_result_callback([](ScanResult) {});
        register_connection_state_callback([](std::string, ConnectionState) {});
        register_received_data_callback([](std::string, std::vector<std::uint8_t>) {});
        register_battery_level_callback([](std::string, std::uint8_t) {});
        register_device_info_callback([](std::string, BLEDeviceInfo) {});
    }
};

// The registry is process-wide and a slot cannot be emptied again, so the slots are empty only
// in a process where nothing was registered yet: this test runs its checks in a process of its
// own (the death-test machinery starts the test binary anew for it), whatever ran before.
TEST_F(BleCallbackRegistry, EmptySlotsDropTheirArgumentsButConnectionStateStillLogs) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto in_a_fresh_process = [] {
        auto& sink = qn::test::capture_sink(qn::log::LevelFilter::Debug);
        sink.take();
        const bool empty = !is_device_discovered_callback_set() && !is_scan_result_callback_set() &&
                           !is_device_info_callback_set();
        run_scan_result_callback(ScanResult{kId, "N/A", 0, false, 0});
        run_received_data_callback(kId, {1, 2, 3});
        run_battery_level_callback(kId, 50);
        run_connection_state_callback(kId, ConnectionState::Disconnecting);
        const auto lines = sink.take();
        const std::vector<qn::test::LogLine> expected{
            {qn::log::Level::Debug, std::string(kLib), "run_connection_state_callback: " + kId + ", Disconnecting"}};
        if (!empty) std::cerr << "a slot was set in a fresh process\n";
        for (const auto& l : lines) std::cerr << "record: " << l << "\n";
        std::exit(empty && lines == expected ? 0 : 1);
    };
    EXPECT_EXIT(in_a_fresh_process(), ::testing::ExitedWithCode(0), "");
}

TEST_F(BleCallbackRegistry, RegisteringReplacesAndQueriesTurnTrue) {
    std::vector<std::string> calls;
    register_device_info_callback([&](std::string id, BLEDeviceInfo info) { calls.push_back("first " + id + info.model); });
    EXPECT_TRUE(is_device_info_callback_set());
    run_device_info_callback(kId, BLEDeviceInfo{"", "M1", "", "", ""});
    register_device_info_callback([&](std::string id, BLEDeviceInfo info) { calls.push_back("second " + id + info.model); });
    EXPECT_TRUE(is_device_info_callback_set());
    run_device_info_callback(kId, BLEDeviceInfo{"", "M2", "", "", ""});
    EXPECT_EQ(calls, (std::vector<std::string>{"first " + kId + "M1", "second " + kId + "M2"}));

    std::vector<std::uint8_t> levels;
    register_battery_level_callback([&](std::string, std::uint8_t level) { levels.push_back(level); });
    run_battery_level_callback(kId, 100);
    EXPECT_EQ(levels, std::vector<std::uint8_t>{100});
}

// Sets a flag when destroyed, so a test can see when the registry released a callback.
struct Sentinel {
    std::atomic<bool>* destroyed;
    ~Sentinel() { destroyed->store(true); }
};

TEST_F(BleCallbackRegistry, CallbackMayReplaceItselfAndLivesUntilItsCallReturns) {
    std::atomic<bool> destroyed{false};
    auto sentinel = std::shared_ptr<Sentinel>(new Sentinel{&destroyed});
    std::vector<std::string> seen;
    register_connection_state_callback([sentinel, &seen, &destroyed](std::string id, ConnectionState state) {
        seen.push_back("old " + std::string(name_of(state)));
        // Registering into the slot that is running must neither deadlock nor free this callback
        // while it runs.
        register_connection_state_callback(
            [&seen](std::string, ConnectionState s) { seen.push_back("new " + std::string(name_of(s))); });
        EXPECT_FALSE(destroyed.load());
        seen.push_back(id);
    });
    sentinel.reset();  // the registry holds the only reference now
    EXPECT_FALSE(destroyed.load());
    run_connection_state_callback(kId, ConnectionState::Connecting);
    EXPECT_TRUE(destroyed.load());
    run_connection_state_callback(kId, ConnectionState::Connected);
    EXPECT_EQ(seen, (std::vector<std::string>{"old Connecting", kId, "new Connected"}));
}

TEST_F(BleCallbackRegistry, RunsAndRegistrationsDoNotWaitForARunningCallback) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> entered;
    register_received_data_callback([&, released](std::string, std::vector<std::uint8_t>) {
        entered.set_value();
        released.wait();
    });
    std::thread blocked([] { run_received_data_callback(kId, {1}); });
    entered.get_future().wait();

    // Another slot runs, and the same slot is registered anew, while that callback is blocked.
    std::atomic<int> level{-1};
    register_battery_level_callback([&](std::string, std::uint8_t l) { level = l; });
    auto other = std::async(std::launch::async, [] { run_battery_level_callback(kId, 7); });
    auto replace = std::async(std::launch::async, [] {
        register_received_data_callback([](std::string, std::vector<std::uint8_t>) {});
    });
    EXPECT_EQ(other.wait_for(qn::runtime::test::kPatience), std::future_status::ready);
    EXPECT_EQ(replace.wait_for(qn::runtime::test::kPatience), std::future_status::ready);
    EXPECT_EQ(level.load(), 7);
    release.set_value();
    blocked.join();
}

// A delivery of a peripheral's states never waits for a callback that another thread runs for
// it: the states queued meanwhile are delivered by that thread, after its callback, in order.
TEST_F(BleCallbackRegistry, StatesQueuedWhileACallbackRunsFollowItInOrderAndNobodyWaits) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> entered;
    std::mutex m;
    std::vector<ConnectionState> seen;
    register_connection_state_callback([&, released](std::string, ConnectionState state) {
        {
            std::lock_guard<std::mutex> lock(m);
            seen.push_back(state);
        }
        if (state == ConnectionState::Connecting) {
            entered.set_value();
            released.wait();
        }
    });
    std::thread blocked([] { run_connection_state_callback(kId, ConnectionState::Connecting); });
    entered.get_future().wait();

    auto others = std::async(std::launch::async, [] {
        queue_connection_state(kId, ConnectionState::Connected);
        run_connection_state_callback(kId, ConnectionState::Disconnecting);
        deliver_connection_states(kId);
    });
    EXPECT_EQ(others.wait_for(qn::runtime::test::kPatience), std::future_status::ready);
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(seen, std::vector<ConnectionState>{ConnectionState::Connecting});
    }
    release.set_value();
    blocked.join();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(seen, (std::vector<ConnectionState>{ConnectionState::Connecting, ConnectionState::Connected,
                                                  ConnectionState::Disconnecting}));
}

// A callback that throws leaves no delivery stuck behind it.
TEST_F(BleCallbackRegistry, AThrowingCallbackDoesNotStopLaterDeliveries) {
    std::vector<ConnectionState> seen;
    register_connection_state_callback([&](std::string, ConnectionState state) {
        seen.push_back(state);
        if (state == ConnectionState::Connecting) throw std::runtime_error("callback fault");
    });
    EXPECT_THROW(run_connection_state_callback(kId, ConnectionState::Connecting), std::runtime_error);
    run_connection_state_callback(kId, ConnectionState::Connected);
    EXPECT_EQ(seen, (std::vector<ConnectionState>{ConnectionState::Connecting, ConnectionState::Connected}));
}

// ---- the peripherals' turns -------------------------------------------------------------------

const Uuid kFirst = *Uuid::parse("00000000-0000-0000-0000-aabbccddee11");
const Uuid kSecond = *Uuid::parse("00000000-0000-0000-0000-aabbccddee12");
const Uuid kThird = *Uuid::parse("00000000-0000-0000-0000-aabbccddee13");

PeripheralTurn turn_of(PeripheralPlace& place) {
    return qn::runtime::test::value_of(qn::runtime::test::run_blocking(place.acquire()));
}

// What a case keeps of the queues while the registry is looked at.
struct Held {
    std::vector<PeripheralPlace> places;
    std::vector<PeripheralTurn> turns;
};

struct KeptCase {
    const char* what;
    std::function<Held(PeripheralTurns&)> hold;
    std::size_t entries;  // the peripherals whose entries live meanwhile
};

// An entry lives while a place or turn of its queue does, whether waiting, held or spent, and is
// pruned at the next lookup once none does.
TEST(PeripheralTurns, AnEntryLivesWhileAPlaceOrTurnOfItDoesAndIsPrunedOnceNoneDoes) {
    const std::vector<KeptCase> cases = {
        {"a place", [](PeripheralTurns& t) {
             Held h;
             h.places.push_back(t.place(kFirst));
             return h;
         }, 1},
        {"two places of one peripheral", [](PeripheralTurns& t) {
             Held h;
             h.places.push_back(t.place(kFirst));
             h.places.push_back(t.place(kFirst));
             return h;
         }, 1},
        {"a turn whose place is gone", [](PeripheralTurns& t) {
             Held h;
             auto place = t.place(kFirst);
             h.turns.push_back(turn_of(place));
             return h;
         }, 1},
        {"a place waiting behind a turn", [](PeripheralTurns& t) {
             Held h;
             auto place = t.place(kFirst);
             h.turns.push_back(turn_of(place));
             h.places.push_back(t.place(kFirst));
             return h;
         }, 1},
        {"a place of each of two peripherals", [](PeripheralTurns& t) {
             Held h;
             h.places.push_back(t.place(kFirst));
             h.places.push_back(t.place(kSecond));
             return h;
         }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PeripheralTurns turns;
        {
            Held held = c.hold(turns);
            auto other = turns.place(kThird);  // a lookup prunes nothing that is held
            EXPECT_EQ(turns.size(), c.entries + 1);
        }
        auto again = turns.place(kThird);
        EXPECT_EQ(turns.size(), 1u) << "the entries nobody holds any more are pruned at the next lookup";
    }
}

// Places of one peripheral wait for each other, in the order they were taken; those of another
// peripheral do not wait for them.
TEST(PeripheralTurns, OnePeripheralsPlacesWaitForEachOtherOthersDoNot) {
    using qn::runtime::test::run_blocking;
    PeripheralTurns turns;
    auto first = turns.place(kFirst);
    auto second = turns.place(kFirst);
    auto elsewhere = turns.place(kSecond);
    PeripheralTurn held = turn_of(first);
    EXPECT_TRUE(held);
    EXPECT_TRUE(turn_of(elsewhere));
    auto waiting = std::async(std::launch::async, [&] { return turn_of(second); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "the second place went ahead of the first";
    held.release();
    ASSERT_EQ(waiting.wait_for(qn::runtime::test::kPatience), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
}

TEST(DisconnectBleExport, ReturnsTheOperationUnstartedAndItRunsWhenAwaited) {
    auto& sink = qn::test::capture_sink(qn::log::LevelFilter::Debug);
    sink.take();
    asio::awaitable<void> op = ::disconnect_ble(kId.data(), kId.size());
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(sink.take().empty()) << "calling the export must not start the operation";

    qn::runtime::test::value_of(qn::runtime::test::run_blocking(std::move(op)));
    auto lines = qn::test::lines_of(sink.take(), kLib);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, qn::log::Level::Error);
    EXPECT_EQ(lines[0].message, "No central adapter available.");
}

TEST(BleOperations, WithoutACentralEveryOperationLogsAndEnds) {
    auto& sink = qn::test::capture_sink(qn::log::LevelFilter::Debug);
    sink.take();
    using qn::runtime::test::run_blocking;
    using qn::runtime::test::value_of;
    // Even an id that is no UUID: the central is checked first.
    auto connect_ok = [](std::string id) -> asio::awaitable<bool> {
        auto made = co_await connect_ble(std::move(id));
        co_return made.ok() && made.value().empty();
    };
    EXPECT_TRUE(value_of(run_blocking(connect_ok("not an id"))));
    EXPECT_TRUE(value_of(run_blocking(disconnect_ble(kId))).ok());
    EXPECT_TRUE(value_of(run_blocking(write_value(kId, {1, 2, 3}))).ok());
    auto lines = qn::test::lines_of(sink.take(), kLib);
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& l : lines) {
        EXPECT_EQ(l.level, qn::log::Level::Error);
        EXPECT_EQ(l.message, "No central adapter available.");
    }
}

}  // namespace
