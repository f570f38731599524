// Fuzz target of the wire decoder: the first byte picks one top-level message type of the three
// schemas, the rest is decoded as that message. A successful decode is also printed as debug
// text and re-encoded; the re-encoded bytes must decode again to an equal message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "proto/debug_text.hpp"
#include "proto/wire_decoder.hpp"
#include "proto/wire_encoder.hpp"
#include "top_level_messages.hpp"

using fuzz_targets::kCount;
using fuzz_targets::kPrototypes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto* proto = kPrototypes[data[0] % kCount];
    std::unique_ptr<google::protobuf::Message> msg(proto->New());
    const std::span<const std::uint8_t> payload(data + 1, size - 1);
    const auto error = qn::proto::decode(payload, *msg);
    if (error) {
        (void)error->debug_text();
        return 0;
    }
    (void)qn::proto::debug_text(*msg);
    const auto bytes = qn::proto::encode(*msg);
    if (bytes.size() != qn::proto::encoded_len(*msg)) std::abort();
    std::unique_ptr<google::protobuf::Message> again(proto->New());
    if (qn::proto::decode(bytes, *again)) std::abort();
    // Floats compare by value, so a NaN never equals itself: compare the encodings instead.
    if (qn::proto::encode(*again) != bytes) std::abort();
    return 0;
}
