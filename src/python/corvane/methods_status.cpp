// PyModbusClient: finger status and motor state.
#include <cstdint>
#include <vector>

#include "corvane/api_status.hpp"
#include "python/binding/function.hpp"
#include "python/corvane/modbus_client.hpp"
#include "python/corvane/value_classes.hpp"

namespace qn::py::hand {
namespace {

namespace api = ::qn::corvane::api;
using modbus::ModbusConnection;
using modbus::SharedModbusConnection;

// Motor state comes back as raw unsigned 16-bit words in a vector; this layer does not decode
// them.
asio::awaitable<std::vector<std::uint16_t>> get_motor_state(const SharedModbusConnection& self) {
    return run_hand_operation<std::vector<std::uint16_t>>(self, "Error getting motor state: ",
                                                          [](ModbusConnection& c) { return api::get_motor_state(c); });
}

// Returns a corvane::MotorStatusData value built by api::get_finger_status; any failure raises
// RuntimeError after the lock is released.
asio::awaitable<corvane::MotorStatusData> get_finger_status(const SharedModbusConnection& self) {
    return run_hand_operation<corvane::MotorStatusData>(self, "Error getting finger status: ",
                                                        [](ModbusConnection& c) { return api::get_finger_status(c); });
}

// Both methods take no arguments, so their signatures carry no names.
inline constexpr CallSignature kGetMotorState{"get_motor_state", "PyModbusClient", nullptr, 0, 0};
inline constexpr CallSignature kGetFingerStatus{"get_finger_status", "PyModbusClient", nullptr, 0, 0};

}  // namespace

// Registered at static initialisation; the method table fixes where each name appears on the
// class.
QN_MODBUS_CLIENT_METHOD(get_motor_state, &get_motor_state, kGetMotorState, QN_METHOD_DOC("get_motor_state", "($self)"));
QN_MODBUS_CLIENT_METHOD(get_finger_status, &get_finger_status, kGetFingerStatus,
                        QN_METHOD_DOC("get_finger_status", "($self)"));

}  // namespace qn::py::hand
