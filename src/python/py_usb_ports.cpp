/*
 * Exposes available_usb_ports(vid, pid), which lists the USB serial ports matching both ids and
 * returns that list as JSON inside a Python bytes object.
 */
#include "python/py_usb_ports.hpp"

#include "python/binding/function.hpp"
#include "serial/port_enumeration.hpp"

namespace qn::py {
namespace {

Ref available_usb_ports(std::uint16_t vid, std::uint16_t pid) {
    const std::string json = qn::serial::ports_to_json(qn::serial::list_usb_serial_ports(vid, pid));
    // The size is passed explicitly, so every JSON byte is copied.
    return Ref::steal(check(PyBytes_FromStringAndSize(json.data(), static_cast<Py_ssize_t>(json.size()))));
}

QN_SIGNATURE(kUsbPortsSig, "available_usb_ports", nullptr, 2, "vid", "pid");
PyMethodDef g_def = QN_FUNCTION_DEF("available_usb_ports", "(vid, pid)", available_usb_ports, kUsbPortsSig);

}  // namespace

PyMethodDef* usb_ports_function_def() { return &g_def; }

}  // namespace qn::py
