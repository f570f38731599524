// Differential fuzz target of the two decoders: the fast path (one checking pass that stores
// through the generated field tables) and the reflection-driven reference decoder.
//
// Input: [type selector] [payload] ([separator] [payload])*. The first byte picks one top-level
// message type of the three schemas; the rest holds payloads of that type, cut at each
// separator (fast_decoder.dict names it; an input without one is a single payload).
//
// Whenever the fast path takes a payload, the reference decoder must succeed on it too, with the
// same message (same encoding, same debug text) and the same notes; a payload the fast path
// defers is left to the reference alone. One message decodes the input's payloads in turn, each
// into what the previous one left, with its presence (as a recycled message is decoded), and must
// give what a fresh decode gives; the family decoders do the same with the thread's kept messages.
// libprotobuf must never log: any record through its log handler aborts the run.
//
// Each input runs on a thread of its own, so the thread-local state of the decoders (the kept
// messages, the presence storage swapped between decodes) starts empty for it and ends with it:
// an input that fails fails again when run alone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>

#include "proto/debug_text.hpp"
#include "proto/family_decoders.hpp"
#include "proto/fast_decoder.hpp"
#include "proto/wire_decoder.hpp"
#include "top_level_messages.hpp"

namespace {

using fuzz_targets::kCount;
using fuzz_targets::kPrototypes;

// The frame through which the family decoders decode each type (none for the types that no
// module pair selects while the kit's control-box mode is off).
struct Route {
    bool exists;
    qn::proto::MsgType type;
    std::uint8_t version, source, destination;
};
using qn::proto::MsgType;
constexpr Route kRoutes[kCount] = {
    {true, MsgType::Corvane, 0, 3, 2}, {true, MsgType::Corvane, 0, 2, 3}, {true, MsgType::Corvane, 0, 1, 2},
    {true, MsgType::Corvane, 0, 2, 1}, {true, MsgType::Corvane, 0, 3, 1}, {true, MsgType::Corvane, 0, 1, 3},
    {false, MsgType::Corvane, 0, 0, 0}, {false, MsgType::Corvane, 0, 0, 0},
    {true, MsgType::Sondral, 2, 2, 1}, {true, MsgType::Sondral, 2, 1, 2}, {true, MsgType::Sondral, 2, 2, 0},
    {true, MsgType::Sondral, 2, 0, 2},
    {true, MsgType::Kesto, 2, 1, 2}, {true, MsgType::Kesto, 2, 2, 1}, {true, MsgType::Kesto, 2, 1, 3},
    {true, MsgType::Kesto, 2, 3, 1}, {false, MsgType::Kesto, 0, 0, 0}, {false, MsgType::Kesto, 0, 0, 0},
};

void require_at(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "failed: %s\n", what);
    std::abort();
}
#define require(x) require_at((x), #x)

void abort_on_log(google::protobuf::LogLevel, const char*, int, const std::string&) { std::abort(); }

std::string deterministic_bytes(const google::protobuf::Message& m) {
    std::string out;
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    require(m.SerializeToCodedStream(&coded));
    return out;
}

constexpr std::uint8_t kSeparator[] = {0xFE, 0xED, 0xFA, 0xCE};

// One payload: decoded fresh by both decoders and through the family decoders, then into
// `reused`, which holds the previous payload's message with that payload's presence `held`.
void check_payload(std::size_t index, std::span<const std::uint8_t> payload, google::protobuf::Message& reused,
                   qn::proto::FieldPresence& held) {
    const auto* prototype = kPrototypes[index];
    const auto& plan = qn::proto::decode_plan(*prototype->GetDescriptor());

    std::unique_ptr<google::protobuf::Message> fast(prototype->New());
    qn::proto::DecodeNotes fast_notes;
    const bool taken = qn::proto::fast_decode(payload, *fast, plan, &fast_notes);

    std::unique_ptr<google::protobuf::Message> reference(prototype->New());
    qn::proto::DecodeNotes reference_notes;
    const auto error = qn::proto::decode(payload, *reference, plan, &reference_notes);
    // Through the family decoders, which decode into the thread's kept message of the type (the
    // message of an earlier payload given back by recycle()): the same result as the reference.
    if (const Route& route = kRoutes[index]; route.exists) {
        auto family = qn::proto::decode_frame_payload(
            qn::proto::FrameInfo{route.type, route.version, route.source, route.destination}, payload);
        if (error) {
            require(!family.ok());
        } else if (family.ok()) {
            require(qn::proto::debug_text(family.value().message.message()) == qn::proto::debug_text(*reference));
            if (payload.size() % 2 == 1) qn::proto::recycle(std::move(family.value().message));
        } else {
            require(route.type == MsgType::Corvane);  // only the hand's JSON form refuses a decoded message
        }
    }

    if (!taken) {
        // A deferred payload must not spoil the reused message either: it is cleared next time.
        (void)qn::proto::fast_redecode(payload, reused, plan, held);
        return;
    }

    require(!error.has_value());
    require(fast_notes.unlisted_enum == reference_notes.unlisted_enum);
    // The reference decoder keeps no unknown field, so equal encodings also show that the fast
    // path kept none.
    require(deterministic_bytes(*fast) == deterministic_bytes(*reference));
    require(qn::proto::debug_text(*fast) == qn::proto::debug_text(*reference));

    qn::proto::DecodeNotes again_notes;
    require(qn::proto::fast_redecode(payload, reused, plan, held, &again_notes));
    require(held.known());
    require(again_notes.unlisted_enum == reference_notes.unlisted_enum);
    require(deterministic_bytes(reused) == deterministic_bytes(*reference));
}

void check_input(std::size_t index, std::span<const std::uint8_t> rest) {
    std::unique_ptr<google::protobuf::Message> reused(kPrototypes[index]->New());
    qn::proto::FieldPresence held;
    held.set_empty();
    auto from = rest.begin();
    for (;;) {
        const auto cut = std::search(from, rest.end(), std::begin(kSeparator), std::end(kSeparator));
        check_payload(index, std::span<const std::uint8_t>(from, cut), *reused, held);
        if (cut == rest.end()) return;
        from = cut + static_cast<std::ptrdiff_t>(std::size(kSeparator));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool handler_set = (google::protobuf::SetLogHandler(&abort_on_log), true);
    (void)handler_set;
    if (size == 0) return 0;
    const std::size_t index = data[0] % kCount;
    std::thread worker([&] { check_input(index, std::span<const std::uint8_t>(data + 1, size - 1)); });
    worker.join();
    return 0;
}
