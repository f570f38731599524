/*
 * Reads every touch-sensor value in one input-register request and spreads it into five
 * TouchSensorStatus records, using a compile-time table of per-finger offsets into the block.
 * kFingers says where each field sits, or that it is absent. finger_status then fetches either
 * single registers or high-first register pairs at those offsets. send_touch_command serves both
 * the reset and the calibration commands, which differ only in their base register.
 */
#include "corvane/api_touch.hpp"

#include <array>

#include <fmt/format.h>

namespace qn::corvane::api {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::corvane::api";

// All offsets are relative to this address, so offset(GetThumbNormalForce1) is 0.
constexpr std::uint16_t kTouchBlockStart = address(RegisterAddress::GetThumbNormalForce1);
constexpr std::uint16_t kTouchRegistersRead = 69;
// The last reading is GetPinkyStatus (4067); the register after it is read but not used.
constexpr std::size_t kTouchRegistersNeeded = address(RegisterAddress::GetPinkyStatus) - kTouchBlockStart + 1;
// If the register addresses change, this assert fails the build instead of letting the length
// check and finger_status disagree.
static_assert(kTouchRegistersNeeded == 68);

// Where one finger's readings sit in the block, as offsets from its start; -1 marks a reading the
// finger does not have (its field stays 0). Pairs name their first (high) register.
struct FingerLayout {
    int normal_force[3];
    int tangential_force[3];
    int tangential_direction[3];
    int self_close1;
    int self_close2;
    int mutual_close;
    int status;
};

// Being constexpr lets kFingers be built entirely at compile time.
constexpr int offset(RegisterAddress r) { return address(r) - kTouchBlockStart; }

using R = RegisterAddress;
// The table's order sets the order of the returned records. The thumb and pinky have no third
// force, tangential or direction reading and no second self-close, and the thumb also lacks a
// mutual close; those -1 entries leave the fields at 0.
constexpr std::array<FingerLayout, kTouchFingerCount> kFingers{{
    {{offset(R::GetThumbNormalForce1), offset(R::GetThumbNormalForce2), -1},
     {offset(R::GetThumbTangentialForce1), offset(R::GetThumbTangentialForce2), -1},
     {offset(R::GetThumbTangentialDirection1), offset(R::GetThumbTangentialDirection2), -1},
     offset(R::GetThumbSelfClose1), -1, -1, offset(R::GetThumbStatus)},
    {{offset(R::GetIndexNormalForce1), offset(R::GetIndexNormalForce2), offset(R::GetIndexNormalForce3)},
     {offset(R::GetIndexTangentialForce1), offset(R::GetIndexTangentialForce2), offset(R::GetIndexTangentialForce3)},
     {offset(R::GetIndexTangentialDirection1), offset(R::GetIndexTangentialDirection2),
      offset(R::GetIndexTangentialDirection3)},
     offset(R::GetIndexSelfClose1), offset(R::GetIndexSelfClose2), offset(R::GetIndexMutualClose),
     offset(R::GetIndexStatus)},
    {{offset(R::GetMiddleNormalForce1), offset(R::GetMiddleNormalForce2), offset(R::GetMiddleNormalForce3)},
     {offset(R::GetMiddleTangentialForce1), offset(R::GetMiddleTangentialForce2),
      offset(R::GetMiddleTangentialForce3)},
     {offset(R::GetMiddleTangentialDirection1), offset(R::GetMiddleTangentialDirection2),
      offset(R::GetMiddleTangentialDirection3)},
     offset(R::GetMiddleSelfClose1), offset(R::GetMiddleSelfClose2), offset(R::GetMiddleMutualClose),
     offset(R::GetMiddleStatus)},
    {{offset(R::GetRingNormalForce1), offset(R::GetRingNormalForce2), offset(R::GetRingNormalForce3)},
     {offset(R::GetRingTangentialForce1), offset(R::GetRingTangentialForce2), offset(R::GetRingTangentialForce3)},
     {offset(R::GetRingTangentialDirection1), offset(R::GetRingTangentialDirection2),
      offset(R::GetRingTangentialDirection3)},
     offset(R::GetRingSelfClose1), offset(R::GetRingSelfClose2), offset(R::GetRingMutualClose),
     offset(R::GetRingStatus)},
    {{offset(R::GetPinkyNormalForce1), offset(R::GetPinkyNormalForce2), -1},
     {offset(R::GetPinkyTangentialForce1), offset(R::GetPinkyTangentialForce2), -1},
     {offset(R::GetPinkyTangentialDirection1), offset(R::GetPinkyTangentialDirection2), -1},
     offset(R::GetPinkySelfClose1), -1, offset(R::GetPinkyMutualClose1), offset(R::GetPinkyStatus)},
}};

// Indexes without bounds checks, so `v` must hold at least kTouchRegistersNeeded values. pair also
// reads i + 1, so the first offset of a pair must be at most 66.
TouchSensorStatus finger_status(const std::vector<std::uint16_t>& v, const FingerLayout& at) {
    auto one = [&](int i) -> std::uint16_t { return i < 0 ? 0 : v[static_cast<std::size_t>(i)]; };
    auto pair = [&](int i) -> std::uint32_t {
        // The high register comes first: 0x0001 followed by 0x0002 gives 0x00010002, which is
        // 65538.
        return i < 0 ? 0 : (std::uint32_t{v[static_cast<std::size_t>(i)]} << 16) | v[static_cast<std::size_t>(i) + 1];
    };
    TouchSensorStatus s;
    s.normal_force1 = one(at.normal_force[0]);
    s.normal_force2 = one(at.normal_force[1]);
    s.normal_force3 = one(at.normal_force[2]);
    s.tangential_force1 = one(at.tangential_force[0]);
    s.tangential_force2 = one(at.tangential_force[1]);
    s.tangential_force3 = one(at.tangential_force[2]);
    s.tangential_direction1 = one(at.tangential_direction[0]);
    s.tangential_direction2 = one(at.tangential_direction[1]);
    s.tangential_direction3 = one(at.tangential_direction[2]);
    s.self_close1 = pair(at.self_close1);
    s.self_close2 = pair(at.self_close2);
    s.mutual_close = pair(at.mutual_close);
    s.status = one(at.status);
    return s;
}

// There is one bit per finger, with the thumb at bit 0 and the pinky at bit 4.
constexpr std::uint8_t kAllFingers = 0b11111;

asio::awaitable<Result<void>> send_touch_command(ModbusConnection& connection, RegisterAddress base,
                                                 std::uint8_t bits) {
    const std::uint16_t start = address(base);
    // Only exactly 31 takes the single-request path. 0xFF also has all five low bits set, but it
    // goes through the loop as five separate writes.
    if (bits == kAllFingers) {
        co_return co_await modbus::modbus_write_registers(connection, start,
                                                          std::vector<std::uint16_t>(kTouchFingerCount, 1));
    }
    for (std::uint16_t finger = 0; finger < kTouchFingerCount; ++finger) {
        // For example, bits 0b00101 write base+0 (thumb) and base+2 (middle).
        if (((bits >> finger) & 1) == 0) continue;
        auto written = co_await modbus::modbus_write_register(connection, static_cast<std::uint16_t>(start + finger), 1);
        // Returns at the first failure; the fingers already written stay written.
        if (!written.ok()) co_return written;
    }
    // When none of the five low bits is set, nothing is sent and the call succeeds.
    co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<std::vector<TouchSensorStatus>>> get_touch_sensor_status(
    ModbusConnection& connection) {
    // Requests 69 registers but requires only 68; the last one is never decoded.
    auto read = co_await modbus::modbus_read_input_registers(connection, kTouchBlockStart, kTouchRegistersRead);
    if (!read.ok()) co_return read.error();
    const std::vector<std::uint16_t>& values = read.value();
    // Guards finger_status's unchecked indexing, so no partial record is ever built.
    if (values.size() < kTouchRegistersNeeded) {
        co_return Error(fmt::format("the touch sensor reply holds {} registers, {} are needed", values.size(),
                                    kTouchRegistersNeeded));
    }
    std::vector<TouchSensorStatus> fingers;
    fingers.reserve(kTouchFingerCount);
    for (const FingerLayout& finger : kFingers) fingers.push_back(finger_status(values, finger));
    co_return fingers;
}

asio::awaitable<Result<void>> touch_sensor_reset(ModbusConnection& connection, std::uint8_t bits) {
    QN_DEFER_DEBUG(connection.log, "send touch sensor reset command, bits: {}", bits);
    co_return co_await send_touch_command(connection, RegisterAddress::SetThumbReset, bits);
}

asio::awaitable<Result<void>> touch_sensor_calibrate(ModbusConnection& connection, std::uint8_t bits) {
    QN_DEFER_DEBUG(connection.log, "send touch sensor calibrate command, bits: {}", bits);
    co_return co_await send_touch_command(connection, RegisterAddress::SetThumbCalibration, bits);
}

}  // namespace qn::corvane::api
