// Frames of the requests that the hand's motor board takes over the serial line during a
// firmware update: one encoded UAppToMtr behind the "QdXP" header (header version 0), padded to a
// multiple of 4 bytes and closed with the word-wise CRC-32.
//
// Log target: qn_device_sdk::proto::corvane::msg_builder::corvane_msg_builder.
#pragma once

#include <cstdint>
#include <vector>

#include "corvane_proto.pb.h"
#include "proto/msg_builder.hpp"

namespace qn::proto::corvane {

namespace hand_pb = qn_device_sdk::generated::corvane_proto;

// Module numbers in the two module bytes of a hand frame.
inline constexpr std::uint8_t kMainBoardModule = 1;
inline constexpr std::uint8_t kMotorBoardModule = 2;
inline constexpr std::uint8_t kAppModule = 3;
// From this module number on, a motor board is addressed by its RS-485 slave id.
inline constexpr std::uint8_t kFirstSlaveModule = 10;

// The process-wide hand header builder, made on first use (thread-safe) and never changed.
const MsgBuilder& corvane_header();

// The destination byte for an address: the address itself from 10 on, else the motor board (2).
constexpr std::uint8_t destination_module(std::uint8_t address) {
    return address >= kFirstSlaveModule ? address : kMotorBoardModule;
}

// The whole frame of `message` for `address`; source module 3. When Debug is enabled, logs
// "encode_app_to_mtr: <JSON of the message>" first (skipped when the JSON cannot be written).
std::vector<std::uint8_t> encode_app_to_mtr(hand_pb::UAppToMtr message, std::uint8_t address);

// The request that puts the motor board into update mode, framed for address 3 (destination 2).
std::vector<std::uint8_t> encode_enter_ota_request();

}  // namespace qn::proto::corvane
