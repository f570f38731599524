/*
 * Frames UAppToMtr requests for the motor board. encode_app_to_mtr serializes the message and
 * hands its bytes to the shared header builder, with source module 3 and a destination byte
 * derived from the address. encode_enter_ota_request builds one such request.
 */
#include "proto/corvane/msg_builder.hpp"

#include <string>

#include "core/log.hpp"
#include "proto/json_writer.hpp"

namespace qn::proto::corvane {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::proto::corvane::msg_builder::corvane_msg_builder";

}  // namespace

const MsgBuilder& corvane_header() {
    // Starts null and lives for the whole process; published_header receives it together with the
    // Corvane message type.
    static std::atomic<const MsgBuilder*> published{nullptr};
    return published_header(published, MsgType::Corvane);
}

std::vector<std::uint8_t> encode_app_to_mtr(hand_pb::UAppToMtr message, std::uint8_t address) {
    if (log::level_passes(log::Level::Debug)) {
        // Every message the system builds holds listed enumeration values only; one that does
        // not is still framed, just not logged.
        std::string json;
        // The line is logged only when write_json returns false.
        if (!write_json(message, json)) QN_DEBUG("encode_app_to_mtr: {}", json);
    }
    const MsgBuilder& header = corvane_header();
    const std::string payload = message.SerializeAsString();
    return header.build_frame(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
        kAppModule, destination_module(address));
}

std::vector<std::uint8_t> encode_enter_ota_request() {
    hand_pb::UAppToMtr message;
    message.mutable_ota_operation_request()->set_cmd_code(hand_pb::OtaCmdScope::OTACMD_ENTER_OTA);
    // Address 3 is below 10, so destination_module maps it to module 2.
    return encode_app_to_mtr(std::move(message), 3);
}

}  // namespace qn::proto::corvane
