// Touch sensors: the readings of the five fingers' sensors, and the reset and calibration
// commands. Fingers are always in the order thumb, index, middle, ring, little finger.
#pragma once

#include "corvane/api.hpp"
#include "corvane/types.hpp"

namespace qn::corvane::api {

inline constexpr std::size_t kTouchFingerCount = 5;

// 69 input registers from GetThumbNormalForce1 (4000) in one request: five records, thumb first. The readings end at 4067,
// so a reply of fewer than 68 values fails; nothing partial is returned.
asio::awaitable<Result<std::vector<TouchSensorStatus>>> get_touch_sensor_status(
    ModbusConnection& connection);

// For each of the five low bits of `bits` that is set, writes 1 to the finger's reset register
// (SetThumbReset 4100 + finger); all five at once (exactly 31) go in a single request. Higher
// bits are ignored. A transport error stops the later fingers.
asio::awaitable<Result<void>> touch_sensor_reset(ModbusConnection& connection, std::uint8_t bits);
// The same from SetThumbCalibration (4105).
asio::awaitable<Result<void>> touch_sensor_calibrate(ModbusConnection& connection, std::uint8_t bits);

}  // namespace qn::corvane::api
