// The registration order of every module in one place; each row calls the code that owns it.
#include "python/modules.hpp"

#include "python/ble/py_mod_ble.hpp"
#include "python/binding/function.hpp"
#include "python/binding/module.hpp"
#include "edu/data.hpp"
#include "python/edu/py_mod_edu.hpp"
#include "python/corvane/enums.hpp"
#include "python/corvane/modbus_client.hpp"
#include "python/corvane/py_mod_corvane.hpp"
#include "python/corvane/value_classes.hpp"
#include "python/eeg_cap/py_eeg_cap_enums.hpp"
#include "python/eeg_cap/py_mod_eeg_cap.hpp"
#include "python/py_dsp.hpp"
#include "python/py_enums.hpp"
#include "python/py_msg_parser.hpp"
#include "python/py_serial.hpp"
#include "python/py_usb_ports.hpp"

namespace qn::py {

// Runs in init_module before the top functions and every child module; enums are added before
// classes here, as in edu and corvane.
void register_top_classes(PyObject* module) {
    PyEnum<MsgTypeEnum>::add_to(module);
    PyEnum<NoiseTypesEnum>::add_to(module);
    PyEnum<DownsamplingOperationsEnum>::add_to(module);
    // PySerialStream's start_data_stream borrows instances of this class exclusively.
    PyClass<MessageParserClass>::add_to(module);
    PyClass<MessageStreamClass>::add_to(module);
    PyClass<PySerialStreamClass>::add_to(module);
    PyClass<LowPassFilterClass>::add_to(module);
    PyClass<HighPassFilterClass>::add_to(module);
    PyClass<BandPassFilterClass>::add_to(module);
    PyClass<BandStopFilterClass>::add_to(module);
}

// Called after register_top_classes, so the enum and filter classes already exist on the module
// when these functions are added.
void register_top_functions(PyObject* module) {
    add_function(module, apply_downsampling_def());
    add_function(module, set_env_noise_filter_cfg_def());
    add_function(module, remove_env_noise_def());
    // usb_ports_function_def returns a namespace-scope PyMethodDef, which lives as long as the
    // functions CPython builds from it.
    add_function(module, usb_ports_function_def());
}

// The ble child module is filled entirely by register_ble.
void register_ble_module(PyObject* module) { register_ble(module); }
void register_eeg_cap_module(PyObject* module) {
    // Runs each time this body runs, which py_mod's entry only does while no module has been
    // built; it precedes every registration below.
    connect_eeg_cap_data();

    PyEnum<EegSampleRateEnum>::add_to(module);
    PyEnum<EegSignalGainEnum>::add_to(module);
    PyEnum<EegSignalSourceEnum>::add_to(module);
    PyEnum<EegImuSampleRateEnum>::add_to(module);
    PyEnum<WiFiSecurityEnum>::add_to(module);
    PyEnum<LeadOffChipEnum>::add_to(module);
    PyEnum<LeadOffFreqEnum>::add_to(module);
    PyEnum<LeadOffCurrentEnum>::add_to(module);

    // Fourteen functions follow the eight enums, all added on the eeg_cap module itself.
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
// As with eeg_cap, the handlers are installed before any enum, class or function is added.
void register_edu_module(PyObject* module) {
    // Kit samples reach the edu buffers from every dispatch task once the module exists.
    qn::edu::data::install_dispatch_handlers();
    PyEnum<EduSamplingRateEnum>::add_to(module);
    PyEnum<EduAfeSampleRateEnum>::add_to(module);
    PyEnum<EduImuSampleRateEnum>::add_to(module);
    PyEnum<EduMagSampleRateEnum>::add_to(module);
    PyEnum<EduCtrlBoxPortEnum>::add_to(module);
    // PyEduDevice is the one class of this module; its start and write paths share
    // start_serial_data_stream and write_serial_data.
    PyClass<PyEduDeviceClass>::add_to(module);
    // These come from the edu namespace and are separate from the eeg_cap buffer functions of the
    // same names, such as set_imu_buffer_cfg_def.
    add_function(module, edu::set_afe_buffer_cfg_def());
    add_function(module, edu::set_imu_buffer_cfg_def());
    add_function(module, edu::clear_afe_buffer_def());
    add_function(module, edu::clear_imu_buffer_def());
    add_function(module, edu::get_afe_buffer_def());
    add_function(module, edu::get_imu_buffer_def());
}
// Unlike eeg_cap and edu, this body installs no handlers; it only adds the hand namespace's enums,
// classes and functions.
void register_corvane_module(PyObject* module) {
    PyEnum<hand::BaudrateEnum>::add_to(module);
    PyEnum<hand::CorvaneErrorEnum>::add_to(module);
    PyEnum<hand::SkuTypeEnum>::add_to(module);
    PyEnum<hand::FingerIdEnum>::add_to(module);
    PyEnum<hand::MotorStateEnum>::add_to(module);
    PyEnum<hand::LedModeEnum>::add_to(module);
    PyEnum<hand::LedColorEnum>::add_to(module);
    PyEnum<hand::ForceLevelEnum>::add_to(module);
    PyEnum<hand::PressStateEnum>::add_to(module);
    PyEnum<hand::ActionSequenceIdEnum>::add_to(module);
    PyEnum<hand::ActionCmdEnum>::add_to(module);
    PyEnum<hand::ActionStatusEnum>::add_to(module);
    PyEnum<hand::DfuStateEnum>::add_to(module);
    PyEnum<hand::RegisterAddressEnum>::add_to(module);
    // Ten classes follow the fourteen enums, and three module functions come last.
    PyClass<hand::PyModbusClientClass>::add_to(module);
    PyClass<hand::SerialPortCfgClass>::add_to(module);
    PyClass<hand::DeviceInfoClass>::add_to(module);
    PyClass<hand::MotorStatusDataClass>::add_to(module);
    PyClass<hand::TouchSensorStatusClass>::add_to(module);
    PyClass<hand::LedInfoClass>::add_to(module);
    PyClass<hand::ButtonPressEventClass>::add_to(module);
    PyClass<hand::ActionSequenceItemClass>::add_to(module);
    PyClass<hand::ActionSequenceClass>::add_to(module);
    PyClass<hand::TurboConfigClass>::add_to(module);

    add_function(module, hand::modbus_open_def());
    add_function(module, hand::modbus_close_def());
    add_function(module, hand::list_corvane_usb_ports_def());
}

}  // namespace qn::py
