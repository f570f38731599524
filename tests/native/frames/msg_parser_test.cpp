/*
 * Drives the frame parser through a FakeParser whose decode and publish callbacks are set per
 * test. Each test feeds byte chunks and compares three results: the log lines on the parser
 * target, the messages published and the bytes left in the buffer. Incoming bytes are added to a
 * bounded buffer and searched for the type's prefix. They are held until the header gives the full
 * length, then checked by CRC-16 or CRC-32 and passed to the decoder; a decoded message goes to
 * publish, and after a failure the parser resumes at the next prefix. Trace level is on so each
 * step can be checked, and logs() drains the capture so each call sees only new lines.
 */
#include <gtest/gtest.h>

#include "core/debug_fmt.hpp"
#include "proto/msg_builder.hpp"
#include "proto/msg_parser.hpp"
#include "test_support.hpp"

using namespace qn;
using namespace qn::proto;
using qn::test::Bytes;
using qn::test::bytes_of;
using qn::test::cat;
using qn::test::FakeMessage;
using qn::test::FakeParser;
using qn::test::LogLine;
using qn::test::make_frame;
using qn::test::Published;

namespace {

using L = log::Level;

class ParserTest : public ::testing::Test {
protected:
    // Trace is enabled because most expectations below include the parser's Trace lines; take()
    // drops lines from earlier tests.
    void SetUp() override {
        test::capture();
        log::set_max_level(log::LevelFilter::Trace);
        test::capture().take();
    }

    // Fake family decoders: Kesto rejects the pair (4, 7); a Corvane payload starting with EE has
    // no JSON form; everything else decodes to a FakeMessage.
    FakeParser make(MsgType t, std::string device_id = "dev-1") {
        // Counts calls so tests can show that the decoder is never reached for types without one.
        auto decode = [this](const FrameInfo& info, std::span<const std::uint8_t> payload) -> Result<Decoded<FakeMessage>> {
            ++decode_calls;
            if (info.msg_type == MsgType::Kesto && info.source_module == 4 && info.destination_module == 7) {
                return Error("InvalidModule(Kesto, 4, 7)");
            }
            FakeMessage m{info, Bytes(payload.begin(), payload.end())};
            if (info.msg_type == MsgType::Corvane) {
                if (!payload.empty() && payload[0] == 0xEE) {
                    return Error("JsonError(Error(\"Invalid variant 99\", line: 0, column: 0))");
                }
                // The JSON form of a Corvane message is {"fake":N}, where N is the payload size;
                // the parser logs it at Debug after the source line.
                return Decoded<FakeMessage>{std::move(m), fmt::format("{{\"fake\":{}}}", payload.size())};
            }
            // Other families return no JSON form, so no Debug line follows their frames.
            return Decoded<FakeMessage>{std::move(m), std::nullopt};
        };
        // Captures this, so a clone made from the parser pushes into the same published list.
        auto publish = [this](const std::string& id, FakeMessage&& m) { published.push_back({id, std::move(m)}); };
        return FakeParser(std::move(device_id), t, decode, publish);
    }

    static void feed(FakeParser& p, const Bytes& b) { p.receive_data(b); }

    // Keeps only lines on the parser target and drains the capture.
    std::vector<LogLine> logs() { return test::lines_of(test::capture().take(), test::kParserTarget); }

    static LogLine line(L level, std::string text) {
        return LogLine{level, std::string(test::kParserTarget), std::move(text)};
    }

    static std::size_t count(const std::vector<LogLine>& lines, L level, std::string_view prefix) {
        std::size_t n = 0;
        // rfind at position 0 is a starts-with test; an empty prefix counts every line of that
        // level.
        for (const auto& l : lines) n += (l.level == level && l.message.rfind(prefix, 0) == 0);
        return n;
    }

    // CRC lines show the buffer with hex_list, while the unexpected_data lines use byte_list.
    static std::string hex(const Bytes& b) { return debug_fmt::hex_list(b); }
    // Copies the held bytes so they can be compared with ==.
    static Bytes buffer_of(const FakeParser& p) { return Bytes(p.frames().buffer().begin(), p.frames().buffer().end()); }

    // Messages handed to publish, in arrival order, each with the device id it was published
    // under.
    std::vector<Published> published;
    int decode_calls = 0;
};

// A 16-byte Kesto frame: 11 header bytes, payload {1, 2, 3} from source 1 to destination 2, and
// the CRC 0x77EB low byte first.
const Bytes kKestoExample = {'Q', 'V', 'L', 'T', 0x02, 0x0C, 0x03, 0x00, 0x01, 0x02, 0x00, 0x01, 0x02, 0x03, 0xEB, 0x77};

Bytes junk(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    // seed shifts where the 16-value cycle starts, so junk(1, 7) differs from junk(1).
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(0x60 + (seed + i) % 16);  // never 'Q'
    return b;
}

}  // namespace

TEST_F(ParserTest, NewLogsHeaderAndReserves) {
    struct Case { MsgType t; std::string text; };
    const Case cases[] = {
        {MsgType::Sondral, "ParserType: Sondral, Project ID: 0x0b, Header version: 2, header_prefix: [81, 86, 76, 84, 2, 11]"},
        {MsgType::Vesk, "ParserType: Vesk, Project ID: 0x07, Header version: 2, header_prefix: [81, 86, 76, 84, 2, 7, 1]"},
        {MsgType::Corvane, "ParserType: Corvane, Project ID: 0x0a, Header version: 0, header_prefix: [81, 100, 88, 80]"},
        {MsgType::Pallowen, "ParserType: Pallowen, Project ID: 0x01, Header version: 1, header_prefix: [81, 86, 76, 84, 1, 1]"},
    };
    for (const auto& c : cases) {
        FakeParser p = make(c.t);
        EXPECT_EQ(logs(), std::vector<LogLine>{line(L::Debug, c.text)});
        // The buffer is reserved up to BUFFER_MAX_SIZE when the parser is made.
        EXPECT_GE(p.frames().buffer_capacity(), BUFFER_MAX_SIZE);
        FakeParser clone = p.clone();
        EXPECT_TRUE(logs().empty()) << "a clone logs nothing";
    }
}

TEST_F(ParserTest, TwoFramesInOneChunk) {
    FakeParser p = make(MsgType::Kesto);
    logs();
    const Bytes f2 = make_frame(MsgType::Kesto, {4}, 3, 1);
    feed(p, cat({kKestoExample, f2}));
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].device_id, "dev-1");
    EXPECT_EQ(published[0].message.payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(published[0].message.info.source_module, 1);
    EXPECT_EQ(published[0].message.info.destination_module, 2);
    EXPECT_EQ(published[1].message.payload, (Bytes{4}));
    EXPECT_EQ(published[1].message.info.source_module, 3);
    // 'parsing next message' appears between the two frames but not after the last one.
    EXPECT_EQ(logs(), (std::vector<LogLine>{
                          line(L::Trace, "CRC verification passed, buffer: " + hex(kKestoExample)),
                          line(L::Trace, "Source module: 1, Destination module: 2, payload: [1, 2, 3]"),
                          line(L::Trace, "parsing next message"),
                          line(L::Trace, "CRC verification passed, buffer: " + hex(f2)),
                          line(L::Trace, "Source module: 3, Destination module: 1, payload: [4]"),
                      }));
    EXPECT_TRUE(p.frames().buffer().empty());
}

TEST_F(ParserTest, ByteAtATime) {
    FakeParser p = make(MsgType::Kesto);
    logs();
    for (std::size_t k = 1; k <= kKestoExample.size(); ++k) {
        feed(p, Bytes{kKestoExample[k - 1]});
        const auto lines = logs();
        // Up to 11 bytes only the buffer length is logged; from 12 on, the line also gives the
        // expected length 16 taken from the header.
        if (k <= 11) {
            EXPECT_EQ(lines, std::vector<LogLine>{line(L::Trace, fmt::format("Buffer length: {}", k))});
        } else if (k < kKestoExample.size()) {
            EXPECT_EQ(lines, std::vector<LogLine>{line(L::Trace, fmt::format("Expected length: 16, buffer length: {}", k))});
        }
        // Only the 16th byte completes the frame.
        EXPECT_EQ(published.size(), k == kKestoExample.size() ? 1u : 0u) << k;
    }
    EXPECT_EQ(published.at(0).message.payload, (Bytes{1, 2, 3}));
}

TEST_F(ParserTest, JunkBeforeHeader) {
    FakeParser p = make(MsgType::Kesto);
    logs();
    feed(p, cat({Bytes{1, 2, 3}, kKestoExample}));
    const auto lines = logs();
    ASSERT_FALSE(lines.empty());
    // Leading junk is reported once at Warn with its index and bytes, then dropped before the
    // frame is parsed.
    EXPECT_EQ(lines[0], line(L::Warn, "Found header at index: 3, unexpected_data: [1, 2, 3]"));
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].message.payload, (Bytes{1, 2, 3}));
}

TEST_F(ParserTest, NoPrefixInLongBufferEmptiesIt) {
    FakeParser p = make(MsgType::Kesto);
    logs();
    const Bytes j = junk(12);
    // 12 junk bytes are more than an 11-byte header and end in no partial prefix, so they are
    // discarded with two Warn lines.
    feed(p, j);
    EXPECT_EQ(logs(), (std::vector<LogLine>{
                          line(L::Warn, "Proto header is mismatch, drop the message, buffer: " + hex(j)),
                          line(L::Warn, "header_prefix: [81, 86, 76, 84, 2, 12]"),
                      }));
    EXPECT_TRUE(p.frames().buffer().empty());
}

TEST_F(ParserTest, ShortBufferWithoutPrefixIsSearchedAgain) {
    FakeParser p = make(MsgType::Kesto);
    logs();
    // 5 bytes are fewer than a header, so they are kept and searched again when more data comes.
    feed(p, junk(5));
    EXPECT_EQ(logs(), std::vector<LogLine>{line(L::Trace, "Buffer length: 5")});
    EXPECT_EQ(buffer_of(p), junk(5));
    feed(p, kKestoExample);
    const auto lines = logs();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], line(L::Warn, "Found header at index: 5, unexpected_data: " + debug_fmt::byte_list(junk(5))));
    EXPECT_EQ(published.size(), 1u);
}

TEST_F(ParserTest, Crc16FailureThenGoodFrame) {
    FakeParser p = make(MsgType::Kesto);
    logs();
    Bytes bad = kKestoExample;
    // Byte 14 is the low CRC byte, so this makes the stored CRC 0x77EA.
    bad[14] = 0xEA;  // stored 0x77EA, calculated 0x77EB
    const Bytes good = make_frame(MsgType::Kesto, {9, 9}, 3, 1);
    // A good frame follows the bad one in the same chunk, so the parser must resynchronise within
    // one call.
    feed(p, cat({bad, good}));
    const auto lines = logs();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], line(L::Error, "CRC16 verification failed, expected: 77EA, calculated: 77EB, expected_length: 16, buffer: " + hex(bad)));
    EXPECT_EQ(lines[1], line(L::Error, "CRC verification failed"));
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].message.payload, (Bytes{9, 9}));
    // The failure gives exactly the two Error lines above and no other line at Error.
    EXPECT_EQ(count(lines, L::Error, ""), 2u);
}

TEST_F(ParserTest, Crc32FailureOfHandFrame) {
    FakeParser p = make(MsgType::Corvane);
    logs();
    Bytes bad = make_frame(MsgType::Corvane, {1, 2, 3, 4}, 2, 3);
    // A 4-byte payload needs no padding, so the frame is 16 bytes and the CRC covers the first 12.
    const std::uint32_t calculated = utils::crc32_words(std::span<const std::uint8_t>(bad).first(12));
    // Byte 15 is the low byte of the stored CRC-32, so the stored value becomes calculated ^ 1.
    bad[15] ^= 0x01;
    const std::uint32_t stored = calculated ^ 0x01;
    feed(p, bad);
    EXPECT_EQ(logs(), (std::vector<LogLine>{
                          line(L::Error, fmt::format("CRC32 verification failed, expected: {:08X}, calculated: {:08X}", stored, calculated)),
                          line(L::Error, "CRC verification failed"),
                      }));
    EXPECT_TRUE(published.empty());
    EXPECT_TRUE(p.frames().buffer().empty());
    // A CRC failure also drops the held bytes and resets the expected length to 0.
    EXPECT_EQ(p.frames().expected_length(), 0u);
}

TEST_F(ParserTest, FalsePrefixWaitsThenResumesAtNextPrefix) {
    FakeParser p = make(MsgType::Kesto);
    logs();
    // A header claiming 64 payload bytes (77 in all) with a real frame inside the claimed bytes.
    const Bytes false_header = {'Q', 'V', 'L', 'T', 0x02, 0x0C, 64, 0, 1, 2, 0};
    // 11 + 64 + 2 = 77 bytes are expected; 11 + 16 = 27 have arrived, so the parser waits even
    // though a whole frame lies inside.
    feed(p, cat({false_header, kKestoExample}));
    EXPECT_EQ(logs(), std::vector<LogLine>{line(L::Trace, "Expected length: 77, buffer length: 27")});
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(p.frames().expected_length(), 77u);

    feed(p, junk(49));  // 76 bytes: still one short
    EXPECT_EQ(logs(), std::vector<LogLine>{line(L::Trace, "Expected length: 77, buffer length: 76")});
    // The 77th byte completes the false frame; its CRC fails and the search resumes at the real
    // prefix at offset 11.
    feed(p, junk(1, 7));
    const auto lines = logs();
    EXPECT_EQ(count(lines, L::Error, "CRC16 verification failed"), 1u);
    EXPECT_EQ(count(lines, L::Error, "CRC verification failed"), 1u);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].message.payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(buffer_of(p), cat({junk(49), junk(1, 7)})) << "bytes after the last frame stay";
}

TEST_F(ParserTest, Overflow) {
    FakeParser p = make(MsgType::Kesto);
    logs();
    // One chunk larger than the buffer.
    feed(p, Bytes(BUFFER_MAX_SIZE + 1, 0x61));
    EXPECT_EQ(logs(), std::vector<LogLine>{line(L::Error, "Buffer is out of space. (BUFFER_MAX_SIZE = 81920), buffer length: 0, data len: 81921")});

    // A maximal frame waiting for its last byte, then too many bytes.
    const Bytes big = make_frame(MsgType::Kesto, Bytes(65535, 0x61), 1, 2);
    ASSERT_EQ(big.size(), 65548u);
    feed(p, Bytes(big.begin(), big.end() - 1));
    logs();
    // 65547 + 16374 = 81921, one over the limit, so both the buffer and the expected length are
    // cleared.
    feed(p, Bytes(16374, 0x61));
    EXPECT_EQ(logs(), std::vector<LogLine>{line(L::Error, "Buffer is out of space. (BUFFER_MAX_SIZE = 81920), buffer length: 65547, data len: 16374")});
    EXPECT_TRUE(p.frames().buffer().empty());
    EXPECT_EQ(p.frames().expected_length(), 0u);

    // Exactly BUFFER_MAX_SIZE bytes are accepted: the frame completes, the rest stays held.
    feed(p, Bytes(big.begin(), big.end() - 1));
    // 65547 + 1 + 16372 = 81920, exactly the limit: the frame's last byte completes it, and 16372
    // junk bytes stay held.
    feed(p, cat({Bytes{big.back()}, junk(16372)}));
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].message.payload.size(), 65535u);
    EXPECT_EQ(p.frames().buffer().size(), 16372u);
    logs();
    // 16372 held plus 65549 new is 81921, one over the limit again.
    feed(p, Bytes(81920 - 16372 + 1, 0x61));
    EXPECT_EQ(logs(), std::vector<LogLine>{line(L::Error, "Buffer is out of space. (BUFFER_MAX_SIZE = 81920), buffer length: 16372, data len: 65549")});

    // The next call starts afresh.
    feed(p, kKestoExample);
    EXPECT_EQ(published.size(), 2u);
}

TEST_F(ParserTest, EmptyInputChangesNothing) {
    FakeParser p = make(MsgType::Kesto);
    feed(p, Bytes(kKestoExample.begin(), kKestoExample.begin() + 12));
    logs();
    feed(p, {});
    // An empty chunk is reported at Error and leaves the 12 held bytes and the known length 16 as
    // they were.
    EXPECT_EQ(logs(), std::vector<LogLine>{line(L::Error, "Data should not be empty")});
    EXPECT_EQ(p.frames().buffer().size(), 12u);
    EXPECT_EQ(p.frames().expected_length(), 16u);
}

TEST_F(ParserTest, DecoderErrorIsLoggedAndFrameDropped) {
    FakeParser p = make(MsgType::Kesto);
    logs();
    feed(p, make_frame(MsgType::Kesto, {1}, 4, 7));
    const auto lines = logs();
    ASSERT_FALSE(lines.empty());
    // The decoder's error text is logged after the CRC lines, and the frame is dropped without
    // publishing.
    EXPECT_EQ(lines.back(), line(L::Error, "Failed to parse message, error: InvalidModule(Kesto, 4, 7)"));
    EXPECT_TRUE(published.empty());
    EXPECT_TRUE(p.frames().buffer().empty());
}

TEST_F(ParserTest, TypesWithoutDecoderEndInUnknownProtoType) {
    for (const auto& m : MSG_TYPE_MEMBERS) {
        // Fendrel is left out because its parser drops every input before any frame is found,
        // which TypeWithoutFrameFormatDropsEverything covers.
        if (m.value == MsgType::Fendrel || frame_header(m.value).has_decoder) continue;
        SCOPED_TRACE(m.name);
        FakeParser p = make(m.value);
        logs();
        const Bytes f = make_frame(m.value, {7, 8}, 5, 6);
        feed(p, f);
        std::vector<LogLine> expected = {line(L::Trace, "CRC verification passed, buffer: " + hex(f))};
        // Only header version 2 frames log the source and destination line before the error.
        if (frame_header(m.value).header_version == 2) {
            expected.push_back(line(L::Trace, "Source module: 5, Destination module: 6, payload: [7, 8]"));
        }
        expected.push_back(line(L::Error, fmt::format("Failed to parse message, error: UnknownProtoType({})", m.name)));
        EXPECT_EQ(logs(), expected);
        EXPECT_TRUE(p.frames().buffer().empty());
    }
    // The error comes before the decoder, which is never called for any of these types.
    EXPECT_EQ(decode_calls, 0);
    EXPECT_TRUE(published.empty());
}

TEST_F(ParserTest, FamiliesWithDecoderPublishWithModuleBytes) {
    for (MsgType t : {MsgType::Kesto, MsgType::Sondral, MsgType::Corvane}) {
        SCOPED_TRACE(msg_type_name(t));
        published.clear();
        FakeParser p = make(t, "cap");
        feed(p, make_frame(t, {0x10, 0x20, 0x30}, 2, 1));
        ASSERT_EQ(published.size(), 1u);
        EXPECT_EQ(published[0].device_id, "cap");
        EXPECT_EQ(published[0].message.info.msg_type, t);
        EXPECT_EQ(published[0].message.info.source_module, 2);
        EXPECT_EQ(published[0].message.info.destination_module, 1);
        EXPECT_EQ(published[0].message.payload, (Bytes{0x10, 0x20, 0x30}));
    }
}

TEST_F(ParserTest, HandFrameWithPaddingCompletesOnlyWithAllItsBytes) {
    FakeParser p = make(MsgType::Corvane);
    logs();
    const Bytes f = MsgBuilder(MsgType::Corvane).build_frame(Bytes{1, 2, 3, 4, 5}, /*source*/ 2, /*destination*/ 3);
    // A 5-byte payload plus 3 padding bytes: 8 + 5 + 3 + 4 = 20.
    ASSERT_EQ(f.size(), 20u);
    test::capture().take();
    feed(p, Bytes(f.begin(), f.end() - 1));
    EXPECT_EQ(logs(), std::vector<LogLine>{line(L::Trace, "Expected length: 20, buffer length: 19")});
    // The padding is known once the header is read, before the frame is complete.
    EXPECT_EQ(p.frames().padding(), 3u);
    feed(p, Bytes{f.back()});
    EXPECT_EQ(logs(), (std::vector<LogLine>{
                          line(L::Trace, "CRC verification passed, buffer: " + hex(f)),
                          line(L::Trace, "Source module: 2, Destination module: 3, payload: [1, 2, 3, 4, 5], payload_len=5"),
                          line(L::Debug, "Decoded message: {\"fake\":5}"),
                      }));
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].message.info.source_module, 2);
    EXPECT_EQ(published[0].message.info.destination_module, 3);
    EXPECT_EQ(published[0].message.payload, (Bytes{1, 2, 3, 4, 5}));
}

TEST_F(ParserTest, HandFramesOfEveryPaddingInOneChunk) {
    FakeParser p = make(MsgType::Corvane);
    MsgBuilder builder(MsgType::Corvane);
    Bytes stream;
    // Payload sizes 0 to 8 give each padding from 0 to 3 at least twice, all in one chunk.
    for (std::uint8_t n = 0; n < 9; ++n) {
        Bytes payload(n, n);
        auto f = builder.build_frame(payload, 1, 3);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    feed(p, stream);
    ASSERT_EQ(published.size(), 9u);
    for (std::uint8_t n = 0; n < 9; ++n) EXPECT_EQ(published[n].message.payload, Bytes(n, n));
    EXPECT_TRUE(p.frames().buffer().empty());
}

TEST_F(ParserTest, HandMessageWithoutJsonFormIsDropped) {
    FakeParser p = make(MsgType::Corvane);
    logs();
    feed(p, cat({make_frame(MsgType::Corvane, {0xEE, 1}, 2, 3), make_frame(MsgType::Corvane, {5}, 2, 3)}));
    const auto lines = logs();
    // The message without a JSON form is dropped with one Error, and the next frame in the chunk
    // is still published.
    EXPECT_EQ(count(lines, L::Error, "Failed to parse message, error: JsonError(Error(\"Invalid variant 99\", line: 0, column: 0))"), 1u);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].message.payload, (Bytes{5}));
}

// A header cut by a read boundary right after junk used to be dropped ("Failed to calculate
// expected length"); the parser now waits for the rest of the header.
TEST_F(ParserTest, HeaderSplitAfterJunkIsKept) {
    for (MsgType t : {MsgType::Kesto, MsgType::Sondral, MsgType::Corvane}) {
        SCOPED_TRACE(msg_type_name(t));
        published.clear();
        FakeParser p = make(t);
        const Bytes f = make_frame(t, {1, 2, 3, 4, 5, 6}, 2, 1);
        const std::size_t header_len = frame_header(t).header_len;
        for (std::size_t cut = frame_header(t).prefix_len; cut < header_len; ++cut) {
            logs();
            // Junk plus cut bytes is always header_len + 2, so the first chunk is longer than a
            // header and cannot be held as a short buffer.
            const std::size_t junk_len = header_len + 2 - cut;  // first chunk longer than a header
            feed(p, cat({junk(junk_len), Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(cut))}));
            const auto lines = logs();
            EXPECT_EQ(count(lines, L::Error, ""), 0u) << cut;
            // The junk is reported once and dropped, while the cut bytes of the partial header
            // stay held.
            EXPECT_EQ(count(lines, L::Warn, "Found header at index"), 1u) << cut;
            EXPECT_EQ(p.frames().buffer().size(), cut);
            feed(p, Bytes(f.begin() + static_cast<std::ptrdiff_t>(cut), f.end()));
            EXPECT_EQ(count(logs(), L::Error, ""), 0u) << cut;
        }
        // One message per cut, from prefix_len to header_len - 1.
        EXPECT_EQ(published.size(), header_len - frame_header(t).prefix_len);
    }
}

// Junk whose tail is the start of the prefix used to be thrown away with the rest of the junk,
// taking the next frame's first bytes with it.
TEST_F(ParserTest, PartialPrefixAtEndOfJunkIsKept) {
    for (MsgType t : {MsgType::Kesto, MsgType::Corvane, MsgType::Vesk}) {
        SCOPED_TRACE(msg_type_name(t));
        const auto prefix = frame_header(t).prefix();
        const Bytes f = make_frame(t, {4, 4}, 1, 2);
        // Every proper start of the prefix, from 1 byte up to one byte short of the whole prefix.
        for (std::size_t k = 1; k < prefix.size(); ++k) {
            published.clear();
            decode_calls = 0;
            FakeParser p = make(t);
            logs();
            feed(p, cat({junk(20), Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(k))}));
            // The 20 junk bytes are dropped with one mismatch warning, but the tail that begins
            // the prefix is kept.
            EXPECT_EQ(count(logs(), L::Warn, "Proto header is mismatch"), 1u);
            EXPECT_EQ(buffer_of(p), Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(k))) << k;
            feed(p, Bytes(f.begin() + static_cast<std::ptrdiff_t>(k), f.end()));
            // Vesk has no decoder: reaching UnknownProtoType shows the frame was found.
            if (t == MsgType::Vesk) {
                EXPECT_EQ(count(logs(), L::Error, "Failed to parse message, error: UnknownProtoType(Vesk)"), 1u) << k;
            } else {
                EXPECT_EQ(published.size(), 1u) << k;
            }
        }
    }
}

TEST_F(ParserTest, PartialPrefixAfterResynchronisationIsKept) {
    FakeParser p = make(MsgType::Kesto);
    Bytes bad = kKestoExample;
    // Byte 12 is a payload byte, so the CRC fails.
    bad[12] ^= 0xFF;
    const Bytes good = make_frame(MsgType::Kesto, {6, 6, 6}, 3, 1);
    // The bad frame is followed by the first 5 bytes of a good frame, a proper start of the 6-byte
    // prefix.
    feed(p, cat({bad, Bytes(good.begin(), good.begin() + 5)}));
    EXPECT_EQ(buffer_of(p), Bytes(good.begin(), good.begin() + 5));
    feed(p, Bytes(good.begin() + 5, good.end()));
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].message.payload, (Bytes{6, 6, 6}));
}

TEST_F(ParserTest, JunkTailThatIsNoPrefixStartIsDropped) {
    FakeParser p = make(MsgType::Kesto);
    // 'QVX' differs from the prefix at its third byte, so it cannot start a frame and is dropped.
    feed(p, cat({junk(20), bytes_of("QVX")}));
    EXPECT_TRUE(p.frames().buffer().empty());
    // All 6 bytes are present but the project byte differs, so this is no proper start of the
    // Kesto prefix.
    feed(p, cat({junk(20), bytes_of("QVLT"), Bytes{0x02, 0x0B}}));  // a Sondral prefix: not ours
    EXPECT_TRUE(p.frames().buffer().empty());
}

TEST_F(ParserTest, TypeWithoutFrameFormatDropsEverything) {
    // Raw values 0, 14 and 200 are cast into MsgType; for each, every input below is dropped.
    for (std::uint8_t raw : {std::uint8_t{0}, std::uint8_t{14}, std::uint8_t{200}}) {
        const auto t = static_cast<MsgType>(raw);
        FakeParser p = make(t);
        logs();
        const Bytes inputs[] = {bytes_of("QVLT"), cat({bytes_of("QVLT"), Bytes{0, 0, 0xFF, 0xFF}}), junk(100),
                                make_frame(MsgType::Kesto, {1}, 1, 2)};
        for (const Bytes& in : inputs) {
            feed(p, in);
            EXPECT_TRUE(p.frames().buffer().empty());
        }
        const auto lines = logs();
        // Each input gives exactly one log line, whatever its bytes, even a whole Kesto frame.
        EXPECT_EQ(lines.size(), std::size(inputs));
        // For raw 0 that line names Fendrel; the lines for the other two values are not checked.
        if (raw == 0) {
            for (const auto& l : lines) EXPECT_EQ(l, line(L::Error, "Failed to parse message, error: UnknownProtoType(Fendrel)"));
        }
    }
    EXPECT_EQ(decode_calls, 0);
    EXPECT_TRUE(published.empty());
}

TEST_F(ParserTest, CloneHasItsOwnBufferAndSharesThePublisher) {
    FakeParser p = make(MsgType::Kesto, "kit");
    feed(p, Bytes(kKestoExample.begin(), kKestoExample.begin() + 10));
    // The clone copies the 10 held bytes and the device id.
    FakeParser c = p.clone();
    EXPECT_EQ(c.device_id(), "kit");
    EXPECT_EQ(c.frames().buffer().size(), 10u);
    feed(c, Bytes(kKestoExample.begin() + 10, kKestoExample.end()));
    // The clone publishes into the same published list, while the original's buffer is left
    // untouched.
    EXPECT_EQ(published.size(), 1u);
    EXPECT_EQ(p.frames().buffer().size(), 10u);
    feed(p, Bytes(kKestoExample.begin() + 10, kKestoExample.end()));
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[1].device_id, "kit");
}

// A frame cut anywhere ends as when it comes whole: the chunk that completes it, with whatever
// follows in that chunk (good frames, a frame with a bad checksum or one its decoder rejects,
// junk, a false prefix, the start of another frame), gives the same log lines, messages and
// held bytes as the whole stream in one chunk.
TEST_F(ParserTest, FrameCutAnywhereEndsAsWhenWhole) {
    const Bytes k2 = make_frame(MsgType::Kesto, {9, 9}, 3, 1);
    Bytes k_bad = make_frame(MsgType::Kesto, {5, 6, 7}, 1, 2);
    // The last byte is the CRC's high byte, so flipping a bit in it makes the CRC-16 check fail.
    k_bad.back() ^= 0x10;
    const Bytes k_rejected = make_frame(MsgType::Kesto, {1}, 4, 7);
    const Bytes k_false = {'Q', 'V', 'L', 'T', 0x02, 0x0C, 0x40, 0x00};  // claims 64 more bytes
    const Bytes h1 = make_frame(MsgType::Corvane, {1, 2, 3}, 2, 3);
    const Bytes h2 = make_frame(MsgType::Corvane, {4, 5, 6, 7, 8}, 1, 3);
    Bytes h_bad = make_frame(MsgType::Corvane, {9}, 2, 3);
    // Byte 9 is padding after the 1-byte payload; the CRC-32 covers padding, so the check fails.
    h_bad[9] ^= 0x01;
    const Bytes h_no_json = make_frame(MsgType::Corvane, {0xEE, 1}, 2, 3);
    struct Case {
        MsgType type;
        std::size_t first;  // length of the stream's first frame, the one cut
        Bytes stream;
    };
    const Case cases[] = {
        {MsgType::Kesto, kKestoExample.size(), cat({kKestoExample, k2, Bytes(k2.begin(), k2.begin() + 7)})},
        {MsgType::Kesto, kKestoExample.size(), cat({kKestoExample, k_bad, junk(5), k2})},
        {MsgType::Kesto, k_bad.size(), cat({k_bad, k2, junk(3)})},
        {MsgType::Kesto, k_rejected.size(), cat({k_rejected, junk(4), k2})},
        {MsgType::Kesto, k_bad.size(), cat({k_bad, k_false, k2})},
        {MsgType::Kesto, kKestoExample.size(), cat({kKestoExample, Bytes{'Q', 'V', 'L'}})},
        {MsgType::Corvane, h1.size(), cat({h1, h_bad, h2})},
        {MsgType::Corvane, h_bad.size(), cat({h_bad, junk(2), h1})},
        {MsgType::Corvane, h_no_json.size(), cat({h_no_json, h2, Bytes(h1.begin(), h1.begin() + 9)})},
    };
    struct Outcome {
        std::vector<LogLine> lines;
        std::vector<Published> messages;
        Bytes held;
    };
    // published is moved out and then cleared, because a moved-from vector is valid but its
    // contents are unspecified.
    const auto outcome = [&](FakeParser& p) {
        Outcome o{logs(), std::move(published), buffer_of(p)};
        published.clear();
        return o;
    };
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        const Case& k = cases[c];
        FakeParser whole = make(k.type);
        logs();
        feed(whole, k.stream);
        const Outcome want = outcome(whole);
        ASSERT_FALSE(want.lines.empty());
        // Cuts run from 1 byte to one short of the first frame, so the first chunk never completes
        // it.
        for (std::size_t cut = 1; cut < k.first; ++cut) {
            SCOPED_TRACE(fmt::format("case {}, cut after {} bytes", c, cut));
            FakeParser split = make(k.type);
            logs();
            feed(split, Bytes(k.stream.begin(), k.stream.begin() + static_cast<std::ptrdiff_t>(cut)));
            EXPECT_TRUE(published.empty());
            // The partial first chunk publishes nothing and logs no Error; its Trace lines are
            // drained here and not compared.
            EXPECT_EQ(count(logs(), L::Error, ""), 0u);
            feed(split, Bytes(k.stream.begin() + static_cast<std::ptrdiff_t>(cut), k.stream.end()));
            const Outcome got = outcome(split);
            EXPECT_EQ(got.lines, want.lines);
            ASSERT_EQ(got.messages.size(), want.messages.size());
            for (std::size_t i = 0; i < got.messages.size(); ++i) {
                EXPECT_EQ(got.messages[i].message.payload, want.messages[i].message.payload) << "message " << i;
                EXPECT_EQ(got.messages[i].message.info.source_module, want.messages[i].message.info.source_module);
                EXPECT_EQ(got.messages[i].message.info.destination_module,
                          want.messages[i].message.info.destination_module);
            }
            EXPECT_EQ(got.held, want.held);
            // Stops at the first failing cut to keep the output to one case.
            if (HasFailure()) return;
        }
    }
}

TEST_F(ParserTest, DrainFront) {
    FakeParser p = make(MsgType::Kesto);
    const Bytes j = junk(8);
    feed(p, j);
    // drain_front removes that many bytes from the front of the held buffer.
    p.drain_front(3);
    EXPECT_EQ(buffer_of(p), Bytes(j.begin() + 3, j.end()));
    // Asking for more bytes than are held empties the buffer.
    p.drain_front(100);
    EXPECT_TRUE(p.frames().buffer().empty());
}

TEST_F(ParserTest, ManyFramesInOneChunkUseConstantStack) {
    // 5,000 empty Kesto frames (13 bytes each) in one 65,000-byte chunk.
    FakeParser p = make(MsgType::Kesto);
    // Debug level filters out the Trace lines of each frame, keeping 5000 frames' worth of lines
    // out of the capture.
    log::set_max_level(log::LevelFilter::Debug);
    const Bytes f = make_frame(MsgType::Kesto, {}, 1, 2);
    Bytes stream;
    // 5000 copies of a 13-byte empty frame make 65000 bytes, under the 81920-byte limit.
    for (int i = 0; i < 5000; ++i) stream.insert(stream.end(), f.begin(), f.end());
    feed(p, stream);
    EXPECT_EQ(published.size(), 5000u);
    EXPECT_TRUE(p.frames().buffer().empty());
}
