#include "utils/mdns.hpp"

#include <chrono>

#include "core/debug_fmt.hpp"
#include "core/log.hpp"

namespace qn::utils {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::utils::mdns";

// The daemon, made under the slot's lock when the slot has none that still runs.
Result<std::shared_ptr<mdns::MdnsDaemon>> daemon_locked(MdnsDaemonSlot& slot) {
    if (slot.daemon && !slot.daemon->is_shut_down()) return slot.daemon;
    auto made = mdns::MdnsDaemon::create();
    if (!made) return made.error();
    slot.daemon = made.value();
    return slot.daemon;
}

}  // namespace

MdnsDaemonSlot& MDNS_DAEMON() {
    // Never destroyed: background threads may still use it while the process ends.
    static MdnsDaemonSlot* slot = new MdnsDaemonSlot();
    return *slot;
}

namespace {

// The first address of the set, passing over link-local IPv6 addresses when there is another:
// an mDNS record carries no interface, and such an address cannot be connected to without one.
asio::ip::address reachable_address(const std::vector<asio::ip::address>& addresses) {
    for (const auto& a : addresses) {
        if (!(a.is_v6() && a.to_v6().is_link_local())) return a;
    }
    return addresses.front();
}

}  // namespace

asio::awaitable<Result<ServiceAddress>> accept_first_service(mdns::EventReceiver events,
                                                             std::optional<std::string> with_sn) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        const auto waiting_since = Clock::now();
        auto next = co_await events.recv();
        const auto elapsed = debug_fmt::duration(Clock::now() - waiting_since);
        if (std::holds_alternative<runtime::mpsc::Closed>(next)) co_return Error("No service found");
        const auto& event = std::get<mdns::BrowseEvent>(next);
        if (const auto* resolved = std::get_if<mdns::ServiceResolved>(&event)) {
            const auto& s = resolved->service;
            QN_DEBUG("At {}: Resolved a new service: {}\n host: {}\n port: {}", elapsed, s.fullname, s.host, s.port);
            if (s.addresses.empty()) {
                QN_WARN("No address found for service: {}", s.fullname);
                continue;
            }
            for (const auto& a : s.addresses) QN_INFO("Resolved Address: {}", a.to_string());
            if (with_sn) {
                if (auto model = s.property_text("model")) QN_INFO("Model: {}", *model);
                if (auto sn = s.property_text("sn")) {
                    QN_INFO("SN: {}", *sn);
                    if (*sn != *with_sn) continue;
                }
            }
            co_return ServiceAddress{reachable_address(s.addresses), s.port};
        }
        if (std::holds_alternative<mdns::SearchStopped>(event)) {
            QN_INFO("SearchStopped");
            continue;
        }
        QN_DEBUG("At {}: {}", elapsed, mdns::debug_text(event));
    }
}

asio::awaitable<Result<ServiceAddress>> scan_eeg_service(std::optional<std::string> with_sn) {
    QN_INFO("Starting mdns scan");
    auto& slot = MDNS_DAEMON();
    Result<mdns::EventReceiver> events = Error("");
    {
        auto guard = co_await slot.mutex.lock();
        auto daemon = daemon_locked(slot);
        events = daemon ? daemon.value()->browse(EEG_SERVICE_TYPE) : Result<mdns::EventReceiver>(daemon.error());
    }
    if (!events) co_return events.error();
    co_return co_await accept_first_service(std::move(events).value(), std::move(with_sn));
}

asio::awaitable<void> stop_eeg_service_scan() {
    QN_INFO("Stopping mdns scan");
    auto& slot = MDNS_DAEMON();
    Result<void> stopped, shut;
    {
        auto guard = co_await slot.mutex.lock();
        auto daemon = daemon_locked(slot);
        if (daemon) {
            stopped = daemon.value()->stop_browse(EEG_SERVICE_TYPE);
            shut = daemon.value()->shutdown();
            // Its thread ends on its own; the next scan or stop makes a new daemon.
            slot.daemon.reset();
        } else {
            stopped = daemon.error();
            shut = daemon.error();
        }
    }
    // Logged after the lock is released; the order of the records is that of the steps.
    if (!stopped) QN_WARN("Failed to stop browsing: {}", stopped.error().message());
    if (!shut) QN_WARN("Failed to shutdown mdns: {}", shut.error().message());
}

}  // namespace qn::utils
