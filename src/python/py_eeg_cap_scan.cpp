#include "python/py_eeg_cap_scan.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "python/binding/awaitable.hpp"
#include "python/binding/function.hpp"
#include "utils/mdns.hpp"

namespace qn::py {
namespace {

asio::awaitable<std::tuple<std::string, std::uint16_t>> scan_body(std::optional<std::string> with_sn) {
    auto found = co_await qn::utils::scan_eeg_service(std::move(with_sn));
    if (!found) throw runtime_error("Failed to scan for mDNS service: " + found.error().message());
    co_return std::tuple<std::string, std::uint16_t>{found.value().first.to_string(), found.value().second};
}

// Both start on the runtime: a scan makes the mDNS daemon (sockets and its thread), and a stop
// shuts it down and waits for its thread.
OnRuntime<std::tuple<std::string, std::uint16_t>> start_scan(std::optional<std::string> with_sn) {
    return {scan_body(std::move(with_sn))};
}

OnRuntime<void> stop_scan() { return {qn::utils::stop_eeg_service_scan()}; }

QN_SIGNATURE(kStartScanSig, "start_scan", nullptr, 0, "with_sn");

PyMethodDef g_start_scan = QN_FUNCTION_DEF("start_scan", "(with_sn=None)", start_scan, kStartScanSig);
PyMethodDef g_stop_scan = QN_NOARGS_FUNCTION_DEF("stop_scan", stop_scan);

}  // namespace

PyMethodDef* eeg_cap_start_scan_def() { return &g_start_scan; }
PyMethodDef* eeg_cap_stop_scan_def() { return &g_stop_scan; }

}  // namespace qn::py
