#include "corvane/config.hpp"

#include <mutex>

namespace qn::corvane {
namespace {

struct Config {
    std::mutex mutex;  // guards the settings below; nothing is logged or awaited under it
    bool is_modbus = true;
};

Config& config() {
    static Config c;  // created on first use, kept for the life of the process
    return c;
}

}  // namespace

bool HandProtocolConfig::is_modbus() {
    Config& c = config();
    std::lock_guard<std::mutex> guard(c.mutex);
    return c.is_modbus;
}

Result<void> HandProtocolConfig::assert_modbus() {
    if (!is_modbus()) return Error("the hand is not configured for the Modbus protocol");
    return {};
}

}  // namespace qn::corvane
