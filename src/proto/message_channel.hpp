// The stream parser with its broadcast channel, and the parser shared between tasks.
//
// `ChannelMsgParser` feeds bytes through the frame loop and publishes every decoded message,
// paired with the parser's device id, on a broadcast channel of MESSAGE_CHANNEL_CAPACITY items.
// Clones share the channel; it ends for its receivers when the last clone is gone. Every
// receiver gets every item published after it subscribed, in order; one that falls more than
// the capacity behind is told how many it missed.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "proto/family_decoders.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"

namespace qn::proto {

using ParsedItem = std::pair<std::string, ParsedMessage>;
using MessageSender = runtime::broadcast::Sender<ParsedItem>;
using MessageReceiver = runtime::broadcast::Receiver<ParsedItem>;

class ChannelMsgParser {
public:
    // Logs the parser's Debug line; creates the channel. `decode` turns each checked payload into
    // a message (the system's decoder unless a reader needs another rule).
    ChannelMsgParser(std::string device_id, MsgType msg_type, DecodeHook<ParsedMessage> decode = &decode_for_parser);

    // A parser with a copy of the bytes held that publishes on the same channel.
    ChannelMsgParser clone() const { return *this; }

    // Feeds bytes; complete frames are decoded and published before this returns.
    void receive_data(std::span<const std::uint8_t> data) { parser_.receive_data(data); }

    // A receiver of every item published from now on.
    MessageReceiver subscribe() const { return channel_->sender.subscribe(); }

    // How many receivers of the channel are alive (each dispatch task holds one while it runs).
    std::size_t receiver_count() const { return channel_->sender.receiver_count(); }

    const MsgParser& parser() const { return parser_; }

private:
    struct Channel {
        MessageSender sender;
    };

    // Shared by every clone: the channel ends when the last clone drops it.
    std::shared_ptr<Channel> channel_;
    MsgParser parser_;
};

// A parser behind a first-come, first-served async mutex, shared by its holders (a reader task
// feeding it, an owner subscribing to its channel).
struct SharedMsgParserState {
    explicit SharedMsgParserState(ChannelMsgParser p) : parser(std::move(p)) {}
    runtime::AsyncMutex mutex;
    ChannelMsgParser parser;  // guarded by `mutex`
};
using SharedMsgParser = std::shared_ptr<SharedMsgParserState>;

inline SharedMsgParser make_shared_parser(ChannelMsgParser parser) {
    return std::make_shared<SharedMsgParserState>(std::move(parser));
}

}  // namespace qn::proto
