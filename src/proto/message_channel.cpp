#include "proto/message_channel.hpp"

#include "proto/msg_parser.hpp"

namespace qn::proto {

namespace {
// The channel's first receiver is not kept: a receiver that nobody reads would only hold items
// in memory until newer ones replace them. Publishing with no receiver drops the item.
MessageSender make_sender() {
    return runtime::broadcast::channel<ParsedItem>(MESSAGE_CHANNEL_CAPACITY).first;
}
}  // namespace

ChannelMsgParser::ChannelMsgParser(std::string device_id, MsgType msg_type, DecodeHook<ParsedMessage> decode)
    : channel_(std::make_shared<Channel>(Channel{make_sender()})),
      parser_(std::move(device_id), msg_type, std::move(decode),
              [channel = channel_](const std::string& id, ParsedMessage&& message) {
                  // Nobody to receive it: no item is built, and its message serves the next
                  // frame.
                  if (!channel->sender.may_have_receivers()) {
                      recycle(std::move(message));
                      return;
                  }
                  auto sent = channel->sender.send(ParsedItem(id, std::move(message)));
                  // The last receiver went in the meantime: the same.
                  if (auto* unsent = std::get_if<runtime::broadcast::SendError<ParsedItem>>(&sent)) {
                      recycle(std::move(unsent->value.second));
                  }
              }) {}

}  // namespace qn::proto
