// The EEG-cap commands of PyTcpClient: device information, EEG and IMU streaming and
// configuration, and the lead-off check.
//
// Each command draws its message id during the Python call, builds one AppMain request (the
// lead-off start two), frames it and hands it to send_frame; the awaitable resolves to the id of
// the request it sent. None waits for a reply: replies come back through the parser that
// connect() feeds.
#pragma once

#include "python/binding/class_builder.hpp"
#include "python/py_tcp_client.hpp"

namespace qn::py {

// Appends the command methods to PyTcpClient's method table, after get_data_stream, in the
// order the class lists them.
void describe_eeg_cap_commands(ClassBuilder<PyTcpClientClass>& b);

}  // namespace qn::py
