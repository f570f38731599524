/*
 * Lists the host's serial ports through libudev, classifies each by its device ancestors, keeps
 * the USB adapters of one vendor and product id, and renders port lists as JSON or debug text.
 * available_ports owns the udev context, the enumeration and each looked-up device through
 * unique_ptrs with unref deleters, so every early return releases them. It turns each scanned tty
 * entry with a device node into a SerialPortInfo whose type comes from port_type_of.
 * list_usb_serial_ports logs and filters that result through keep, and the debug_string overloads
 * build on one another for its log lines.
 */
#include "serial/port_enumeration.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>

#include <libudev.h>

#include "core/debug_fmt.hpp"
#include "core/json_escape.hpp"
#include "core/log.hpp"

namespace qn::serial {

namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::serial::serialport";

// Only real terminal device paths are handed out; this also keeps any callout-style twin
// ("/dev/cu.*") of an adapter out, so each adapter is listed once.
constexpr std::string_view kTtyPrefix = "/dev/tty";

// Each deleter drops one libudev reference; the unique_ptrs call them on every exit path,
// including the early error returns and the continue statements in the scan loop.
struct UdevUnref {
    void operator()(udev* p) const { udev_unref(p); }
};
struct UdevEnumerateUnref {
    void operator()(udev_enumerate* p) const { udev_enumerate_unref(p); }
};
struct UdevDeviceUnref {
    void operator()(udev_device* p) const { udev_device_unref(p); }
};

std::string os_error_text(int error_number) {
    return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

// Sysfs attribute values may end in a line break; the value proper is what precedes it.
std::string_view trim_trailing_space(std::string_view text) {
    // Strips every trailing newline, carriage return, space or tab, e.g. "1234\n" becomes "1234";
    // a value made only of such characters becomes empty.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Returns nullopt only when the attribute is absent; a present but blank attribute yields an empty
// string, not nullopt.
std::optional<std::string> sysattr(udev_device* device, const char* name) {
    const char* value = udev_device_get_sysattr_value(device, name);
    if (value == nullptr) return std::nullopt;
    return std::string(trim_trailing_space(value));
}

// idVendor / idProduct hold four hex digits. A missing or unreadable id counts as not reported.
std::uint16_t hex_id(udev_device* device, const char* name) {
    // Parses the whole text as hex: "1234" gives 0x1234 (4660), while "12g4" stops early (ptr !=
    // end) and "12345" exceeds 0xffff, so both give 0, the same as a missing id.
    const std::optional<std::string> text = sysattr(device, name);
    if (!text || text->empty()) return 0;
    unsigned value = 0;
    const char* begin = text->data();
    const char* end = begin + text->size();
    const auto [ptr, ec] = std::from_chars(begin, end, value, 16);
    if (ec != std::errc() || ptr != end || value > 0xffff) return 0;
    return static_cast<std::uint16_t>(value);
}

// USB ancestry is tested first, so a tty under a USB device counts as USB whatever its name; the
// rfcomm name test comes before the PCI ancestor test.
SerialPortType port_type_of(udev_device* tty) {
    // Parents are owned by the child device; they are not unreferenced here.
    if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device")) {
        UsbPortInfo info;
        info.vid = hex_id(usb, "idVendor");
        info.pid = hex_id(usb, "idProduct");
        info.serial_number = sysattr(usb, "serial");
        info.manufacturer = sysattr(usb, "manufacturer");
        info.product = sysattr(usb, "product");
        return info;
    }
    const char* sysname = udev_device_get_sysname(tty);
    if (sysname != nullptr && std::string_view(sysname).starts_with("rfcomm")) return BluetoothPort{};
    if (udev_device_get_parent_with_subsystem_devtype(tty, "pci", nullptr) != nullptr) return PciPort{};
    return UnknownPort{};
}

std::string debug_usb(const UsbPortInfo& usb) {
    return fmt::format(
        "UsbPortInfo {{ vid: {}, pid: {}, serial_number: {}, manufacturer: {}, product: {} }}",
        usb.vid, usb.pid, debug_fmt::optional_quoted(usb.serial_number),
        debug_fmt::optional_quoted(usb.manufacturer), debug_fmt::optional_quoted(usb.product));
}

// Because unreadable ids become 0, a port whose ids could not be read matches only a request for
// vid 0 and pid 0.
bool keep(const SerialPortInfo& port, std::uint16_t vid, std::uint16_t pid) {
    const auto* usb = std::get_if<UsbPortInfo>(&port.port_type);
    return usb != nullptr && usb->vid == vid && usb->pid == pid &&
           std::string_view(port.port_name).starts_with(kTtyPrefix);
}

}  // namespace

EnumerationResult available_ports() {
    // errno is cleared so that a null context with no errno set can be reported as ENOMEM instead
    // of a stale error from earlier calls.
    errno = 0;
    std::unique_ptr<udev, UdevUnref> context(udev_new());
    if (!context) {
        const int error_number = errno != 0 ? errno : ENOMEM;
        return SerialError{ErrorKind::Io,
                           "Failed to create udev context: " + os_error_text(error_number)};
    }
    std::unique_ptr<udev_enumerate, UdevEnumerateUnref> enumerate(
        udev_enumerate_new(context.get()));
    if (!enumerate) {
        const int error_number = errno != 0 ? errno : ENOMEM;
        return SerialError{ErrorKind::Io,
                           "Failed to create udev enumeration: " + os_error_text(error_number)};
    }
    // These libudev calls return a negative errno on failure, so it is negated before being turned
    // into text.
    if (int rc = udev_enumerate_add_match_subsystem(enumerate.get(), "tty"); rc < 0) {
        return SerialError{ErrorKind::Io, "Failed to match subsystem tty: " + os_error_text(-rc)};
    }
    if (int rc = udev_enumerate_scan_devices(enumerate.get()); rc < 0) {
        return SerialError{ErrorKind::Io, "Failed to scan tty devices: " + os_error_text(-rc)};
    }

    std::vector<SerialPortInfo> ports;
    udev_list_entry* entry = nullptr;
    // Devices are looked up again by syspath, so each iteration owns one device reference,
    // released at the end of that iteration.
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        const char* syspath = udev_list_entry_get_name(entry);
        if (syspath == nullptr) continue;
        std::unique_ptr<udev_device, UdevDeviceUnref> device(
            udev_device_new_from_syspath(context.get(), syspath));
        // A device unplugged between the scan and this lookup is simply no longer there.
        if (!device) continue;
        const char* node = udev_device_get_devnode(device.get());
        if (node == nullptr) continue;  // a tty without a device node cannot be opened
        // The device node path is copied into the std::string before the device reference is
        // released.
        ports.push_back(SerialPortInfo{node, port_type_of(device.get())});
    }
    return ports;
}

std::vector<SerialPortInfo> list_usb_serial_ports(std::uint16_t vid, std::uint16_t pid,
                                                  const EnumerationResult& enumerated) {
    // The enumeration error is only logged; callers get an empty list and cannot tell it apart
    // from having no matching ports.
    if (const auto* error = std::get_if<SerialError>(&enumerated)) {
        QN_INFO("Error getting available ports: {}", debug_string(*error));
        return {};
    }
    std::vector<SerialPortInfo> kept;
    for (const SerialPortInfo& port : std::get<std::vector<SerialPortInfo>>(enumerated)) {
        if (keep(port, vid, pid)) kept.push_back(port);
    }
    QN_INFO("Available usb ports: {}", debug_string(kept));
    return kept;
}

std::vector<SerialPortInfo> list_usb_serial_ports(std::uint16_t vid, std::uint16_t pid) {
    return list_usb_serial_ports(vid, pid, available_ports());
}

std::string ports_to_json(const std::vector<SerialPortInfo>& ports) {
    // Emits only port_name, e.g. two ports give
    // [{"port_name":"/dev/ttyUSB0"},{"port_name":"/dev/ttyACM0"}]; escaping is left to
    // append_json_string.
    std::string out = "[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i != 0) out.push_back(',');
        out += "{\"port_name\":";
        json::append_json_string(out, ports[i].port_name);
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

std::string debug_string(const SerialPortType& type) {
    struct Visitor {
        std::string operator()(const UsbPortInfo& usb) const {
            return "UsbPort(" + debug_usb(usb) + ")";
        }
        std::string operator()(const PciPort&) const { return "PciPort"; }
        std::string operator()(const BluetoothPort&) const { return "BluetoothPort"; }
        std::string operator()(const UnknownPort&) const { return "Unknown"; }
    };
    return std::visit(Visitor{}, type);
}

std::string debug_string(const SerialPortInfo& port) {
    return fmt::format("SerialPortInfo {{ port_name: {}, port_type: {} }}",
                       debug_fmt::quoted(port.port_name), debug_string(port.port_type));
}

std::string debug_string(const std::vector<SerialPortInfo>& ports) {
    std::string out = "[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i != 0) out += ", ";
        out += debug_string(ports[i]);
    }
    out += "]";
    return out;
}

std::string debug_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NoDevice: return "NoDevice";
        case ErrorKind::InvalidInput: return "InvalidInput";
        case ErrorKind::Unknown: return "Unknown";
        case ErrorKind::Io: return "Io";
    }
    // Reached only for a value outside the four listed enumerators.
    return "Unknown";
}

std::string debug_string(const SerialError& error) {
    return fmt::format("Error {{ kind: {}, description: {} }}", debug_string(error.kind),
                       debug_fmt::quoted(error.description));
}

}  // namespace qn::serial
