// The kit's requests: three to the dongle and seven to the sensor module, each built as one
// frame with a fresh message id. Nothing waits for a reply; replies come back through a parser.
//
// A sensor request reads the control-box mode (acquire) when it is built: while it is on, the
// same fields go into an AppToControlBox for the control box instead of an AppSensor.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "proto/edu/enums.hpp"
#include "proto/edu/msg_builder.hpp"

namespace qn::edu {

namespace kit_pb = qn_device_sdk::generated::edu_proto;
using qn::proto::edu_msg_builder::BuiltFrame;

// An AppDongle {msg_id, msg_type} to the dongle.
Result<BuiltFrame> dongle_request(kit_pb::DongleMsgTypeScope::DongleMsgType msg_type);

// What a sensor request carries besides its message id.
struct SensorRequest {
    kit_pb::MsgCmdScope::MsgCmd msg_cmd = kit_pb::MsgCmdScope::REQ_NONE;
    std::optional<kit_pb::AfeConfig> afe_config;
    std::optional<kit_pb::ImuConfig> imu_config;
};

// A request to module 3: AppSensor, or AppToControlBox in control-box mode.
Result<BuiltFrame> sensor_request(const SensorRequest& request);

// set_afe_config: REQ_NONE with afe_config {sample_rate, channel_bits}.
SensorRequest afe_config_request(qn::proto::edu::AfeSampleRate rate, std::uint32_t channel_bits);
// set_imu_config: REQ_NONE with imu_config {ACC_GYRO, rate, PORT_NONE, TYPE_UNSPECIFIED}.
SensorRequest imu_config_request(qn::proto::edu::ImuSampleRate rate);

}  // namespace qn::edu
