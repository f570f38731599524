// PyModbusClient: factory settings.
#include <string>
#include <vector>

#include "corvane/api_factory.hpp"
#include "python/binding/function.hpp"
#include "python/corvane/enums.hpp"
#include "python/corvane/modbus_client.hpp"

namespace qn::py::hand {
namespace {

namespace api = ::qn::corvane::api;
namespace corvane = ::qn::corvane;
using modbus::ModbusConnection;
using modbus::SharedModbusConnection;
using Values = std::vector<std::uint16_t>;

// Each method here returns run_hand_operation's awaitable without awaiting it itself. It passes
// the text its errors start with and a lambda that runs one api call on the ModbusConnection. key
// is moved into the lambda, so the lambda owns the string and does not refer to this call's
// parameter.
asio::awaitable<void> factory_set_key(const SharedModbusConnection& self, std::string key) {
    return run_hand_operation<void>(self, "Error setting key: ", [key = std::move(key)](ModbusConnection& c) {
        return api::factory_set_key(c, key);
    });
}

// Same shape as factory_set_key; the serial number text is moved into the lambda.
asio::awaitable<void> factory_set_device_sn(const SharedModbusConnection& self, std::string sn) {
    return run_hand_operation<void>(self, "Error setting sn: ", [sn = std::move(sn)](ModbusConnection& c) {
        return api::factory_set_device_sn(c, sn);
    });
}

// SkuType is copied into the lambda and goes straight to the api call with no conversion here.
asio::awaitable<void> factory_set_sku_type(const SharedModbusConnection& self, corvane::SkuType sku_type) {
    return run_hand_operation<void>(self, "Error setting sku type: ", [sku_type](ModbusConnection& c) {
        return api::factory_set_sku_type(c, sku_type);
    });
}

// The durations are moved into the lambda whole; this layer checks no count or range of the
// values.
asio::awaitable<void> factory_set_stall_durations(const SharedModbusConnection& self, Values durations) {
    return run_hand_operation<void>(self, "Error setting stall durations: ",
                                    [durations = std::move(durations)](ModbusConnection& c) {
                                        return api::factory_set_stall_durations(c, durations);
                                    });
}

// This setter and the next take a ForceLevel and a list of 16-bit values for that level; the level
// is copied and the list moved into the lambda.
asio::awaitable<void> factory_set_stall_currents(const SharedModbusConnection& self, corvane::ForceLevel level,
                                                 Values currents) {
    return run_hand_operation<void>(self, "Error setting finger currents: ",
                                    [level, currents = std::move(currents)](ModbusConnection& c) {
                                        return api::factory_set_stall_currents(c, level, currents);
                                    });
}

asio::awaitable<void> factory_set_finger_pwms(const SharedModbusConnection& self, corvane::ForceLevel level,
                                              Values pwms) {
    return run_hand_operation<void>(self, "Error setting finger pwms: ",
                                    [level, pwms = std::move(pwms)](ModbusConnection& c) {
                                        return api::factory_set_finger_pwms(c, level, pwms);
                                    });
}

// Getters yield Values, a std::vector<std::uint16_t>, as the awaitable's result; a getter with no
// argument has a lambda that captures nothing.
asio::awaitable<Values> factory_get_stall_durations(const SharedModbusConnection& self) {
    return run_hand_operation<Values>(self, "Error getting stall durations: ",
                                      [](ModbusConnection& c) { return api::factory_get_stall_durations(c); });
}

// The level is copied into the lambda and passed to the api read, in the same way
// factory_set_stall_currents passes it on write.
asio::awaitable<Values> factory_get_stall_currents(const SharedModbusConnection& self, corvane::ForceLevel level) {
    return run_hand_operation<Values>(self, "Error getting stall currents: ", [level](ModbusConnection& c) {
        return api::factory_get_stall_currents(c, level);
    });
}

asio::awaitable<Values> factory_get_finger_pwms(const SharedModbusConnection& self, corvane::ForceLevel level) {
    return run_hand_operation<Values>(self, "Error getting finger pwms: ", [level](ModbusConnection& c) {
        return api::factory_get_finger_pwms(c, level);
    });
}

// The count after the class name equals the number of parameter names that follow it; those names
// are the C++ parameters after self, in order.
QN_SIGNATURE(kFactorySetKey, "factory_set_key", "PyModbusClient", 1, "key");
QN_SIGNATURE(kFactorySetDeviceSn, "factory_set_device_sn", "PyModbusClient", 1, "sn");
QN_SIGNATURE(kFactorySetSkuType, "factory_set_sku_type", "PyModbusClient", 1, "sku_type");
QN_SIGNATURE(kFactorySetStallDurations, "factory_set_stall_durations", "PyModbusClient", 1, "durations");
QN_SIGNATURE(kFactorySetStallCurrents, "factory_set_stall_currents", "PyModbusClient", 2, "level", "currents");
QN_SIGNATURE(kFactorySetFingerPwms, "factory_set_finger_pwms", "PyModbusClient", 2, "level", "pwms");
// Written out directly for a method with no parameter besides self: no name list (nullptr) and
// both counts zero. This is the same form as the zero-argument signatures of the identity methods.
inline constexpr CallSignature kFactoryGetStallDurations{"factory_get_stall_durations", "PyModbusClient", nullptr, 0,
                                                         0};
QN_SIGNATURE(kFactoryGetStallCurrents, "factory_get_stall_currents", "PyModbusClient", 1, "level");
QN_SIGNATURE(kFactoryGetFingerPwms, "factory_get_finger_pwms", "PyModbusClient", 1, "level");

}  // namespace

// The first factory method carries the group's heading as its docstring.
QN_MODBUS_CLIENT_METHOD(factory_set_key, &factory_set_key, kFactorySetKey,
                        "factory_set_key($self, key)\n--\n\nFactory Functions");
// The remaining registrations build their docstrings with QN_METHOD_DOC from the method name and a
// parameter text whose names are those of the signature constant beside it.
QN_MODBUS_CLIENT_METHOD(factory_set_device_sn, &factory_set_device_sn, kFactorySetDeviceSn,
                        QN_METHOD_DOC("factory_set_device_sn", "($self, sn)"));
QN_MODBUS_CLIENT_METHOD(factory_set_sku_type, &factory_set_sku_type, kFactorySetSkuType,
                        QN_METHOD_DOC("factory_set_sku_type", "($self, sku_type)"));
QN_MODBUS_CLIENT_METHOD(factory_set_stall_durations, &factory_set_stall_durations, kFactorySetStallDurations,
                        QN_METHOD_DOC("factory_set_stall_durations", "($self, durations)"));
QN_MODBUS_CLIENT_METHOD(factory_set_stall_currents, &factory_set_stall_currents, kFactorySetStallCurrents,
                        QN_METHOD_DOC("factory_set_stall_currents", "($self, level, currents)"));
QN_MODBUS_CLIENT_METHOD(factory_set_finger_pwms, &factory_set_finger_pwms, kFactorySetFingerPwms,
                        QN_METHOD_DOC("factory_set_finger_pwms", "($self, level, pwms)"));
// factory_get_stall_durations takes no level, unlike the two getters after it.
QN_MODBUS_CLIENT_METHOD(factory_get_stall_durations, &factory_get_stall_durations, kFactoryGetStallDurations,
                        QN_METHOD_DOC("factory_get_stall_durations", "($self)"));
QN_MODBUS_CLIENT_METHOD(factory_get_stall_currents, &factory_get_stall_currents, kFactoryGetStallCurrents,
                        QN_METHOD_DOC("factory_get_stall_currents", "($self, level)"));
QN_MODBUS_CLIENT_METHOD(factory_get_finger_pwms, &factory_get_finger_pwms, kFactoryGetFingerPwms,
                        QN_METHOD_DOC("factory_get_finger_pwms", "($self, level)"));

}  // namespace qn::py::hand
