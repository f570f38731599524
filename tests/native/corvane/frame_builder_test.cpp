// The hand frame builder: layout, padding, destination rule and checksum, and frames that the
// stream parser takes back as the message that was framed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.hpp"
#include "proto/corvane/msg_builder.hpp"
#include "proto/family_decoders.hpp"
#include "utils/crc.hpp"

namespace qn::proto::corvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
// The builder's log target, used with lines_of to pick its records out of everything the capture
// sink holds.
constexpr std::string_view kTarget = "qn_device_sdk::proto::corvane::msg_builder::corvane_msg_builder";

// Returns the shared capture sink with the Off filter. Tests that read log lines raise the level
// themselves and set it back to Off afterwards.
test::CaptureSink& sink() { return test::capture_sink(log::LevelFilter::Off); }

// A message whose encoding is exactly `n` bytes long (n >= 5): a firmware-data request.
hand_pb::UAppToMtr message_of_size(std::size_t n) {
    hand_pb::UAppToMtr m;
    auto* data = m.mutable_ota_operation_request()->mutable_firmware_data();
    // ota_operation_request (tag, length) + firmware_data (tag, length [1 or 2 bytes]) + data (tag, length, bytes)
    for (std::size_t k = 0; k < n; ++k) {
        data->set_data(std::string(k, 'x'));
        if (m.ByteSizeLong() == n) return m;
    }
    throw std::runtime_error("no message of that size");
}

// Reads the frame's last four bytes as a big-endian word, e.g. 00 00 01 00 gives 256.
std::uint32_t stored_crc(const Bytes& frame) {
    const std::size_t n = frame.size();
    return (std::uint32_t{frame[n - 4]} << 24) | (std::uint32_t{frame[n - 3]} << 16) |
           (std::uint32_t{frame[n - 2]} << 8) | frame[n - 1];
}

// For a 9-byte payload the frame is laid out as follows: "QdXP", destination, source, the length
// as two big-endian bytes, the 9 payload bytes, then 3 zero bytes to bring 17 up to 20. The 4-byte
// CRC over everything before it ends the frame, for 24 bytes in all.
TEST(HandFrameBuilder, LayoutPaddingAndChecksum) {
    sink();
    for (std::size_t payload : {8u, 9u, 10u, 11u, 12u, 258u}) {
        SCOPED_TRACE(payload);
        const auto message = message_of_size(payload);
        const Bytes frame = encode_app_to_mtr(message, 3);
        // Payloads of 8, 9, 10 and 11 bytes give padding of 0, 3, 2 and 1. The outer % 4 keeps a
        // payload that is already a multiple of four from getting four zero bytes.
        const std::size_t padding = (4 - payload % 4) % 4;
        ASSERT_EQ(frame.size(), 12 + payload + padding);
        EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{'Q', 'd', 'X', 'P'}));
        EXPECT_EQ(frame[4], 2);  // destination
        EXPECT_EQ(frame[5], 3);  // source
        EXPECT_EQ(frame[6], payload >> 8);
        EXPECT_EQ(frame[7], payload & 0xFF);
        const std::string encoded = message.SerializeAsString();
        EXPECT_EQ(Bytes(frame.begin() + 8, frame.begin() + 8 + static_cast<std::ptrdiff_t>(payload)),
                  Bytes(encoded.begin(), encoded.end()));
        for (std::size_t i = 0; i < padding; ++i) EXPECT_EQ(frame[8 + payload + i], 0);
        EXPECT_EQ(frame.size() % 4, 0u);
        // The checksum covers the header, payload and padding, computed by crc32_words over the
        // whole length before the CRC.
        EXPECT_EQ(stored_crc(frame),
                  utils::crc32_words(std::span<const std::uint8_t>(frame.data(), frame.size() - 4)));
    }
    // 258 payload bytes: the length field reads 01 02.
    const Bytes big = encode_app_to_mtr(message_of_size(258), 3);
    EXPECT_EQ(big[6], 0x01);
    EXPECT_EQ(big[7], 0x02);
}

// An empty message has length 0 and needs no padding, so the frame is the 8-byte header followed
// by the CRC of those eight bytes.
TEST(HandFrameBuilder, EmptyMessageIsTwelveBytes) {
    const Bytes frame = encode_app_to_mtr(hand_pb::UAppToMtr(), 3);
    ASSERT_EQ(frame.size(), 12u);
    const Bytes head{'Q', 'd', 'X', 'P', 2, 3, 0, 0};
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8), head);
    EXPECT_EQ(stored_crc(frame), utils::crc32_words(head));
}

// Addresses below 10 send to destination 2, and from 10 up the address itself is the destination.
// Byte 4 of the frame and destination_module agree on this.
TEST(HandFrameBuilder, DestinationRule) {
    const std::vector<std::pair<std::uint8_t, std::uint8_t>> cases = {
        {0, 2}, {3, 2}, {9, 2}, {10, 10}, {11, 11}, {253, 253}, {255, 255}};
    for (const auto& [address, destination] : cases) {
        EXPECT_EQ(encode_app_to_mtr(hand_pb::UAppToMtr(), address)[4], destination) << int(address);
        EXPECT_EQ(destination_module(address), destination);
    }
}

TEST(HandFrameBuilder, EnterUpdateRequest) {
    // The enter-update request is the same bytes as an ENTER_OTA request framed from address 3.
    const Bytes frame = encode_enter_ota_request();
    hand_pb::UAppToMtr expected;
    expected.mutable_ota_operation_request()->set_cmd_code(hand_pb::OtaCmdScope::OTACMD_ENTER_OTA);
    EXPECT_EQ(frame, encode_app_to_mtr(expected, 3));
    EXPECT_EQ(frame[4], 2);
    EXPECT_EQ(frame[5], 3);
}

// What the stream parser makes of frames: the framed message back, from the app to the motor
// board; a frame for a slave id is checked but names no module pair the parser reads.
TEST(HandFrameBuilder, StreamParserTakesTheFramesBack) {
    auto& s = sink();
    std::vector<ParsedMessage> published;
    // Each message the parser publishes is moved into published, in the order the frames complete.
    MsgParser parser = make_msg_parser("hand", MsgType::Corvane, [&](const std::string&, ParsedMessage&& m) {
        published.push_back(std::move(m));
    });

    hand_pb::UAppToMtr info;
    auto* request = info.mutable_ota_operation_request();
    request->set_cmd_code(hand_pb::OtaCmdScope::OTACMD_SEND_FW_INFO);
    request->mutable_firmware_info()->set_image_size(123456);
    request->mutable_firmware_info()->set_crc32(0xDEADBEEF);
    const auto data = message_of_size(37);

    // Two frames back to back in one buffer: the firmware-info request from address 3 and a
    // 37-byte data message from address 9. Both go to destination 2.
    Bytes stream = encode_app_to_mtr(info, 3);
    const Bytes second = encode_app_to_mtr(data, 9);
    stream.insert(stream.end(), second.begin(), second.end());
    // From here Error records reach the capture sink, so the parser's InvalidModule record for the
    // third frame can be found.
    log::set_max_level(log::LevelFilter::Error);
    // Split at an odd place: frames may arrive in any pieces.
    parser.receive_data(std::span<const std::uint8_t>(stream.data(), 13));
    parser.receive_data(std::span<const std::uint8_t>(stream.data() + 13, stream.size() - 13));
    ASSERT_EQ(published.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(published[i].family(), Family::Corvane);
        const auto* hand = published[i].corvane();
        ASSERT_NE(hand, nullptr);
        EXPECT_EQ(hand->variant(), CorvaneVariant::App2Mtr);
        const auto* got = hand->get_if<CorvaneVariant::App2Mtr>();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->SerializeAsString(), (i == 0 ? info : data).SerializeAsString());
    }

    published.clear();
    s.take();
    // From address 10 the destination is 10 itself. The parser publishes nothing for this frame
    // and reports InvalidModule(Corvane, 3, 10) rather than a CRC fault.
    parser.receive_data(encode_app_to_mtr(info, 10));
    EXPECT_TRUE(published.empty());
    bool invalid_module = false;
    for (const auto& l : s.take()) {
        if (l.message.find("InvalidModule(Corvane, 3, 10)") != std::string::npos) invalid_module = true;
        EXPECT_EQ(l.message.find("CRC"), std::string::npos) << l.message;
    }
    EXPECT_TRUE(invalid_module);
    // Turns records off again so later tests start from the Off filter.
    log::set_max_level(log::LevelFilter::Off);
}

TEST(HandFrameBuilder, DebugLineCarriesTheMessageJson) {
    auto& s = sink();
    hand_pb::UAppToMtr m;
    m.mutable_ota_operation_request()->set_cmd_code(hand_pb::OtaCmdScope::OTACMD_ENTER_OTA);

    // At Info the builder writes no line.
    log::set_max_level(log::LevelFilter::Info);
    s.take();
    const Bytes quiet = encode_app_to_mtr(m, 3);
    EXPECT_TRUE(test::lines_of(s.take(), kTarget).empty());

    log::set_max_level(log::LevelFilter::Debug);
    const Bytes logged = encode_app_to_mtr(m, 3);
    const auto lines = test::lines_of(s.take(), kTarget);
    log::set_max_level(log::LevelFilter::Off);
    // The frame built while the debug line is written is byte for byte the one built without it.
    EXPECT_EQ(quiet, logged);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Debug);
    // The JSON uses camelCase field names and the enum value's name.
    EXPECT_EQ(lines[0].message, R"(encode_app_to_mtr: {"otaOperationRequest":{"cmdCode":"OTACMD_ENTER_OTA"}})");

    // A value the schema does not list cannot be written as JSON: the frame is still built.
    hand_pb::UAppToMtr unlisted;
    // 99 is not a value the enum lists: no JSON line is written, but the frame is still built and
    // padded to a multiple of four.
    unlisted.mutable_ota_operation_request()->set_cmd_code(static_cast<hand_pb::OtaCmdScope::OtaCmd>(99));
    log::set_max_level(log::LevelFilter::Debug);
    const Bytes odd = encode_app_to_mtr(unlisted, 3);
    const auto none = test::lines_of(s.take(), kTarget);
    log::set_max_level(log::LevelFilter::Off);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(odd.size() % 4, 0u);
}

}  // namespace
}  // namespace qn::proto::corvane
