// The hand operations: each a short series of register reads and writes on a connection that
// the caller holds exclusively (under the client lock, after the configuration check). They
// fail with the Modbus layer's error; the Python methods add their own prefix. Records they make
// go into the connection's record buffer (see utils/modbus.hpp).
//
// One header and one source file per group of operations (api_motion, ...); they share the
// names below. Log target of every group: qn_device_sdk::corvane::api.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "proto/corvane/enums.hpp"
#include "runtime/asio_compat.hpp"
#include "utils/modbus.hpp"

namespace qn::corvane::api {

using modbus::ModbusConnection;

// The hand has six finger motors; register blocks hold one value per motor, in motor order.
inline constexpr std::uint16_t kMotorCount = 6;

// The low byte of a register, where the hand keeps a one-byte value (the high byte is ignored).
constexpr std::uint8_t low_byte(std::uint16_t word) { return static_cast<std::uint8_t>(word & 0xFF); }
constexpr std::uint8_t high_byte(std::uint16_t word) { return static_cast<std::uint8_t>(word >> 8); }

// Registers that hold signed 16-bit values (two's complement), as those values.
inline std::vector<std::int16_t> signed_registers(std::span<const std::uint16_t> registers) {
    std::vector<std::int16_t> out;
    out.reserve(registers.size());
    for (std::uint16_t r : registers) out.push_back(static_cast<std::int16_t>(r));
    return out;
}

}  // namespace qn::corvane::api
