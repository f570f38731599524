/*
 * Runs an mDNS service browser on a background thread per daemon. Callers queue browse, stop and
 * shutdown commands under a mutex and wake the thread through an eventfd. On each turn the thread
 * applies the commands to a BrowserState, drains the IPv4 multicast socket into handle_packet,
 * sends the queries poll() builds on every joined interface, and then sleeps in poll(2) until the
 * next deadline or a wake. BrowserState caches PTR, SRV, TXT and address records with expiry times
 * under case-folded names, and turns changes in that cache into events for each browse's
 * listeners.
 */
#include "utils/mdns_browser.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/debug_fmt.hpp"
#include "core/forced_unwind.hpp"
#include "runtime/exit_gate.hpp"

namespace qn::utils::mdns {
namespace {

using Clock = BrowserState::Clock;

// Questions per query packet; keeps every query far below the smallest interface MTU.
constexpr std::size_t kMaxQuestionsPerQuery = 16;

// Reads errno itself, so it must be called right after the failing system call, before anything
// else can change errno.
std::string os_error(const char* what) {
    return fmt::format("{}: {}", what, std::error_code(errno, std::system_category()).message());
}

// Both keys must already be folded, because the comparison is byte-exact. The instance must be at
// least one character, then a dot, then the type: "cap._x._tcp.local." is under "_x._tcp.local.",
// while "ab_x._tcp.local." is not, since the character before the suffix is not a dot.
bool ends_with_type(const std::string& instance_key, const std::string& type_key) {
    return instance_key.size() > type_key.size() + 1 &&
           instance_key.compare(instance_key.size() - type_key.size(), type_key.size(), type_key) == 0 &&
           instance_key[instance_key.size() - type_key.size() - 1] == '.';
}

// A TTL of 120 read at time t expires at t+120s; expire() drops the entry once now reaches that
// point, because it compares with <=.
Clock::time_point expiry(Clock::time_point now, std::uint32_t ttl) {
    return now + std::chrono::seconds(ttl);
}

}  // namespace

// A single pass where each lead byte fixes how many continuation bytes follow (one to three). The
// decoded code point must not be overlong, above U+10FFFF, or a surrogate. Empty input counts as
// valid.
bool is_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;  // the sequence runs past the end
        for (std::size_t k = 1; k <= n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // These are the smallest code points each length may encode. C0 80 decodes to 0 with n=1,
        // which is below 0x80, so it is rejected as overlong.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// Keys match without ASCII case, and the first match wins. A key with no value, or with a value
// that is not UTF-8, gives an empty string rather than nullopt, so a present key can still be told
// from an absent one.
std::optional<std::string> ResolvedService::property_text(std::string_view key) const {
    for (const auto& p : properties) {
        if (!dns::same_name(p.key, key)) continue;
        if (!p.value || !is_utf8(*p.value)) return std::string();
        return std::string(p.value->begin(), p.value->end());
    }
    return std::nullopt;
}

std::string debug_text(const BrowseEvent& event) {
    using debug_fmt::quoted;
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, SearchStarted>) {
                return fmt::format("SearchStarted({})", quoted(e.service_type));
            } else if constexpr (std::is_same_v<E, ServiceFound>) {
                return fmt::format("ServiceFound({}, {})", quoted(e.service_type), quoted(e.fullname));
            } else if constexpr (std::is_same_v<E, ServiceRemoved>) {
                return fmt::format("ServiceRemoved({}, {})", quoted(e.service_type), quoted(e.fullname));
            } else if constexpr (std::is_same_v<E, SearchStopped>) {
                return fmt::format("SearchStopped({})", quoted(e.service_type));
            } else {
                std::string addrs;
                for (const auto& a : e.service.addresses) {
                    if (!addrs.empty()) addrs += ", ";
                    addrs += a.to_string();
                }
                return fmt::format("ServiceResolved({}, host: {}, port: {}, addresses: [{}])",
                                   quoted(e.service.fullname), quoted(e.service.host), e.service.port, addrs);
            }
        },
        event);
}

// ---- BrowserState ---------------------------------------------------------------------------

void BrowserState::emit(Browse& browse, const BrowseEvent& event) {
    // Each listener whose send returns false is dropped here, so a failed listener is pruned on
    // the first event its browse emits.
    auto& ls = browse.listeners;
    ls.erase(std::remove_if(ls.begin(), ls.end(), [&](EventSender& l) { return !l.send(event); }), ls.end());
}

void BrowserState::browse(const std::string& service_type, EventSender listener, Clock::time_point now) {
    // Browses of one type share one Browse entry under the folded name, whatever their case. The
    // first caller's spelling is kept as service_type and used in every event.
    const auto key = dns::name_key(service_type);
    auto [it, created] = browses_.try_emplace(key);
    Browse& b = it->second;
    if (created) b.service_type = service_type;
    // A new stream asks for fresh answers: query at once and start the back-off again.
    b.next_query = now;
    b.interval = Clock::duration::zero();

    // If this first send fails, the listener is not added, but the Browse entry made or reset
    // above stays.
    if (!listener.send(SearchStarted{service_type})) return;
    // Stale records are dropped before the replay, so the new listener is not told of anything
    // that has already expired.
    expire(now);
    // Replays what the cache already holds (ServiceFound, plus ServiceResolved for every instance
    // that assembles), so a new stream does not have to wait for the next query round.
    if (auto ptr = ptr_.find(key); ptr != ptr_.end()) {
        for (const auto& [ik, inst] : ptr->second) {
            if (!listener.send(ServiceFound{b.service_type, inst.fullname})) return;
            // Marks the instance as already told, so report() does not send the same ServiceFound
            // or ServiceResolved again for it.
            b.found.insert(ik);
            if (auto service = assemble(ik)) {
                if (!listener.send(ServiceResolved{*service})) return;
                b.resolved[ik] = *service;
            }
        }
    }
    b.listeners.push_back(std::move(listener));
}

// Returns false when no browse of this type exists. The cached records are kept either way.
bool BrowserState::stop_browse(const std::string& service_type) {
    auto it = browses_.find(dns::name_key(service_type));
    if (it == browses_.end()) return false;
    emit(it->second, SearchStopped{it->second.service_type});
    browses_.erase(it);  // drops the senders: the streams end after SearchStopped
    return true;
}

void BrowserState::stop_all() {
    for (auto& [key, b] : browses_) emit(b, SearchStopped{b.service_type});
    browses_.clear();
}

bool BrowserState::browsing(const std::string& service_type) const {
    return browses_.count(dns::name_key(service_type)) != 0;
}

// Yields a service only when the instance's SRV, its TXT, at least one address of the SRV target,
// and a PTR naming the instance are all cached. Otherwise it returns nullopt, which poll() answers
// by asking again.
std::optional<ResolvedService> BrowserState::assemble(const std::string& instance_key) const {
    auto srv = srv_.find(instance_key);
    auto txt = txt_.find(instance_key);
    if (srv == srv_.end() || txt == txt_.end()) return std::nullopt;
    auto addrs = addr_.find(dns::name_key(srv->second.value.target));
    if (addrs == addr_.end() || addrs->second.empty()) return std::nullopt;
    ResolvedService s;
    // ptr_ is searched across all types in map order, and the fullname comes from the first PTR
    // set that holds the instance.
    for (const auto& [type_key, instances] : ptr_) {
        if (auto inst = instances.find(instance_key); inst != instances.end()) {
            s.fullname = inst->second.fullname;
            break;
        }
    }
    // An instance with SRV, TXT and addresses but no PTR left (for example, its PTR expired first)
    // is not reported.
    if (s.fullname.empty()) return std::nullopt;
    s.host = srv->second.value.target;
    s.port = srv->second.value.port;
    for (const auto& a : addrs->second) s.addresses.push_back(a.value);
    s.properties = txt->second.value;
    return s;
}

// Compares the cache with what this browse has already told its listeners. Each new instance gets
// ServiceFound. An instance whose assembled service is new, or differs from the last one sent,
// gets ServiceResolved; a changed port or address list is enough.
void BrowserState::report(Browse& b, Clock::time_point now) {
    const auto key = dns::name_key(b.service_type);
    auto ptr = ptr_.find(key);
    if (ptr != ptr_.end()) {
        for (const auto& [ik, inst] : ptr->second) {
            if (b.found.insert(ik).second) emit(b, ServiceFound{b.service_type, inst.fullname});
            if (auto service = assemble(ik)) {
                auto told = b.resolved.find(ik);
                // Equality covers the whole service, so an address that appears or ages out causes
                // a fresh ServiceResolved.
                if (told == b.resolved.end() || told->second != *service) {
                    b.resolved[ik] = *service;
                    emit(b, ServiceResolved{std::move(*service)});
                }
            }
        }
    }
    // Each instance that was told but is no longer under the type's PTR set gets ServiceRemoved
    // and is forgotten, together with its resolve-retry time.
    for (auto it = b.found.begin(); it != b.found.end();) {
        const bool present = ptr != ptr_.end() && ptr->second.count(*it) != 0;
        if (present) {
            ++it;
            continue;
        }
        // The fullname is gone from the cache with the record; the key is its folded form.
        std::string fullname = *it;
        // The text last sent in ServiceResolved is preferred. An instance that was found but never
        // resolved is reported under its folded key.
        if (auto told = b.resolved.find(*it); told != b.resolved.end()) fullname = told->second.fullname;
        b.resolved.erase(*it);
        b.last_asked.erase(*it);
        emit(b, ServiceRemoved{b.service_type, fullname});
        it = b.found.erase(it);
    }
    (void)now;
}

// Also removes every PTR type or host left with no entries, so ptr_ and addr_ never keep an empty
// inner container after this call.
void BrowserState::expire(Clock::time_point now) {
    for (auto& [type, instances] : ptr_) {
        std::erase_if(instances, [&](const auto& kv) { return kv.second.expires <= now; });
    }
    std::erase_if(ptr_, [](const auto& kv) { return kv.second.empty(); });
    std::erase_if(srv_, [&](const auto& kv) { return kv.second.expires <= now; });
    std::erase_if(txt_, [&](const auto& kv) { return kv.second.expires <= now; });
    for (auto& [host, list] : addr_) {
        std::erase_if(list, [&](const auto& a) { return a.expires <= now; });
    }
    std::erase_if(addr_, [](const auto& kv) { return kv.second.empty(); });
}

// A packet that fails to parse, or is a query, is ignored whole. Answers and additionals are
// treated alike; authority records are not read.
void BrowserState::handle_packet(std::span<const std::uint8_t> packet, Clock::time_point now) {
    auto parsed = dns::parse_message(packet);
    if (!parsed || !parsed.value().is_response()) return;
    const auto& msg = parsed.value();
    std::vector<const dns::Record*> records;
    for (const auto& r : msg.answers) records.push_back(&r);
    for (const auto& r : msg.additionals) records.push_back(&r);

    // PTR first, then SRV and TXT of known instances, then addresses of known hosts: the
    // records of one answer may come in any order, and only what a browse can use is kept.
    for (const auto* r : records) {
        // A PTR is kept only for a browsed type, and only if its target lies under that type, so
        // unrelated names never enter the cache.
        if (r->type != dns::kTypePtr || r->klass != dns::kClassIn) continue;
        const auto type_key = dns::name_key(r->name);
        if (browses_.count(type_key) == 0) continue;
        // Under the parser's layout rules, a PTR record carries its target as a string.
        const auto& target = std::get<std::string>(r->data);
        const auto ik = dns::name_key(target);
        if (!ends_with_type(ik, type_key)) continue;
        // A TTL of 0 is a goodbye and removes the instance at once, instead of waiting for it to
        // expire.
        if (r->ttl == 0) {
            if (auto it = ptr_.find(type_key); it != ptr_.end()) it->second.erase(ik);
        } else {
            ptr_[type_key][ik] = Instance{target, expiry(now, r->ttl)};
        }
    }
    // An SRV or TXT is kept for any name under a browsed type, even before its PTR has arrived, so
    // the order of records across packets does not matter.
    auto known_instance = [&](const std::string& ik) {
        for (const auto& [type_key, b] : browses_) {
            if (ends_with_type(ik, type_key)) return true;
        }
        return false;
    };
    for (const auto* r : records) {
        if ((r->type != dns::kTypeSrv && r->type != dns::kTypeTxt) || r->klass != dns::kClassIn) continue;
        const auto ik = dns::name_key(r->name);
        if (!known_instance(ik)) continue;
        if (r->type == dns::kTypeSrv) {
            if (r->ttl == 0) srv_.erase(ik);
            else srv_[ik] = Cached<dns::SrvData>{std::get<dns::SrvData>(r->data), expiry(now, r->ttl)};
        } else {
            if (r->ttl == 0) {
                txt_.erase(ik);
            } else {
                std::vector<TxtProperty> props;
                for (const auto& e : std::get<std::vector<dns::TxtEntry>>(r->data)) {
                    // For repeated keys, ignoring case, only the first occurrence is kept: "sn=1"
                    // followed by "SN=2" gives sn=1.
                    const bool repeated = std::any_of(props.begin(), props.end(),
                                                      [&](const TxtProperty& p) { return dns::same_name(p.key, e.key); });
                    if (!repeated) props.push_back(TxtProperty{e.key, e.value});
                }
                txt_[ik] = Cached<std::vector<TxtProperty>>{std::move(props), expiry(now, r->ttl)};
            }
        }
    }
    // Addresses are kept only for hosts named as the target of a cached SRV. SRV records were
    // applied just above, so an SRV and its A record in one packet both take effect.
    auto known_host = [&](const std::string& host_key) {
        return std::any_of(srv_.begin(), srv_.end(),
                           [&](const auto& kv) { return dns::name_key(kv.second.value.target) == host_key; });
    };
    std::set<std::pair<std::string, asio::ip::address>> in_packet;
    for (const auto* r : records) {
        if ((r->type != dns::kTypeA && r->type != dns::kTypeAaaa) || r->klass != dns::kClassIn) continue;
        const auto host_key = dns::name_key(r->name);
        if (!known_host(host_key)) continue;
        asio::ip::address a = r->type == dns::kTypeA ? asio::ip::address(std::get<asio::ip::address_v4>(r->data))
                                                     : asio::ip::address(std::get<asio::ip::address_v6>(r->data));
        // This may create an empty list, for example on a goodbye for an unknown address. The
        // erase_if after the loop removes such lists.
        auto& list = addr_[host_key];
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.value == a; });
        if (r->ttl == 0) {
            if (it != list.end()) list.erase(it);
            continue;
        }
        in_packet.emplace(host_key, a);
        if (r->cache_flush) {
            // A flushing record replaces the host's other addresses of its family: they go
            // after one second unless they are announced again (as RFC 6762 asks).
            for (auto& c : list) {
                if (c.value.is_v4() == a.is_v4() && in_packet.count({host_key, c.value}) == 0) {
                    c.expires = std::min(c.expires, now + std::chrono::seconds(1));
                }
            }
        }
        // A repeated address only has its expiry renewed, so each address appears at most once per
        // host.
        if (it != list.end()) {
            it->expires = expiry(now, r->ttl);
        } else {
            list.push_back(Cached<asio::ip::address>{a, expiry(now, r->ttl)});
        }
    }
    std::erase_if(addr_, [](const auto& kv) { return kv.second.empty(); });
    // Every browse is reported after each packet, so events follow record changes without waiting
    // for the next poll.
    for (auto& [key, b] : browses_) report(b, now);
}

// Runs once per loop turn, after incoming packets. It expires the cache, reports each browse, and
// then collects the questions that are due.
std::vector<std::vector<std::uint8_t>> BrowserState::poll(Clock::time_point now) {
    expire(now);
    std::vector<dns::Question> questions;
    for (auto& [key, b] : browses_) {
        report(b, now);
        if (now >= b.next_query) {
            questions.push_back(dns::Question{b.service_type, dns::kTypePtr, dns::kClassIn, false});
            // The PTR query interval backs off as 1 s, 2 s, 4 s and so on, capped at
            // kMaxQueryInterval. browse() resets it to zero so the next poll asks at once.
            b.interval = b.interval == Clock::duration::zero()
                             ? Clock::duration(std::chrono::seconds(1))
                             : std::min<Clock::duration>(b.interval * 2, kMaxQueryInterval);
            b.next_query = now + b.interval;
        }
        auto ptr = ptr_.find(key);
        if (ptr == ptr_.end()) continue;
        for (const auto& [ik, inst] : ptr->second) {
            // Instances that already assemble need nothing more. The others are asked about at
            // most once per kResolveRetry.
            if (assemble(ik)) continue;
            auto asked = b.last_asked.find(ik);
            if (asked != b.last_asked.end() && now - asked->second < kResolveRetry) continue;
            b.last_asked[ik] = now;
            auto srv = srv_.find(ik);
            if (srv == srv_.end()) questions.push_back(dns::Question{inst.fullname, dns::kTypeSrv, dns::kClassIn, false});
            if (txt_.count(ik) == 0) questions.push_back(dns::Question{inst.fullname, dns::kTypeTxt, dns::kClassIn, false});
            // Once the SRV is cached, A and AAAA of its target are asked whenever the instance
            // still does not assemble, even when TXT is the only missing piece.
            if (srv != srv_.end()) {
                questions.push_back(dns::Question{srv->second.value.target, dns::kTypeA, dns::kClassIn, false});
                questions.push_back(dns::Question{srv->second.value.target, dns::kTypeAaaa, dns::kClassIn, false});
            }
        }
    }
    std::vector<std::vector<std::uint8_t>> packets;
    // Questions are split into packets of at most 16: for example, 40 questions give packets of
    // 16, 16 and 8. A part that fails to encode is dropped without affecting the others.
    for (std::size_t i = 0; i < questions.size(); i += kMaxQuestionsPerQuery) {
        std::vector<dns::Question> part(questions.begin() + static_cast<std::ptrdiff_t>(i),
                                        questions.begin() + static_cast<std::ptrdiff_t>(
                                                                std::min(questions.size(), i + kMaxQuestionsPerQuery)));
        if (auto packet = dns::encode_query(part)) packets.push_back(std::move(packet).value());
    }
    return packets;
}

// Returns the earliest moment poll() has work: a browse's next query, an instance's PTR expiry, or
// the resolve retry of an instance that does not assemble. It returns nullopt when nothing is
// being browsed.
std::optional<Clock::time_point> BrowserState::next_deadline() const {
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
        if (!next || t < *next) next = t;
    };
    for (const auto& [key, b] : browses_) {
        consider(b.next_query);
        auto ptr = ptr_.find(key);
        if (ptr == ptr_.end()) continue;
        for (const auto& [ik, inst] : ptr->second) {
            consider(inst.expires);
            if (assemble(ik)) continue;
            auto asked = b.last_asked.find(ik);
            // An instance never asked about uses time_point::min(), meaning its questions are due
            // at once.
            consider(asked == b.last_asked.end() ? Clock::time_point::min() : asked->second + kResolveRetry);
        }
    }
    return next;
}

// ---- MdnsDaemon -----------------------------------------------------------------------------

namespace {
// Counts the daemon threads started and not yet finished, across all daemons of the process.
std::atomic<std::size_t> g_threads_running{0};
}  // namespace

std::size_t MdnsDaemon::threads_running() { return g_threads_running.load(); }

Result<std::shared_ptr<MdnsDaemon>> MdnsDaemon::create() {
    std::shared_ptr<MdnsDaemon> daemon(new MdnsDaemon());
    // The eventfd must exist before the thread starts, because run() polls it from its first turn.
    // The socket is opened later, by the first browse.
    daemon->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (daemon->wake_fd_ < 0) return Error(os_error("failed to create the mDNS daemon's event descriptor"));
    try {
        // The thread keeps the daemon alive until it ends (after a shutdown). It is detached:
        // nothing ever waits for it, so it cannot hold up the end of the process.
        runtime::exit_gate::arm();
        // The count is raised before the thread starts, and lowered again if std::thread throws,
        // so it never misses a running thread.
        g_threads_running.fetch_add(1);
        try {
            std::thread([daemon]() mutable {
                daemon->run();
                // The thread's reference is dropped before the count falls, so once
                // threads_running() reads zero, no daemon thread still holds its daemon.
                daemon.reset();
                g_threads_running.fetch_sub(1);
            }).detach();
        } catch (...) {
            g_threads_running.fetch_sub(1);
            throw;
        }
    } catch (const std::system_error& e) {
        return Error(fmt::format("failed to start the mDNS daemon thread: {}", e.what()));
    }
    return daemon;
}

// Runs wherever the last shared_ptr is released, which may be on the daemon thread itself.
MdnsDaemon::~MdnsDaemon() {
    if (socket_ >= 0) ::close(socket_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void MdnsDaemon::wake() {
    const std::uint64_t one = 1;
    // Adds 1 to the eventfd counter so a blocked poll() in run() returns. A failed write is
    // ignored, because any nonzero count already wakes the thread.
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

// The caller holds mutex_. wake() is called only after the lock is released.
void MdnsDaemon::push_locked(Command command) { commands_.push_back(std::move(command)); }

Result<void> MdnsDaemon::open_socket_locked() {
    // Only the first browse opens the socket; later calls return at once.
    if (socket_ >= 0) return {};
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Error(os_error("failed to open the mDNS socket"));
    // Closes the descriptor on every failure path after this point, so a failed open leaks nothing
    // and socket_ stays -1.
    auto fail = [fd](const char* what) {
        Error e(os_error(what));
        ::close(fd);
        return e;
    };
    const int on = 1;
    // Other mDNS stacks on this machine use the same port.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("failed to set SO_REUSEADDR");
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return fail("failed to set SO_REUSEPORT");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kMdnsPort);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return fail("failed to bind UDP port 5353");
    }
    // The TTL and loop options are best effort, and their failure is ignored. With loop on, other
    // mDNS stacks on this host also receive our queries.
    const int ttl = 255;
    const unsigned char loop = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);

    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return fail("failed to list the network interfaces");
    std::vector<int> joined;
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
        if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_MULTICAST) == 0) continue;
        const int index = static_cast<int>(::if_nametoindex(ifa->ifa_name));
        // An interface with several IPv4 addresses appears several times in the list; the index
        // check makes sure it is joined only once.
        if (index == 0 || std::find(joined.begin(), joined.end(), index) != joined.end()) continue;
        ip_mreqn mreq{};
        ::inet_pton(AF_INET, kMdnsGroup, &mreq.imr_multiaddr);
        mreq.imr_address = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
        mreq.imr_ifindex = index;
        if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0) joined.push_back(index);
    }
    ::freeifaddrs(list);
    // The call fails only when no interface could be joined. Joins that fail on some interfaces
    // are simply left out.
    if (joined.empty()) {
        ::close(fd);
        return Error("no network interface with multicast is up");
    }
    socket_ = fd;
    // run() copies this list on every turn and sends each query once per joined interface.
    interfaces_ = std::move(joined);
    return {};
}

Result<EventReceiver> MdnsDaemon::browse(const std::string& service_type) {
    auto [tx, rx] = runtime::mpsc::channel<BrowseEvent>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shut_down_) return Error("the mDNS daemon is shut down");
        // If the socket cannot be opened, this call fails and nothing is queued. The returned
        // receiver's first event, SearchStarted, comes from the daemon thread.
        if (auto opened = open_socket_locked(); !opened) return opened.error();
        push_locked(Command{Command::Browse, service_type, std::move(tx)});
    }
    wake();
    return std::move(rx);
}

Result<void> MdnsDaemon::stop_browse(const std::string& service_type) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shut_down_) return Error("the mDNS daemon is shut down");
        // Succeeds even when no such browse exists; the daemon thread then does nothing with the
        // command.
        push_locked(Command{Command::StopBrowse, service_type, std::nullopt});
    }
    wake();
    return {};
}

Result<void> MdnsDaemon::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shut_down_) return Error("the mDNS daemon is already shut down");
        // shut_down_ is set here, before the thread acts, so browse() and stop_browse() fail from
        // now on. Commands queued earlier still run before the Shutdown.
        shut_down_ = true;
        push_locked(Command{Command::Shutdown, {}, std::nullopt});
    }
    wake();
    return {};
}

bool MdnsDaemon::is_shut_down() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shut_down_;
}

void MdnsDaemon::run() {
    pthread_setname_np(pthread_self(), "mDNS_daemon");
    try {
        // The state lives only on this thread, so it needs no lock.
        BrowserState state;
        std::vector<std::uint8_t> buffer(9000);  // the largest mDNS packet (RFC 6762, section 17)
        for (;;) {
            int sock = -1;
            int timeout = -1;
            {
                // Nothing of a browse runs (no event is sent, nothing is logged) once the process
                // exits.
                runtime::exit_gate::Pass pass;
                std::vector<Command> commands;
                std::vector<int> interfaces;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // Swapping takes every command queued so far in a single hold of the lock.
                    // Commands after a Shutdown in the same batch are never run.
                    commands.swap(commands_);
                    sock = socket_;
                    interfaces = interfaces_;
                }
                auto now = Clock::now();
                for (auto& c : commands) {
                    switch (c.kind) {
                        case Command::Browse:
                            // browse() always gives a Browse command its listener.
                            state.browse(c.service_type, std::move(*c.listener), now);
                            break;
                        case Command::StopBrowse:
                            state.stop_browse(c.service_type);
                            break;
                        case Command::Shutdown: {
                            state.stop_all();
                            // socket_ is shared with the callers' browse(), so it is closed and
                            // reset under the same lock.
                            std::lock_guard<std::mutex> lock(mutex_);
                            if (socket_ >= 0) ::close(socket_);
                            socket_ = -1;
                            return;
                        }
                    }
                }
                if (sock >= 0) {
                    for (;;) {
                        // Drains every datagram queued at this moment without blocking. It stops
                        // at the first result that is not positive, such as EAGAIN.
                        const ssize_t n = ::recv(sock, buffer.data(), buffer.size(), MSG_DONTWAIT);
                        if (n <= 0) break;
                        state.handle_packet(std::span(buffer.data(), static_cast<std::size_t>(n)), Clock::now());
                    }
                    now = Clock::now();
                    sockaddr_in group{};
                    group.sin_family = AF_INET;
                    group.sin_port = htons(kMdnsPort);
                    ::inet_pton(AF_INET, kMdnsGroup, &group.sin_addr);
                    for (const auto& packet : state.poll(now)) {
                        // Each interface is chosen with IP_MULTICAST_IF right before its send, so
                        // every query goes out once per joined interface.
                        for (int index : interfaces) {
                            ip_mreqn via{};
                            via.imr_ifindex = index;
                            ::setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
                            // A failed send (an interface gone down) is retried with the next query.
                            [[maybe_unused]] auto sent = ::sendto(sock, packet.data(), packet.size(), MSG_NOSIGNAL,
                                                                  reinterpret_cast<const sockaddr*>(&group), sizeof group);
                        }
                    }
                }
                // With no socket or no deadline, the timeout stays -1 and poll() waits only for a
                // wake. Otherwise the wait is rounded up to whole milliseconds and clamped to
                // 0..60 s: 1.2 ms becomes 2 ms, and a past deadline becomes 0.
                if (auto deadline = state.next_deadline(); deadline && sock >= 0) {
                    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
                    timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
                }
            }
            pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {sock, POLLIN, 0}};
            // With no socket, the count of 1 leaves the array's second entry out of the poll.
            const int ready = ::poll(fds, sock >= 0 ? 2 : 1, timeout);
            if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                // Reading resets the eventfd counter to zero, so later writes wake the thread
                // again; the count value itself is not used.
                [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
            }
        }
    } catch (...) {
        // A forced unwind from thread cancellation must keep unwinding, so it is rethrown instead
        // of ending the thread quietly.
        if (core::handling_forced_unwind()) throw;
        // Out of memory: the thread ends and the streams it held end with it; later calls fail
        // as after a shutdown instead of waiting for a thread that is gone.
        std::lock_guard<std::mutex> lock(mutex_);
        // Marks the daemon shut down, so later browse(), stop_browse() and shutdown() calls fail
        // at once.
        shut_down_ = true;
        if (socket_ >= 0) ::close(socket_);
        socket_ = -1;
    }
}

}  // namespace qn::utils::mdns
