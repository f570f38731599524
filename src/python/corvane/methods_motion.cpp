// PyModbusClient: finger motion commands and readings.
#include <cstdint>
#include <vector>

#include "corvane/api_motion.hpp"
#include "python/binding/function.hpp"
#include "python/corvane/modbus_client.hpp"

namespace qn::py::hand {
namespace {

namespace api = ::qn::corvane::api;
using modbus::ModbusConnection;
using modbus::SharedModbusConnection;

// Like every method here, set_finger_position hands its work to run_hand_operation. The call takes
// its place in the client's lock queue in the calling thread. The returned awaitable then waits
// for the lock, runs the configuration check and calls api::set_finger_position. The position is
// captured by value, so it is still there when the body runs after the Python call has returned.
asio::awaitable<void> set_finger_position(const SharedModbusConnection& self, std::uint16_t position) {
    return run_hand_operation<void>(self, "Error setting finger position: ", [position](ModbusConnection& c) {
        return api::set_finger_position(c, position);
    });
}

// The vector is moved into the lambda capture, so the operation owns it until the awaited body
// ends. Its length is not checked in this layer; whatever api::set_finger_positions does with a
// short or long list is what Python sees.
asio::awaitable<void> set_finger_positions(const SharedModbusConnection& self, std::vector<std::uint16_t> positions) {
    return run_hand_operation<void>(self, "Error setting finger positions: ",
                                    [positions = std::move(positions)](ModbusConnection& c) {
                                        return api::set_finger_positions(c, positions);
                                    });
}

// One speed for every motor: it is expanded to a vector of api::kMotorCount copies and written
// through the same api::write_finger_speeds call as set_finger_speeds. With N motors, a speed of
// -200 becomes N entries of -200.
asio::awaitable<void> set_finger_speed(const SharedModbusConnection& self, std::int16_t speed) {
    return run_hand_operation<void>(self, "Error setting finger speed: ", [speed](ModbusConnection& c) {
        return api::write_finger_speeds(c, std::vector<std::int16_t>(api::kMotorCount, speed));
    });
}

// Speeds are written as given, one entry per element, with no length check here; the caller
// chooses each motor's value.
asio::awaitable<void> set_finger_speeds(const SharedModbusConnection& self, std::vector<std::int16_t> speeds) {
    return run_hand_operation<void>(self, "Error setting finger speeds: ",
                                    [speeds = std::move(speeds)](ModbusConnection& c) {
                                        return api::write_finger_speeds(c, speeds);
                                    });
}

// The vector from api::get_finger_positions is the method's result. On a failed read or
// configuration check, the method logs an Info record and raises RuntimeError("Error getting
// finger positions: <error chain>") instead.
asio::awaitable<std::vector<std::uint16_t>> get_finger_positions(const SharedModbusConnection& self) {
    return run_hand_operation<std::vector<std::uint16_t>>(self, "Error getting finger positions: ",
                                                          [](ModbusConnection& c) { return api::get_finger_positions(c); });
}

// Speeds come back signed (std::int16_t), the same type that set_finger_speed and
// set_finger_speeds write.
asio::awaitable<std::vector<std::int16_t>> get_finger_speeds(const SharedModbusConnection& self) {
    return run_hand_operation<std::vector<std::int16_t>>(self, "Error getting finger speeds: ",
                                                         [](ModbusConnection& c) { return api::get_finger_speeds(c); });
}

// Currents are read as signed 16-bit values and returned unchanged.
asio::awaitable<std::vector<std::int16_t>> get_finger_currents(const SharedModbusConnection& self) {
    return run_hand_operation<std::vector<std::int16_t>>(self, "Error getting finger currents: ",
                                                         [](ModbusConnection& c) { return api::get_finger_currents(c); });
}

// Each setter's signature names its one argument after self. The getters take none, so they use
// CallSignature directly with a null name list and zero counts.
QN_SIGNATURE(kSetFingerPosition, "set_finger_position", "PyModbusClient", 1, "position");
QN_SIGNATURE(kSetFingerPositions, "set_finger_positions", "PyModbusClient", 1, "positions");
QN_SIGNATURE(kSetFingerSpeed, "set_finger_speed", "PyModbusClient", 1, "speed");
QN_SIGNATURE(kSetFingerSpeeds, "set_finger_speeds", "PyModbusClient", 1, "speeds");
inline constexpr CallSignature kGetFingerPositions{"get_finger_positions", "PyModbusClient", nullptr, 0, 0};
inline constexpr CallSignature kGetFingerSpeeds{"get_finger_speeds", "PyModbusClient", nullptr, 0, 0};
inline constexpr CallSignature kGetFingerCurrents{"get_finger_currents", "PyModbusClient", nullptr, 0, 0};

}  // namespace

// Each line defines a static bool whose initialiser registers the method before the module is
// imported. PyModbusClient then adds methods in its own method table order, so the order of these
// lines does not matter. A name that is missing from that table, or registered twice, stops the
// type from being built.
QN_MODBUS_CLIENT_METHOD(get_finger_positions, &get_finger_positions, kGetFingerPositions,
                        QN_METHOD_DOC("get_finger_positions", "($self)"));
QN_MODBUS_CLIENT_METHOD(get_finger_speeds, &get_finger_speeds, kGetFingerSpeeds,
                        QN_METHOD_DOC("get_finger_speeds", "($self)"));
QN_MODBUS_CLIENT_METHOD(get_finger_currents, &get_finger_currents, kGetFingerCurrents,
                        QN_METHOD_DOC("get_finger_currents", "($self)"));
QN_MODBUS_CLIENT_METHOD(set_finger_position, &set_finger_position, kSetFingerPosition,
                        QN_METHOD_DOC("set_finger_position", "($self, position)"));
QN_MODBUS_CLIENT_METHOD(set_finger_positions, &set_finger_positions, kSetFingerPositions,
                        QN_METHOD_DOC("set_finger_positions", "($self, positions)"));
QN_MODBUS_CLIENT_METHOD(set_finger_speed, &set_finger_speed, kSetFingerSpeed,
                        QN_METHOD_DOC("set_finger_speed", "($self, speed)"));
QN_MODBUS_CLIENT_METHOD(set_finger_speeds, &set_finger_speeds, kSetFingerSpeeds,
                        QN_METHOD_DOC("set_finger_speeds", "($self, speeds)"));

}  // namespace qn::py::hand
