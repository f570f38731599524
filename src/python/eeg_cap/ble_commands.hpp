// The eeg_cap module's Bluetooth LE commands: device-information and Wi-Fi requests to the cap's
// Bluetooth LE module, written to the peripheral's data characteristic.
//
// Each returns an awaitable whose body draws the message id when it first runs, frames one
// AppBle request and writes it; it resolves to that id. A write that fails is logged by the link
// and not reported (the id is returned all the same); only a peripheral id that is no UUID fails
// the awaitable. Replies come back as notifications through the ble module.
#pragma once

#include "python/binding/python.hpp"

namespace qn::py {

PyMethodDef* get_ble_device_info_def();
PyMethodDef* get_wifi_config_def();
PyMethodDef* get_wifi_status_def();
PyMethodDef* set_ble_device_info_def();
PyMethodDef* set_wifi_config_def();

}  // namespace qn::py
