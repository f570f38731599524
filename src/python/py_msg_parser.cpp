/*
 * Binds MessageParser, which wraps a ChannelMsgParser made from a device id and message type, and
 * MessageStream, an async iterator over parsed messages. receive_data feeds the wrapped parser;
 * start_message_stream clones it into shared state, subscribes to the clone, and returns a
 * coroutine that spawns the dispatch task under the shared lock. Each MessageStream __anext__
 * returns an awaitable of next_message_json, which takes the next item under the stream's lock and
 * writes it as JSON bytes.
 */
#include "python/py_msg_parser.hpp"

#include <fmt/format.h>

#include "proto/dispatch.hpp"
#include "python/binding/awaitable.hpp"
#include "python/py_enums.hpp"

namespace qn::py {

namespace {

PyMessageParser new_parser(std::string device_id, qn::proto::MsgType msg_type) {
    return PyMessageParser{qn::proto::ChannelMsgParser(std::move(device_id), msg_type)};
}

void receive_data(PyMessageParser& self, BytesArg data) { self.parser.receive_data(data.data); }

asio::awaitable<void> start_dispatch(qn::proto::SharedMsgParser shared, qn::proto::MessageReceiver receiver) {
    auto guard = co_await shared->mutex.lock();
    qn::proto::spawn_dispatch(std::move(receiver));
}

// The subscription is taken here, in the call, so that every message fed after the call returns
// reaches the dispatch task, even before the body has started on the runtime.
asio::awaitable<void> start_message_stream(const PyMessageParser& self) {
    auto shared = qn::proto::make_shared_parser(self.parser.clone());
    auto receiver = shared->parser.subscribe();
    // The coroutine takes `shared` by value, so the clone lives as long as the unstarted body
    // does.
    return start_dispatch(std::move(shared), std::move(receiver));
}

QN_SIGNATURE(kNewSig, "__new__", "MessageParser", 2, "device_id", "msg_type");
QN_SIGNATURE(kReceiveSig, "receive_data", "MessageParser", 1, "data");
inline constexpr CallSignature kStartSig{"start_message_stream", "MessageParser", nullptr, 0, 0};

PyObject* stream_aiter(PyObject* self) {
    return entry_guard([&]() -> PyObject* {
        auto borrowed = PyClass<MessageStreamClass>::borrow(self);
        return Py_NewRef(self);
    });
}

PyObject* stream_anext(PyObject* self) {
    return entry_guard([&]() -> PyObject* {
        auto borrowed = PyClass<MessageStreamClass>::borrow_mut(self);
        // The awaitable gets its own copy of the state pointer, so the state outlives the borrow
        // that ends on return.
        return make_awaitable(next_message_json(*borrowed));
    });
}

}  // namespace

asio::awaitable<BytesResult> next_message_json(std::shared_ptr<MessageStreamState> state) {
    auto guard = co_await state->mutex.lock();
    // recv runs under the lock, so of two concurrent __anext__ calls the one that locked first
    // gets the earlier item.
    auto next = co_await state->receiver.recv();
    if (const auto* lag = std::get_if<qn::runtime::broadcast::Lagged>(&next)) {
        // A missed count of 5, for instance, raises RuntimeError("Lagged(5)").
        throw runtime_error(fmt::format("Lagged({})", lag->missed));
    }
    if (std::holds_alternative<qn::runtime::broadcast::Closed>(next)) {
        throw runtime_error("Stream ended unexpectedly");
    }
    auto json = qn::proto::to_json(std::get<qn::proto::ParsedItem>(next).second);
    if (!json.ok()) throw runtime_error(fmt::format("{}", json.error()));
    co_return BytesResult{std::move(json).value()};
}

void MessageParserClass::describe(ClassBuilder<MessageParserClass>& b) {
    b.constructor<&new_parser, kNewSig>();
    b.method<&receive_data, kReceiveSig>(QN_METHOD_DOC("receive_data", "($self, data)"));
    b.method<&start_message_stream, kStartSig>(QN_METHOD_DOC("start_message_stream", "($self)"));
}

void MessageStreamClass::describe(ClassBuilder<MessageStreamClass>& b) {
    b.slot(Py_am_aiter, reinterpret_cast<void*>(&stream_aiter));
    b.slot(Py_am_anext, reinterpret_cast<void*>(&stream_anext));
}

}  // namespace qn::py
