// The kit's frame builders: one request message of the kit schema becomes one complete frame of
// project id 12 (Kesto, header version 2), from the application (module 1) to the dongle
// (module 2) or to the sensor module / control box (module 3).
//
// Each builder logs the message's JSON text at Info under
// qn_device_sdk::proto::edu::msg_builder::edu_msg_builder, encodes the message (standard wire
// format, defaults and absent sub-messages left out) and frames it. The builders never assign a
// message id: the caller takes one from next_edu_msg_id() and sets it first.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "edu_proto.pb.h"
#include "proto/msg_builder.hpp"

namespace qn::proto::edu_msg_builder {

namespace kit_pb = qn_device_sdk::generated::edu_proto;

// Module numbers of the kit.
inline constexpr std::uint8_t kAppModule = 1;
inline constexpr std::uint8_t kDongleModule = 2;
inline constexpr std::uint8_t kSensorModule = 3;  // the control box while control-box mode is on

// A built request: the message's own msg_id and the whole frame.
struct BuiltFrame {
    std::uint32_t msg_id;
    std::vector<std::uint8_t> frame;
};

// EDU_MSG_ID: takes the next message id of the process (1, 2, 3, ...; one atomic fetch-and-add,
// wrapping from 4,294,967,295 to 0). Shared by every kit device of the process.
std::uint32_t next_edu_msg_id();

// EDU_MSG_BUILDER: the kit's frame header, made on first use (logging MsgBuilder's Debug line).
const MsgBuilder& edu_frame_builder();

// "encode_app_to_dongle, msg: {}", 1 -> 2.
Result<BuiltFrame> encode_app_to_dongle(kit_pb::AppDongle message);
// "encode_app_to_sensor, {}", 1 -> 3.
Result<BuiltFrame> encode_app_to_sensor(kit_pb::AppSensor message);
// "encode_app_to_mcu, msg: {}", 1 -> 3 (the control box).
Result<BuiltFrame> encode_app_to_mcu(kit_pb::AppToControlBox message);

// The only failure: the JSON writer refuses an enumeration value the schema does not list. The
// error text is the writer's ("Invalid variant 9").

}  // namespace qn::proto::edu_msg_builder
