// The kit's enumerations as Python sees them: the same member names and values as the schema's
// enumerations, so a member's value goes into a message field unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "edu_proto.pb.h"

namespace qn::proto::edu {

namespace kit_pb = qn_device_sdk::generated::edu_proto;

// Numbered 0 to 5, with the members in the same order as kSamplingRateMembers.
enum class SamplingRate : std::uint8_t {
    SAMPLING_RATE_NONE = 0,
    SAMPLING_RATE_OFF = 1,
    SAMPLING_RATE_25 = 2,
    SAMPLING_RATE_50 = 3,
    SAMPLING_RATE_100 = 4,
    SAMPLING_RATE_200 = 5,
};

// Numbered 0 to 6, with the members in the same order as kAfeSampleRateMembers.
enum class AfeSampleRate : std::uint8_t {
    AFE_SR_INVALID = 0,
    AFE_SR_OFF = 1,
    AFE_SR_125 = 2,
    AFE_SR_250 = 3,
    AFE_SR_500 = 4,
    AFE_SR_1000 = 5,
    AFE_SR_2000 = 6,
};

// Numbered 0 to 5, with the members in the same order as kImuSampleRateMembers.
enum class ImuSampleRate : std::uint8_t {
    IMU_SR_UNUSED = 0,
    IMU_SR_OFF = 1,
    IMU_SR_25 = 2,
    IMU_SR_50 = 3,
    IMU_SR_100 = 4,
    IMU_SR_400 = 5,
};

// Numbered 0 to 5, with the members in the same order as kMagSampleRateMembers.
enum class MagSampleRate : std::uint8_t {
    MAG_SR_UNUSED = 0,
    MAG_SR_OFF = 1,
    MAG_SR_10 = 2,
    MAG_SR_20 = 3,
    MAG_SR_50 = 4,
    MAG_SR_100 = 5,
};

// The schema calls it Port.
enum class CtrlBoxPort : std::uint8_t {
    // The letters A to F take 1 to 6, after 0.
    PORT_NONE = 0,
    PORT_A = 1,
    PORT_B = 2,
    PORT_C = 3,
    PORT_D = 4,
    PORT_E = 5,
    PORT_F = 6,
};

// Pairs a member name with its schema number. The braced initialisers below narrow each schema
// constant to uint8_t, so a schema value outside 0 to 255 stops the build rather than wrapping.
struct KitEnumMember {
    std::string_view name;
    std::uint8_t value;
};

// Members in declaration order (the order of the Python class attributes).
inline constexpr std::array<KitEnumMember, 6> kSamplingRateMembers{{
    {"SAMPLING_RATE_NONE", kit_pb::SamplingRateScope::SAMPLING_RATE_NONE},
    {"SAMPLING_RATE_OFF", kit_pb::SamplingRateScope::SAMPLING_RATE_OFF},
    {"SAMPLING_RATE_25", kit_pb::SamplingRateScope::SAMPLING_RATE_25},
    {"SAMPLING_RATE_50", kit_pb::SamplingRateScope::SAMPLING_RATE_50},
    {"SAMPLING_RATE_100", kit_pb::SamplingRateScope::SAMPLING_RATE_100},
    {"SAMPLING_RATE_200", kit_pb::SamplingRateScope::SAMPLING_RATE_200},
}};

// Seven members, from the schema's AfeSampleRateScope values.
inline constexpr std::array<KitEnumMember, 7> kAfeSampleRateMembers{{
    {"AFE_SR_INVALID", kit_pb::AfeSampleRateScope::AFE_SR_INVALID},
    {"AFE_SR_OFF", kit_pb::AfeSampleRateScope::AFE_SR_OFF},
    {"AFE_SR_125", kit_pb::AfeSampleRateScope::AFE_SR_125},
    {"AFE_SR_250", kit_pb::AfeSampleRateScope::AFE_SR_250},
    {"AFE_SR_500", kit_pb::AfeSampleRateScope::AFE_SR_500},
    {"AFE_SR_1000", kit_pb::AfeSampleRateScope::AFE_SR_1000},
    {"AFE_SR_2000", kit_pb::AfeSampleRateScope::AFE_SR_2000},
}};

// Six members, from the schema's ImuSampleRateScope values.
inline constexpr std::array<KitEnumMember, 6> kImuSampleRateMembers{{
    {"IMU_SR_UNUSED", kit_pb::ImuSampleRateScope::IMU_SR_UNUSED},
    {"IMU_SR_OFF", kit_pb::ImuSampleRateScope::IMU_SR_OFF},
    {"IMU_SR_25", kit_pb::ImuSampleRateScope::IMU_SR_25},
    {"IMU_SR_50", kit_pb::ImuSampleRateScope::IMU_SR_50},
    {"IMU_SR_100", kit_pb::ImuSampleRateScope::IMU_SR_100},
    {"IMU_SR_400", kit_pb::ImuSampleRateScope::IMU_SR_400},
}};

// Six members, from the schema's MagSampleRateScope values.
inline constexpr std::array<KitEnumMember, 6> kMagSampleRateMembers{{
    {"MAG_SR_UNUSED", kit_pb::MagSampleRateScope::MAG_SR_UNUSED},
    {"MAG_SR_OFF", kit_pb::MagSampleRateScope::MAG_SR_OFF},
    {"MAG_SR_10", kit_pb::MagSampleRateScope::MAG_SR_10},
    {"MAG_SR_20", kit_pb::MagSampleRateScope::MAG_SR_20},
    {"MAG_SR_50", kit_pb::MagSampleRateScope::MAG_SR_50},
    {"MAG_SR_100", kit_pb::MagSampleRateScope::MAG_SR_100},
}};

// Seven members, from the schema's PortScope values. The array size must match the member count,
// so adding a port means changing both.
inline constexpr std::array<KitEnumMember, 7> kCtrlBoxPortMembers{{
    {"PORT_NONE", kit_pb::PortScope::PORT_NONE},
    {"PORT_A", kit_pb::PortScope::PORT_A},
    {"PORT_B", kit_pb::PortScope::PORT_B},
    {"PORT_C", kit_pb::PortScope::PORT_C},
    {"PORT_D", kit_pb::PortScope::PORT_D},
    {"PORT_E", kit_pb::PortScope::PORT_E},
    {"PORT_F", kit_pb::PortScope::PORT_F},
}};

}  // namespace qn::proto::edu
