#include "proto/edu/msg_builder.hpp"

#include <string>

#include "core/log.hpp"
#include "proto/json_writer.hpp"

namespace qn::proto::edu_msg_builder {

namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::proto::edu::msg_builder::edu_msg_builder";

std::atomic<std::uint32_t>& edu_msg_id() {
    static std::atomic<std::uint32_t> counter{1};
    return counter;
}

// The JSON text is written whatever the logging configuration, so that a message the kit could
// not be told about in the log is refused the same way every time.
template <typename M>
Result<BuiltFrame> build(const M& message, std::string_view record_prefix, std::uint8_t destination) {
    std::string json;
    if (auto error = write_json(message, json)) return Error(error->message);
    QN_INFO("{}{}", record_prefix, json);
    const std::uint32_t msg_id = message.msg_id();
    std::vector<std::uint8_t> payload(message.ByteSizeLong());
    message.SerializeWithCachedSizesToArray(payload.data());
    return BuiltFrame{msg_id, edu_frame_builder().build_frame(payload, kAppModule, destination)};
}

}  // namespace

std::uint32_t next_edu_msg_id() { return edu_msg_id().fetch_add(1, std::memory_order_seq_cst); }

const MsgBuilder& edu_frame_builder() {
    static std::atomic<const MsgBuilder*> published{nullptr};
    return published_header(published, MsgType::Kesto);
}

Result<BuiltFrame> encode_app_to_dongle(kit_pb::AppDongle message) {
    return build(message, "encode_app_to_dongle, msg: ", kDongleModule);
}

Result<BuiltFrame> encode_app_to_sensor(kit_pb::AppSensor message) {
    return build(message, "encode_app_to_sensor, ", kSensorModule);
}

Result<BuiltFrame> encode_app_to_mcu(kit_pb::AppToControlBox message) {
    return build(message, "encode_app_to_mcu, msg: ", kSensorModule);
}

}  // namespace qn::proto::edu_msg_builder
