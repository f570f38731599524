/*
 * Implements finger motion. Position and speed targets are each sent as one multi-register write
 * from Position or Speed, and current positions, speeds and currents are each read as six input
 * registers. Speeds and currents are signed values carried in 16-bit registers as two's
 * complement: they are converted by a cast on the way out and by signed_registers on the way in.
 */
#include "corvane/api_motion.hpp"

namespace qn::corvane::api {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::corvane::api";

// Shared by the speed and current readers, which differ only in their start register. A register
// holding 0xFFFF comes back as -1.
asio::awaitable<Result<std::vector<std::int16_t>>> read_signed_block(ModbusConnection& connection,
                                                                     RegisterAddress start) {
    auto values = co_await modbus::modbus_read_input_registers(connection, address(start), kMotorCount);
    if (!values.ok()) co_return values.error();
    co_return signed_registers(values.value());
}

}  // namespace

asio::awaitable<Result<void>> set_finger_position(ModbusConnection& connection, std::uint16_t position) {
    QN_DEFER_DEBUG(connection.log, "set_finger_position: {}", position);
    // Sends the same position to all six motors in a single request.
    co_return co_await modbus::modbus_write_registers(connection, address(RegisterAddress::Position),
                                                      std::vector<std::uint16_t>(kMotorCount, position));
}

asio::awaitable<Result<void>> set_finger_positions(ModbusConnection& connection,
                                                   std::vector<std::uint16_t> positions) {
    // Writes as many registers as the caller gives, with no check against kMotorCount.
    co_return co_await modbus::modbus_write_registers(connection, address(RegisterAddress::Position),
                                                      std::move(positions));
}

asio::awaitable<Result<void>> write_finger_speeds(ModbusConnection& connection, std::vector<std::int16_t> speeds) {
    std::vector<std::uint16_t> registers;
    registers.reserve(speeds.size());
    // The cast keeps the two's complement bits: -1 becomes 0xFFFF, which signed_registers turns
    // back into -1.
    for (std::int16_t s : speeds) registers.push_back(static_cast<std::uint16_t>(s));
    co_return co_await modbus::modbus_write_registers(connection, address(RegisterAddress::Speed),
                                                      std::move(registers));
}

asio::awaitable<Result<std::vector<std::uint16_t>>> get_finger_positions(ModbusConnection& connection) {
    co_return co_await modbus::modbus_read_input_registers(connection, address(RegisterAddress::GetNowPosition),
                                                           kMotorCount);
}

asio::awaitable<Result<std::vector<std::int16_t>>> get_finger_speeds(ModbusConnection& connection) {
    co_return co_await read_signed_block(connection, RegisterAddress::GetNowSpeed);
}

asio::awaitable<Result<std::vector<std::int16_t>>> get_finger_currents(ModbusConnection& connection) {
    co_return co_await read_signed_block(connection, RegisterAddress::GetNowCurrent);
}

}  // namespace qn::corvane::api
