// The hand operations: each a short series of register reads and writes on a connection that
// the caller holds exclusively (under the client lock, after the configuration check). They
// fail with the Modbus layer's error; the Python methods add their own prefix. Records they make
// go into the connection's record buffer (see utils/modbus.hpp).
//
// One header and one source file per group of operations (api_motion, ...); they share the
// names below. Log target of every group: qn_device_sdk::corvane::api.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "proto/corvane/enums.hpp"
#include "runtime/asio_compat.hpp"
#include "utils/modbus.hpp"

namespace qn::corvane::api {

using modbus::ModbusConnection;

// The hand has six finger motors; register blocks hold one value per motor, in motor order.
inline constexpr std::uint16_t kMotorCount = 6;

}  // namespace qn::corvane::api
