#pragma once

#include "python/binding/python.hpp"

namespace qn::py {

// available_usb_ports(vid, pid): JSON bytes listing the matching USB serial ports.
PyMethodDef* usb_ports_function_def();

}  // namespace qn::py
