// PyModbusClient: touch sensors.
#include <cstdint>
#include <vector>

#include "corvane/api_touch.hpp"
#include "python/binding/function.hpp"
#include "python/corvane/modbus_client.hpp"
#include "python/corvane/value_classes.hpp"

namespace qn::py::hand {
namespace {

namespace api = ::qn::corvane::api;
using modbus::ModbusConnection;
using modbus::SharedModbusConnection;

// Returns one corvane::TouchSensorStatus per element of the vector from
// api::get_touch_sensor_status; an empty vector is returned as it is.
asio::awaitable<std::vector<corvane::TouchSensorStatus>> get_touch_sensor_status(const SharedModbusConnection& self) {
    return run_hand_operation<std::vector<corvane::TouchSensorStatus>>(
        self, "Error getting touch sensor status: ", [](ModbusConnection& c) { return api::get_touch_sensor_status(c); });
}

// The byte is not interpreted in this layer; it is captured by value and passed unchanged to
// api::touch_sensor_reset once the client lock is held.
asio::awaitable<void> touch_sensor_reset(const SharedModbusConnection& self, std::uint8_t bits) {
    return run_hand_operation<void>(self, "Error resetting touch sensor: ",
                                    [bits](ModbusConnection& c) { return api::touch_sensor_reset(c, bits); });
}

// Same frame as touch_sensor_reset: the bits go unchanged to api::touch_sensor_calibrate, and a
// failure raises RuntimeError with the calibration prefix.
asio::awaitable<void> touch_sensor_calibrate(const SharedModbusConnection& self, std::uint8_t bits) {
    return run_hand_operation<void>(self, "Error calibrating touch sensor: ",
                                    [bits](ModbusConnection& c) { return api::touch_sensor_calibrate(c, bits); });
}

// Only the getter takes no argument; each of the two commands names its one argument, bits.
inline constexpr CallSignature kGetTouchSensorStatus{"get_touch_sensor_status", "PyModbusClient", nullptr, 0, 0};
QN_SIGNATURE(kTouchSensorReset, "touch_sensor_reset", "PyModbusClient", 1, "bits");
QN_SIGNATURE(kTouchSensorCalibrate, "touch_sensor_calibrate", "PyModbusClient", 1, "bits");

}  // namespace

// Registration happens before import; a duplicate name here would stop PyModbusClient from being
// built.
QN_MODBUS_CLIENT_METHOD(get_touch_sensor_status, &get_touch_sensor_status, kGetTouchSensorStatus,
                        QN_METHOD_DOC("get_touch_sensor_status", "($self)"));
QN_MODBUS_CLIENT_METHOD(touch_sensor_reset, &touch_sensor_reset, kTouchSensorReset,
                        QN_METHOD_DOC("touch_sensor_reset", "($self, bits)"));
QN_MODBUS_CLIENT_METHOD(touch_sensor_calibrate, &touch_sensor_calibrate, kTouchSensorCalibrate,
                        QN_METHOD_DOC("touch_sensor_calibrate", "($self, bits)"));

}  // namespace qn::py::hand
