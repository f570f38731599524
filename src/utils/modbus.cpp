/*
 * Implements the register operations over an RtuClient. Each one builds a Request, awaits
 * client.call with the connection's record buffer, and maps the Response variant to a result.
 * Transport errors are always passed on. For writes, an exception reply only adds a deferred Warn
 * record and the call still succeeds. For reads, read_values turns an exception reply into its
 * text, and first_value narrows a reply to one register. The connection is opened through the
 * serial layer on the shared runtime's executor.
 */
#include "utils/modbus.hpp"

#include <span>

#include "core/log.hpp"
#include "runtime/shared_runtime.hpp"
#include "serial/serial_port.hpp"
#include "utils/convert.hpp"

namespace qn::modbus {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::utils::modbus";

// The text form of an exception reply in the Warn records of writes.
std::string exception_debug(std::uint8_t code) { return "Err(" + exception_name(code) + ")"; }

// The register values of a read reply, or the error of an exception reply or a transport error.
Result<std::vector<std::uint16_t>> read_values(Result<Response> reply) {
    // Transport errors are checked first. For a read request, decode_reply yields only
    // ExceptionReply or RegisterValues, so the std::get below cannot meet a WriteAck when this is
    // given a read's reply.
    if (!reply.ok()) return reply.error();
    if (const auto* exception = std::get_if<ExceptionReply>(&reply.value())) {
        return Error(exception_text(exception->code));
    }
    return std::move(std::get<RegisterValues>(reply.value()).values);
}

Result<std::uint16_t> first_value(Result<std::vector<std::uint16_t>> values) {
    if (!values.ok()) return values.error();
    // A read reply whose byte count is 0 decodes to an empty list. This turns it into an error
    // instead of calling front() on an empty vector.
    if (values.value().empty()) return Error("the reply holds no register value");
    return values.value().front();
}

}  // namespace

Result<ModbusConnection> open_modbus_connection(const std::string& port_name, std::uint8_t slave_id,
                                                std::uint32_t baud_rate) {
    // Copied because the name is logged and passed to the port opener before it is moved into the
    // connection.
    std::string name = port_name;
    QN_DEBUG("open serial port: {}", name);
    // The port is bound to the shared runtime's executor, so the client's async reads and writes
    // run there.
    auto port = serial::open_serial_port(runtime::shared_runtime().get_executor(), name, baud_rate);
    if (!port.ok()) return port.error();
    // The record buffer starts empty and collects the records of later operations.
    return ModbusConnection{std::move(name), RtuClient(std::move(port).value(), slave_id, baud_rate), slave_id,
                            {}};
}

Result<void> modbus_disconnect(ModbusConnection& connection) { return connection.client.disconnect(); }

asio::awaitable<Result<void>> modbus_write_value(RtuClient& client, log::RecordBuffer& log, std::uint16_t address,
                                                 std::uint16_t value) {
    // Only a transport failure fails the write. An exception reply falls through to the Warn and
    // still returns success.
    auto reply = co_await client.call(Request::write_single(address, value), log);
    if (!reply.ok()) co_return reply.error();
    if (const auto* exception = std::get_if<ExceptionReply>(&reply.value())) {
        QN_DEFER_WARN(log, "modbus_write_value failed, {}, address: {}, value: {}", exception_debug(exception->code),
                      address, value);
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> modbus_write_register(ModbusConnection& connection, std::uint16_t address,
                                                    std::uint16_t value) {
    co_return co_await modbus_write_value(connection.client, connection.log, address, value);
}

asio::awaitable<Result<void>> modbus_write_bool(ModbusConnection& connection, std::uint16_t address, bool value) {
    // Any true becomes register value 1 and false becomes 0, both written with function 0x06.
    co_return co_await modbus_write_value(connection.client, connection.log, address, value ? 1 : 0);
}

asio::awaitable<Result<void>> modbus_write_registers(ModbusConnection& connection, std::uint16_t address,
                                                     std::vector<std::uint16_t> values) {
    // The values are moved into the request unchanged. encode_request refuses more than
    // kMaxWriteQuantity of them before anything is sent.
    auto reply = co_await connection.client.call(Request::write_multiple(address, std::move(values)), connection.log);
    if (!reply.ok()) co_return reply.error();
    if (const auto* exception = std::get_if<ExceptionReply>(&reply.value())) {
        QN_DEFER_WARN(connection.log, "modbus_write_value failed, {}", exception_debug(exception->code));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<std::uint16_t>> modbus_read_holding_value(RtuClient& client, log::RecordBuffer& log,
                                                                 std::uint16_t address) {
    // One register is read with a quantity of 1. An error at either stage passes through
    // read_values and first_value unchanged.
    co_return first_value(read_values(co_await client.call(Request::read_holding(address, 1), log)));
}

asio::awaitable<Result<std::uint16_t>> modbus_read_register(ModbusConnection& connection, std::uint16_t address) {
    co_return co_await modbus_read_holding_value(connection.client, connection.log, address);
}

asio::awaitable<Result<bool>> modbus_read_bool(ModbusConnection& connection, std::uint16_t address) {
    auto value = co_await modbus_read_holding_value(connection.client, connection.log, address);
    if (!value.ok()) co_return value.error();
    // Any nonzero register counts as true, for example 2 gives true and 0 gives false.
    co_return value.value() != 0;
}

asio::awaitable<Result<std::vector<std::uint16_t>>> modbus_read_holding_registers(ModbusConnection& connection,
                                                                                  std::uint16_t address,
                                                                                  std::uint16_t count) {
    co_return read_values(co_await connection.client.call(Request::read_holding(address, count), connection.log));
}

asio::awaitable<Result<std::uint16_t>> modbus_read_input_register(ModbusConnection& connection,
                                                                  std::uint16_t address) {
    co_return first_value(read_values(co_await connection.client.call(Request::read_input(address, 1), connection.log)));
}

asio::awaitable<Result<std::vector<std::uint16_t>>> modbus_read_input_registers(ModbusConnection& connection,
                                                                                std::uint16_t address,
                                                                                std::uint16_t count) {
    co_return read_values(co_await connection.client.call(Request::read_input(address, count), connection.log));
}

asio::awaitable<Result<std::string>> modbus_read_input_string(ModbusConnection& connection, std::uint16_t address,
                                                              std::uint16_t count) {
    auto values = read_values(co_await connection.client.call(Request::read_input(address, count), connection.log));
    if (!values.ok()) co_return values.error();
    // The registers' values are converted only after the reply is known to be a valid list. An
    // empty reply goes to the converter as an empty span.
    co_return utils::registers_to_string(values.value());
}

asio::awaitable<Result<std::vector<std::string>>> modbus_read_input_strings(ModbusConnection& connection,
                                                                            std::uint16_t address,
                                                                            std::uint16_t count,
                                                                            std::uint16_t piece_length) {
    // This check happens before any request goes out. With a piece length of 0 the loop below
    // would never advance.
    if (piece_length == 0) co_return Error("the piece length of a text read must be at least 1");
    auto values = read_values(co_await connection.client.call(Request::read_input(address, count), connection.log));
    if (!values.ok()) co_return values.error();
    const std::span<const std::uint16_t> all(values.value());
    std::vector<std::string> texts;
    // For example, 5 values with a piece length of 2 give pieces at offsets 0, 2 and 4 with 2, 2
    // and 1 registers. An empty reply gives no texts.
    for (std::size_t at = 0; at < all.size(); at += piece_length) {
        // The min keeps the last subspan inside the reply when the count is not a multiple of the
        // piece length.
        texts.push_back(utils::registers_to_string(all.subspan(at, std::min<std::size_t>(piece_length, all.size() - at))));
    }
    co_return texts;
}

}  // namespace qn::modbus
