// The fast decode path for well-formed payloads, in front of the reflection-driven wire decoder
// (wire_decoder.hpp), which stays the reference and the error path.
//
// One pass over the payload checks every record and stores its value through field tables
// generated from the schemas at build time (fast_tables.hpp), not through the reflection
// interface. It takes only what it is sure of: every record must name a field of the schema with
// that field's own wire type (or be a packed run of a repeated number field), every key fit in two
// bytes, every varint be well formed, every length and every packed run stay inside its enclosing
// message, every text field be valid UTF-8, and sub-messages nest no deeper than
// kRecursionLimit. Anything else is deferred: the caller then decodes the payload again with the
// reflection decoder, which gives the result or the exact failure (description and stack). In
// particular an unknown field, a known field with a foreign wire type, invalid UTF-8 and too deep
// a nesting are always left to it, and the decoding rules of what is taken (last scalar wins,
// sub-messages merge, repeated fields append, packed and unpacked runs, open enumerations, oneof
// members replacing each other) are those of the reference. libprotobuf's own parser is never
// called, so nothing here writes to stderr. A differential fuzz target holds the two decoders to
// the same result.
//
// Reuse. The pass also notes which fields occurred in each message of the payload (the payload's
// field presence). A message that still holds an earlier payload's values is decoded again from
// the presence of both payloads: a repeated field is emptied where it first occurs, every
// sub-message that both payloads have is kept and treated the same way, and the fields that the
// earlier payload set and the new one lacks are cleared. Texts and byte strings are overwritten
// in the storage they already have and kept sub-messages are not allocated again, so a stream of
// payloads of one shape decodes without allocating, to the same message as a fresh decode.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "proto/wire_decoder.hpp"

namespace qn::proto {

// Which fields occurred in each message of one payload: per message a set of fields, and the
// same for each singular sub-message field that occurred (the occurrences of one field merged,
// as the decoder merges them). Unknown until a decode fills it.
class FieldPresence {
public:
    // Whether the presence describes the message it belongs to.
    bool known() const { return known_; }
    // The presence of a message with no field set (a cleared message).
    void set_empty();
    // Forgets the presence (the message is in some other state).
    void set_unknown() { known_ = false; }

    friend void swap(FieldPresence& a, FieldPresence& b) noexcept {
        a.nodes_.swap(b.nodes_);
        std::swap(a.used_, b.used_);
        std::swap(a.known_, b.known_);
    }

private:
    friend class PresenceAccess;
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    struct Node {
        std::uint64_t fields = 0;   // bit i: field i of the message's table occurred
        std::uint32_t first_child = kNone;
        std::uint32_t next_sibling = kNone;
        std::uint32_t field_index = 0;  // of this sub-message's field in the parent's table
        std::uint32_t parent = kNone;   // the parent's node
        bool repeated = false;          // some repeated field of this message occurred
    };
    std::vector<Node> nodes_;  // nodes_[0]: the top-level message; the first used_ are in use
    std::uint32_t used_ = 0;
    bool known_ = false;
};

// Decodes `bytes` into `message` (which must be of the generated class of plan's type; it is
// cleared first) when the fast path takes them, filling `notes` when given, and returns true.
// Returns false when the payload is deferred: the message is then left partly filled and must be
// decoded again by the reflection decoder (which clears it first).
bool fast_decode(std::span<const std::uint8_t> bytes, google::protobuf::Message& message, const DecodePlan& plan,
                 DecodeNotes* notes = nullptr);

// The same for a message that holds exactly what an earlier decode gave, `held` being that
// decode's presence (or unknown, which makes this a plain fast_decode): reuses what the message
// holds (see Reuse above). On success `held` becomes the presence of `bytes`; when the payload is
// deferred it becomes unknown.
bool fast_redecode(std::span<const std::uint8_t> bytes, google::protobuf::Message& message, const DecodePlan& plan,
                   FieldPresence& held, DecodeNotes* notes = nullptr);

// The same with `scratch` as the storage for the new presence (swapped with `held` on success),
// for callers that keep one per message so that a steady stream allocates nothing.
bool fast_redecode(std::span<const std::uint8_t> bytes, google::protobuf::Message& message, const DecodePlan& plan,
                   FieldPresence& held, FieldPresence& scratch, DecodeNotes* notes = nullptr);

}  // namespace qn::proto
