// Finding an EEG cap on the local network: browse its mDNS service type, take the first resolved
// service that has an address (optionally the one with a given serial number) and return its
// address and port; and stop the browsing again.
//
// MDNS_DAEMON holds the browser daemon of the process: made by a scan or stop that finds none
// (or only one that is shut down), kept until a stop shuts it down and lets go of it. A scan after
// a stop therefore browses with a new daemon.
//
// A scan holds the daemon's lock only while it starts its browse, not while it waits for events,
// so a stop issued during a scan takes effect at once: the waiting scan sees the search stop and
// its event stream end, and fails with "No service found". The scan has no time limit of its
// own; its wait is an asynchronous receive that occupies no worker thread and is cancelled with
// the scan.
//
// Log target: qn_device_sdk::utils::mdns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/asio_compat.hpp"
#include "utils/mdns_browser.hpp"

namespace qn::utils {

inline constexpr const char* EEG_SERVICE_TYPE = "_quorin-eeg._tcp.local.";

using ServiceAddress = std::pair<asio::ip::address, std::uint16_t>;

// The daemon slot: the daemon, made when needed, behind a first-come, first-served lock.
struct MdnsDaemonSlot {
    runtime::AsyncMutex mutex;
    std::shared_ptr<mdns::MdnsDaemon> daemon;  // guarded by `mutex`; empty after a stop
};

// The process-wide slot (created on first use, never destroyed).
MdnsDaemonSlot& MDNS_DAEMON();

// Browses EEG_SERVICE_TYPE and returns the first accepted service's first address and its port.
asio::awaitable<Result<ServiceAddress>> scan_eeg_service(std::optional<std::string> with_sn);

// Stops the browse, shuts the daemon down and empties the slot; failures are only logged (Warn).
asio::awaitable<void> stop_eeg_service_scan();

// The waiting part of a scan: takes events from `events` until a service is accepted or the
// stream ends ("No service found"). The result is the service's first address, passing over
// link-local IPv6 addresses (unusable without the interface they were seen on) when it has
// another.
asio::awaitable<Result<ServiceAddress>> accept_first_service(mdns::EventReceiver events,
                                                             std::optional<std::string> with_sn);

}  // namespace qn::utils
