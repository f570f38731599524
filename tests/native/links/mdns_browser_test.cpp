// The browser's protocol logic (BrowserState) driven with packets and time, and the daemon's
// life cycle without any network.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "links/dns_builder.hpp"
#include "utils/mdns_browser.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qn::utils::mdns;
using qn::test::dns::announcement;
using qn::test::dns::instance;
using qn::test::dns::kType;
using qn::test::dns::Packet;
namespace dns = qn::utils::dns;

// Every test browses this one type; the browse query for it goes out as question type 12 (PTR).
constexpr const char* kServiceType = "_quorin-eeg._tcp.local.";
using Clock = BrowserState::Clock;

// ended is true only when the channel reports Closed, that is, every sender is gone; otherwise the
// channel was just empty for now.
struct Events {
    std::vector<BrowseEvent> items;
    bool ended = false;
};

// Takes, without blocking, only the events already sent, in order, and stops at the first result
// that is not an event.
Events drain(EventReceiver& rx) {
    Events out;
    for (;;) {
        auto r = rx.try_recv();
        if (auto* e = std::get_if<BrowseEvent>(&r)) {
            out.items.push_back(std::move(*e));
        } else {
            out.ended = std::holds_alternative<qn::runtime::mpsc::Closed>(r);
            return out;
        }
    }
}

// Renders each event with debug_text, so a single comparison checks the whole sequence and its
// order.
std::vector<std::string> texts(const Events& e) {
    std::vector<std::string> out;
    for (const auto& ev : e.items) out.push_back(debug_text(ev));
    return out;
}

// Questions of every query packet, as "name type".
std::vector<std::string> questions(const std::vector<std::vector<std::uint8_t>>& packets) {
    std::vector<std::string> out;
    for (const auto& p : packets) {
        // A packet that fails to parse is flagged and skipped, so the remaining packets still
        // yield their questions.
        auto m = dns::parse_message(p);
        EXPECT_TRUE(m.ok());
        if (!m.ok()) continue;
        EXPECT_FALSE(m.value().is_response());
        // The numbers are the standard DNS record types: 12 PTR, 33 SRV, 16 TXT, 1 A, 28 AAAA.
        for (const auto& q : m.value().questions) out.push_back(q.name + " " + std::to_string(q.type));
    }
    return out;
}

// The state browses kServiceType from t0, and the sending end of the channel is moved into it, so
// rx sees every event the browse emits.
struct Fixture {
    BrowserState state;
    // Tests pass times as offsets from this single instant, so the results never depend on how
    // much real time passes.
    Clock::time_point t0 = Clock::now();
    EventReceiver rx;

    Fixture() {
        auto [tx, r] = qn::runtime::mpsc::channel<BrowseEvent>();
        rx = std::move(r);
        state.browse(kServiceType, std::move(tx), t0);
    }
    void feed(const Packet& p, std::chrono::seconds at = 0s) { state.handle_packet(p.bytes(), t0 + at); }
};

TEST(BrowserState, AnnouncementIsFoundAndResolved) {
    Fixture f;
    f.feed(announcement("Cap 1", "cap-1", 4321, {"model=QC-1", "sn=A17"}, {10, 0, 0, 5}));
    auto events = drain(f.rx);
    // SearchStarted comes from browse itself; one announcement then gives both the PTR (found) and
    // the SRV, TXT and A records (resolved).
    EXPECT_EQ(texts(events), (std::vector<std::string>{
                                 "SearchStarted(\"_quorin-eeg._tcp.local.\")",
                                 "ServiceFound(\"_quorin-eeg._tcp.local.\", \"Cap 1._quorin-eeg._tcp.local.\")",
                                 "ServiceResolved(\"Cap 1._quorin-eeg._tcp.local.\", host: \"cap-1.local.\", port: 4321, "
                                 "addresses: [10.0.0.5])",
                             }));
    // Index 2 is the ServiceResolved in the list checked above.
    const auto& s = std::get<ServiceResolved>(events.items[2]).service;
    EXPECT_EQ(s.property_text("model"), "QC-1");
    EXPECT_EQ(s.property_text("SN"), "A17");  // keys compare without case
    EXPECT_EQ(s.property_text("missing"), std::nullopt);
    EXPECT_FALSE(events.ended);
    // The same announcement again tells nothing new.
    f.feed(announcement("Cap 1", "cap-1", 4321, {"model=QC-1", "sn=A17"}, {10, 0, 0, 5}), 1s);
    EXPECT_TRUE(drain(f.rx).items.empty());
}

TEST(BrowserState, PropertyTextOfValuesThatAreNotText) {
    ResolvedService s;
    s.properties = {{"flag", std::nullopt},
                    {"bad", std::vector<std::uint8_t>{0xff, 0xfe}},
                    {"overlong", std::vector<std::uint8_t>{0xc0, 0xaf}},
                    {"surrogate", std::vector<std::uint8_t>{0xed, 0xa0, 0x80}},
                    {"cut", std::vector<std::uint8_t>{'a', 0xe2, 0x82}},
                    {"euro", std::vector<std::uint8_t>{0xe2, 0x82, 0xac}},
                    {"sn", std::vector<std::uint8_t>{'X'}},
                    {"SN", std::vector<std::uint8_t>{'Y'}}};
    // A key without a value reads as empty text, not as nullopt; only a key that is absent gives
    // nullopt.
    EXPECT_EQ(s.property_text("flag"), "");
    EXPECT_EQ(s.property_text("bad"), "");
    // An overlong encoding, an encoded surrogate and a sequence cut short all fail as UTF-8 and
    // give empty text, not a partial string.
    EXPECT_EQ(s.property_text("overlong"), "");
    EXPECT_EQ(s.property_text("surrogate"), "");
    EXPECT_EQ(s.property_text("cut"), "");
    // A valid three-byte sequence comes back byte for byte.
    EXPECT_EQ(s.property_text("euro"), "\xe2\x82\xac");
    EXPECT_EQ(s.property_text("sn"), "X");  // the first of a repeated key
}

TEST(BrowserState, AsksForWhatIsMissingUntilResolved) {
    Fixture f;
    // The first poll sends the browse query.
    EXPECT_EQ(questions(f.state.poll(f.t0)), (std::vector<std::string>{"_quorin-eeg._tcp.local. 12"}));
    Packet ptr_only;
    ptr_only.ptr(0, kType, instance("c"));
    f.feed(ptr_only);
    // With only the PTR known, the next poll asks for the instance's SRV (33) and TXT (16).
    EXPECT_EQ(questions(f.state.poll(f.t0 + 100ms)), (std::vector<std::string>{"c._quorin-eeg._tcp.local. 33",
                                                                               "c._quorin-eeg._tcp.local. 16"}));
    // Not again within a second.
    EXPECT_TRUE(questions(f.state.poll(f.t0 + 500ms)).empty());
    Packet srv;
    srv.srv(0, instance("c"), 99, {"h", "local"});
    srv.txt(0, instance("c"), {"sn=1"});
    f.feed(srv, 1s);
    // At 1.2 s the browse query is due again, and the SRV just received names host h.local, so its
    // A (1) and AAAA (28) are asked for.
    EXPECT_EQ(questions(f.state.poll(f.t0 + 1200ms)),
              (std::vector<std::string>{"_quorin-eeg._tcp.local. 12", "h.local. 1", "h.local. 28"}));
    Packet addr;
    addr.aaaa(0, {"h", "local"}, std::vector<std::uint8_t>{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
    addr.a(0, {"h", "local"}, {192, 168, 0, 7});
    f.feed(addr, 2s);
    auto events = drain(f.rx);
    ASSERT_EQ(events.items.size(), 3u);
    const auto& s = std::get<ServiceResolved>(events.items[2]).service;
    EXPECT_EQ(s.port, 99);
    ASSERT_EQ(s.addresses.size(), 2u);
    // The AAAA record came first in the packet, so fd00::7 comes first.
    EXPECT_EQ(s.addresses[0].to_string(), "fd00::7");  // in the order they came
    EXPECT_EQ(s.addresses[1].to_string(), "192.168.0.7");
}

TEST(BrowserState, BrowseQueriesBackOffUpToAMinute) {
    Fixture f;
    std::vector<int> sent_at;
    // Polls once per whole second and records the seconds at which any query was sent.
    for (int s = 0; s <= 200; ++s) {
        if (!questions(f.state.poll(f.t0 + std::chrono::seconds(s))).empty()) sent_at.push_back(s);
    }
    // The gaps are 1, 2, 4, 8, 16 and 32 s, then stay at 60: for example 63 + 60 = 123 and 123 +
    // 60 = 183.
    EXPECT_EQ(sent_at, (std::vector<int>{0, 1, 3, 7, 15, 31, 63, 123, 183}));
    // The next browse query is due 60 s after the last one, at 183 + 60 = 243 s.
    EXPECT_EQ(f.state.next_deadline(), f.t0 + 243s);
}

TEST(BrowserState, GoodbyeAndExpiryRemoveTheService) {
    Fixture f;
    f.feed(announcement("a", "ha", 1, {}, {10, 0, 0, 1}));
    f.feed(announcement("b", "hb", 2, {}, {10, 0, 0, 2}));
    drain(f.rx);
    Packet goodbye;
    // A PTR with TTL 0 is a goodbye; it removes only "a", and "b" stays.
    goodbye.ptr(0, kType, instance("a"), 0);
    f.feed(goodbye, 1s);
    EXPECT_EQ(texts(drain(f.rx)),
              (std::vector<std::string>{"ServiceRemoved(\"_quorin-eeg._tcp.local.\", \"a._quorin-eeg._tcp.local.\")"}));
    // "b" was announced with a PTR TTL of 4500 s.
    f.state.poll(f.t0 + 4499s);
    EXPECT_TRUE(drain(f.rx).items.empty());
    // "b" was fed at t0, so it expires at exactly t0 + 4500 s: one second earlier nothing happens,
    // and at this instant it is removed.
    f.state.poll(f.t0 + 4500s);
    EXPECT_EQ(texts(drain(f.rx)),
              (std::vector<std::string>{"ServiceRemoved(\"_quorin-eeg._tcp.local.\", \"b._quorin-eeg._tcp.local.\")"}));
}

TEST(BrowserState, ANewAddressResolvesAgain) {
    Fixture f;
    f.feed(announcement("a", "ha", 1, {}, {10, 0, 0, 1}));
    drain(f.rx);
    // A flushing record replaces the old address after one second.
    Packet moved;
    moved.a(0, {"ha", "local"}, {10, 0, 0, 9});
    f.feed(moved, 10s);
    auto first = drain(f.rx);
    ASSERT_EQ(first.items.size(), 1u);
    // Right after the flushing record arrives, the old address is still kept next to the new one,
    // so this resolve lists two.
    EXPECT_EQ(std::get<ServiceResolved>(first.items[0]).service.addresses.size(), 2u);
    // At 12 s, two seconds after the flush, a poll drops the old address and resolves the service
    // again.
    f.state.poll(f.t0 + 12s);
    auto second = drain(f.rx);
    ASSERT_EQ(second.items.size(), 1u);
    const auto& addrs = std::get<ServiceResolved>(second.items[0]).service.addresses;
    ASSERT_EQ(addrs.size(), 1u);
    EXPECT_EQ(addrs[0].to_string(), "10.0.0.9");
}

TEST(BrowserState, IgnoresWhatIsNotAnAnswerForABrowsedType) {
    Fixture f;
    // Clears the SearchStarted event, so whatever follows must come from the packets below.
    drain(f.rx);
    // false builds a query packet, not a response; its PTR must be ignored even though it names
    // the browsed type.
    Packet query(false);
    query.ptr(0, kType, instance("q"));  // a query carrying known answers
    f.feed(query);
    Packet other;
    // These records belong to a type that is not browsed.
    other.ptr(0, {"_other", "_tcp", "local"}, {"o", "_other", "_tcp", "local"});
    other.srv(2, {"o", "_other", "_tcp", "local"}, 1, {"ho", "local"});
    other.a(2, {"ho", "local"}, {10, 0, 0, 3});
    f.feed(other);
    // A PTR of the browsed type whose target is not an instance of it.
    Packet odd;
    odd.ptr(0, kType, {"elsewhere", "local"});
    f.feed(odd);
    auto announced = announcement("x", "hx", 1, {}, {10, 0, 0, 1}).bytes();
    announced.resize(announced.size() - 3);  // truncated: the whole packet is refused
    f.state.handle_packet(announced, f.t0);
    // None of the four packets may produce an event.
    EXPECT_TRUE(drain(f.rx).items.empty());
}

TEST(BrowserState, LateStreamGetsWhatIsCachedAndStopEndsEveryStream) {
    Fixture f;
    f.feed(announcement("a", "ha", 7, {"sn=1"}, {10, 0, 0, 1}));
    auto [tx, late] = qn::runtime::mpsc::channel<BrowseEvent>();
    // Type names match without regard to case, so this joins the existing browse rather than
    // starting a second one.
    f.state.browse("_QUORIN-eeg._tcp.local.", std::move(tx), f.t0 + 1s);  // the same type
    // The late stream is sent SearchStarted, ServiceFound and ServiceResolved, rebuilt from what
    // is cached.
    EXPECT_EQ(drain(late).items.size(), 3u);
    // Joining restarts the query back-off.
    EXPECT_FALSE(questions(f.state.poll(f.t0 + 1s)).empty());

    // Stopping returns true only for a type being browsed; every stream of that type gets
    // SearchStopped as its last event and is then closed.
    EXPECT_TRUE(f.state.stop_browse(kServiceType));
    for (auto* rx : {&f.rx, &late}) {
        auto events = drain(*rx);
        ASSERT_FALSE(events.items.empty());
        EXPECT_EQ(debug_text(events.items.back()), "SearchStopped(\"_quorin-eeg._tcp.local.\")");
        EXPECT_TRUE(events.ended);
    }
    // A second stop finds nothing to stop, and with no browse left there is no deadline to wait
    // for.
    EXPECT_FALSE(f.state.stop_browse(kServiceType));
    EXPECT_FALSE(f.state.browsing(kServiceType));
    EXPECT_EQ(f.state.next_deadline(), std::nullopt);
}

TEST(BrowserState, ADroppedStreamIsForgotten) {
    BrowserState state;
    {
        auto [tx, rx] = qn::runtime::mpsc::channel<BrowseEvent>();
        state.browse(kServiceType, std::move(tx), Clock::now());
    }
    // Sending to the closed stream must not fail the packet or end the browse.
    state.handle_packet(announcement("a", "ha", 7, {}, {10, 0, 0, 1}).bytes(), Clock::now());
    EXPECT_TRUE(state.browsing(kServiceType));  // browsing goes on until it is stopped
    EXPECT_TRUE(state.stop_browse(kServiceType));
}

int threads_named(const std::string& name) {
    int count = 0;
    // This count relies on Linux procfs: each entry under task is a thread of this process, and
    // its comm file holds the thread's name.
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            // If the comm file cannot be read, line stays empty and the thread is not counted.
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string line;
            std::getline(comm, line);
            if (line == name) ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// Polls every 5 ms for up to 60 s until exactly count threads bear the daemon's name; false on
// timeout.
bool threads_become(int count) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (threads_named("mDNS_daemon") != count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Waits the same way on the daemon's own counter, which includes threads that are not yet named.
bool no_daemon_threads_left() {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (MdnsDaemon::threads_running() != 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(MdnsDaemon, RunsANamedThreadUntilShutDownAndStaysShutDown) {
    // The threads are counted by name: those of earlier daemons (shut down by earlier tests, some
    // perhaps not started or not yet named) must be gone first, or their coming and going is
    // counted as this daemon's.
    ASSERT_TRUE(no_daemon_threads_left()) << "an earlier daemon's thread did not end";
    ASSERT_TRUE(threads_become(0)) << "an earlier daemon's thread did not end";
    auto daemon = MdnsDaemon::create();
    ASSERT_TRUE(daemon.ok()) << daemon.error().message();
    EXPECT_TRUE(threads_become(1)) << "no thread named mDNS_daemon";
    EXPECT_EQ(MdnsDaemon::threads_running(), 1u);
    // With nothing browsed, stop_browse has nothing to do and still succeeds.
    EXPECT_TRUE(daemon.value()->stop_browse(kServiceType).ok());  // nothing browsed: nothing to do
    EXPECT_TRUE(daemon.value()->shutdown().ok());
    auto again = daemon.value()->shutdown();
    ASSERT_FALSE(again.ok());
    // A second shutdown fails with its own message, which differs from the one the other calls
    // give after a shutdown.
    EXPECT_EQ(again.error().message(), "the mDNS daemon is already shut down");
    auto stop = daemon.value()->stop_browse(kServiceType);
    ASSERT_FALSE(stop.ok());
    EXPECT_EQ(stop.error().message(), "the mDNS daemon is shut down");
    auto browse = daemon.value()->browse(kServiceType);
    ASSERT_FALSE(browse.ok());
    EXPECT_EQ(browse.error().message(), "the mDNS daemon is shut down");
    // The thread may still be running when shutdown returns, so both counts are polled for rather
    // than checked once.
    EXPECT_TRUE(no_daemon_threads_left()) << "the daemon thread did not end";
    EXPECT_TRUE(threads_become(0)) << "the daemon thread did not end";
}

}  // namespace
