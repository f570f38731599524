// Settings the hand keeps in its holding registers: force level, LED, turbo mode and its timing,
// the automatic position calibration flag, and the one-shot manual position calibration.
//
// Enumerations are read from the low byte of their register (the high byte is ignored); a byte
// that is no member's value fails the operation with a text naming it. Flags are written as 1
// or 0 and read as enabled for any non-zero value.
#pragma once

#include "corvane/api.hpp"
#include "corvane/types.hpp"

namespace qn::corvane::api {

// Force (1002): the ForceLevel of the low byte.
asio::awaitable<Result<ForceLevel>> get_force_level(ModbusConnection& connection);
// Force (1002) := the level's value.
asio::awaitable<Result<void>> set_force_level(ModbusConnection& connection, ForceLevel level);

// AutoCalibration (1033), non-zero is enabled.
asio::awaitable<Result<bool>> get_auto_calibration_enabled(ModbusConnection& connection);
// AutoCalibration (1033) := 1 or 0, then the restart request. A failed flag write sends no
// restart request.
asio::awaitable<Result<void>> set_position_auto_calibration(ModbusConnection& connection, bool enabled);
// ManualCalibration (1034) := 1; does not wait for the calibration to finish.
asio::awaitable<Result<void>> calibrate_position(ModbusConnection& connection);

// Turbo (1030), non-zero is enabled.
asio::awaitable<Result<bool>> get_turbo_mode_enabled(ModbusConnection& connection);
// Turbo (1030) := 1 or 0.
asio::awaitable<Result<void>> set_turbo_mode_enabled(ModbusConnection& connection, bool enabled);
// TurboInterval and TurboDuration (1031, 1032) in one read; a reply of fewer than two values fails.
asio::awaitable<Result<TurboConfig>> get_turbo_config(ModbusConnection& connection);
// Interval and duration from TurboInterval (1031) in one write.
asio::awaitable<Result<void>> set_turbo_config(ModbusConnection& connection, TurboConfig config);

// Led (1022): mode in the high byte, colour in the low byte. Logs Info "get_led_info color: <c>,
// mode: <m>" for every word read, before the colour (first) and the mode are checked.
asio::awaitable<Result<LedInfo>> get_led_info(ModbusConnection& connection);
// Led (1022) := mode × 256 + colour.
asio::awaitable<Result<void>> set_led_info(ModbusConnection& connection, LedInfo info);

}  // namespace qn::corvane::api
