/*
 * Reads and writes the hand's setting registers with one request each; the turbo timing takes two
 * adjacent registers in a single request. The enumeration readers decode bytes with from_value and
 * turn an unknown byte into an error naming both the byte and the raw word. The setters pack
 * values in the same layout the readers expect. The boolean settings use modbus_read_bool and
 * modbus_write_bool, except the auto-calibration flag, which is written through write_and_restart.
 */
#include "corvane/api_settings.hpp"

#include <fmt/format.h>

#include "corvane/reboot.hpp"

namespace qn::corvane::api {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::corvane::api";

}  // namespace

asio::awaitable<Result<ForceLevel>> get_force_level(ModbusConnection& connection) {
    auto word = co_await modbus::modbus_read_register(connection, address(RegisterAddress::Force));
    if (!word.ok()) co_return word.error();
    const std::uint8_t value = low_byte(word.value());
    // For example, the word 0x0103 is checked as 3, and its error reports 3 together with 259.
    if (auto level = from_value<ForceLevel>(value)) co_return *level;
    co_return Error(fmt::format("invalid force level {} (register value {})", value, word.value()));
}

asio::awaitable<Result<void>> set_force_level(ModbusConnection& connection, ForceLevel level) {
    co_return co_await modbus::modbus_write_register(connection, address(RegisterAddress::Force), value_of(level));
}

asio::awaitable<Result<bool>> get_auto_calibration_enabled(ModbusConnection& connection) {
    co_return co_await modbus::modbus_read_bool(connection, address(RegisterAddress::AutoCalibration));
}

asio::awaitable<Result<void>> set_position_auto_calibration(ModbusConnection& connection, bool enabled) {
    // Passes the register enumerator rather than its address; write_and_restart does both the
    // write and the restart request.
    co_return co_await write_and_restart(connection, RegisterAddress::AutoCalibration,
                                         static_cast<std::uint16_t>(enabled ? 1 : 0));
}

asio::awaitable<Result<void>> calibrate_position(ModbusConnection& connection) {
    co_return co_await modbus::modbus_write_register(connection, address(RegisterAddress::ManualCalibration), 1);
}

asio::awaitable<Result<bool>> get_turbo_mode_enabled(ModbusConnection& connection) {
    co_return co_await modbus::modbus_read_bool(connection, address(RegisterAddress::Turbo));
}

asio::awaitable<Result<void>> set_turbo_mode_enabled(ModbusConnection& connection, bool enabled) {
    co_return co_await modbus::modbus_write_bool(connection, address(RegisterAddress::Turbo), enabled);
}

asio::awaitable<Result<TurboConfig>> get_turbo_config(ModbusConnection& connection) {
    // The pair is read interval first and duration second, which matches the order
    // set_turbo_config writes.
    auto values =
        co_await modbus::modbus_read_holding_registers(connection, address(RegisterAddress::TurboInterval), 2);
    if (!values.ok()) co_return values.error();
    const auto& v = values.value();
    if (v.size() < 2) {
        // The plural is chosen for the text: "holds 1 register value" but "holds 0 register
        // values".
        co_return Error(fmt::format("the turbo config reply holds {} register value{}, 2 needed", v.size(),
                                    v.size() == 1 ? "" : "s"));
    }
    co_return TurboConfig{v[0], v[1]};
}

asio::awaitable<Result<void>> set_turbo_config(ModbusConnection& connection, TurboConfig config) {
    // This order must match get_turbo_config, which takes v[0] as the interval and v[1] as the
    // duration.
    std::vector<std::uint16_t> values{config.interval, config.duration};
    co_return co_await modbus::modbus_write_registers(connection, address(RegisterAddress::TurboInterval),
                                                      std::move(values));
}

asio::awaitable<Result<LedInfo>> get_led_info(ModbusConnection& connection) {
    auto word = co_await modbus::modbus_read_register(connection, address(RegisterAddress::Led));
    if (!word.ok()) co_return word.error();
    // For example, the word 0x0201 gives colour 1 and mode 2.
    const std::uint8_t color = low_byte(word.value());
    const std::uint8_t mode = high_byte(word.value());
    QN_DEFER_INFO(connection.log, "get_led_info color: {}, mode: {}", color, mode);
    const auto led_color = from_value<LedColor>(color);
    // The colour is checked first, so a word with both bytes invalid reports the colour.
    if (!led_color) co_return Error(fmt::format("invalid led color {} (register value {})", color, word.value()));
    const auto led_mode = from_value<LedMode>(mode);
    if (!led_mode) co_return Error(fmt::format("invalid led mode {} (register value {})", mode, word.value()));
    co_return LedInfo{*led_color, *led_mode};
}

asio::awaitable<Result<void>> set_led_info(ModbusConnection& connection, LedInfo info) {
    // This is the inverse of get_led_info's unpacking: mode 2 with colour 1 gives 0x0201, which is
    // 513.
    const auto word = static_cast<std::uint16_t>((value_of(info.mode) << 8) | value_of(info.color));
    co_return co_await modbus::modbus_write_register(connection, address(RegisterAddress::Led), word);
}

}  // namespace qn::corvane::api
