// A small mDNS/DNS-SD browser: what finding a service type on the local network and resolving
// its instances needs, and nothing more (no responder, no IPv6 multicast, no known-answer
// suppression).
//
// Two layers:
//  - BrowserState: the protocol logic without sockets or threads. It takes received packets and
//    the passing of time, keeps a cache of the records it has seen (each until its TTL runs out),
//    tells every browse what it finds (search started, service found, service resolved, service
//    removed, search stopped) and says which queries are due. Tests drive it directly.
//  - MdnsDaemon: one background thread named "mDNS_daemon" that owns a BrowserState and a UDP
//    socket on port 5353 joined to 224.0.0.251 on every IPv4 interface that is up and has
//    multicast, and that runs the browses asked of it.
//
// A browse yields a stream of events (an mpsc receiver). Stopping the browse of a type sends
// SearchStopped to each of its streams and then ends them; so does shutting the daemon down.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "runtime/asio_compat.hpp"
#include "runtime/mpsc.hpp"
#include "utils/dns_message.hpp"

namespace qn::utils::mdns {

inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr const char* kMdnsGroup = "224.0.0.251";

struct TxtProperty {
    std::string key;
    std::optional<std::vector<std::uint8_t>> value;
    bool operator==(const TxtProperty&) const = default;
};

// A service instance with everything needed to reach it.
struct ResolvedService {
    std::string fullname;  // "Cap 1._quorin-eeg._tcp.local."
    std::string host;      // the SRV target, "cap-1.local."
    std::uint16_t port = 0;
    // In the order in which they were first seen; IPv4 and IPv6, no duplicates.
    std::vector<asio::ip::address> addresses;
    std::vector<TxtProperty> properties;  // in record order; the first of a repeated key wins

    // The value of a TXT key read as text: absent key -> nullopt; no value or bytes that are not
    // valid UTF-8 -> the empty text.
    std::optional<std::string> property_text(std::string_view key) const;
    bool operator==(const ResolvedService&) const = default;
};

struct SearchStarted {
    std::string service_type;
};
struct ServiceFound {
    std::string service_type;
    std::string fullname;
};
struct ServiceResolved {
    ResolvedService service;
};
struct ServiceRemoved {
    std::string service_type;
    std::string fullname;
};
struct SearchStopped {
    std::string service_type;
};
using BrowseEvent = std::variant<SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, SearchStopped>;

// The debug text of an event, e.g. ServiceFound("_x._tcp.local.", "a._x._tcp.local.").
std::string debug_text(const BrowseEvent& event);

using EventSender = runtime::mpsc::Sender<BrowseEvent>;
using EventReceiver = runtime::mpsc::Receiver<BrowseEvent>;

// True when `text` is valid UTF-8.
bool is_utf8(std::span<const std::uint8_t> text);

class BrowserState {
public:
    using Clock = std::chrono::steady_clock;

    // First query at once, then after 1 s, 2 s, 4 s ... at most every kMaxQueryInterval.
    static constexpr std::chrono::seconds kMaxQueryInterval{60};
    // An instance still missing its SRV, TXT or address is asked for again after this long.
    static constexpr std::chrono::seconds kResolveRetry{1};

    // Adds a stream to the browse of `service_type` (starting the browse if needed): the stream
    // gets SearchStarted, then ServiceFound and ServiceResolved for every instance already
    // known from the cache, then whatever comes later.
    void browse(const std::string& service_type, EventSender listener, Clock::time_point now);

    // Ends the browse of `service_type`: SearchStopped to each of its streams, which then end.
    // False when that type was not being browsed.
    bool stop_browse(const std::string& service_type);

    // Ends every browse as stop_browse does.
    void stop_all();

    // Takes one received packet. Queries and malformed packets are ignored.
    void handle_packet(std::span<const std::uint8_t> packet, Clock::time_point now);

    // Forgets records whose TTL has run out (reporting removed instances) and returns the query
    // packets due at `now`.
    std::vector<std::vector<std::uint8_t>> poll(Clock::time_point now);

    // When poll() next has something to do; nullopt when nothing is browsed.
    std::optional<Clock::time_point> next_deadline() const;

    bool browsing(const std::string& service_type) const;

private:
    template <class T>
    struct Cached {
        T value;
        Clock::time_point expires;
    };
    struct Instance {
        std::string fullname;
        Clock::time_point expires;
    };
    struct Browse {
        std::string service_type;
        std::vector<EventSender> listeners;
        std::set<std::string> found;                         // instance keys told as found
        std::map<std::string, ResolvedService> resolved;     // instance key -> what was told
        std::map<std::string, Clock::time_point> last_asked; // instance key -> last resolve query
        Clock::time_point next_query;
        Clock::duration interval{};
    };

    void emit(Browse& browse, const BrowseEvent& event);
    void report(Browse& browse, Clock::time_point now);
    std::optional<ResolvedService> assemble(const std::string& instance_key) const;
    void expire(Clock::time_point now);

    // Key: folded service type.
    std::map<std::string, Browse> browses_;
    // Folded service type -> folded instance name -> instance.
    std::map<std::string, std::map<std::string, Instance>> ptr_;
    std::map<std::string, Cached<dns::SrvData>> srv_;                    // folded instance name
    std::map<std::string, Cached<std::vector<TxtProperty>>> txt_;        // folded instance name
    std::map<std::string, std::vector<Cached<asio::ip::address>>> addr_;  // folded host name
};

// The browser daemon: a thread that owns a BrowserState and the multicast socket.
class MdnsDaemon {
public:
    // Starts the thread. Opens no socket yet: the first browse does.
    static Result<std::shared_ptr<MdnsDaemon>> create();
    ~MdnsDaemon();
    MdnsDaemon(const MdnsDaemon&) = delete;
    MdnsDaemon& operator=(const MdnsDaemon&) = delete;

    // Starts browsing `service_type` and returns the event stream. Fails when the daemon is shut
    // down or the multicast socket cannot be set up (the error says why).
    Result<EventReceiver> browse(const std::string& service_type);

    // Stops browsing `service_type` (nothing to do when it is not browsed). Fails only when
    // the daemon is shut down.
    Result<void> stop_browse(const std::string& service_type);

    // Ends every browse, closes the socket and ends the thread. Fails when already shut down.
    Result<void> shutdown();

    // True once shut down (also when the thread ended on its own, out of memory): the daemon then
    // refuses every browse.
    bool is_shut_down();

    // How many daemon threads of the process have been started and not yet ended (each ends
    // after its daemon is shut down, or on its own). A thread counts from its start, before it
    // runs, until it has let go of its daemon; it uses nothing of ours after that. Tests that
    // watch the thread of a daemon of their own wait for none to be left from earlier ones.
    static std::size_t threads_running();

private:
    struct Command {
        enum Kind { Browse, StopBrowse, Shutdown } kind;
        std::string service_type;
        std::optional<EventSender> listener;
    };

    MdnsDaemon() = default;
    void run();
    Result<void> open_socket_locked();
    void push_locked(Command command);
    void wake();

    // Guards every field below. Held only to queue commands and to set up the socket; never
    // while logging or sending events.
    std::mutex mutex_;
    std::vector<Command> commands_;
    bool shut_down_ = false;
    int socket_ = -1;
    std::vector<int> interfaces_;  // indexes of the interfaces joined to the group

    int wake_fd_ = -1;  // eventfd: commands are waiting
};

}  // namespace qn::utils::mdns
