// The registration order of every module in one place; each row calls the code that owns it.
#include "python/modules.hpp"

#include "python/binding/function.hpp"
#include "python/binding/module.hpp"
#include "python/eeg_cap/py_eeg_cap_enums.hpp"
#include "python/eeg_cap/py_mod_eeg_cap.hpp"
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

void register_ble_module(PyObject* module) { (void)module; }
void register_eeg_cap_module(PyObject* module) {
    connect_eeg_cap_data();

    PyEnum<EegSampleRateEnum>::add_to(module);
    PyEnum<EegSignalGainEnum>::add_to(module);
    PyEnum<EegSignalSourceEnum>::add_to(module);
    PyEnum<EegImuSampleRateEnum>::add_to(module);
    PyEnum<WiFiSecurityEnum>::add_to(module);
    PyEnum<LeadOffChipEnum>::add_to(module);
    PyEnum<LeadOffFreqEnum>::add_to(module);
    PyEnum<LeadOffCurrentEnum>::add_to(module);

    add_function(module, set_eeg_buffer_cfg_def());
    add_function(module, set_imu_buffer_cfg_def());
    add_function(module, clear_eeg_buffer_def());
    add_function(module, clear_imu_buffer_def());
    add_function(module, clear_imp_eeg_buffers_def());
    add_function(module, get_eeg_buffer_def());
    add_function(module, get_imu_buffer_def());
    add_function(module, parse_eeg_data_def());
    add_function(module, calculate_fft_data_def());
    add_function(module, apply_impendance_filter_def());
    add_function(module, set_msg_resp_callback_def());
    add_function(module, set_eeg_data_callback_def());
    add_function(module, set_imu_data_callback_def());
    add_function(module, set_imp_data_callback_def());
}
void register_edu_module(PyObject* module) { (void)module; }
void register_corvane_module(PyObject* module) { (void)module; }

}  // namespace qn::py

// The C function that ends the Bluetooth LE connection; it has nothing to end until the
// Bluetooth LE central exists.
extern "C" __attribute__((visibility("default"))) void disconnect_ble() {}
