// The protobuf wire decoder shared by all three schemas.
//
// It fills a generated message through reflection, following proto3 wire rules with this
// system's exact failure reports: a description text and the stack of (message name, field name)
// pairs of the fields being decoded when the failure happened, innermost first. It never calls
// libprotobuf's own parser and never writes to stderr; it has no state and is safe to call from
// any thread on distinct messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

namespace qn::proto {

// How deep sub-messages and skipped groups may nest below a top-level message.
inline constexpr std::uint32_t kRecursionLimit = 100;

struct DecodeError {
    std::string description;
    // (message name, field name) pairs, innermost first.
    std::vector<std::pair<std::string, std::string>> stack;

    // DecodeError { description: "buffer underflow", stack: [("UMtrToApp", "ota_resp")] }
    std::string debug_text() const;

    bool operator==(const DecodeError&) const = default;
};

// The decoding table of one message type: its fields by number with what decoding each needs,
// and the tables of its sub-message types. Built once per type on first use and kept for the life
// of the process; safe to use from any thread.
class DecodePlan;

// The table of `type` (and of every message type reachable from it), built if needed.
const DecodePlan& decode_plan(const google::protobuf::Descriptor& type);

// Decodes `bytes` as one whole message into `message`, which is cleared first. On failure the
// message is cleared again (nothing partly decoded is handed on) and the error is returned.
std::optional<DecodeError> decode(std::span<const std::uint8_t> bytes,
                                  google::protobuf::Message& message);
// What a successful decode noticed about the values it stored.
struct DecodeNotes {
    // Some enumeration field received a number that its schema does not list (it was kept, as
    // enumerations are open). False means every enumeration value in the message is listed.
    bool unlisted_enum = false;
};

// The same with the table of the message's type at hand (decode_plan(*message.GetDescriptor())),
// filling `notes` when given.
std::optional<DecodeError> decode(std::span<const std::uint8_t> bytes,
                                  google::protobuf::Message& message, const DecodePlan& plan,
                                  DecodeNotes* notes = nullptr);

// Merges `bytes` into `message` without clearing it first: scalars that occur are replaced,
// sub-messages merged, repeated fields appended. On failure `message` is left partly merged.
std::optional<DecodeError> merge(std::span<const std::uint8_t> bytes,
                                 google::protobuf::Message& message);

// Strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace qn::proto
