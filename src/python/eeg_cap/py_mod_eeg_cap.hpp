// The eeg_cap module's functions for the cap's sample buffers and its Python callbacks, and the
// four process-wide callable slots.
//
// Slots: the reply, impedance, EEG-data and IMU-data callables, each a strong reference behind a
// lock of its own that is held only to store, remove or copy the reference. A reference that
// leaves a slot is released after the slot's lock is released (releasing can run Python code);
// a callable is called after the lock is released too, under the interpreter lock only.
#pragma once

#include "python/binding/python.hpp"

namespace qn::py {

// Connects the cap's data layer to this module: the dispatch task's EEG-cap handlers and the
// delivery of replies and impedances to the Python callables. Called once when the eeg_cap
// module is registered.
void connect_eeg_cap_data();

// Empties the impedance slot (stopping a lead-off check). Call with the interpreter lock held.
void clear_imp_data_callback();

// Method definitions of the eeg_cap functions, for the module's registration.
PyMethodDef* set_eeg_buffer_cfg_def();
PyMethodDef* set_imu_buffer_cfg_def();
PyMethodDef* clear_eeg_buffer_def();
PyMethodDef* clear_imu_buffer_def();
PyMethodDef* clear_imp_eeg_buffers_def();
PyMethodDef* get_eeg_buffer_def();
PyMethodDef* get_imu_buffer_def();
PyMethodDef* parse_eeg_data_def();
PyMethodDef* set_msg_resp_callback_def();
PyMethodDef* set_eeg_data_callback_def();
PyMethodDef* set_imu_data_callback_def();
PyMethodDef* set_imp_data_callback_def();

}  // namespace qn::py
