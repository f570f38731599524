// Stream parser: cuts one device's byte stream into frames, checks them, hands each checked
// payload to the family decoder and publishes every decoded message with the device id.
//
// The frame loop (`FrameLoop`) knows frames only; what a payload becomes and where a message goes
// are two hooks of `BasicMsgParser<Message>`:
//   DecodeHook<Message>:  (FrameInfo, payload bytes) -> Result<Decoded<Message>>
//   PublishHook<Message>: (device id, Message&&) -> void
// The family decoders and the broadcast channel (MESSAGE_CHANNEL_CAPACITY slots) plug in there;
// the loop does not change. Hooks must not throw and must not call back into the parser; the
// payload view points into the parser's buffer or the caller's chunk and is valid only during the
// call.
//
// Every log line goes to the target qn_device_sdk::proto::msg_parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "proto/msg_type.hpp"

namespace qn::proto {

// The most bytes a parser holds; the longest frame (65,550 bytes) fits.
inline constexpr std::size_t BUFFER_MAX_SIZE = 81920;
// Slots of each parser's broadcast channel.
inline constexpr std::size_t MESSAGE_CHANNEL_CAPACITY = 16384;

// Header fields of one checked frame, handed to the decode hook with the frame's payload.
struct FrameInfo {
    MsgType msg_type;
    std::uint8_t header_version;
    std::uint8_t source_module;
    std::uint8_t destination_module;
    // Header version 0 only: whether the parser's Debug line "Decoded message: {}" would reach
    // the log (detail::decoded_message_shown(), asked once per receive_data call).
    bool decoded_shown = false;
};

// A decoded payload. `json` is set by decoders whose messages are published only once their JSON
// form has been written (the hand's, header version 0); the parser then logs it at Debug as
// "Decoded message: {}". A failure to write it is a decode failure (JsonError).
template <typename Message>
struct Decoded {
    Message message;
    std::optional<std::string> json;
};

// Turns a checked payload into a message, or fails with the parse error whose text form
// (`Error::message()`, e.g. "InvalidModule(Kesto, 4, 7)") the parser logs. Called only for types
// that have a family decoder (Corvane, Sondral, Kesto); every other type's frames end in
// UnknownProtoType without a call.
template <typename Message>
using DecodeHook =
    std::function<Result<Decoded<Message>>(const FrameInfo& frame, std::span<const std::uint8_t> payload)>;

// Publishes one decoded message; never waits.
template <typename Message>
using PublishHook = std::function<void(const std::string& device_id, Message&& message)>;

// The frame loop of one parser: buffer, header search, length, checksum, payload hand-off,
// resynchronisation. Copying copies the bytes held (without the reserve).
class FrameLoop {
public:
    // What became of one checked payload: std::nullopt when a message was published, otherwise
    // the text of the parse error.
    using PayloadFn =
        std::function<std::optional<std::string>(const FrameInfo&, std::span<const std::uint8_t>)>;

    // Logs at Debug "ParserType: {}, Project ID: 0x{:02x}, Header version: {}, header_prefix: {:?}"
    // and reserves BUFFER_MAX_SIZE bytes.
    explicit FrameLoop(MsgType msg_type);
    FrameLoop(const FrameLoop& other);
    FrameLoop& operator=(const FrameLoop& other);
    FrameLoop(FrameLoop&&) noexcept = default;
    FrameLoop& operator=(FrameLoop&&) noexcept = default;

    // Appends `data` and takes out every complete frame, calling `on_payload` for each checked
    // payload of a type with a decoder. Never throws on any input, never blocks.
    void receive_data(std::span<const std::uint8_t> data, const PayloadFn& on_payload);

    // Removes the first n bytes held (n at most the bytes held).
    void drain_front(std::size_t n);

    // Off: every chunk is appended to the bytes held before the loop reads it. That plain
    // reading is what the in-place reading (on, the default) must match in every log line,
    // message and byte held; the differential fuzz target runs both.
    void set_read_in_place(bool on) { read_in_place_ = on; }

    // The bytes held (during a call: the bytes not taken yet, wherever they are read from).
    std::span<const std::uint8_t> buffer() const { return std::span<const std::uint8_t>(data(), size()); }
    std::size_t buffer_capacity() const { return buffer_.capacity(); }
    std::span<const std::uint8_t> header_prefix() const { return header_.prefix(); }
    std::size_t header_len() const { return header_.header_len; }
    std::size_t expected_length() const { return expected_length_; }
    std::size_t padding() const { return padding_; }
    MsgType parser_type() const { return parser_type_; }
    std::uint8_t header_version() const { return header_.header_version; }

private:
    // The loop reads one run of bytes: the held ones while there are any, otherwise the caller's
    // chunk in place (`view_`). So that a chunk is not copied before it is read, a call that
    // finds nothing held reads its chunk where it is and keeps only what is left at the end; a
    // call that finds a frame of known length held takes from the chunk just the bytes that
    // complete it, and the rest of the chunk (`rest_`) follows in place once that frame is gone,
    // or is appended to the held bytes first when the frame fails (the resynchronisation reads
    // on). Either way the loop sees the same bytes in the same order as if the whole chunk had
    // been appended.
    bool held() const { return head_ != buffer_.size(); }
    std::size_t size() const { return held() ? buffer_.size() - head_ : view_.size(); }
    const std::uint8_t* data() const { return held() ? buffer_.data() + head_ : view_.data(); }
    // drain_front, for the loop; defined (inline) in msg_parser.cpp, the only file that calls it
    [[gnu::always_inline]] inline void consume(std::size_t n);
    void append(std::span<const std::uint8_t> bytes);
    void append_rest();
    void keep_view();
    std::size_t find_prefix(std::size_t from) const;
    void run(const PayloadFn& on_payload);
    bool drop_prefix_and_resynchronise();
    bool resynchronise();
    void keep_partial_prefix_tail();
    void compact();

    MsgType parser_type_;
    FrameHeader header_;
    bool frames_readable_;       // false for a type whose header table entry has no frame format
    std::vector<std::uint8_t> buffer_;
    std::size_t head_ = 0;       // bytes at the front of buffer_ already consumed (moved out lazily)
    std::span<const std::uint8_t> view_;  // during a call, with nothing held: the chunk's bytes not taken yet
    std::span<const std::uint8_t> rest_;  // during a call: the chunk's bytes after those held
    std::size_t expected_length_ = 0;
    std::size_t padding_ = 0;
    bool read_in_place_ = true;
};

namespace detail {
// Debug "Decoded message: {}" under the parser's target.
void log_decoded_message(const std::string& json);
// Whether that line would reach the log (the threshold and the installed sink's own test), so
// that a decoder can leave out the document when nobody will see it.
bool decoded_message_shown();
}  // namespace detail

template <typename Message>
class BasicMsgParser {
public:
    using message_type = Message;

    BasicMsgParser(std::string device_id, MsgType msg_type, DecodeHook<Message> decode,
                   PublishHook<Message> publish)
        : device_id_(std::move(device_id)),
          frames_(msg_type),
          decode_(std::move(decode)),
          publish_(std::move(publish)) {}

    // A clone has its own buffer state (a copy of the bytes held) and shares whatever the hooks
    // share (the broadcast channel).
    BasicMsgParser clone() const { return *this; }

    void receive_data(std::span<const std::uint8_t> data) {
        frames_.receive_data(data, [this](const FrameInfo& frame, std::span<const std::uint8_t> payload)
                                       -> std::optional<std::string> {
            Result<Decoded<Message>> result = decode_(frame, payload);
            if (!result.ok()) return result.error().message();
            Decoded<Message>& decoded = result.value();
            if (decoded.json) detail::log_decoded_message(*decoded.json);
            publish(std::move(decoded.message));
            return std::nullopt;
        });
    }

    // Sends (device id, message) through the publish hook.
    void publish(Message&& message) {
        if (publish_) publish_(device_id_, std::move(message));
    }

    void drain_front(std::size_t n) { frames_.drain_front(n); }
    void set_read_in_place(bool on) { frames_.set_read_in_place(on); }

    const std::string& device_id() const { return device_id_; }
    const FrameLoop& frames() const { return frames_; }
    MsgType parser_type() const { return frames_.parser_type(); }

private:
    std::string device_id_;
    FrameLoop frames_;
    DecodeHook<Message> decode_;
    PublishHook<Message> publish_;
};

}  // namespace qn::proto
