#include "python/py_tcp_client.hpp"

#include <span>
#include <string>

#include <fmt/format.h>

#include "core/debug_fmt.hpp"
#include "core/log.hpp"
#include "proto/message_channel.hpp"
#include "python/binding/awaitable.hpp"
#include "python/eeg_cap/tcp_commands.hpp"
#include "python/py_msg_parser.hpp"
#include "runtime/shared_runtime.hpp"

namespace qn::py {

namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::python::py_tcp_client";

using qn::utils::SharedTcpClient;

SharedTcpClient new_client(std::string addr, std::uint16_t port) {
    auto ip = qn::utils::parse_ip_literal(addr);
    if (!ip) throw value_error(fmt::format("invalid IP address literal: {}", qn::debug_fmt::quoted(addr)));
    return qn::utils::make_shared_tcp_client(*ip, port);
}

// Feeds every chunk of one connection to a copy of the caller's parser, until the connection's
// channel ends (its read loop has ended, or the client is gone).
asio::awaitable<void> forward_to_parser(qn::utils::TcpDataReceiver chunks, qn::proto::ChannelMsgParser parser) {
    QN_DEBUG("Starting receive tcp data");
    for (;;) {
        auto next = co_await chunks.recv();
        if (auto* chunk = std::get_if<qn::utils::TcpChunk>(&next)) {
            parser.receive_data(*chunk);
        } else if (auto* lag = std::get_if<qn::runtime::broadcast::Lagged>(&next)) {
            QN_ERROR("Error receiving tcp data: Lagged({})", lag->missed);
        } else {
            co_return;
        }
    }
}

asio::awaitable<void> connect_body(SharedTcpClient client, qn::proto::ChannelMsgParser parser) {
    Result<void> connected;
    // The records of the steps under the client lock, handed on once it is released: a thread
    // that waits for the interpreter lock must not hold a lock that other work is queued on.
    qn::log::RecordBuffer records;
    {
        auto guard = co_await client->mutex.lock();
        // Subscribed before the connection is tried, so the parser gets the first chunk read. Only
        // a connect that succeeded forwards: a failed one drops its receiver, so that the next
        // connect's forwarding task is the parser's only one.
        auto subscribed = co_await client->client.connect_subscribed(records);
        if (subscribed) {
            qn::runtime::spawn_detached(forward_to_parser(std::move(subscribed).value(), std::move(parser)),
                                        "tcp data forwarding");
        } else {
            connected = subscribed.error();
        }
    }
    qn::log::dispatch_all(records.take());
    if (!connected) throw runtime_error("Failed to connect to TCP server: " + connected.error().message());
}

asio::awaitable<void> connect(const SharedTcpClient& self, ExclusiveOf<MessageParserClass> py_parser) {
    return connect_body(self, (*py_parser.ref).parser.clone());
}

asio::awaitable<std::uint32_t> send_command(const SharedTcpClient& self, std::uint32_t msg_id, BytesArg data) {
    return send_frame(self, msg_id, std::vector<std::uint8_t>(data.data.begin(), data.data.end()));
}

asio::awaitable<Instance<PyTcpStreamClass>> resolve_stream(std::shared_ptr<TcpStreamState> state) {
    co_return Instance<PyTcpStreamClass>{std::move(state)};
}

// The receiver is subscribed here, in the call, so that the stream gets every chunk read after
// get_data_stream() returned, even one read before the awaitable's body has run.
asio::awaitable<Instance<PyTcpStreamClass>> get_data_stream(const SharedTcpClient& self) {
    return resolve_stream(std::make_shared<TcpStreamState>(self->client.subscribe()));
}

QN_SIGNATURE(kNewSig, "__new__", "PyTcpClient", 2, "addr", "port");
QN_SIGNATURE(kSendCommandSig, "send_command", "PyTcpClient", 2, "msg_id", "data");
QN_SIGNATURE(kConnectSig, "connect", "PyTcpClient", 1, "py_parser");
inline constexpr CallSignature kGetDataStreamSig{"get_data_stream", "PyTcpClient", nullptr, 0, 0};

PyObject* stream_aiter(PyObject* self) {
    return entry_guard([&]() -> PyObject* {
        auto borrowed = PyClass<PyTcpStreamClass>::borrow(self);
        return Py_NewRef(self);
    });
}

PyObject* stream_anext(PyObject* self) {
    return entry_guard([&]() -> PyObject* {
        auto borrowed = PyClass<PyTcpStreamClass>::borrow_mut(self);
        return make_awaitable(next_tcp_chunk(*borrowed));
    });
}

}  // namespace

asio::awaitable<std::uint32_t> send_frame(SharedTcpClient client, std::uint32_t msg_id,
                                          std::vector<std::uint8_t> frame) {
    auto sent = co_await qn::utils::send_locked(std::move(client), msg_id, std::move(frame));
    if (!sent) throw runtime_error("Failed to send command to TCP server: " + sent.error().message());
    co_return msg_id;
}

asio::awaitable<std::vector<std::uint8_t>> next_tcp_chunk(std::shared_ptr<TcpStreamState> state) {
    auto guard = co_await state->mutex.lock();
    auto next = co_await state->receiver.recv();
    guard.unlock();
    auto* chunk = std::get_if<qn::utils::TcpChunk>(&next);
    // A lag loses chunks the caller can never get back: the stream reports it as an end, and
    // the call after it goes on with the oldest chunk still held.
    if (chunk == nullptr) throw runtime_error("Stream ended unexpectedly");
    QN_DEBUG("Received data: {}", qn::debug_fmt::byte_list(*chunk));
    co_return std::move(*chunk);
}

void PyTcpClientClass::describe(ClassBuilder<PyTcpClientClass>& b) {
    b.constructor<&new_client, kNewSig>();
    b.method<&send_command, kSendCommandSig>(QN_METHOD_DOC("send_command", "($self, msg_id, data)"));
    b.method<&connect, kConnectSig>(QN_METHOD_DOC("connect", "($self, py_parser)"));
    b.method<&get_data_stream, kGetDataStreamSig>(QN_METHOD_DOC("get_data_stream", "($self)"));
    describe_eeg_cap_commands(b);
}

void PyTcpStreamClass::describe(ClassBuilder<PyTcpStreamClass>& b) {
    b.slot(Py_am_aiter, reinterpret_cast<void*>(&stream_aiter));
    b.slot(Py_am_anext, reinterpret_cast<void*>(&stream_anext));
}

}  // namespace qn::py
