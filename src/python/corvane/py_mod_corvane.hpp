// The functions of the corvane module.
#pragma once

#include "python/binding/python.hpp"

namespace qn::py::hand {

// list_corvane_usb_ports(): JSON bytes of the hands' USB serial ports (vendor 0x0403, product 0x6001).
PyMethodDef* list_corvane_usb_ports_def();
// modbus_open(port_name, slave_id, baudrate): awaitable of a new PyModbusClient.
PyMethodDef* modbus_open_def();
// modbus_close(client): awaitable that disconnects the client's link after its earlier calls.
PyMethodDef* modbus_close_def();

}  // namespace qn::py::hand
