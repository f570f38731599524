// Registration functions of the module bodies. Each adds its classes and functions, in the
// order of its module's table, and throws on the first error.
#pragma once

#include "python/binding/python.hpp"

namespace qn::py {

// Classes of the top module (MsgType ... BandStopFilter), in registration order.
void register_top_classes(PyObject* module);
// Functions of the top module after get_bytes (apply_downsampling ... available_usb_ports).
void register_top_functions(PyObject* module);

void register_ble_module(PyObject* module);
void register_eeg_cap_module(PyObject* module);
void register_edu_module(PyObject* module);
void register_corvane_module(PyObject* module);

}  // namespace qn::py
