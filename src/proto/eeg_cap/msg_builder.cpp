/*
 * Builds the EEG cap's request frames. frame_request optionally logs a request as JSON (an AppBle
 * with its Wi-Fi password masked), checks the shared header's type, encodes the message and frames
 * it from the app module to the destination. Message ids come from one process-wide atomic counter
 * that callers draw from before building. encode_leadoff_start chains two such requests into one
 * byte string.
 */
#include "proto/eeg_cap/msg_builder.hpp"

#include <stdexcept>
#include <string>

#include "core/log.hpp"
#include "proto/json_writer.hpp"
#include "proto/msg_builder.hpp"
#include "proto/wire_encoder.hpp"

namespace qn::proto::eeg_cap {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::proto::eeg_cap::msg_builder::eeg_cap_msg_builder";

// The frame header of every request.
const MsgBuilder& header() {
    static std::atomic<const MsgBuilder*> published{nullptr};
    return published_header(published, MsgType::Sondral);
}

// What the Info line of a request shows. A Wi-Fi password never goes into a log: the line shows
// a fixed mask in its place (the frame itself carries the real one).
constexpr std::string_view kPasswordMask = "********";

// AppMain has no secret field, so the scratch message stays untouched and the original is logged.
const eeg_pb::AppMain& loggable(const eeg_pb::AppMain& message, eeg_pb::AppMain&) { return message; }

const eeg_pb::AppBle& loggable(const eeg_pb::AppBle& message, eeg_pb::AppBle& masked) {
    // A copy is made only when there is a non-empty WPA password to hide; every other message is
    // logged as is, without copying.
    if (!message.has_wifi_config() || !message.wifi_config().has_wpa_config() ||
        message.wifi_config().wpa_config().password().empty()) {
        return message;
    }
    masked = message;
    masked.mutable_wifi_config()->mutable_wpa_config()->set_password(std::string(kPasswordMask));
    return masked;
}

template <typename Message>
Request frame_request(const Message& message, std::uint8_t destination, const char* log_prefix) {
    // The JSON is written and checked only when an Info line would be emitted; with Info filtered
    // out, the message goes straight to encoding.
    if (log::level_passes(log::Level::Info)) {
        Message masked;
        std::string json;
        json.reserve(128);
        if (auto error = write_json(loggable(message, masked), json)) throw std::runtime_error(error->message);
        QN_INFO("{}: {}", log_prefix, json);
    }
    const MsgBuilder& builder = header();
    // Guards against the header having been published with another type, so no Sondral payload is
    // framed under a foreign header.
    if (builder.msg_type() != MsgType::Sondral) throw std::logic_error("Invalid message type");
    const std::vector<std::uint8_t> payload = encode(message);
    return Request{message.msg_id(), builder.build_frame(payload, kModuleApp, destination)};
}

}  // namespace

namespace detail {
std::atomic<std::uint32_t>& msg_id_counter() noexcept {
    static std::atomic<std::uint32_t> counter{1};
    return counter;
}
}  // namespace detail

// fetch_add returns the value before the increment, so the first call gives 1 and leaves the
// counter at 2.
std::uint32_t next_msg_id() noexcept { return detail::msg_id_counter().fetch_add(1, std::memory_order_seq_cst); }

Request encode_app_to_mcu(eeg_pb::AppMain message) {
    return frame_request(message, kModuleMainController, "encode_app_to_mcu");
}

Request encode_app_to_ble(eeg_pb::AppBle message) { return frame_request(message, kModuleBle, "encode_app_to_ble"); }

Request encode_leadoff_start(std::uint8_t chip, std::uint8_t freq, std::uint8_t current) {
    // An off request is sent first so that lead-off settings are applied with acquisition stopped.
    eeg_pb::AppMain off;
    off.set_msg_id(next_msg_id());
    off.mutable_eeg()->mutable_enable()->set_value(false);
    Request first = encode_app_to_mcu(std::move(off));

    eeg_pb::AppMain on;
    on.set_msg_id(next_msg_id());
    auto* eeg = on.mutable_eeg();
    auto* lead_off = eeg->mutable_lead_off();
    lead_off->set_chip(static_cast<eeg_pb::LeadOffChipScope_LeadOffChip>(chip));
    lead_off->set_ac_freq(static_cast<eeg_pb::LeadOffFreqScope_LeadOffFreq>(freq));
    lead_off->set_current(static_cast<eeg_pb::LeadOffCurrentScope_LeadOffCurrent>(current));
    // Only chip, freq and current come from the caller; the sample rate, gain and mode codes are
    // fixed and cast directly to their enum types.
    lead_off->set_freq(static_cast<eeg_pb::EegSampleRateScope_EegSampleRate>(0));
    lead_off->set_gain(static_cast<eeg_pb::EegSignalGainScope_EegSignalGain>(1));
    eeg->set_mode(static_cast<eeg_pb::EegModeScope_EegMode>(2));
    eeg->mutable_enable()->set_value(true);
    Request second = encode_app_to_mcu(std::move(on));

    // The first request's id is spent but not reported; replies can be matched only to the second.
    Request both{second.msg_id, {}};
    both.frame.reserve(first.frame.size() + second.frame.size());
    both.frame.insert(both.frame.end(), first.frame.begin(), first.frame.end());
    both.frame.insert(both.frame.end(), second.frame.begin(), second.frame.end());
    return both;
}

}  // namespace qn::proto::eeg_cap
