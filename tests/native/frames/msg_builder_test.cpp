/*
 * Checks the frame layouts that MsgBuilder writes for each message type. Header version 2 writes a
 * prefix with version and project id, the length low byte first, source, destination, a zero byte,
 * the payload and a CRC-16 low byte first. Header version 0 writes a four-byte prefix, the length
 * high byte first, the payload padded with zeros to a multiple of four, and a word-wise CRC-32
 * high byte first. The builder logs one Debug line when constructed and none when building, and it
 * refuses payloads over 65535 bytes.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "proto/msg_builder.hpp"
#include "test_support.hpp"

using namespace qn;
using namespace qn::proto;
using qn::test::Bytes;

namespace {
constexpr std::string_view kBuilderTarget = "qn_device_sdk::proto::msg_builder";

class MsgBuilderTest : public ::testing::Test {
protected:
    // Installs the capture sink, lets Debug lines through and drains lines left from earlier
    // tests.
    void SetUp() override {
        test::capture();
        log::set_max_level(log::LevelFilter::Debug);
        test::capture().take();
    }
};
}  // namespace

TEST_F(MsgBuilderTest, KestoFrameByteForByte) {
    MsgBuilder b(MsgType::Kesto);
    const Bytes payload = {1, 2, 3};
    // Bytes 6 and 7 hold the length 3 low byte first, and bytes 8 and 9 hold source 1 and
    // destination 2; the CRC-16 of the first 14 bytes is 0x77EB, stored as 0xEB 0x77.
    const Bytes expected = {'Q', 'V', 'L', 'T', 0x02, 0x0C, 0x03, 0x00, 0x01, 0x02, 0x00, 0x01, 0x02, 0x03, 0xEB, 0x77};
    EXPECT_EQ(b.build_frame(payload, 1, 2), expected);
}

TEST_F(MsgBuilderTest, EmptyPayloadFrames) {
    for (MsgType t : {MsgType::Kesto, MsgType::Sondral}) {
        MsgBuilder b(t);
        const Bytes frame = b.build_frame({}, 1, 2);
        // 11 header bytes and 2 CRC bytes; byte 5 is the type's value and both length bytes are
        // zero.
        ASSERT_EQ(frame.size(), 13u);
        EXPECT_EQ(frame[5], to_underlying(t));
        EXPECT_EQ(frame[6], 0);
        EXPECT_EQ(frame[7], 0);
        const std::uint16_t crc = utils::crc16_modbus(std::span<const std::uint8_t>(frame).first(11));
        EXPECT_EQ(frame[11], crc & 0xFF);
        EXPECT_EQ(frame[12], crc >> 8);
    }
}

TEST_F(MsgBuilderTest, CorvaneFramesArePaddedAndWordCrcChecked) {
    MsgBuilder b(MsgType::Corvane);
    struct Case { std::size_t payload; std::size_t padding; std::size_t total; };
    // The total is 8 header bytes, the payload, padding to a multiple of 4 and 4 CRC bytes: a
    // 5-byte payload gets 3 zeros, making 8 + 5 + 3 + 4 = 20.
    const Case cases[] = {{0, 0, 12}, {1, 3, 16}, {2, 2, 16}, {3, 1, 16}, {4, 0, 16}, {5, 3, 20}};
    for (const auto& c : cases) {
        Bytes payload(c.payload);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(0xA0 + i);
        const Bytes frame = b.build_frame(payload, /*source*/ 3, /*destination*/ 2);
        ASSERT_EQ(frame.size(), c.total) << c.payload;
        // Byte 6 is 0 and byte 7 is the length, since every length here is under 256 and is stored
        // high byte first.
        const Bytes head = {'Q', 'd', 'X', 'P', 2, 3, 0, static_cast<std::uint8_t>(c.payload)};
        EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8), head);
        EXPECT_EQ(Bytes(frame.begin() + 8, frame.begin() + 8 + static_cast<std::ptrdiff_t>(c.payload)), payload);
        for (std::size_t i = 0; i < c.padding; ++i) EXPECT_EQ(frame[8 + c.payload + i], 0);
        // The CRC covers header, payload and padding, everything before its own 4 bytes.
        const std::uint32_t crc = utils::crc32_words(std::span<const std::uint8_t>(frame).first(frame.size() - 4));
        EXPECT_EQ(frame[frame.size() - 4], crc >> 24);
        EXPECT_EQ(frame[frame.size() - 1], crc & 0xFF);
    }
}

TEST_F(MsgBuilderTest, LengthFieldByteOrderPerVersion) {
    // 258 is 0x0102, so the two byte orders give different bytes.
    const Bytes payload(258, 0x55);
    const Bytes v0 = MsgBuilder(MsgType::Corvane).build_frame(payload, 3, 2);
    // Header version 0 (Corvane) stores the length high byte first; version 2 (Kesto) stores it
    // low byte first.
    EXPECT_EQ(v0[6], 0x01);
    EXPECT_EQ(v0[7], 0x02);
    const Bytes v2 = MsgBuilder(MsgType::Kesto).build_frame(payload, 1, 2);
    EXPECT_EQ(v2[6], 0x02);
    EXPECT_EQ(v2[7], 0x01);
}

TEST_F(MsgBuilderTest, MatchesIndependentLayout) {
    const Bytes payload = {9, 8, 7, 6, 5, 4, 3};
    EXPECT_EQ(MsgBuilder(MsgType::Sondral).build_frame(payload, 2, 1), test::make_frame(MsgType::Sondral, payload, 2, 1));
    EXPECT_EQ(MsgBuilder(MsgType::Corvane).build_frame(payload, 2, 3), test::make_frame(MsgType::Corvane, payload, 2, 3));
}

TEST_F(MsgBuilderTest, OversizedPayloadIsRefused) {
    // The length field holds at most 65535; one byte more throws std::length_error, while 65535
    // gives a frame of 65535 + 13 bytes.
    const Bytes payload(65536, 0);
    EXPECT_THROW((void)MsgBuilder(MsgType::Kesto).build_frame(payload, 1, 2), std::length_error);
    EXPECT_EQ(MsgBuilder(MsgType::Kesto).build_frame(Bytes(65535, 0), 1, 2).size(), 65535u + 13u);
}

TEST_F(MsgBuilderTest, DebugLineOnCreation) {
    struct Case { MsgType t; std::string line; int version; };
    // Version 0 types log a 4-byte prefix and version 2 types add the version and project id
    // bytes; Pallowen is built with the same header as Corvane.
    const Case cases[] = {
        {MsgType::Corvane, "BuilderType: Corvane, Project ID: 0x0a, Header version: 0, header_prefix: [81, 100, 88, 80]", 0},
        {MsgType::Sondral, "BuilderType: Sondral, Project ID: 0x0b, Header version: 2, header_prefix: [81, 86, 76, 84, 2, 11]", 2},
        {MsgType::Kesto, "BuilderType: Kesto, Project ID: 0x0c, Header version: 2, header_prefix: [81, 86, 76, 84, 2, 12]", 2},
        {MsgType::Pallowen, "BuilderType: Pallowen, Project ID: 0x0a, Header version: 0, header_prefix: [81, 100, 88, 80]", 0},
    };
    for (const auto& c : cases) {
        MsgBuilder b(c.t);
        EXPECT_EQ(b.msg_type(), c.t);
        EXPECT_EQ(b.header_version(), c.version);
        EXPECT_EQ(b.payload_version(), 0);
        // Each constructor logs exactly one Debug line, and take() clears it before the next case.
        const auto lines = test::lines_of(test::capture().take(), kBuilderTarget);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], (test::LogLine{log::Level::Debug, std::string(kBuilderTarget), c.line}));
    }
    // Building a frame does not log.
    (void)MsgBuilder(MsgType::Kesto);
    // Drops the line of the builder just made, so the count below sees only the next constructor's
    // line.
    test::capture().take();
    (void)MsgBuilder(MsgType::Kesto).build_frame(Bytes{1}, 1, 2);
    EXPECT_EQ(test::lines_of(test::capture().take(), kBuilderTarget).size(), 1u);  // the constructor's only
}
