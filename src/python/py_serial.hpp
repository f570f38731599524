// PySerialStream, and the start and write operations that PyEduDevice shares with it.
#pragma once

#include <cstdint>
#include <vector>

#include "python/binding/class_builder.hpp"
#include "python/py_msg_parser.hpp"
#include "serial/serial_stream.hpp"

namespace qn::py {

struct PySerialStreamClass {
    using Value = qn::serial::SerialStreamState;
    static constexpr const char* kName = "PySerialStream";
    static constexpr const char* kTextSignature = "(port_name, baudrate)";
    static void describe(ClassBuilder<PySerialStreamClass>& b);
};

// The state of a new stream; opens nothing.
qn::serial::SerialStreamState new_serial_stream(std::string port_name, std::uint32_t baudrate);

// start_data_stream(py_parser), on the calling thread while `py_parser` is borrowed: copies the
// parser (the copy keeps the bytes it holds and publishes on its channel) and returns the
// awaitable of the start body. The awaitable resolves to () or raises RuntimeError
// "Failed to open serial port: {}".
PyObject* start_serial_data_stream(const qn::serial::SerialStreamState& state, const PyMessageParser& py_parser);

// The awaitable of a write of `data` through `slot`; it always resolves to ().
PyObject* write_serial_data(const std::shared_ptr<qn::serial::SerialWriterSlot>& slot, std::vector<std::uint8_t> data);

}  // namespace qn::py
