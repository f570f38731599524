// The process-wide configuration of the hand transport.
#pragma once

#include "core/error.hpp"

namespace qn::corvane {

class HandProtocolConfig {
public:
    // The check every hand operation makes under the client lock before its first request:
    // the hand is driven over Modbus. It takes the configuration's own short lock.
    static Result<void> assert_modbus();

    // Whether the hand is driven over Modbus (true from the start; nothing changes it).
    static bool is_modbus();
};

}  // namespace qn::corvane
