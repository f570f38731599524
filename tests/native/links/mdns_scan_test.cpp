// The scan's choice among browse events, its log records, and the daemon's life cycle as the
// scan and stop operations see it (no network: the daemon never opens its socket here).
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.hpp"
#include "runtime/test_support.hpp"
#include "utils/mdns.hpp"

// One allocation failure on demand, on the daemon's thread: the one way its thread ends on its
// own. It goes to whichever daemon thread allocates first, so it is planted only while no thread
// of another daemon is left. The replaced operators allocate with malloc as the defaults do.
namespace {
std::atomic<bool> g_starve_mdns_thread{false};  // cleared by the failure it asks for

bool on_mdns_thread() {
    char name[16] = {};
    return prctl(PR_GET_NAME, name) == 0 && std::strcmp(name, "mDNS_daemon") == 0;
}

void* allocate(std::size_t n) {
    if (g_starve_mdns_thread.load(std::memory_order_relaxed) && on_mdns_thread() && g_starve_mdns_thread.exchange(false)) {
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using qn::Result;
using qn::log::Level;
using qn::runtime::test::eventually;
using qn::runtime::test::run_blocking;
using qn::runtime::test::value_of;
using qn::test::LogLine;
using namespace qn::utils;
using namespace qn::utils::mdns;

constexpr std::string_view kTarget = "qn_device_sdk::utils::mdns";
constexpr const char* kType = "_quorin-eeg._tcp.local.";

// Lines of the mDNS target, with the elapsed time of "At {}: ..." lines replaced by <t>.
std::vector<LogLine> mdns_lines() {
    auto lines = qn::test::lines_of(qn::test::capture_sink().take(), kTarget);
    for (auto& l : lines) {
        if (l.message.rfind("At ", 0) == 0) {
            auto colon = l.message.find(": ");
            if (colon != std::string::npos) l.message = "At <t>" + l.message.substr(colon);
        }
    }
    return lines;
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// "address port" of a found service, or the error text.
asio::awaitable<std::string> outcome_of(asio::awaitable<Result<ServiceAddress>> scan) {
    auto r = co_await std::move(scan);
    co_return r.ok() ? r.value().first.to_string() + " " + std::to_string(r.value().second) : r.error().message();
}

ResolvedService service(const std::string& label, std::vector<std::string> addrs,
                        std::vector<TxtProperty> props = {}, std::uint16_t port = 4321) {
    ResolvedService s;
    s.fullname = label + "._quorin-eeg._tcp.local.";
    s.host = label + ".local.";
    s.port = port;
    for (const auto& a : addrs) s.addresses.push_back(asio::ip::make_address(a));
    s.properties = std::move(props);
    return s;
}

std::string resolved_line(const std::string& label, std::uint16_t port = 4321) {
    return "At <t>: Resolved a new service: " + label + "._quorin-eeg._tcp.local.\n host: " + label +
           ".local.\n port: " + std::to_string(port);
}

struct Case {
    const char* name;
    std::optional<std::string> with_sn;
    std::vector<BrowseEvent> events;
    std::string outcome;  // "address port" or the error text
    std::vector<std::pair<Level, std::string>> lines;
};

TEST(MdnsScan, ChoosesTheFirstSuitableService) {
    qn::test::capture_sink();
    qn::log::set_max_level(qn::log::LevelFilter::Debug);
    const TxtProperty model{"model", bytes("QC-1")};
    const std::vector<Case> cases = {
        {"without a serial number the first resolved service with an address is taken",
         std::nullopt,
         {SearchStarted{kType}, ServiceFound{kType, "a._quorin-eeg._tcp.local."},
          ServiceResolved{service("a", {"10.0.0.1"}, {model, {"sn", bytes("Y")}})}},
         "10.0.0.1 4321",
         {{Level::Debug, "At <t>: SearchStarted(\"_quorin-eeg._tcp.local.\")"},
          {Level::Debug, "At <t>: ServiceFound(\"_quorin-eeg._tcp.local.\", \"a._quorin-eeg._tcp.local.\")"},
          {Level::Debug, resolved_line("a")},
          {Level::Info, "Resolved Address: 10.0.0.1"}}},
        {"a service without an address is skipped",
         std::nullopt,
         {ServiceResolved{service("a", {})}, ServiceResolved{service("b", {"10.0.0.2"}, {}, 80)}},
         "10.0.0.2 80",
         {{Level::Debug, resolved_line("a")},
          {Level::Warn, "No address found for service: a._quorin-eeg._tcp.local."},
          {Level::Debug, resolved_line("b", 80)},
          {Level::Info, "Resolved Address: 10.0.0.2"}}},
        {"two addresses: both are logged, the first is returned",
         std::nullopt,
         {ServiceResolved{service("a", {"fd00::7", "10.0.0.3"})}},
         "fd00::7 4321",
         {{Level::Debug, resolved_line("a")},
          {Level::Info, "Resolved Address: fd00::7"},
          {Level::Info, "Resolved Address: 10.0.0.3"}}},
        {"a link-local IPv6 address, which has no interface here, is passed over for another",
         std::nullopt,
         {ServiceResolved{service("a", {"fe80::7", "10.0.0.3"})}, ServiceResolved{service("b", {"fe80::8"})}},
         "10.0.0.3 4321",
         {{Level::Debug, resolved_line("a")},
          {Level::Info, "Resolved Address: fe80::7"},
          {Level::Info, "Resolved Address: 10.0.0.3"}}},
        {"only link-local addresses: the first is returned",
         std::nullopt,
         {ServiceResolved{service("b", {"fe80::8", "fe80::9"})}},
         "fe80::8 4321",
         {{Level::Debug, resolved_line("b")},
          {Level::Info, "Resolved Address: fe80::8"},
          {Level::Info, "Resolved Address: fe80::9"}}},
        {"another serial number is skipped after its SN line",
         "X",
         {ServiceResolved{service("a", {"10.0.0.1"}, {model, {"sn", bytes("Y")}})},
          ServiceResolved{service("b", {"10.0.0.2"}, {{"sn", bytes("X")}})}},
         "10.0.0.2 4321",
         {{Level::Debug, resolved_line("a")},
          {Level::Info, "Resolved Address: 10.0.0.1"},
          {Level::Info, "Model: QC-1"},
          {Level::Info, "SN: Y"},
          {Level::Debug, resolved_line("b")},
          {Level::Info, "Resolved Address: 10.0.0.2"},
          {Level::Info, "SN: X"}}},
        {"a service without a serial number is taken",
         "X",
         {ServiceResolved{service("a", {"10.0.0.1"}, {model})}},
         "10.0.0.1 4321",
         {{Level::Debug, resolved_line("a")}, {Level::Info, "Resolved Address: 10.0.0.1"}, {Level::Info, "Model: QC-1"}}},
        {"the comparison is exact: case matters",
         "x",
         {ServiceResolved{service("a", {"10.0.0.1"}, {{"sn", bytes("X")}})}, ServiceResolved{service("b", {"10.0.0.2"})}},
         "10.0.0.2 4321",
         {{Level::Debug, resolved_line("a")},
          {Level::Info, "Resolved Address: 10.0.0.1"},
          {Level::Info, "SN: X"},
          {Level::Debug, resolved_line("b")},
          {Level::Info, "Resolved Address: 10.0.0.2"}}},
        {"a value that is not text reads as the empty text",
         "",
         {ServiceResolved{service("a", {"10.0.0.1"}, {{"sn", std::vector<std::uint8_t>{0xff}}})}},
         "10.0.0.1 4321",
         {{Level::Debug, resolved_line("a")}, {Level::Info, "Resolved Address: 10.0.0.1"}, {Level::Info, "SN: "}}},
        {"a stopped search ends with no service",
         "X",
         {ServiceRemoved{kType, "a._quorin-eeg._tcp.local."}, SearchStopped{kType}},
         "No service found",
         {{Level::Debug, "At <t>: ServiceRemoved(\"_quorin-eeg._tcp.local.\", \"a._quorin-eeg._tcp.local.\")"},
          {Level::Info, "SearchStopped"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mdns_lines();
        auto [tx, rx] = qn::runtime::mpsc::channel<BrowseEvent>();
        for (const auto& e : c.events) tx.send(e);
        tx = EventSender();  // the stream ends after these events
        EXPECT_EQ(value_of(run_blocking(outcome_of(accept_first_service(std::move(rx), c.with_sn)))), c.outcome);
        std::vector<LogLine> expected;
        for (const auto& [level, text] : c.lines) expected.push_back({level, std::string(kTarget), text});
        EXPECT_EQ(mdns_lines(), expected);
    }
}

TEST(MdnsScan, WaitsWithoutATimeLimitAndEndsWithItsStream) {
    auto [tx, rx] = qn::runtime::mpsc::channel<BrowseEvent>();
    auto result = std::async(std::launch::async, [events = std::move(rx)]() mutable {
        return value_of(run_blocking(outcome_of(accept_first_service(std::move(events), std::nullopt))));
    });
    EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
    tx.send(SearchStopped{kType});
    EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);  // stopped, but not ended yet
    tx = EventSender();
    ASSERT_EQ(result.wait_for(qn::runtime::test::kPatience), std::future_status::ready);
    EXPECT_EQ(result.get(), "No service found");
}

// Shuts down the daemon in the slot, if there is one, and empties the slot, without logging.
asio::awaitable<void> shut_down_the_slots_daemon() {
    auto guard = co_await MDNS_DAEMON().mutex.lock();
    if (auto& daemon = MDNS_DAEMON().daemon) {
        (void)daemon->shutdown();  // fails only when it is shut down already
        daemon.reset();
    }
}

// A daemon whose thread ended on its own (out of memory) refuses every browse; the next scan or
// stop, which take the daemon the same way, must make a new one instead of using it. (The stop
// stands for both here: a scan would browse the machine's real interfaces.)
TEST(MdnsScan, ADaemonWhoseThreadEndedOnItsOwnIsReplaced) {
    qn::test::capture_sink();
    qn::log::set_max_level(qn::log::LevelFilter::Debug);
    auto put_in_slot = [](std::shared_ptr<MdnsDaemon> daemon) -> asio::awaitable<void> {
        auto guard = co_await MDNS_DAEMON().mutex.lock();
        MDNS_DAEMON().daemon = std::move(daemon);
    };
    auto in_slot = []() -> asio::awaitable<std::shared_ptr<MdnsDaemon>> {
        auto guard = co_await MDNS_DAEMON().mutex.lock();
        co_return MDNS_DAEMON().daemon;
    };
    // The daemons of earlier tests (or of this one, repeated) are shut down, but their threads
    // may still be starting: one of them would take the failure meant for this daemon's thread.
    value_of(run_blocking(shut_down_the_slots_daemon()));
    ASSERT_TRUE(eventually([] { return MdnsDaemon::threads_running() == 0; }))
        << "an earlier daemon's thread did not end";
    g_starve_mdns_thread = true;  // the thread's first allocation fails
    auto daemon = MdnsDaemon::create();
    ASSERT_TRUE(daemon.ok()) << daemon.error().message();
    value_of(run_blocking(put_in_slot(daemon.value())));
    const auto deadline = std::chrono::steady_clock::now() + qn::runtime::test::kPatience;
    while (!daemon.value()->is_shut_down() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(g_starve_mdns_thread.exchange(false)) << "the daemon's thread allocated nothing";
    ASSERT_TRUE(daemon.value()->is_shut_down()) << "the daemon's thread did not end";
    EXPECT_FALSE(daemon.value()->browse(kType).ok());

    mdns_lines();
    value_of(run_blocking(stop_eeg_service_scan()));
    // A new daemon was made, stopped and shut down without a failure, and let go of.
    EXPECT_EQ(mdns_lines(), (std::vector<LogLine>{{Level::Info, std::string(kTarget), "Stopping mdns scan"}}));
    EXPECT_EQ(value_of(run_blocking(in_slot())), nullptr);
    EXPECT_TRUE(eventually([] { return MdnsDaemon::threads_running() == 0; })) << "a daemon's thread did not end";
}

// One test, because the daemon is process-wide. A stop shuts the daemon down and lets go of it:
// the next scan or stop makes a new one, so a second stop finds nothing to complain about. (A
// scan would browse the machine's real interfaces; the Python tests scan again after a stop in a
// private network namespace.)
TEST(MdnsScan, AStopShutsTheDaemonDownAndTheNextUseMakesANewOne) {
    qn::test::capture_sink();
    qn::log::set_max_level(qn::log::LevelFilter::Debug);
    mdns_lines();
    auto daemon_in_slot = []() -> asio::awaitable<std::shared_ptr<qn::utils::mdns::MdnsDaemon>> {
        auto guard = co_await MDNS_DAEMON().mutex.lock();
        co_return MDNS_DAEMON().daemon;
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        value_of(run_blocking(stop_eeg_service_scan()));
        EXPECT_EQ(mdns_lines(), (std::vector<LogLine>{{Level::Info, std::string(kTarget), "Stopping mdns scan"}}));
        EXPECT_EQ(value_of(run_blocking(daemon_in_slot())), nullptr);
    }
    EXPECT_TRUE(eventually([] { return MdnsDaemon::threads_running() == 0; })) << "a daemon's thread did not end";
}

}  // namespace
