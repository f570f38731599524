// eeg_cap.start_scan and eeg_cap.stop_scan: finding an EEG cap's TCP service by mDNS.
#pragma once

#include "python/binding/python.hpp"

namespace qn::py {

// start_scan(with_sn=None) -> awaitable of (address, port)
PyMethodDef* eeg_cap_start_scan_def();
// stop_scan() -> awaitable of ()
PyMethodDef* eeg_cap_stop_scan_def();

}  // namespace qn::py
