/*
 * Decodes finger status from one read of four consecutive input-register blocks. block_of splits
 * the reply into per-motor groups, and only the low byte of each register is kept. get_motor_state
 * reads the last of those blocks on its own and returns the whole words.
 */
#include "corvane/api_status.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qn::corvane::api {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::corvane::api";

// The four blocks of one status read, each one register per motor, in this order.
constexpr std::uint16_t kStatusRegisters = 4 * kMotorCount;

// The part of `values` that holds block `block` (0 positions, 1 speeds, 2 currents, 3 states);
// empty or shorter when the reply stopped early.
std::span<const std::uint16_t> block_of(const std::vector<std::uint16_t>& values, std::size_t block) {
    // Clamping both ends to the reply size keeps subspan in range. For a 14-value reply, block 2
    // covers values 12..13 (two values) and block 3 comes out empty.
    const std::size_t begin = std::min(values.size(), block * kMotorCount);
    const std::size_t end = std::min(values.size(), begin + kMotorCount);
    return std::span<const std::uint16_t>(values).subspan(begin, end - begin);
}

std::vector<std::int8_t> signed_low_bytes(std::span<const std::uint16_t> registers) {
    std::vector<std::int8_t> out;
    out.reserve(registers.size());
    // The cast reads the byte as two's complement: 0xFF gives -1 and 0x80 gives -128.
    for (std::uint16_t r : registers) out.push_back(static_cast<std::int8_t>(low_byte(r)));
    return out;
}

}  // namespace

asio::awaitable<Result<MotorStatusData>> get_finger_status(ModbusConnection& connection) {
    auto read = co_await modbus::modbus_read_input_registers(connection, address(RegisterAddress::GetNowPosition),
                                                             kStatusRegisters);
    if (!read.ok()) co_return read.error();
    const std::vector<std::uint16_t>& values = read.value();
    QN_DEFER_DEBUG(connection.log, "get_finger_status, values: [{}]", fmt::join(values, ", "));

    MotorStatusData status;
    for (std::uint16_t r : block_of(values, 0)) status.positions.push_back(low_byte(r));
    status.speeds = signed_low_bytes(block_of(values, 1));
    status.currents = signed_low_bytes(block_of(values, 2));
    for (std::uint16_t r : block_of(values, 3)) status.states.push_back(motor_state_from_byte(low_byte(r)));
    co_return status;
}

asio::awaitable<Result<std::vector<std::uint16_t>>> get_motor_state(ModbusConnection& connection) {
    // Unlike get_finger_status, this keeps both bytes of each register.
    co_return co_await modbus::modbus_read_input_registers(connection, address(RegisterAddress::GetMotorState),
                                                           kMotorCount);
}

}  // namespace qn::corvane::api
