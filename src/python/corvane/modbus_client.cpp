#include "python/corvane/modbus_client.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "python/binding/function.hpp"

namespace qn::py::hand {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::python::corvane::modbus_client";

// The order in which the class defines its methods. Groups register their methods by name; a
// name without a registered method is simply not defined.
constexpr std::array<const char*, 48> kMethodOrder{
    "get_device_info",
    "get_device_sn",
    "get_device_fw_version",
    "get_touch_sensor_fw_versions",
    "get_sku_type",
    "get_serialport_cfg",
    "get_serialport_baudrate",
    "get_force_level",
    "get_voltage",
    "get_auto_calibration_enabled",
    "get_turbo_mode_enabled",
    "get_turbo_config",
    "get_led_info",
    "get_button_event",
    "get_motor_state",
    "get_finger_positions",
    "get_finger_speeds",
    "get_finger_currents",
    "get_finger_status",
    "get_touch_sensor_status",
    "get_action_sequence",
    "run_action_sequence",
    "transfer_action_sequence",
    "reboot",
    "set_serialport_baudrate",
    "set_serialport_device_id",
    "set_force_level",
    "set_position_auto_calibration",
    "calibrate_position",
    "set_turbo_mode_enabled",
    "set_turbo_config",
    "set_led_info",
    "set_finger_position",
    "set_finger_positions",
    "set_finger_speed",
    "set_finger_speeds",
    "touch_sensor_reset",
    "touch_sensor_calibrate",
    "factory_set_key",
    "factory_set_device_sn",
    "factory_set_sku_type",
    "factory_set_stall_durations",
    "factory_set_stall_currents",
    "factory_set_finger_pwms",
    "factory_get_stall_durations",
    "factory_get_stall_currents",
    "factory_get_finger_pwms",
    "start_dfu",
};

struct Registration {
    const char* name;
    ModbusMethodAdder adder;
};

// Filled during static initialisation (before the module is imported), read when the type is
// built; never changed afterwards.
std::vector<Registration>& registrations() {
    static std::vector<Registration> all;
    return all;
}

// The constructor opens the link in the calling thread. A port that cannot be opened is a
// native fault of the constructor (modbus_open is the way to get a RuntimeError instead).
modbus::SharedModbusConnection new_client(std::string port_name, std::uint8_t slave_id, std::uint32_t baudrate) {
    auto connection = modbus::open_modbus_connection(port_name, slave_id, baudrate);
    if (!connection.ok()) {
        throw std::runtime_error(
            fmt::format("cannot open the Modbus link on {}: {}", port_name, error_report(connection.error())));
    }
    return modbus::share_connection(std::move(connection).value());
}

QN_SIGNATURE(kNewSig, "__new__", "PyModbusClient", 3, "port_name", "slave_id", "baudrate");

}  // namespace

bool register_modbus_client_method(const char* name, ModbusMethodAdder adder) noexcept {
    try {
        registrations().push_back(Registration{name, adder});
    } catch (...) {
        std::fputs("cannot register a PyModbusClient method\n", stderr);
        std::abort();  // during static initialisation: nothing could report it later
    }
    return true;
}

std::span<const char* const> modbus_client_method_order() { return kMethodOrder; }

namespace detail {
void log_method_failure(const std::string& text) { QN_INFO("{}", text); }
}  // namespace detail

void PyModbusClientClass::describe(ClassBuilder<PyModbusClientClass>& b) {
    b.constructor<&new_client, kNewSig>();
    const auto& registered = registrations();
    for (const auto& r : registered) {
        const auto in_table = std::find_if(kMethodOrder.begin(), kMethodOrder.end(),
                                           [&](const char* n) { return std::strcmp(n, r.name) == 0; });
        if (in_table == kMethodOrder.end()) {
            throw std::logic_error(fmt::format("PyModbusClient method {} is not in the method table", r.name));
        }
        const auto count = std::count_if(registered.begin(), registered.end(),
                                         [&](const Registration& o) { return std::strcmp(o.name, r.name) == 0; });
        if (count != 1) throw std::logic_error(fmt::format("PyModbusClient method {} is registered twice", r.name));
    }
    for (const char* name : kMethodOrder) {
        for (const auto& r : registered) {
            if (std::strcmp(r.name, name) == 0) r.adder(b);
        }
    }
}

}  // namespace qn::py::hand
