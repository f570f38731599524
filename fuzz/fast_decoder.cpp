// Differential fuzz target of the two decoders: the fast path (one checking pass that stores
// through the generated field tables) and the reflection-driven reference decoder. The first
// byte picks one top-level message type of the three schemas, the rest is the payload.
//
// Whenever the fast path takes a payload, the reference decoder must succeed on it too, with the
// same message (same encoding, same debug text) and the same notes; a payload the fast path
// defers is left to the reference alone. The fast path must also decode correctly into a message
// that still holds an earlier input's values, with that input's field presence (as a recycled
// message is decoded), also through the family decoders with the thread's kept messages, and
// libprotobuf must never log: any record through its log handler aborts the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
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

}  // namespace

// The target keeps messages from one input to the next on purpose (the reused messages above and
// the family decoders' kept messages), so most inputs end with more allocations than releases.
// libFuzzer would then run a leak scan after nearly every input and test a few hundred inputs a
// second; the per-input scan is switched off (memory errors are still caught, and the leak check
// at exit still runs).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    static char no_leak_scan[] = "-detect_leaks=0";
    args.insert(args.begin() + 1, no_leak_scan);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool handler_set = (google::protobuf::SetLogHandler(&abort_on_log), true);
    (void)handler_set;
    // One message per type that keeps whatever the previous input left in it, with the presence
    // of the payload it holds.
    static std::unique_ptr<google::protobuf::Message> reused[kCount];
    static qn::proto::FieldPresence held[kCount];
    if (size == 0) return 0;
    const std::size_t index = data[0] % kCount;
    const auto* prototype = kPrototypes[index];
    const auto& plan = qn::proto::decode_plan(*prototype->GetDescriptor());
    const std::span<const std::uint8_t> payload(data + 1, size - 1);

    std::unique_ptr<google::protobuf::Message> fast(prototype->New());
    qn::proto::DecodeNotes fast_notes;
    const bool taken = qn::proto::fast_decode(payload, *fast, plan, &fast_notes);

    std::unique_ptr<google::protobuf::Message> reference(prototype->New());
    qn::proto::DecodeNotes reference_notes;
    const auto error = qn::proto::decode(payload, *reference, plan, &reference_notes);
    // Through the family decoders, which decode into the thread's kept message of the type (the
    // message of an earlier input given back by recycle()): the same result as the reference.
    if (const Route& route = kRoutes[index]; route.exists) {
        auto family = qn::proto::decode_frame_payload(
            qn::proto::FrameInfo{route.type, route.version, route.source, route.destination}, payload);
        if (error) {
            require(!family.ok());
        } else if (family.ok()) {
            require(qn::proto::debug_text(family.value().message.message()) == qn::proto::debug_text(*reference));
            if (size % 2 == 1) qn::proto::recycle(std::move(family.value().message));
        } else {
            require(route.type == MsgType::Corvane);  // only the hand's JSON form refuses a decoded message
        }
    }

    if (!taken) {
        // A deferred payload must not spoil a reused message either: it is cleared next time.
        if (reused[index]) {
            (void)qn::proto::fast_redecode(payload, *reused[index], plan, held[index]);
        }
        return 0;
    }

    require(!error.has_value());
    require(fast_notes.unlisted_enum == reference_notes.unlisted_enum);
    // The reference decoder keeps no unknown field, so equal encodings also show that the fast
    // path kept none.
    require(deterministic_bytes(*fast) == deterministic_bytes(*reference));
    require(qn::proto::debug_text(*fast) == qn::proto::debug_text(*reference));

    auto& again = reused[index];
    if (!again) {
        again.reset(prototype->New());
        held[index].set_empty();
    }
    qn::proto::DecodeNotes again_notes;
    require(qn::proto::fast_redecode(payload, *again, plan, held[index], &again_notes));
    require(held[index].known());
    require(again_notes.unlisted_enum == reference_notes.unlisted_enum);
    require(deterministic_bytes(*again) == deterministic_bytes(*reference));
    return 0;
}
