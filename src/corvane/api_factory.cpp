/*
 * Implements the factory settings as single Modbus requests. Setters write a text or a value list
 * starting at a fixed register, and getters read six holding registers from the same starts. The
 * PWM and stall-current blocks are placed by force level through level_block, which both setters
 * and getters use, so a level is read back from where it was written. Texts are packed into
 * registers by utils::bytes_to_registers.
 */
#include "corvane/api_factory.hpp"

#include <span>

#include "utils/convert.hpp"

namespace qn::corvane::api {
namespace {

// Levels count from 1, so level 1 starts at `first` itself and each later level is six registers
// further on. For example, level 3 starts at first + (3 - 1) × 6 = first + 12.
std::uint16_t level_block(RegisterAddress first, ForceLevel level) {
    return static_cast<std::uint16_t>(address(first) + (value_of(level) - 1) * kMotorCount);
}

// Views the string's bytes as unsigned bytes without copying them; bytes_to_registers does the
// packing into registers.
std::vector<std::uint16_t> text_registers(const std::string& text) {
    return utils::bytes_to_registers(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::uint16_t pwm_block(ForceLevel level) { return level_block(RegisterAddress::PwmSmall, level); }

std::uint16_t stall_current_block(ForceLevel level) {
    return level_block(RegisterAddress::StallCurrentSmall, level);
}

// The key is taken by value, so the coroutine frame owns it across the suspension; its registers
// are built before the write is awaited.
asio::awaitable<Result<void>> factory_set_key(ModbusConnection& connection, std::string key) {
    co_return co_await modbus::modbus_write_registers(connection, address(RegisterAddress::SetFactoryKey),
                                                      text_registers(key));
}

asio::awaitable<Result<void>> factory_set_device_sn(ModbusConnection& connection, std::string sn) {
    co_return co_await modbus::modbus_write_registers(connection, address(RegisterAddress::SetSn),
                                                      text_registers(sn));
}

asio::awaitable<Result<void>> factory_set_sku_type(ModbusConnection& connection, SkuType sku_type) {
    co_return co_await modbus::modbus_write_register(connection, address(RegisterAddress::SkuType),
                                                     value_of(sku_type));
}

// The vector is passed to the write as given, so its length, not kMotorCount, sets how many
// registers are written.
asio::awaitable<Result<void>> factory_set_stall_durations(ModbusConnection& connection,
                                                          std::vector<std::uint16_t> durations) {
    co_return co_await modbus::modbus_write_registers(connection, address(RegisterAddress::StallDuration),
                                                      std::move(durations));
}

asio::awaitable<Result<void>> factory_set_stall_currents(ModbusConnection& connection, ForceLevel level,
                                                         std::vector<std::uint16_t> currents) {
    co_return co_await modbus::modbus_write_registers(connection, stall_current_block(level), std::move(currents));
}

asio::awaitable<Result<void>> factory_set_finger_pwms(ModbusConnection& connection, ForceLevel level,
                                                      std::vector<std::uint16_t> pwms) {
    co_return co_await modbus::modbus_write_registers(connection, pwm_block(level), std::move(pwms));
}

// Reads kMotorCount registers from the same start that factory_set_stall_durations writes to.
asio::awaitable<Result<std::vector<std::uint16_t>>> factory_get_stall_durations(ModbusConnection& connection) {
    co_return co_await modbus::modbus_read_holding_registers(connection, address(RegisterAddress::StallDuration),
                                                             kMotorCount);
}

asio::awaitable<Result<std::vector<std::uint16_t>>> factory_get_stall_currents(ModbusConnection& connection,
                                                                               ForceLevel level) {
    co_return co_await modbus::modbus_read_holding_registers(connection, stall_current_block(level), kMotorCount);
}

asio::awaitable<Result<std::vector<std::uint16_t>>> factory_get_finger_pwms(ModbusConnection& connection,
                                                                            ForceLevel level) {
    co_return co_await modbus::modbus_read_holding_registers(connection, pwm_block(level), kMotorCount);
}

}  // namespace qn::corvane::api
