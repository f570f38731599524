// The fast decode path against the reflection decoder: it takes every well-formed payload that
// Python protobuf encodes, decodes it to the same message, defers whatever the reference must
// decide, never writes to stderr, and gives the same message when it decodes into a message that
// still holds an earlier payload.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>

#include "proto/debug_text.hpp"
#include "proto/fast_decoder.hpp"
#include "proto/wire_decoder.hpp"
#include "proto_test_util.hpp"

using namespace qn::proto;
using namespace qn::proto::test;

namespace {

std::string canonical_bytes(const google::protobuf::Message& m) {
    std::string out;
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
    return out;
}

const DecodePlan& plan_of(const google::protobuf::Message& m) { return decode_plan(*m.GetDescriptor()); }

// The reference decode of `bytes` as `name`, which must succeed.
std::unique_ptr<google::protobuf::Message> reference(const std::string& name, const std::vector<std::uint8_t>& bytes,
                                                     DecodeNotes* notes = nullptr) {
    auto m = make_message(name);
    const auto error = decode(bytes, *m, plan_of(*m), notes);
    EXPECT_FALSE(error.has_value()) << name << ": " << error->debug_text();
    return m;
}

// Everything libprotobuf logs while it lives.
class LibprotobufLog {
public:
    LibprotobufLog() { previous_ = google::protobuf::SetLogHandler(&record); }
    ~LibprotobufLog() { google::protobuf::SetLogHandler(previous_); }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }

private:
    static void record(google::protobuf::LogLevel, const char*, int, const std::string& message) {
        lines().push_back(message);
    }
    google::protobuf::LogHandler* previous_;
};

// What is written to file descriptor 2 while it lives.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = dup(2);
        EXPECT_EQ(pipe(pipe_), 0);
        fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
        dup2(pipe_[1], 2);
    }
    std::string take() {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        close(pipe_[1]);
        std::string out;
        char buf[256];
        for (ssize_t n; (n = read(pipe_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        close(pipe_[0]);
        return out;
    }

private:
    int saved_ = -1;
    int pipe_[2] = {-1, -1};
};

}  // namespace

TEST(FastDecoder, TakesEveryPythonVectorAndDecodesItLikeTheReference) {
    int count = 0;
    const auto vectors = python_vectors();
    EXPECT_FALSE(vectors.empty()) << "python_vectors.txt not read";
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name + " " + to_hex(v.bytes));
        DecodeNotes ref_notes;
        auto ref = reference(v.name, v.bytes, &ref_notes);
        auto fast = make_message(v.name);
        DecodeNotes fast_notes;
        ASSERT_TRUE(fast_decode(v.bytes, *fast, plan_of(*fast), &fast_notes));
        EXPECT_EQ(canonical_bytes(*fast), canonical_bytes(*ref));
        EXPECT_EQ(debug_text(*fast), debug_text(*ref));
        EXPECT_EQ(fast_notes.unlisted_enum, ref_notes.unlisted_enum);
        ++count;
    }
    EXPECT_GT(count, 500);
}

TEST(FastDecoder, DefersWhatOnlyTheReferenceDecides) {
    struct Case {
        const char* what;
        const char* message;
        std::string input;
        bool reference_decodes;  // the reference skips it and succeeds, or fails
    };
    const Case cases[] = {
        {"unknown field, varint", "corvane_proto.UMtrToApp", "0A 02 08 02 78 01", true},
        {"unknown field inside a sub-message", "eeg_cap_proto.MainApp", "1A 03 78 01 00", false},
        {"unknown field in a kept sub-message", "eeg_cap_proto.MainApp", "1A 02 78 01", true},
        {"undeclared field 7 of BleApp", "eeg_cap_proto.BleApp", "08 02 38 01", true},
        {"unknown group", "corvane_proto.UMtrToApp", "7B 78 01 7C", true},
        {"known field, foreign wire type", "corvane_proto.UMtrToApp", "0A 02 12 00", false},
        {"singular number as a packed run", "corvane_proto.MtrOtaResp", "0A 01 01", false},
        {"text not UTF-8", "corvane_proto.UMtrToApp", "12 04 1A 02 C3 28", false},
        {"key in three bytes", "corvane_proto.MtrOtaResp", "88 80 00 01", true},
        {"key in two bytes, not canonical", "corvane_proto.MtrOtaResp", "88 00 01", true},
        {"length prefix in four bytes", "corvane_proto.SysLog", "1A 81 80 80 00 61", true},
        {"tenth varint byte above 1", "corvane_proto.MtrOtaResp", "08 FF FF FF FF FF FF FF FF FF 02", false},
        {"packed floats not a multiple of four", "edu_proto.ImuData", "4A 06 00 00 80 3F 00 00 08 01 08 01", false},
        {"length past the sub-message", "corvane_proto.UMtrToApp", "0A 01 08 01", false},
        {"tag 0", "corvane_proto.UMtrToApp", "00", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bytes = hex(c.input);
        auto fast = make_message(c.message);
        EXPECT_FALSE(fast_decode(bytes, *fast, plan_of(*fast)));
        auto ref = make_message(c.message);
        EXPECT_EQ(!decode(bytes, *ref).has_value(), c.reference_decodes);
    }
}

// libprotobuf's parser reports invalid UTF-8 in a text field on stderr through its process-wide
// log handler; the decoders, fast path in front, never let it see such a payload and write
// nothing there themselves.
TEST(FastDecoder, NeverWritesToStderr) {
    const auto bytes = hex("12 04 1A 02 C3 28");  // UMtrToApp.sys_log.file_name = C3 28
    {
        LibprotobufLog log;
        LibprotobufLog::lines().clear();
        hand::UMtrToApp m;
        EXPECT_FALSE(m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
        EXPECT_FALSE(LibprotobufLog::lines().empty()) << "libprotobuf's own parser logs this payload";
    }
    LibprotobufLog log;
    LibprotobufLog::lines().clear();
    StderrCapture capture;
    hand::UMtrToApp fast;
    const bool taken = fast_decode(bytes, fast, plan_of(fast));
    hand::UMtrToApp ref;
    const auto error = decode(bytes, ref);
    const std::string written = capture.take();
    EXPECT_FALSE(taken);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->description, "invalid string value: data is not UTF-8 encoded");
    EXPECT_EQ(written, "");
    EXPECT_TRUE(LibprotobufLog::lines().empty());
}

// Payloads of one type each, for decoding into a message that holds an earlier payload: sub-messages
// that come and go (also empty ones), repeated fields that grow and shrink, oneof alternatives
// that replace each other, a sub-message that occurs twice.
namespace {

struct ReuseFamily {
    const char* message;
    std::vector<std::string> payloads;
};

const std::vector<ReuseFamily>& reuse_families() {
    static const std::vector<ReuseFamily> families = {
        {"eeg_cap_proto.MainApp",
         {"", "08 05", "08 05 1A 0C 12 0A 0A 08 08 01 12 04 01 02 03 04",
          "1A 16 12 14 0A 08 08 01 12 04 01 02 03 04 12 08 08 02 12 04 05 06 07 08",
          "1A 04 0A 02 10 07 1A 04 12 02 38 09", "10 01 1A 06 12 04 12 02 08 03",
          "32 04 0A 02 61 62 1A 0C 12 0A 0A 08 08 01 12 04 09 09 09 09", "1A 00 32 00", "1A 02 12 00"}},
        {"corvane_proto.UMtrToApp",
         {"", "0A 02 08 02", "0A 02 08 02 0A 02 10 05", "0A 07 1A 05 08 E6 07 10 01", "0A 04 1A 02 10 01",
          "0A 08 1A 02 10 01 1A 02 08 05", "12 06 08 01 1A 02 61 62", "2A 04 22 02 08 7F 12 02 08 09",
          "1A 04 22 02 08 7F 2A 04 22 02 08 7F", "0A 00 12 00", "12 00 0A 02 1A 00"}},
        {"corvane_proto.MtrFeedback",
         {"", "0A 03 0A 01 01", "0A 03 0A 01 01 0A 03 12 01 02 22 03 0A 01 05 22 03 12 01 06",
          "22 05 0A 03 01 02 03", "10 05 22 03 0A 01 04", "0A 00 22 00"}},
        {"corvane_proto.ForceControl",
         {"", "12 02 01 02", "12 02 01 02 10 03 10 FF FF FF FF FF FF FF FF FF 01", "08 01 1A 01 05"}},
        {"edu_proto.SensorApp",
         {"", "A2 01 07 08 01 22 03 01 02 03", "A2 01 07 08 01 22 03 01 02 03 A2 01 07 08 02 22 03 04 05 06",
          "A2 01 05 22 03 07 08 09 08 05", "A2 01 00"}},
    };
    return families;
}

}  // namespace

// Decoding into a message that holds an earlier payload's values, with that payload's presence,
// gives what a fresh decode gives, for every ordered pair of payloads of one type.
TEST(FastDecoder, ReusedMessageDecodesLikeAFreshOne) {
    for (const auto& family : reuse_families()) {
        for (const auto& first : family.payloads) {
            for (const auto& second : family.payloads) {
                SCOPED_TRACE(std::string(family.message) + ": [" + first + "] then [" + second + "]");
                auto message = make_message(family.message);
                const auto& plan = plan_of(*message);
                FieldPresence held;
                held.set_empty();
                const auto a = hex(first);
                const auto b = hex(second);
                ASSERT_TRUE(fast_redecode(a, *message, plan, held));
                ASSERT_TRUE(held.known());
                ASSERT_TRUE(fast_redecode(b, *message, plan, held));
                auto ref = reference(family.message, b);
                EXPECT_EQ(canonical_bytes(*message), canonical_bytes(*ref));
                EXPECT_EQ(debug_text(*message), debug_text(*ref));
            }
        }
    }
}

// The same over every sequence of four payloads through one message: the presence storage is
// swapped back and forth between decodes, so from the third on it holds nodes of older payloads
// beyond those in use, which no decode may take for the earlier payload's.
TEST(FastDecoder, ReusedMessageDecodesEachOfASequenceLikeAFreshOne) {
    for (const auto& family : reuse_families()) {
        const std::size_t n = family.payloads.size();
        std::vector<std::vector<std::uint8_t>> bytes;
        std::vector<std::string> want;
        for (const auto& payload : family.payloads) {
            bytes.push_back(hex(payload));
            want.push_back(canonical_bytes(*reference(family.message, bytes.back())));
        }
        auto message = make_message(family.message);
        const auto& plan = plan_of(*message);
        std::size_t wrong = 0;
        for (std::size_t code = 0; code < n * n * n * n; ++code) {
            const std::size_t order[4] = {code % n, code / n % n, code / (n * n) % n, code / (n * n * n)};
            // Each sequence from scratch, so that a failure names the whole of what led to it.
            message->Clear();
            FieldPresence held, scratch;
            held.set_empty();
            for (std::size_t step = 0; step < 4; ++step) {
                ASSERT_TRUE(fast_redecode(bytes[order[step]], *message, plan, held, scratch, nullptr));
                if (canonical_bytes(*message) != want[order[step]] && wrong++ < 3) {
                    ADD_FAILURE() << family.message << ": payload " << step + 1 << " of [" << family.payloads[order[0]]
                                  << "] [" << family.payloads[order[1]] << "] [" << family.payloads[order[2]] << "] ["
                                  << family.payloads[order[3]] << "] decodes to " << debug_text(*message);
                }
            }
        }
        EXPECT_EQ(wrong, 0u) << family.message << ": decodes unlike a fresh one";
    }
}

TEST(FastDecoder, KeepsSubMessagesAndTextStorageOfAStreamOfOneShape) {
    eeg::MainApp m;
    FieldPresence held;
    held.set_empty();
    const auto& plan = plan_of(m);
    const auto one = hex("1A 16 12 14 0A 08 08 01 12 04 01 02 03 04 12 08 08 02 12 04 05 06 07 08");
    const auto two = hex("1A 16 12 14 0A 08 08 03 12 04 0A 0B 0C 0D 12 08 08 04 12 04 0E 0F 10 11");
    ASSERT_TRUE(fast_redecode(one, m, plan, held));
    const auto* data = &m.eeg().data();
    const auto* sample = &data->sample_1();
    const char* bytes = m.eeg().data().sample_1().data().data();
    ASSERT_TRUE(fast_redecode(two, m, plan, held));
    EXPECT_EQ(&m.eeg().data(), data);
    EXPECT_EQ(&m.eeg().data().sample_1(), sample);
    EXPECT_EQ(m.eeg().data().sample_1().data().data(), bytes);
    EXPECT_EQ(m.eeg().data().sample_1().timestamp(), 3u);
    EXPECT_EQ(m.eeg().data().sample_2().data(), std::string("\x0E\x0F\x10\x11"));
}

TEST(FastDecoder, UnknownPresenceStartsFromAClearedMessage) {
    hand::SysLog log;
    log.set_line_num(9);
    log.set_message("old");
    FieldPresence held;  // unknown: the message holds something else
    const auto bytes = hex("08 01");
    ASSERT_TRUE(fast_redecode(bytes, log, plan_of(log), held));
    EXPECT_EQ(debug_text(log), "SysLog { time_stamp: 1, line_num: 0, file_name: \"\", message: \"\" }");
    // A deferred payload leaves the presence unknown.
    const auto unknown_field = hex("78 01");
    EXPECT_FALSE(fast_redecode(unknown_field, log, plan_of(log), held));
    EXPECT_FALSE(held.known());
}
