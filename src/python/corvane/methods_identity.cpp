// PyModbusClient: device identity, serial-port settings, restart, voltage and button.
#include <cstdint>
#include <string>
#include <vector>

#include "corvane/api_identity.hpp"
#include "python/binding/function.hpp"
#include "python/corvane/enums.hpp"
#include "python/corvane/modbus_client.hpp"
#include "python/corvane/value_classes.hpp"

namespace qn::py::hand {
namespace {

namespace api = ::qn::corvane::api;
using modbus::ModbusConnection;
using modbus::SharedModbusConnection;

// Every method in this file has the same shape. It returns run_hand_operation's awaitable for the
// result type named in its template argument. It passes the text that starts its error message and
// a lambda that makes one api call on the ModbusConnection it is given.
asio::awaitable<corvane::DeviceInfo> get_device_info(const SharedModbusConnection& self) {
    return run_hand_operation<corvane::DeviceInfo>(self, "Error getting device info: ",
                                                   [](ModbusConnection& c) { return api::get_device_info(c); });
}

// The getters that take no argument use lambdas that capture nothing, since the connection is
// their only input.
asio::awaitable<std::string> get_device_sn(const SharedModbusConnection& self) {
    return run_hand_operation<std::string>(self, "Error getting device sn: ",
                                           [](ModbusConnection& c) { return api::get_device_sn(c); });
}

asio::awaitable<std::string> get_device_fw_version(const SharedModbusConnection& self) {
    return run_hand_operation<std::string>(self, "Error getting device fw version: ",
                                           [](ModbusConnection& c) { return api::get_device_fw_version(c); });
}

// The vector from the api call becomes the awaitable's result with no change in this layer.
asio::awaitable<std::vector<std::string>> get_touch_sensor_fw_versions(const SharedModbusConnection& self) {
    return run_hand_operation<std::vector<std::string>>(
        self, "Error getting touch sensor fw versions: ",
        [](ModbusConnection& c) { return api::get_touch_sensor_fw_versions(c); });
}

// SkuType here and Baudrate below are the enum types whose descriptors come from the included
// python/corvane/enums.hpp.
asio::awaitable<corvane::SkuType> get_sku_type(const SharedModbusConnection& self) {
    return run_hand_operation<corvane::SkuType>(self, "Error getting sku type: ",
                                                [](ModbusConnection& c) { return api::get_sku_type(c); });
}

// SerialPortCfg is returned whole; get_serialport_baudrate below reads the baudrate alone.
asio::awaitable<corvane::SerialPortCfg> get_serialport_cfg(const SharedModbusConnection& self) {
    return run_hand_operation<corvane::SerialPortCfg>(self, "Error getting serialport cfg: ",
                                                      [](ModbusConnection& c) { return api::get_serialport_cfg(c); });
}

asio::awaitable<corvane::Baudrate> get_serialport_baudrate(const SharedModbusConnection& self) {
    return run_hand_operation<corvane::Baudrate>(self, "Error getting serialport baudrate: ",
                                                 [](ModbusConnection& c) { return api::get_serialport_baudrate(c); });
}

// The voltage is returned as the raw std::uint16_t from the api call, with no scaling in this
// layer; its error text says voltage level.
asio::awaitable<std::uint16_t> get_voltage(const SharedModbusConnection& self) {
    return run_hand_operation<std::uint16_t>(self, "Error getting voltage level: ",
                                             [](ModbusConnection& c) { return api::get_voltage(c); });
}

// One read of the button's press event per call, returned as a ButtonPressEvent.
asio::awaitable<corvane::ButtonPressEvent> get_button_event(const SharedModbusConnection& self) {
    return run_hand_operation<corvane::ButtonPressEvent>(self, "Error getting button event: ",
                                                         [](ModbusConnection& c) { return api::get_button_event(c); });
}

// reboot sends the restart command and yields nothing; its lambda captures nothing.
asio::awaitable<void> reboot(const SharedModbusConnection& self) {
    return run_hand_operation<void>(self, "Error rebooting: ",
                                    [](ModbusConnection& c) { return api::send_reboot_command(c); });
}

// The new baudrate is copied into the lambda and passed as the enum value; this file does nothing
// further after the write.
asio::awaitable<void> set_serialport_baudrate(const SharedModbusConnection& self, corvane::Baudrate baudrate) {
    return run_hand_operation<void>(self, "Error setting serialport baudrate: ", [baudrate](ModbusConnection& c) {
        return api::set_serialport_baudrate(c, baudrate);
    });
}

// device_id arrives as a std::uint8_t, so here it can only be 0 to 255.
asio::awaitable<void> set_serialport_device_id(const SharedModbusConnection& self, std::uint8_t device_id) {
    return run_hand_operation<void>(self, "Error setting serialport device id: ", [device_id](ModbusConnection& c) {
        return api::set_serialport_device_id(c, device_id);
    });
}

// Zero-argument methods spell out CallSignature with no name list (nullptr) and zero counts. Only
// the two setters at the end use QN_SIGNATURE, each with one parameter name.
inline constexpr CallSignature kGetDeviceInfo{"get_device_info", "PyModbusClient", nullptr, 0, 0};
inline constexpr CallSignature kGetDeviceSn{"get_device_sn", "PyModbusClient", nullptr, 0, 0};
inline constexpr CallSignature kGetDeviceFwVersion{"get_device_fw_version", "PyModbusClient", nullptr, 0, 0};
inline constexpr CallSignature kGetTouchSensorFwVersions{"get_touch_sensor_fw_versions", "PyModbusClient", nullptr, 0,
                                                         0};
inline constexpr CallSignature kGetSkuType{"get_sku_type", "PyModbusClient", nullptr, 0, 0};
inline constexpr CallSignature kGetSerialportCfg{"get_serialport_cfg", "PyModbusClient", nullptr, 0, 0};
inline constexpr CallSignature kGetSerialportBaudrate{"get_serialport_baudrate", "PyModbusClient", nullptr, 0, 0};
inline constexpr CallSignature kGetVoltage{"get_voltage", "PyModbusClient", nullptr, 0, 0};
inline constexpr CallSignature kGetButtonEvent{"get_button_event", "PyModbusClient", nullptr, 0, 0};
inline constexpr CallSignature kReboot{"reboot", "PyModbusClient", nullptr, 0, 0};
QN_SIGNATURE(kSetSerialportBaudrate, "set_serialport_baudrate", "PyModbusClient", 1, "baudrate");
QN_SIGNATURE(kSetSerialportDeviceId, "set_serialport_device_id", "PyModbusClient", 1, "device_id");

}  // namespace

// Registered in the same order as the functions above. Each QN_METHOD_DOC name matches the
// method's first argument, and its parameter text matches the method's signature constant.
QN_MODBUS_CLIENT_METHOD(get_device_info, &get_device_info, kGetDeviceInfo, QN_METHOD_DOC("get_device_info", "($self)"));
QN_MODBUS_CLIENT_METHOD(get_device_sn, &get_device_sn, kGetDeviceSn, QN_METHOD_DOC("get_device_sn", "($self)"));
QN_MODBUS_CLIENT_METHOD(get_device_fw_version, &get_device_fw_version, kGetDeviceFwVersion,
                        QN_METHOD_DOC("get_device_fw_version", "($self)"));
QN_MODBUS_CLIENT_METHOD(get_touch_sensor_fw_versions, &get_touch_sensor_fw_versions, kGetTouchSensorFwVersions,
                        QN_METHOD_DOC("get_touch_sensor_fw_versions", "($self)"));
QN_MODBUS_CLIENT_METHOD(get_sku_type, &get_sku_type, kGetSkuType, QN_METHOD_DOC("get_sku_type", "($self)"));
QN_MODBUS_CLIENT_METHOD(get_serialport_cfg, &get_serialport_cfg, kGetSerialportCfg,
                        QN_METHOD_DOC("get_serialport_cfg", "($self)"));
QN_MODBUS_CLIENT_METHOD(get_serialport_baudrate, &get_serialport_baudrate, kGetSerialportBaudrate,
                        QN_METHOD_DOC("get_serialport_baudrate", "($self)"));
QN_MODBUS_CLIENT_METHOD(get_voltage, &get_voltage, kGetVoltage, QN_METHOD_DOC("get_voltage", "($self)"));
QN_MODBUS_CLIENT_METHOD(get_button_event, &get_button_event, kGetButtonEvent,
                        QN_METHOD_DOC("get_button_event", "($self)"));
// reboot registers like the getters, with only $self in its docstring, though its awaitable yields
// nothing.
QN_MODBUS_CLIENT_METHOD(reboot, &reboot, kReboot, QN_METHOD_DOC("reboot", "($self)"));
QN_MODBUS_CLIENT_METHOD(set_serialport_baudrate, &set_serialport_baudrate, kSetSerialportBaudrate,
                        QN_METHOD_DOC("set_serialport_baudrate", "($self, baudrate)"));
QN_MODBUS_CLIENT_METHOD(set_serialport_device_id, &set_serialport_device_id, kSetSerialportDeviceId,
                        QN_METHOD_DOC("set_serialport_device_id", "($self, device_id)"));

}  // namespace qn::py::hand
