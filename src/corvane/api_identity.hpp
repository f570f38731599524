// What the hand is (SKU, serial number, firmware versions), its serial-port settings, its
// restart, and its voltage and button readings.
//
// Enumerations are read from the low byte of their register (the high byte is ignored); a byte
// that is no member's value fails the operation, it is never passed on.
#pragma once

#include <string>

#include "corvane/api.hpp"
#include "corvane/reboot.hpp"
#include "corvane/types.hpp"

namespace qn::corvane::api {

// Holding register SkuType (901); fails with "无效的 SKU 类型" outside 1..4.
asio::awaitable<Result<SkuType>> get_sku_type(ModbusConnection& connection);

// SkuType, then the serial number (GetSn, 10 input registers), then the firmware version
// (GetFwVersion, 10 input registers), each checked before the next read: an unknown SKU fails
// with "无效的 SKU 类型", an empty serial number with "SN 为空", an empty firmware version with
// "FW 为空". Debug records show each value read and the record as JSON.
asio::awaitable<Result<DeviceInfo>> get_device_info(ModbusConnection& connection);

// The serial number or firmware version text (10 input registers), empty texts included.
asio::awaitable<Result<std::string>> get_device_sn(ModbusConnection& connection);
asio::awaitable<Result<std::string>> get_device_fw_version(ModbusConnection& connection);

// 50 input registers from GetTouchFwVersion (4200) in one request, one text per ten registers:
// five texts for a full reply, fewer for a short one.
asio::awaitable<Result<std::vector<std::string>>> get_touch_sensor_fw_versions(ModbusConnection& connection);

// Holding register Baudrate (1001): the rate index 0..3; any other index fails.
asio::awaitable<Result<Baudrate>> get_serialport_baudrate(ModbusConnection& connection);
// Baudrate (1001), then DeviceId (1000); the index is checked only after both reads.
asio::awaitable<Result<SerialPortCfg>> get_serialport_cfg(ModbusConnection& connection);

// Info "set_serialport_baudrate: <member>", writes the index to Baudrate (1001), then restarts
// the hand. A failed write sends no restart. The connection keeps its own rate: the hand is
// reached at the new one only through a new connection.
asio::awaitable<Result<void>> set_serialport_baudrate(ModbusConnection& connection, Baudrate baudrate);
// Info "set_serialport_device_id: <id>", writes DeviceId (1000), then restarts the hand.
asio::awaitable<Result<void>> set_serialport_device_id(ModbusConnection& connection, std::uint8_t device_id);

// Input register GetVoltage (2024), unscaled.
asio::awaitable<Result<std::uint16_t>> get_voltage(ModbusConnection& connection);
// Input register GetButtonStatus (2025): press state 0..2 with timestamp and button id 0; any
// other state fails.
asio::awaitable<Result<ButtonPressEvent>> get_button_event(ModbusConnection& connection);

// {"sku_type":"<member>","serial_number":"…","firmware_version":"…"} without whitespace.
std::string device_info_json(const DeviceInfo& info);

}  // namespace qn::corvane::api
