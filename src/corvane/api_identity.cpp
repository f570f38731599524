/*
 * Implements the identity, serial-port, voltage and button operations as register reads or writes
 * on the connection, turning raw words into enumeration members, texts or structs. Each
 * enumeration is looked up with from_value on the register's low byte, and an unknown byte becomes
 * an Error rather than a member. Each text is read as ten input registers through the Modbus
 * layer's string readers. Records go to connection.log, for the lock holder to dispatch later.
 */
#include "corvane/api_identity.hpp"

#include <fmt/format.h>

#include "core/debug_fmt.hpp"
#include "core/json_escape.hpp"

namespace qn::corvane::api {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::corvane::api";

// Ten registers of text: up to 20 characters.
constexpr std::uint16_t kTextRegisters = 10;
// Touch-sensor firmware texts are read as this many ten-register slots.
constexpr std::uint16_t kTouchSensorCount = 5;

// Only the low byte is looked up: a register value of 0x0102 is tried as 2.
Result<SkuType> sku_from_register(std::uint16_t value) {
    if (auto sku = from_value<SkuType>(low_byte(value))) return *sku;
    return Error("无效的 SKU 类型");
}

Result<Baudrate> baudrate_from_register(std::uint16_t value) {
    if (auto rate = from_value<Baudrate>(low_byte(value))) return *rate;
    return Error(fmt::format("invalid baud rate index read from the hand: {}", low_byte(value)));
}

// Both GetSn and GetFwVersion are read through here, so both texts are limited to kTextRegisters
// registers.
asio::awaitable<Result<std::string>> read_text(ModbusConnection& connection, RegisterAddress start) {
    co_return co_await modbus::modbus_read_input_string(connection, address(start), kTextRegisters);
}

}  // namespace

// Builds the JSON by hand and escapes every value through append_json_string, so a serial number
// containing a quote or a control byte still yields valid JSON.
std::string device_info_json(const DeviceInfo& info) {
    std::string out = "{\"sku_type\":";
    json::append_json_string(out, name_of(info.sku_type));
    out += ",\"serial_number\":";
    json::append_json_string(out, info.serial_number);
    out += ",\"firmware_version\":";
    json::append_json_string(out, info.firmware_version);
    out += "}";
    return out;
}

asio::awaitable<Result<SkuType>> get_sku_type(ModbusConnection& connection) {
    auto value = co_await modbus::modbus_read_register(connection, address(RegisterAddress::SkuType));
    if (!value.ok()) co_return value.error();
    co_return sku_from_register(value.value());
}

asio::awaitable<Result<DeviceInfo>> get_device_info(ModbusConnection& connection) {
    auto sku_register = co_await modbus::modbus_read_register(connection, address(RegisterAddress::SkuType));
    if (!sku_register.ok()) co_return sku_register.error();
    // The raw word is recorded before the SKU check, so a failed check still leaves the value it
    // saw in the record buffer.
    QN_DEFER_DEBUG(connection.log, "读取到的 SKU 类型: {}", sku_register.value());
    auto sku = sku_from_register(sku_register.value());
    if (!sku.ok()) co_return sku.error();

    auto sn = co_await read_text(connection, RegisterAddress::GetSn);
    if (!sn.ok()) co_return sn.error();
    QN_DEFER_DEBUG(connection.log, "读取到的 SN: {}", debug_fmt::quoted(sn.value()));
    // The serial number is checked before the firmware read, so an empty one ends the operation
    // one request earlier.
    if (sn.value().empty()) co_return Error("SN 为空");

    auto fw = co_await read_text(connection, RegisterAddress::GetFwVersion);
    if (!fw.ok()) co_return fw.error();
    QN_DEFER_DEBUG(connection.log, "读取到的 FW 版本: {}", debug_fmt::quoted(fw.value()));
    if (fw.value().empty()) co_return Error("FW 为空");

    // The texts are moved out of their results into the struct; sn and fw are not used after this.
    DeviceInfo info{sku.value(), std::move(sn).value(), std::move(fw).value()};
    // The JSON text is made only when the record is (the level is tested first).
    QN_DEFER_DEBUG(connection.log, "设备信息: {}", debug_fmt::quoted(device_info_json(info)));
    co_return info;
}

asio::awaitable<Result<std::string>> get_device_sn(ModbusConnection& connection) {
    co_return co_await read_text(connection, RegisterAddress::GetSn);
}

asio::awaitable<Result<std::string>> get_device_fw_version(ModbusConnection& connection) {
    co_return co_await read_text(connection, RegisterAddress::GetFwVersion);
}

asio::awaitable<Result<std::vector<std::string>>> get_touch_sensor_fw_versions(ModbusConnection& connection) {
    // Asks for 5 × 10 = 50 registers, with 10 as the size of each text slice.
    co_return co_await modbus::modbus_read_input_strings(connection, address(RegisterAddress::GetTouchFwVersion),
                                                         kTouchSensorCount * kTextRegisters, kTextRegisters);
}

asio::awaitable<Result<Baudrate>> get_serialport_baudrate(ModbusConnection& connection) {
    auto value = co_await modbus::modbus_read_register(connection, address(RegisterAddress::Baudrate));
    if (!value.ok()) co_return value.error();
    co_return baudrate_from_register(value.value());
}

asio::awaitable<Result<SerialPortCfg>> get_serialport_cfg(ModbusConnection& connection) {
    auto rate_register = co_await modbus::modbus_read_register(connection, address(RegisterAddress::Baudrate));
    if (!rate_register.ok()) co_return rate_register.error();
    // Both registers are read before the rate index is checked, so an invalid index still costs
    // the second read.
    auto id_register = co_await modbus::modbus_read_register(connection, address(RegisterAddress::DeviceId));
    if (!id_register.ok()) co_return id_register.error();
    auto rate = baudrate_from_register(rate_register.value());
    if (!rate.ok()) co_return rate.error();
    // The device id is the low byte of DeviceId; the high byte is dropped.
    co_return SerialPortCfg{low_byte(id_register.value()), rate.value()};
}

asio::awaitable<Result<void>> set_serialport_baudrate(ModbusConnection& connection, Baudrate baudrate) {
    // The record is made before the write, so it is in the buffer even when the write or the
    // restart fails.
    QN_DEFER_INFO(connection.log, "set_serialport_baudrate: {}", baudrate);
    co_return co_await write_and_restart(connection, RegisterAddress::Baudrate, value_of(baudrate));
}

asio::awaitable<Result<void>> set_serialport_device_id(ModbusConnection& connection, std::uint8_t device_id) {
    QN_DEFER_INFO(connection.log, "set_serialport_device_id: {}", device_id);
    co_return co_await write_and_restart(connection, RegisterAddress::DeviceId, device_id);
}

asio::awaitable<Result<std::uint16_t>> get_voltage(ModbusConnection& connection) {
    co_return co_await modbus::modbus_read_input_register(connection, address(RegisterAddress::GetVoltage));
}

asio::awaitable<Result<ButtonPressEvent>> get_button_event(ModbusConnection& connection) {
    auto value = co_await modbus::modbus_read_input_register(connection, address(RegisterAddress::GetButtonStatus));
    if (!value.ok()) co_return value.error();
    auto state = from_value<PressState>(low_byte(value.value()));
    if (!state) {
        co_return Error(fmt::format("invalid button press state read from the hand: {}", low_byte(value.value())));
    }
    // The register carries no timestamp or button id, so both are set to 0.
    co_return ButtonPressEvent{0, 0, *state};
}

}  // namespace qn::corvane::api
