// Requests to the EEG cap: message ids and frames.
//
// Every request is one AppMain (to the cap's main controller, module 0) or AppBle (to its
// Bluetooth LE module, module 1) carrying a fresh message id, framed with header version 2,
// project id 11 and source module 2 (this system):
//
//   "QVLT" 02 0B | payload length (16-bit LE) | 02 | destination | 00 | payload | CRC-16 (LE)
//
// The builders only encode and frame; the commands choose the field values and send the bytes.
// They hold no lock and may run on any thread at the same time.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "eeg_cap_proto.pb.h"

namespace qn::proto::eeg_cap {

namespace eeg_pb = qn_device_sdk::generated::eeg_cap_proto;

// Module numbers of the cap's frames.
inline constexpr std::uint8_t kModuleMainController = 0;
inline constexpr std::uint8_t kModuleBle = 1;
inline constexpr std::uint8_t kModuleApp = 2;

// A framed request and the message id it carries.
struct Request {
    std::uint32_t msg_id = 0;
    std::vector<std::uint8_t> frame;
};

// Draws the next id of the process-wide counter: 1 first, then 2, 3, ...; after 4,294,967,295
// it wraps to 0. Ids of concurrent draws are distinct. A drawn id is spent even when its frame is
// never sent.
std::uint32_t next_msg_id() noexcept;

// Frames an AppMain for the main controller. The id is the message's own msg_id (the caller drew
// it). Logs the request's JSON at Info ("encode_app_to_mcu: {}"). Throws std::runtime_error when
// the JSON cannot be written (an enumeration number the schema does not list), before anything is
// encoded: such a request is a programming error of the caller.
Request encode_app_to_mcu(eeg_pb::AppMain message);

// The same for an AppBle and the Bluetooth LE module ("encode_app_to_ble: {}").
Request encode_app_to_ble(eeg_pb::AppBle message);

// Two requests in one byte string, drawing one id just before each: first acquisition off
// (eeg.enable present and false), then lead-off on `chip` with the lead-off frequency and current
// codes, mode lead-off and acquisition on. The result carries the id of the second request.
Request encode_leadoff_start(std::uint8_t chip, std::uint8_t freq, std::uint8_t current);

namespace detail {
// The counter itself, so that tests can place it near the wrap.
std::atomic<std::uint32_t>& msg_id_counter() noexcept;
}  // namespace detail

}  // namespace qn::proto::eeg_cap
