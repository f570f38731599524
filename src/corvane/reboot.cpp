/*
 * Sends the hand's restart request over Modbus, and pairs it with a single register write for
 * settings that take effect only after a restart.
 */
#include "corvane/reboot.hpp"

#include "corvane/config.hpp"

namespace qn::corvane::api {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::corvane::api";

}  // namespace

asio::awaitable<Result<void>> send_reboot_command(ModbusConnection& connection) {
    // The configuration check runs before anything is logged or written; if it fails, its error is
    // returned and no register is touched.
    if (auto check = HandProtocolConfig::assert_modbus(); !check.ok()) co_return check.error();
    QN_DEFER_INFO(connection.log, "send reboot command");
    co_return co_await modbus::modbus_write_register(connection, address(RegisterAddress::SetReboot), 1);
}

asio::awaitable<Result<void>> write_and_restart(ModbusConnection& connection, RegisterAddress setting,
                                                std::uint16_t value) {
    auto written = co_await modbus::modbus_write_register(connection, address(setting), value);
    if (!written.ok()) co_return written;
    co_return co_await send_reboot_command(connection);
}

}  // namespace qn::corvane::api
