// MessageParser and MessageStream: the Python face of the stream parser.
#pragma once

#include "proto/message_channel.hpp"
#include "python/binding/class_builder.hpp"

namespace qn::py {

struct PyMessageParser {
    qn::proto::ChannelMsgParser parser;
};

struct MessageParserClass {
    using Value = PyMessageParser;
    static constexpr const char* kName = "MessageParser";
    static constexpr const char* kTextSignature = "(device_id, msg_type)";
    static void describe(ClassBuilder<MessageParserClass>& b);
};

// One subscription to a parser's channel, behind a lock so that concurrent __anext__ calls
// receive successive items.
struct MessageStreamState {
    explicit MessageStreamState(qn::proto::MessageReceiver r) : receiver(std::move(r)) {}
    qn::runtime::AsyncMutex mutex;
    qn::proto::MessageReceiver receiver;  // guarded by `mutex`
};

struct MessageStreamClass {
    using Value = std::shared_ptr<MessageStreamState>;
    static constexpr const char* kName = "MessageStream";
    static constexpr const char* kTextSignature = nullptr;
    static void describe(ClassBuilder<MessageStreamClass>& b);
};

// The next item of a stream as its JSON document, or RuntimeError "Lagged(n)" /
// "Stream ended unexpectedly" / the JSON writer's error.
asio::awaitable<BytesResult> next_message_json(std::shared_ptr<MessageStreamState> state);

}  // namespace qn::py
