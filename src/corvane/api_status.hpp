// Finger status and motor state: the positions, speeds, currents and states of the six finger
// motors, read from the contiguous input-register blocks GetNowPosition..GetMotorState.
#pragma once

#include "corvane/api.hpp"
#include "corvane/types.hpp"

namespace qn::corvane::api {

// 24 input registers from GetNowPosition (2000) in one request; Debug "get_finger_status,
// values: [...]" with the raw values. Each register contributes its low byte only: positions
// unsigned, speeds and currents signed, states as MotorState (anything but 0..2 is Idle). A
// short reply gives shorter lists (later groups first), never a failure.
asio::awaitable<Result<MotorStatusData>> get_finger_status(ModbusConnection& connection);

// Six input registers from GetMotorState (2018), the whole 16-bit values unchanged.
asio::awaitable<Result<std::vector<std::uint16_t>>> get_motor_state(ModbusConnection& connection);

}  // namespace qn::corvane::api
