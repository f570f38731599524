// The restart request that several operations end with (reboot, the serial-port setters, the
// automatic position calibration flag).
#pragma once

#include "corvane/api.hpp"

namespace qn::corvane::api {

// Makes the configuration check, logs Info "send reboot command" and writes 1 to SetReboot
// (1009). Returns the write's outcome; it neither waits for the hand to come back nor touches
// the port. The caller holds the client lock.
asio::awaitable<Result<void>> send_reboot_command(ModbusConnection& connection);

}  // namespace qn::corvane::api
