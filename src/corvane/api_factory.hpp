// Factory settings: key, serial number, SKU type, and the per-finger stall durations, PWM values
// and stall currents (the last two in one block of six registers per force level).
//
// Texts are written as their UTF-8 bytes, two per register (high byte first), zero-filled to at
// least ten registers. Value lists are written unchanged from the block's first register,
// without a length check; readers return as many values as the reply holds. Neither the key nor
// the serial number is logged.
#pragma once

#include <string>

#include "corvane/api.hpp"

namespace qn::corvane::api {

// First register of the PWM block of `level`: PwmSmall + (level - 1) × 6.
std::uint16_t pwm_block(ForceLevel level);
// First register of the stall-current block of `level`: StallCurrentSmall + (level - 1) × 6.
std::uint16_t stall_current_block(ForceLevel level);

// The text registers from SetFactoryKey (910), in one write.
asio::awaitable<Result<void>> factory_set_key(ModbusConnection& connection, std::string key);
// The text registers from SetSn (920), in one write.
asio::awaitable<Result<void>> factory_set_device_sn(ModbusConnection& connection, std::string sn);
// SkuType (901) := the member's value.
asio::awaitable<Result<void>> factory_set_sku_type(ModbusConnection& connection, SkuType sku_type);
asio::awaitable<Result<void>> factory_set_stall_durations(ModbusConnection& connection,
                                                          std::vector<std::uint16_t> durations);
asio::awaitable<Result<void>> factory_set_stall_currents(ModbusConnection& connection, ForceLevel level,
                                                         std::vector<std::uint16_t> currents);
asio::awaitable<Result<void>> factory_set_finger_pwms(ModbusConnection& connection, ForceLevel level,
                                                      std::vector<std::uint16_t> pwms);
// Six holding registers each.
asio::awaitable<Result<std::vector<std::uint16_t>>> factory_get_stall_durations(ModbusConnection& connection);
asio::awaitable<Result<std::vector<std::uint16_t>>> factory_get_stall_currents(ModbusConnection& connection,
                                                                               ForceLevel level);
asio::awaitable<Result<std::vector<std::uint16_t>>> factory_get_finger_pwms(ModbusConnection& connection,
                                                                            ForceLevel level);

}  // namespace qn::corvane::api
