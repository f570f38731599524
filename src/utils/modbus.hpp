// The Modbus link to one hand and the register operations every hand operation is made of.
//
// A write that the hand answers with an exception reply counts as done (a Warn record notes it);
// a read answered with an exception reply fails with the exception's text. Nothing has a time
// limit and nothing is retried. The operations act on a connection that the caller holds
// exclusively (the SharedModbusConnection lock); their log records go into the connection's
// record buffer, which the lock holder dispatches after releasing the lock.
//
// Log target: qn_device_sdk::utils::modbus.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/log_buffer.hpp"
#include "runtime/async_mutex.hpp"
#include "utils/modbus_rtu.hpp"

namespace qn::modbus {

// One open link to one hand.
struct ModbusConnection {
    std::string port_name;  // the device path exactly as given
    RtuClient client;
    std::uint8_t slave_id;
    // Records made by operations on this connection, waiting to be dispatched.
    log::RecordBuffer log;
};

// A connection behind its first-come, first-served lock. The lock is held for a whole hand
// operation, so calls on one client run one at a time in the order they reached it; records
// are dispatched only after it is released. The port closes with the last holder.
struct LockedModbusConnection {
    explicit LockedModbusConnection(ModbusConnection c) : connection(std::move(c)) {}
    runtime::AsyncMutex lock;
    ModbusConnection connection;  // guarded by `lock`
};
using SharedModbusConnection = std::shared_ptr<LockedModbusConnection>;

inline SharedModbusConnection share_connection(ModbusConnection connection) {
    return std::make_shared<LockedModbusConnection>(std::move(connection));
}

// Opens `port_name` at `baud_rate` (8N1, raw, no flow control, DTR raised, not exclusive) for
// the hand `slave_id`. Logs at Debug "open serial port: <name>". The error is the serial port
// layer's; nothing stays open after a failure.
Result<ModbusConnection> open_modbus_connection(const std::string& port_name, std::uint8_t slave_id,
                                                std::uint32_t baud_rate);

// Closes the port; later requests fail with "disconnected". Already disconnected: success.
Result<void> modbus_disconnect(ModbusConnection& connection);

// 0x06 to `address`. Exception reply: Warn "modbus_write_value failed, Err(<name>), address:
// <address>, value: <value>" into `log`, and success.
asio::awaitable<Result<void>> modbus_write_value(RtuClient& client, log::RecordBuffer& log, std::uint16_t address,
                                                 std::uint16_t value);
asio::awaitable<Result<void>> modbus_write_register(ModbusConnection& connection, std::uint16_t address,
                                                    std::uint16_t value);
// Writes 1 for true, 0 for false with 0x06.
asio::awaitable<Result<void>> modbus_write_bool(ModbusConnection& connection, std::uint16_t address, bool value);
// 0x10 from `address`, one register per value, the list unchanged. Exception reply: Warn
// "modbus_write_value failed, Err(<name>)" and success.
asio::awaitable<Result<void>> modbus_write_registers(ModbusConnection& connection, std::uint16_t address,
                                                     std::vector<std::uint16_t> values);

// 0x03 of one register: its value.
asio::awaitable<Result<std::uint16_t>> modbus_read_holding_value(RtuClient& client, log::RecordBuffer& log,
                                                                 std::uint16_t address);
asio::awaitable<Result<std::uint16_t>> modbus_read_register(ModbusConnection& connection, std::uint16_t address);
// True when the register is not 0.
asio::awaitable<Result<bool>> modbus_read_bool(ModbusConnection& connection, std::uint16_t address);
// 0x03 of `count` registers: the values the reply carries (their number is not checked).
asio::awaitable<Result<std::vector<std::uint16_t>>> modbus_read_holding_registers(ModbusConnection& connection,
                                                                                  std::uint16_t address,
                                                                                  std::uint16_t count);
// 0x04 of one register.
asio::awaitable<Result<std::uint16_t>> modbus_read_input_register(ModbusConnection& connection,
                                                                  std::uint16_t address);
// 0x04 of `count` registers: the values the reply carries.
asio::awaitable<Result<std::vector<std::uint16_t>>> modbus_read_input_registers(ModbusConnection& connection,
                                                                                std::uint16_t address,
                                                                                std::uint16_t count);
// 0x04 of `count` registers as text: two Latin-1 characters per register, high byte first,
// trailing NULs removed.
asio::awaitable<Result<std::string>> modbus_read_input_string(ModbusConnection& connection, std::uint16_t address,
                                                              std::uint16_t count);
// 0x04 of `count` registers in one request, cut into texts of `piece_length` registers each (the
// last may be shorter). A piece length of 0 fails.
asio::awaitable<Result<std::vector<std::string>>> modbus_read_input_strings(ModbusConnection& connection,
                                                                            std::uint16_t address,
                                                                            std::uint16_t count,
                                                                            std::uint16_t piece_length);

}  // namespace qn::modbus
