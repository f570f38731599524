// Encoding of protobuf messages of the three schemas, through libprotobuf.
//
// proto3 leaves every field without presence out when it equals its default. libprotobuf tests
// floats by their bits, so it would write a -0.0; this system's wire form leaves -0.0 out like
// 0.0 (it equals the default). The encoder therefore writes such zeros as +0.0 first, on a copy,
// and only when the message holds one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <google/protobuf/message.h>

namespace qn::proto {

// The message's wire form. Cannot fail.
std::vector<std::uint8_t> encode(const google::protobuf::Message& message);

// Appends the message's wire form to `out`; the buffer grows once, by exactly the encoded length.
void encode_append(const google::protobuf::Message& message, std::vector<std::uint8_t>& out);

// The exact number of bytes that encode() writes.
std::size_t encoded_len(const google::protobuf::Message& message);

}  // namespace qn::proto
