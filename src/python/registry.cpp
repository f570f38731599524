// The registration order of every module in one place; each row calls the code that owns it.
#include "python/modules.hpp"

#include "python/binding/function.hpp"
#include "python/binding/module.hpp"
#include "python/py_enums.hpp"
#include "python/py_usb_ports.hpp"

namespace qn::py {

void register_top_classes(PyObject* module) {
    PyEnum<MsgTypeEnum>::add_to(module);
}

void register_top_functions(PyObject* module) {
    add_function(module, usb_ports_function_def());
}

void register_ble_module(PyObject* module) { (void)module; }
void register_eeg_cap_module(PyObject* module) { (void)module; }
void register_edu_module(PyObject* module) { (void)module; }
void register_corvane_module(PyObject* module) { (void)module; }

}  // namespace qn::py

// The C function that ends the Bluetooth LE connection; it has nothing to end until the
// Bluetooth LE central exists.
extern "C" __attribute__((visibility("default"))) void disconnect_ble() {}
