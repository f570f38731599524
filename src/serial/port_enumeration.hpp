// Serial port enumeration: the host's serial ports as the operating system's device registry
// reports them, and the USB serial adapters of one vendor id and product id among them.
//
// On Linux the registry is udev: every device of subsystem "tty" that has a device node is a
// port. USB serial adapters appear as /dev/ttyUSB* or /dev/ttyACM*, each once (Linux has no
// callout/dial-in pair of nodes per adapter).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qn::serial {

// USB information of a port whose device sits on a USB device.
struct UsbPortInfo {
    std::uint16_t vid = 0;  // 0 when the device reports no vendor id
    std::uint16_t pid = 0;  // 0 when the device reports no product id
    std::optional<std::string> serial_number;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;

    bool operator==(const UsbPortInfo&) const = default;
};

struct PciPort {
    bool operator==(const PciPort&) const = default;
};
struct BluetoothPort {
    bool operator==(const BluetoothPort&) const = default;
};
struct UnknownPort {
    bool operator==(const UnknownPort&) const = default;
};

// The kind of a port's device; only USB ports carry further information.
using SerialPortType = std::variant<UsbPortInfo, PciPort, BluetoothPort, UnknownPort>;

struct SerialPortInfo {
    std::string port_name;  // device path, e.g. "/dev/ttyUSB0"
    SerialPortType port_type;

    bool operator==(const SerialPortInfo&) const = default;
};

enum class ErrorKind {
    NoDevice,      // the device is not there (any more)
    InvalidInput,  // a parameter was not acceptable
    Unknown,       // anything without a better kind
    Io,            // an operating-system call failed
};

// An enumeration or port failure: its kind and a human-readable description.
struct SerialError {
    ErrorKind kind = ErrorKind::Unknown;
    std::string description;

    bool operator==(const SerialError&) const = default;
};

// Everything the host enumerator found, or the one error that ended the enumeration (entries
// gathered before the error are not returned).
using EnumerationResult = std::variant<std::vector<SerialPortInfo>, SerialError>;

// Walks udev for every "tty" device with a device node, in libudev's enumeration order (libudev
// returns its devices sorted by sysfs path). The port type is USB when the tty has a usb_device
// ancestor (idVendor, idProduct, serial, manufacturer and product are read from that ancestor),
// otherwise Bluetooth for an rfcomm tty, otherwise PCI when it has a pci ancestor, otherwise
// unknown. Fails when the udev context cannot be created or the scan fails. Blocks for the walk.
EnumerationResult available_ports();

// The ports of `enumerated` that are USB with exactly this vid and pid and whose path begins
// "/dev/tty", copied whole, in enumeration order. Logs one Info record under the target
// qn_device_sdk::serial::serialport: "Error getting available ports: <error>" (and returns an
// empty list) for an enumeration error, otherwise "Available usb ports: <kept entries>", also
// when nothing is kept. Never fails.
std::vector<SerialPortInfo> list_usb_serial_ports(std::uint16_t vid, std::uint16_t pid,
                                                  const EnumerationResult& enumerated);

// The same over the host's ports: one fresh udev walk per call.
std::vector<SerialPortInfo> list_usb_serial_ports(std::uint16_t vid, std::uint16_t pid);

// Compact JSON array of {"port_name": <path>} objects in list order; "[]" for no ports.
std::string ports_to_json(const std::vector<SerialPortInfo>& ports);

// Debug forms used in the log lines, e.g.
//   SerialPortInfo { port_name: "/dev/ttyUSB0", port_type: UsbPort(UsbPortInfo { vid: 1027,
//   pid: 24577, serial_number: Some("A1"), manufacturer: Some("FTDI"), product: None }) }
//   Error { kind: Io, description: "..." }
std::string debug_string(const SerialPortType& type);
std::string debug_string(const SerialPortInfo& port);
std::string debug_string(const std::vector<SerialPortInfo>& ports);  // "[a, b]"
std::string debug_string(ErrorKind kind);
std::string debug_string(const SerialError& error);

}  // namespace qn::serial
