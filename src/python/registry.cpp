// The registration order of every module in one place; each row calls the code that owns it.
#include "python/modules.hpp"

#include "python/ble/py_mod_ble.hpp"
#include "python/binding/function.hpp"
#include "python/binding/module.hpp"
#include "python/py_dsp.hpp"
#include "python/py_enums.hpp"
#include "python/py_msg_parser.hpp"
#include "python/py_usb_ports.hpp"

namespace qn::py {

void register_top_classes(PyObject* module) {
    PyEnum<MsgTypeEnum>::add_to(module);
    PyEnum<NoiseTypesEnum>::add_to(module);
    PyEnum<DownsamplingOperationsEnum>::add_to(module);
    PyClass<MessageParserClass>::add_to(module);
    PyClass<MessageStreamClass>::add_to(module);
    PyClass<LowPassFilterClass>::add_to(module);
    PyClass<HighPassFilterClass>::add_to(module);
    PyClass<BandPassFilterClass>::add_to(module);
    PyClass<BandStopFilterClass>::add_to(module);
}

void register_top_functions(PyObject* module) {
    add_function(module, apply_downsampling_def());
    add_function(module, set_env_noise_filter_cfg_def());
    add_function(module, remove_env_noise_def());
    add_function(module, usb_ports_function_def());
}

void register_ble_module(PyObject* module) { register_ble(module); }
void register_eeg_cap_module(PyObject* module) {
    add_function(module, calculate_fft_data_def());
    add_function(module, apply_impendance_filter_def());
}
void register_edu_module(PyObject* module) { (void)module; }
void register_corvane_module(PyObject* module) { (void)module; }

}  // namespace qn::py
