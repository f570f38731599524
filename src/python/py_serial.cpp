/*
 * Binds PySerialStream, whose state holds a port name, baud rate and writer slot and opens nothing
 * when built. start_data_stream clones an exclusively borrowed MessageParser and returns an
 * awaitable whose body, started on the runtime, opens the port and streams into the clone.
 * write_data returns an awaitable that writes through the state's slot. The start and write
 * helpers are exported for reuse by other classes.
 */
#include "python/py_serial.hpp"

#include <utility>

#include "python/binding/awaitable.hpp"

namespace qn::py {

namespace {

asio::awaitable<void> start_body(std::string port_name, std::uint32_t baudrate,
                                 std::shared_ptr<qn::serial::SerialWriterSlot> slot,
                                 qn::proto::ChannelMsgParser parser) {
    auto started = co_await qn::serial::start_data_stream(std::move(port_name), baudrate, std::move(slot),
                                                          std::move(parser));
    // A failed start becomes a RuntimeError carrying the error's message.
    if (!started.ok()) throw runtime_error(started.error().message());
}

PyObject* start_data_stream(const qn::serial::SerialStreamState& self, ExclusiveOf<MessageParserClass> py_parser) {
    // ExclusiveOf holds the parser exclusively only for this call; the clone made in
    // start_serial_data_stream is what the body keeps.
    return start_serial_data_stream(self, *py_parser.ref);
}

PyObject* write_data(const qn::serial::SerialStreamState& self, std::vector<std::uint8_t> data) {
    // state.port is the same slot object that start_data_stream hands to the serial stream.
    return write_serial_data(self.port, std::move(data));
}

QN_SIGNATURE(kNewSig, "__new__", "PySerialStream", 2, "port_name", "baudrate");
QN_SIGNATURE(kStartSig, "start_data_stream", "PySerialStream", 1, "py_parser");
QN_SIGNATURE(kWriteSig, "write_data", "PySerialStream", 1, "data");

}  // namespace

qn::serial::SerialStreamState new_serial_stream(std::string port_name, std::uint32_t baudrate) {
    return qn::serial::new_serial_stream(std::move(port_name), baudrate);
}

PyObject* start_serial_data_stream(const qn::serial::SerialStreamState& state, const PyMessageParser& py_parser) {
    // Should the awaitable not be made (no running loop), the body is dropped unstarted with the
    // parser copy: nothing is opened and no task is left behind. It starts on the runtime: it
    // opens the port.
    return make_awaitable(start_body(state.port_name, state.baudrate, state.port, py_parser.parser.clone()),
                          BodyStart::OnRuntime);
}

PyObject* write_serial_data(const std::shared_ptr<qn::serial::SerialWriterSlot>& slot, std::vector<std::uint8_t> data) {
    return make_awaitable(qn::serial::write_data(slot, std::move(data)));
}

void PySerialStreamClass::describe(ClassBuilder<PySerialStreamClass>& b) {
    b.constructor<&new_serial_stream, kNewSig>();
    b.method<&start_data_stream, kStartSig>(QN_METHOD_DOC("start_data_stream", "($self, py_parser)"));
    b.method<&write_data, kWriteSig>(QN_METHOD_DOC("write_data", "($self, data)"));
}

}  // namespace qn::py
