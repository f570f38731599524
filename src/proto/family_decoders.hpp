// Family decoders: the checked payload of a frame, with the frame's source and destination module
// bytes, becomes the typed family value or a ParseError. The module pair alone chooses the
// top-level message; the payload is then decoded whole as that message by the wire decoder.
//
//   KestoMessage::decode    education kit (Kesto, header version 2)
//   parse_message           EEG cap (Sondral, header version 2)
//   CorvaneMessage::decode  dexterous hand (Corvane, header version 0)
//
// A rejected pair returns at once (no log, payload untouched). A payload the codec rejects logs
// one Error line under qn_device_sdk::proto::enums,
//   Decoding error for type qn_device_sdk::generated::edu_proto::AppDongle: [10]
// and gives DecodingError carrying the codec's error. The decoders keep no state; the kit decoder
// reads the control-box mode flag (acquire) at each decode of the pairs (1, 3) and (3, 1).
//
// `decode_payload` is the DecodeHook of the stream parser for ParsedMessage: it picks the decoder
// by the frame's type and header version and, for hand frames, writes the JSON document that the
// parser logs ("Decoded message: {}") and without which the message is not published.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"
#include "proto/msg_parser.hpp"
#include "proto/parse_error.hpp"
#include "proto/parsed_message.hpp"
#include "proto/fast_decoder.hpp"
#include "proto/wire_decoder.hpp"

namespace qn::proto {

// EDU_CONTROL_BOX_MODE: the kit's process-wide control-box mode, false from its first use on.
// While true, kit module 3 is the control box: the pairs (1, 3) and (3, 1) decode as
// AppToControlBox and ControlBoxToApp. Read with acquire ordering; nothing in the system sets it.
std::atomic<bool>& edu_control_box_mode();

namespace detail {
// Error "Decoding error for type {}: {:?}" under qn_device_sdk::proto::enums.
void log_decode_failure(const google::protobuf::Descriptor& message, std::span<const std::uint8_t> payload);
}  // namespace detail

namespace detail {
// Decoded messages of payloads this long or longer are built on an arena of their own; shorter
// ones, with few parts to allocate, on the heap, which is cheaper for them.
inline constexpr std::size_t kArenaPayloadSize = 64;

// First block of a decoded message's arena: room for the message tree of a payload of this
// size, so that it rarely needs a second block.
inline std::size_t arena_block_for(std::size_t payload_size) {
    const std::size_t wanted = 256 + payload_size + payload_size / 2;
    return std::min<std::size_t>(std::max<std::size_t>((wanted + 63) / 64 * 64, 512), 16384);
}

// Messages taken back for reuse. A decoded value that nobody received (the parser's channel had
// no receiver) gives its message back through recycle(), and the next payload of the same type
// decoded on the same thread is decoded into it by fast_redecode (fast_decoder.hpp): the
// sub-messages both payloads have are kept, texts and byte strings are overwritten in place, so a
// steady stream of one type decodes without allocating. Each thread keeps at most one message per
// type, and only one decoded from a payload of at most kRecyclePayloadSize bytes whose arena (if
// any) has not grown past kRecycleArenaSize (a payload shape that keeps changing allocates new
// sub-messages on the arena).
inline constexpr std::size_t kRecyclePayloadSize = 4096;
inline constexpr std::size_t kRecycleArenaSize = 32768;

template <typename M>
struct SpareMessage {
    // The kept message and the presence of the fields it holds (unknown: clear it before use).
    std::optional<Boxed<M>> box;
    FieldPresence box_presence;
    // The message last decoded as M on this thread, the size of its payload and the presence of
    // that payload's fields, while known: only that message can come back with its presence.
    const M* last = nullptr;
    std::size_t last_payload_size = 0;
    FieldPresence last_presence;
    FieldPresence scratch;  // storage for the next payload's presence
};

// Made on a thread's first use of type M; null once the thread's spares are gone (a decode
// while the thread exits, from another thread-local's destructor, then does without).
template <typename M>
[[gnu::noinline]] SpareMessage<M>* make_spare_message(SpareMessage<M>*& slot) {
    thread_local bool ended = false;
    if (ended) return nullptr;
    struct Owner {
        SpareMessage<M>*& slot;
        bool& ended;
        SpareMessage<M> spare;
        ~Owner() {
            slot = nullptr;
            ended = true;
        }
    };
    thread_local Owner owner{slot, ended, {}};
    slot = &owner.spare;
    return slot;
}

// The thread's spare message of type M (null while the thread exits). The pointer is a plain
// thread-local, so that reaching the spare costs one thread-local access per decode.
template <typename M>
SpareMessage<M>* spare_message() {
    thread_local SpareMessage<M>* spare = nullptr;
    if (spare != nullptr) [[likely]] return spare;
    return make_spare_message<M>(spare);
}

// A new message on the heap, or on an arena of its own for longer payloads.
template <typename M>
Boxed<M> new_box(std::size_t payload_size) {
    if (payload_size < kArenaPayloadSize) return Boxed<M>(std::make_unique<M>());
    auto arena = new_arena(arena_block_for(payload_size));
    M* message = google::protobuf::Arena::CreateMessage<M>(arena.get());
    return Boxed<M>(std::move(arena), message);
}

// Keeps `box` as the thread's spare message of its type, within the limits above. Only the
// message decoded last keeps its presence; any other is cleared in full when reused.
template <typename M>
void keep_spare(Boxed<M>&& box) {
    SpareMessage<M>* kept = spare_message<M>();
    if (kept == nullptr) return;
    SpareMessage<M>& spare = *kept;
    if (spare.box || spare.last_payload_size > kRecyclePayloadSize) return;
    const google::protobuf::Arena* arena = box.get().GetArena();
    if (arena != nullptr && arena->SpaceAllocated() > kRecycleArenaSize) return;
    if (&box.get() == spare.last) {
        swap(spare.box_presence, spare.last_presence);
        spare.last = nullptr;
    } else {
        spare.box_presence.set_unknown();
    }
    spare.box.emplace(std::move(box));
}
}  // namespace detail

namespace detail {
// decode_message with `spare` as the thread's spare message of type M.
template <typename M>
ParseResult<Boxed<M>> decode_with_spare(std::span<const std::uint8_t> payload, const DecodePlan& plan,
                                        SpareMessage<M>& spare, DecodeNotes* notes) {
    std::optional<Boxed<M>> box;
    if (spare.box && payload.size() <= kRecyclePayloadSize) {
        box.swap(spare.box);
        swap(spare.last_presence, spare.box_presence);
    } else {
        box.emplace(new_box<M>(payload.size()));
        spare.last_presence.set_empty();
    }
    M& message = box->mutable_message();
    spare.last = &message;
    spare.last_payload_size = payload.size();
    if (fast_redecode(payload, message, plan, spare.last_presence, spare.scratch, notes)) {
        return ParseResult<Boxed<M>>(std::in_place, std::move(*box));
    }
    if (auto error = decode(payload, message, plan, notes)) {
        log_decode_failure(*M::descriptor(), payload);
        spare.last_presence.set_empty();  // the failed decode cleared the message
        keep_spare(std::move(*box));
        return ParseError(ParseError::DecodingError{std::move(*error)});
    }
    return ParseResult<Boxed<M>>(std::in_place, std::move(*box));
}
}  // namespace detail

// Decodes the whole payload as one M (an empty payload gives M with every field absent): through
// the fast path when it takes the payload (fast_decoder.hpp), else through the reflection
// decoder. On failure logs the Error line and returns DecodingError; nothing partly decoded is
// kept. `notes`, when given, receives what the decoder noticed. Decodes into the thread's spare
// message of type M when there is one (see detail::keep_spare).
template <typename M>
ParseResult<Boxed<M>> decode_message(std::span<const std::uint8_t> payload, DecodeNotes* notes = nullptr) {
    static const DecodePlan& plan = decode_plan(*M::descriptor());
    if (detail::SpareMessage<M>* spare = detail::spare_message<M>()) [[likely]] {
        return detail::decode_with_spare<M>(payload, plan, *spare, notes);
    }
    detail::SpareMessage<M> none;  // while the thread exits: nothing kept, nothing reused
    return detail::decode_with_spare<M>(payload, plan, none, notes);
}

// Takes back the message of a decoded value that nobody received, for the next payload of its
// type on this thread (see detail::keep_spare).
void recycle(ParsedMessage&& message);

// The EEG-cap payload decoder: (2, 1) App2Ble, (2, 0) App2Mcu, (1, 2) Ble2App, (0, 2) Mcu2App;
// source 2 with another destination InvalidDestinationModule(Sondral, destination), neither side
// 2 InvalidModule(Sondral, source, destination), destination 2 with another source
// InvalidSourceModule(Sondral, source). Logs "parse_message: {}, {}, {}" at Trace under
// qn_device_sdk::proto::eeg_cap::msg_builder.
ParseResult<SondralMessage> parse_message(std::uint8_t source, std::uint8_t destination,
                                          std::span<const std::uint8_t> payload);

// The family decoder for a checked frame, wrapped as ParsedMessage:
//   header version 2: Kesto -> KestoMessage::decode, Sondral -> parse_message;
//   header version 0: Corvane -> CorvaneMessage::decode, then the JSON document (set as `json`;
//                     a failure to write it is JsonError and the message is dropped);
//   header version 0, 1 or 2 with any other type: UnknownProtoType(type);
//   any other header version: UnsupportedHeaderVersion(type, version).
// The error's message is the ParseError's text form, which the parser logs.
Result<Decoded<ParsedMessage>> decode_payload(const FrameInfo& frame, std::span<const std::uint8_t> payload);

// The same with the ParseError itself.
ParseResult<Decoded<ParsedMessage>> decode_frame_payload(const FrameInfo& frame,
                                                         std::span<const std::uint8_t> payload);

// The stream parser's decode hook: decode_payload, except that a hand message's JSON document is
// written only when the parser's Debug line will show it (FrameInfo::decoded_shown). Otherwise
// the message is only checked for what would make the document fail, and fails with the same
// JsonError; `json` stays empty.
Result<Decoded<ParsedMessage>> decode_for_parser(const FrameInfo& frame, std::span<const std::uint8_t> payload);

// The stream parser of the system: frames of one device in, ParsedMessage values out.
using MsgParser = BasicMsgParser<ParsedMessage>;

// A parser for `msg_type` that decodes with decode_payload and publishes through `publish`.
MsgParser make_msg_parser(std::string device_id, MsgType msg_type, PublishHook<ParsedMessage> publish);

}  // namespace qn::proto
