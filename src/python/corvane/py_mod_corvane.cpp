/*
 * Defines the module-level functions of the corvane Python module: listing the hand adapter's USB
 * serial ports, opening a PyModbusClient and closing one. modbus_open maps the Baudrate member to
 * bits per second and opens the link on the runtime, returning the client instance or raising
 * RuntimeError. modbus_close takes its place in the client's lock queue in the calling thread,
 * then disconnects once the lock is held, so calls made before it finish first. The three
 * PyMethodDef objects are exposed through accessor functions.
 */
#include "python/corvane/py_mod_corvane.hpp"

#include <array>

#include "core/error_report.hpp"
#include "core/log.hpp"
#include "python/binding/awaitable.hpp"
#include "python/binding/function.hpp"
#include "python/corvane/enums.hpp"
#include "python/corvane/modbus_client.hpp"
#include "serial/port_enumeration.hpp"

namespace qn::py::hand {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::python::corvane::py_mod_corvane";

// USB identity of the hand's serial adapter.
constexpr std::uint16_t kHandUsbVendorId = 0x0403;
// The vendor and product ids filter list_usb_serial_ports, so ports on other adapters are left
// out.
constexpr std::uint16_t kHandUsbProductId = 0x6001;

// Bits per second of each Baudrate member, indexed by its value.
constexpr std::array<std::uint32_t, 4> kBaudRates{115200, 57600, 19200, 460800};

// Runs synchronously; the matching ports are serialised by serial::ports_to_json and returned to
// Python as bytes.
BytesResult list_corvane_usb_ports() {
    return BytesResult{serial::ports_to_json(serial::list_usb_serial_ports(kHandUsbVendorId, kHandUsbProductId))};
}

asio::awaitable<Instance<PyModbusClientClass>> open_client(std::string port_name, std::uint8_t slave_id,
                                                           corvane::Baudrate baudrate) {
    // value_of(baudrate) indexes kBaudRates, so a member whose value is 2 opens at 19200. For a
    // value of 4 or more, .at throws std::out_of_range instead of reading past the table.
    auto connection = modbus::open_modbus_connection(port_name, slave_id, kBaudRates.at(corvane::value_of(baudrate)));
    if (!connection.ok()) {
        const std::string text = error_report(connection.error());
        QN_ERROR("Failed to open Modbus: {}", text);
        // The error is logged first, then raised with the same report after the fixed prefix.
        throw runtime_error("Failed to open Modbus context: " + text);
    }
    co_return Instance<PyModbusClientClass>{modbus::share_connection(std::move(connection).value())};
}

// close_client uses with_locked_connection directly rather than run_hand_operation. It therefore
// skips the configuration check, and its failures are logged at error level.
asio::awaitable<void> close_client(modbus::SharedModbusConnection shared, LockReservation place) {
    auto closed = co_await with_locked_connection<void>(
        std::move(shared), std::move(place), [](modbus::ModbusConnection& c) -> asio::awaitable<Result<void>> {
            co_return modbus::modbus_disconnect(c);
        });
    if (!closed.ok()) {
        const std::string text = error_report(closed.error());
        QN_ERROR("Failed to close Modbus: {}", text);
        throw runtime_error("Failed to close Modbus context: " + text);
    }
}

// Opening and closing a port may block (a closing port waits for its output to drain): both
// start on the runtime.
OnRuntime<Instance<PyModbusClientClass>> modbus_open(std::string port_name, std::uint8_t slave_id,
                                                     corvane::Baudrate baudrate) {
    return {open_client(std::move(port_name), slave_id, baudrate)};
}

// Takes its place in the client's lock queue now, behind the calls made before it; no
// configuration check.
OnRuntime<void> modbus_close(CopyOf<PyModbusClientClass> client) {
    // The reservation is made here, in the calling thread, before the awaitable is scheduled; this
    // is what places the close behind every call already made on this client.
    LockReservation place(client.value->lock);
    return {close_client(std::move(client.value), std::move(place))};
}

QN_SIGNATURE(kOpenSig, "modbus_open", nullptr, 3, "port_name", "slave_id", "baudrate");
QN_SIGNATURE(kCloseSig, "modbus_close", nullptr, 1, "client");

// list_corvane_usb_ports takes no arguments, so it uses the no-argument definition.
PyMethodDef g_list = QN_NOARGS_FUNCTION_DEF("list_corvane_usb_ports", list_corvane_usb_ports);
PyMethodDef g_open = QN_FUNCTION_DEF("modbus_open", "(port_name, slave_id, baudrate)", modbus_open, kOpenSig);
PyMethodDef g_close = QN_FUNCTION_DEF("modbus_close", "(client)", modbus_close, kCloseSig);

}  // namespace

// Each accessor returns the address of a namespace-scope definition, which lives as long as the
// program.
PyMethodDef* list_corvane_usb_ports_def() { return &g_list; }
PyMethodDef* modbus_open_def() { return &g_open; }
PyMethodDef* modbus_close_def() { return &g_close; }

}  // namespace qn::py::hand
