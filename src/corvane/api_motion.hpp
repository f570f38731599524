// Finger motion: target positions and speeds of the six motors, and their current positions,
// speeds and currents. Speeds and currents are signed 16-bit values carried in the registers as
// their two's-complement bit patterns.
#pragma once

#include "corvane/api.hpp"

namespace qn::corvane::api {

// Six registers from Position (1010), all `position`; Debug "set_finger_position: <position>".
asio::awaitable<Result<void>> set_finger_position(ModbusConnection& connection, std::uint16_t position);
// One register per value from Position, the list unchanged (no length check).
asio::awaitable<Result<void>> set_finger_positions(ModbusConnection& connection, std::vector<std::uint16_t> positions);
// One register per value from Speed (1016), each value's 16 bits unchanged; used by both speed
// setters (set_finger_speed passes six equal values).
asio::awaitable<Result<void>> write_finger_speeds(ModbusConnection& connection, std::vector<std::int16_t> speeds);

// Six input registers from GetNowPosition (2000); as many values as the reply holds.
asio::awaitable<Result<std::vector<std::uint16_t>>> get_finger_positions(ModbusConnection& connection);
// Six input registers from GetNowSpeed (2006), each taken as signed.
asio::awaitable<Result<std::vector<std::int16_t>>> get_finger_speeds(ModbusConnection& connection);
// Six input registers from GetNowCurrent (2012), each taken as signed.
asio::awaitable<Result<std::vector<std::int16_t>>> get_finger_currents(ModbusConnection& connection);

}  // namespace qn::corvane::api
