// PyModbusClient: force level, turbo mode, LED and position calibration.
#include "corvane/api_settings.hpp"
#include "python/binding/function.hpp"
#include "python/corvane/modbus_client.hpp"
#include "python/corvane/value_classes.hpp"

namespace qn::py::hand {
namespace {

namespace api = ::qn::corvane::api;
namespace corvane = ::qn::corvane;
using modbus::ModbusConnection;
using modbus::SharedModbusConnection;

// Reads the setting through api::get_force_level and returns it as a corvane::ForceLevel value. As
// with every method here, its queue place is taken when it is called. If the read or the
// configuration check fails, it logs an Info record and raises RuntimeError with this prefix
// followed by the error chain.
asio::awaitable<corvane::ForceLevel> get_force_level(const SharedModbusConnection& self) {
    return run_hand_operation<corvane::ForceLevel>(self, "Error getting force level: ",
                                                   [](ModbusConnection& c) { return api::get_force_level(c); });
}

// force_level is captured by value, so the awaitable still holds it after the Python call has
// returned and while it waits for the lock.
asio::awaitable<void> set_force_level(const SharedModbusConnection& self, corvane::ForceLevel force_level) {
    return run_hand_operation<void>(self, "Error setting force level: ", [force_level](ModbusConnection& c) {
        return api::set_force_level(c, force_level);
    });
}

// The result reaches Python as a plain bool.
asio::awaitable<bool> get_auto_calibration_enabled(const SharedModbusConnection& self) {
    return run_hand_operation<bool>(self, "Error getting auto calibration enabled: ", [](ModbusConnection& c) {
        return api::get_auto_calibration_enabled(c);
    });
}

// enabled is captured by value; the write is sent only once the client lock is held, so it is
// ordered after every call made on this client before it.
asio::awaitable<void> set_position_auto_calibration(const SharedModbusConnection& self, bool enabled) {
    return run_hand_operation<void>(self, "Error setting position auto calibration: ",
                                    [enabled](ModbusConnection& c) {
                                        return api::set_position_auto_calibration(c, enabled);
                                    });
}

// Takes no argument and captures nothing. Its error prefix speaks of "manual calibration", which
// is the text Python sees at the start of the RuntimeError.
asio::awaitable<void> calibrate_position(const SharedModbusConnection& self) {
    return run_hand_operation<void>(self, "Error setting manual calibration: ",
                                    [](ModbusConnection& c) { return api::calibrate_position(c); });
}

// Returns the turbo mode flag as a bool; a failed read raises rather than returning false.
asio::awaitable<bool> get_turbo_mode_enabled(const SharedModbusConnection& self) {
    return run_hand_operation<bool>(self, "Error getting turbo mode enabled: ",
                                    [](ModbusConnection& c) { return api::get_turbo_mode_enabled(c); });
}

// Writes the flag as passed; the reply and any error come back through the same frame as the other
// setters.
asio::awaitable<void> set_turbo_mode_enabled(const SharedModbusConnection& self, bool enabled) {
    return run_hand_operation<void>(self, "Error setting turbo mode enabled: ", [enabled](ModbusConnection& c) {
        return api::set_turbo_mode_enabled(c, enabled);
    });
}

// Returns a corvane::TurboConfig value class built by api::get_turbo_config.
asio::awaitable<corvane::TurboConfig> get_turbo_config(const SharedModbusConnection& self) {
    return run_hand_operation<corvane::TurboConfig>(self, "Error getting turbo config: ",
                                                    [](ModbusConnection& c) { return api::get_turbo_config(c); });
}

// The whole TurboConfig is copied into the lambda, so a Python object changed after the call does
// not alter what is written.
asio::awaitable<void> set_turbo_config(const SharedModbusConnection& self, corvane::TurboConfig turbo_config) {
    return run_hand_operation<void>(self, "Error setting turbo config: ", [turbo_config](ModbusConnection& c) {
        return api::set_turbo_config(c, turbo_config);
    });
}

// Returns the LED settings as a corvane::LedInfo value.
asio::awaitable<corvane::LedInfo> get_led_info(const SharedModbusConnection& self) {
    return run_hand_operation<corvane::LedInfo>(self, "Error getting led info: ",
                                                [](ModbusConnection& c) { return api::get_led_info(c); });
}

// led_info is copied into the capture and passed unchanged to api::set_led_info.
asio::awaitable<void> set_led_info(const SharedModbusConnection& self, corvane::LedInfo led_info) {
    return run_hand_operation<void>(self, "Error setting led info: ",
                                    [led_info](ModbusConnection& c) { return api::set_led_info(c, led_info); });
}

// Getters take no arguments after self, so their CallSignature has a null name list and zero
// counts. Each setter names its single argument through QN_SIGNATURE.
inline constexpr CallSignature kGetForceLevel{"get_force_level", "PyModbusClient", nullptr, 0, 0};
QN_SIGNATURE(kSetForceLevel, "set_force_level", "PyModbusClient", 1, "force_level");
inline constexpr CallSignature kGetAutoCalibrationEnabled{"get_auto_calibration_enabled", "PyModbusClient", nullptr,
                                                          0, 0};
QN_SIGNATURE(kSetPositionAutoCalibration, "set_position_auto_calibration", "PyModbusClient", 1, "enabled");
inline constexpr CallSignature kCalibratePosition{"calibrate_position", "PyModbusClient", nullptr, 0, 0};
inline constexpr CallSignature kGetTurboModeEnabled{"get_turbo_mode_enabled", "PyModbusClient", nullptr, 0, 0};
QN_SIGNATURE(kSetTurboModeEnabled, "set_turbo_mode_enabled", "PyModbusClient", 1, "enabled");
inline constexpr CallSignature kGetTurboConfig{"get_turbo_config", "PyModbusClient", nullptr, 0, 0};
QN_SIGNATURE(kSetTurboConfig, "set_turbo_config", "PyModbusClient", 1, "turbo_config");
inline constexpr CallSignature kGetLedInfo{"get_led_info", "PyModbusClient", nullptr, 0, 0};
QN_SIGNATURE(kSetLedInfo, "set_led_info", "PyModbusClient", 1, "led_info");

}  // namespace

// These lines register the methods at static initialisation; where they appear on the class is set
// by its method table, not by the order here.
QN_MODBUS_CLIENT_METHOD(get_force_level, &get_force_level, kGetForceLevel,
                        QN_METHOD_DOC("get_force_level", "($self)"));
QN_MODBUS_CLIENT_METHOD(set_force_level, &set_force_level, kSetForceLevel,
                        QN_METHOD_DOC("set_force_level", "($self, force_level)"));
QN_MODBUS_CLIENT_METHOD(get_auto_calibration_enabled, &get_auto_calibration_enabled, kGetAutoCalibrationEnabled,
                        QN_METHOD_DOC("get_auto_calibration_enabled", "($self)"));
QN_MODBUS_CLIENT_METHOD(set_position_auto_calibration, &set_position_auto_calibration, kSetPositionAutoCalibration,
                        QN_METHOD_DOC("set_position_auto_calibration", "($self, enabled)"));
QN_MODBUS_CLIENT_METHOD(calibrate_position, &calibrate_position, kCalibratePosition,
                        QN_METHOD_DOC("calibrate_position", "($self)"));
QN_MODBUS_CLIENT_METHOD(get_turbo_mode_enabled, &get_turbo_mode_enabled, kGetTurboModeEnabled,
                        QN_METHOD_DOC("get_turbo_mode_enabled", "($self)"));
QN_MODBUS_CLIENT_METHOD(set_turbo_mode_enabled, &set_turbo_mode_enabled, kSetTurboModeEnabled,
                        QN_METHOD_DOC("set_turbo_mode_enabled", "($self, enabled)"));
QN_MODBUS_CLIENT_METHOD(get_turbo_config, &get_turbo_config, kGetTurboConfig,
                        QN_METHOD_DOC("get_turbo_config", "($self)"));
QN_MODBUS_CLIENT_METHOD(set_turbo_config, &set_turbo_config, kSetTurboConfig,
                        QN_METHOD_DOC("set_turbo_config", "($self, turbo_config)"));
QN_MODBUS_CLIENT_METHOD(get_led_info, &get_led_info, kGetLedInfo, QN_METHOD_DOC("get_led_info", "($self)"));
QN_MODBUS_CLIENT_METHOD(set_led_info, &set_led_info, kSetLedInfo, QN_METHOD_DOC("set_led_info", "($self, led_info)"));

}  // namespace qn::py::hand
