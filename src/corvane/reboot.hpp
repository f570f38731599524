// The restart request that several operations end with (reboot, the serial-port setters, the
// automatic position calibration flag).
#pragma once

#include "corvane/api.hpp"

namespace qn::corvane::api {

// Makes the configuration check, logs Info "send reboot command" and writes 1 to SetReboot
// (1009). Returns the write's outcome; it neither waits for the hand to come back nor touches
// the port. The caller holds the client lock.
asio::awaitable<Result<void>> send_reboot_command(ModbusConnection& connection);

// Writes one setting the hand applies only after a restart, then sends the restart request. A
// failed write sends no restart request and is returned as it is.
asio::awaitable<Result<void>> write_and_restart(ModbusConnection& connection, RegisterAddress setting,
                                                std::uint16_t value);

}  // namespace qn::corvane::api
