// Feeds arbitrary packets to the DNS parser and to the mDNS browser logic.
//
// Checks beyond the sanitizers: every question name the parser produces can be written back as
// a query and parses to the same name; the browser takes any packet (twice, then with time
// passing) and every event it reports can be printed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "utils/dns_message.hpp"
#include "utils/mdns_browser.hpp"

using namespace qn::utils;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> packet(data, size);
    auto parsed = dns::parse_message(packet);
    if (parsed.ok()) {
        for (const auto& q : parsed.value().questions) {
            auto encoded = dns::encode_query({q});
            if (!encoded.ok()) std::abort();
            auto back = dns::parse_message(encoded.value());
            if (!back.ok() || back.value().questions.size() != 1 || back.value().questions[0].name != q.name) {
                std::abort();
            }
        }
    }

    using Clock = mdns::BrowserState::Clock;
    const auto t0 = Clock::time_point(std::chrono::hours(1));
    mdns::BrowserState state;
    auto [tx, rx] = qn::runtime::mpsc::channel<mdns::BrowseEvent>();
    state.browse("_quorin-eeg._tcp.local.", std::move(tx), t0);
    state.handle_packet(packet, t0);
    state.handle_packet(packet, t0 + std::chrono::milliseconds(1500));
    for (const auto& query : state.poll(t0 + std::chrono::seconds(2))) {
        if (!dns::parse_message(query).ok()) std::abort();
    }
    state.poll(t0 + std::chrono::hours(48));  // everything expires
    for (;;) {
        auto r = rx.try_recv();
        auto* event = std::get_if<mdns::BrowseEvent>(&r);
        if (event == nullptr) break;
        volatile std::size_t n = mdns::debug_text(*event).size();
        (void)n;
        if (const auto* resolved = std::get_if<mdns::ServiceResolved>(event)) {
            (void)resolved->service.property_text("sn");
        }
    }
    return 0;
}
