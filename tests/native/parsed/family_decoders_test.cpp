/*
 * Checks how the protocol families' decoders turn a source and destination module pair plus a
 * protobuf payload into a typed message or an error, and what they log. A single capturing sink,
 * installed once for the process, collects every log record so each test can drain and inspect the
 * lines it produced. Pair checks run before the payload is read, so a garbage payload must give
 * the same pair error as an empty one. Further tests follow frames through decode_payload and the
 * MsgParser into published messages, JSON text and error lines, at different log levels.
 */
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "parsed_test_util.hpp"
#include "proto/family_decoders.hpp"
#include "proto/msg_builder.hpp"

using namespace qn;
using namespace qn::proto;
using namespace qn::proto::test;

namespace {

// One captured record, with owned strings so it outlives the record it was copied from.
struct Line {
    log::Level level;
    std::string target;
    std::string message;
};

// Accepts every level and target, so which lines appear depends only on the global maximum level
// each test sets.
class Sink : public log::Sink {
public:
    bool enabled(log::Level, std::string_view) const override { return true; }
    // May be called from any thread that logs, hence the mutex around the vector.
    void log(const log::Record& r) override {
        std::lock_guard<std::mutex> g(mutex_);
        lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    // Drains the captured lines: a second call with nothing logged in between returns an empty
    // vector, which the tests use to prove a step logged nothing.
    std::vector<Line> take() {
        std::lock_guard<std::mutex> g(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    std::vector<Line> lines_;
};

// The static initializer runs once, so the sink is installed only on the first call; later calls
// return the same object.
Sink& sink() {
    static Sink* s = [] {
        // Ownership passes to the logging system, so only the raw pointer is kept for reading
        // lines back.
        auto owned = std::make_unique<Sink>();
        Sink* raw = owned.get();
        // A failed install would leave the tests blind to every log line, so the process stops
        // rather than pass vacuously.
        if (!log::install_sink(std::move(owned))) std::abort();
        return raw;
    }();
    return *s;
}

// The control box mode flag is global, so it is cleared both before and after each test; otherwise
// the test that sets it would change the pair table seen by the next one.
class Decoders : public ::testing::Test {
protected:
    void SetUp() override {
        sink();
        log::set_max_level(log::LevelFilter::Debug);
        // Discards lines left over from earlier tests, so each test sees only its own records.
        sink().take();
        edu_control_box_mode().store(false);
    }
    void TearDown() override { edu_control_box_mode().store(false); }
};

using Bytes = std::vector<std::uint8_t>;

// Folds success and failure into one string (the variant name, or the error text) so one table
// column can hold either outcome.
std::string outcome(const ParseResult<KestoMessage>& r) {
    return r.ok() ? std::string(r.value().variant_name()) : r.error().text();
}
std::string outcome(const ParseResult<CorvaneMessage>& r) {
    return r.ok() ? std::string(r.value().variant_name()) : r.error().text();
}
std::string outcome(const ParseResult<SondralMessage>& r) {
    return r.ok() ? std::string(r.value().variant_name()) : r.error().text();
}

}  // namespace

TEST_F(Decoders, KitPairs) {
    const Bytes garbage = {0x00, 0xff};  // not valid protobuf: a rejected pair never reads it
    struct Case { std::uint8_t src, dst; const char* result; };
    const Case cases[] = {
        {1, 2, "App2Dongle"}, {1, 3, "App2Sensor"}, {2, 1, "Dongle2App"}, {3, 1, "Sensor2App"},
        {1, 1, "InvalidDestinationModule(Kesto, 1)"}, {1, 4, "InvalidDestinationModule(Kesto, 4)"},
        {1, 0, "InvalidDestinationModule(Kesto, 0)"}, {0, 1, "InvalidSourceModule(Kesto, 0)"},
        {255, 1, "InvalidSourceModule(Kesto, 255)"}, {2, 3, "InvalidModule(Kesto, 2, 3)"},
        {3, 2, "InvalidModule(Kesto, 3, 2)"}, {4, 7, "InvalidModule(Kesto, 4, 7)"},
        {2, 2, "InvalidModule(Kesto, 2, 2)"},
    };
    // Each pair is tried first with an empty payload, which is always valid protobuf, so a failure
    // can only come from the pair.
    for (const auto& c : cases) {
        const auto ok = KestoMessage::decode(c.src, c.dst, {});
        EXPECT_EQ(outcome(ok), c.result) << int(c.src) << "," << int(c.dst);
        // A rejected pair gives the same error with an unparsable payload, which shows the payload
        // is never read for it.
        if (!ok.ok()) {
            EXPECT_EQ(outcome(KestoMessage::decode(c.src, c.dst, garbage)), c.result);
        }
    }
    EXPECT_TRUE(sink().take().empty());  // pair errors log nothing

    // With the mode on, only the pairs involving module 3 change their message; (1, 2) and (2, 1)
    // keep theirs.
    edu_control_box_mode().store(true);
    EXPECT_EQ(outcome(KestoMessage::decode(1, 3, {})), "AppToCtrlBox");
    EXPECT_EQ(outcome(KestoMessage::decode(3, 1, {})), "CtrlBoxToApp");
    EXPECT_EQ(outcome(KestoMessage::decode(1, 2, {})), "App2Dongle");
    EXPECT_EQ(outcome(KestoMessage::decode(2, 1, {})), "Dongle2App");
}

TEST_F(Decoders, KitEmptyPayloadIsEmptyMessage) {
    const auto r = KestoMessage::decode(1, 2, {});
    ASSERT_TRUE(r.ok());
    const auto* m = r.value().get_if<KestoVariant::App2Dongle>();
    ASSERT_NE(m, nullptr);
    // An empty payload gives a default message: nothing set, so it serializes to zero bytes.
    EXPECT_EQ(m->ByteSizeLong(), 0u);
    EXPECT_FALSE(m->has_device_info());
}

TEST_F(Decoders, HandPairs) {
    const Bytes garbage = {0x00};
    struct Case { std::uint8_t src, dst; const char* result; };
    const Case cases[] = {
        {1, 2, "Mcu2Mtr"}, {1, 3, "Mcu2AppStd"}, {2, 1, "Mtr2Mcu"}, {2, 3, "Mtr2App"},
        {3, 1, "App2McuStd"}, {3, 2, "App2Mtr"}, {10, 1, "Mtr2Mcu"}, {253, 1, "Mtr2Mcu"},
        {10, 3, "Mtr2App"}, {200, 3, "Mtr2App"},
        {254, 1, "InvalidModule(Corvane, 254, 1)"}, {9, 3, "InvalidModule(Corvane, 9, 3)"},
        {3, 10, "InvalidModule(Corvane, 3, 10)"}, {1, 10, "InvalidModule(Corvane, 1, 10)"},
        {2, 2, "InvalidModule(Corvane, 2, 2)"}, {1, 0, "InvalidModule(Corvane, 1, 0)"},
        {10, 11, "InvalidModule(Corvane, 10, 11)"}, {0, 3, "InvalidModule(Corvane, 0, 3)"},
        {3, 3, "InvalidModule(Corvane, 3, 3)"}, {2, 255, "InvalidModule(Corvane, 2, 255)"},
        {1, 1, "InvalidModule(Corvane, 1, 1)"}, {4, 1, "InvalidModule(Corvane, 4, 1)"},
    };
    // The table shows that Corvane sources 10 to 253 act like module 2 toward destinations 1 and
    // 3, while 9 and 254 are refused, and that every refusal uses the InvalidModule form.
    for (const auto& c : cases) {
        const auto r = CorvaneMessage::decode(c.src, c.dst, {});
        EXPECT_EQ(outcome(r), c.result) << int(c.src) << "," << int(c.dst);
        if (!r.ok()) {
            EXPECT_EQ(outcome(CorvaneMessage::decode(c.src, c.dst, garbage)), c.result);
        }
    }
    EXPECT_TRUE(sink().take().empty());

    // The premium variants are never produced: (3, 1) and (1, 3) are the standard messages.
    hand::UAppToMainPrem prem;
    // Premium bytes on the (3, 1) pair still decode, as the standard message.
    const auto r = CorvaneMessage::decode(3, 1, serialized(prem));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().variant(), CorvaneVariant::App2McuStd);
}

TEST_F(Decoders, EegCapPairs) {
    const Bytes garbage = {0x00};
    struct Case { std::uint8_t src, dst; const char* result; };
    const Case cases[] = {
        {2, 1, "App2Ble"}, {2, 0, "App2Mcu"}, {1, 2, "Ble2App"}, {0, 2, "Mcu2App"},
        {2, 2, "InvalidDestinationModule(Sondral, 2)"}, {2, 5, "InvalidDestinationModule(Sondral, 5)"},
        {3, 2, "InvalidSourceModule(Sondral, 3)"}, {0, 1, "InvalidModule(Sondral, 0, 1)"},
        {1, 0, "InvalidModule(Sondral, 1, 0)"}, {7, 9, "InvalidModule(Sondral, 7, 9)"},
    };
    // Unlike the other two families, Sondral is reached through the free function parse_message.
    for (const auto& c : cases) {
        const auto r = parse_message(c.src, c.dst, {});
        EXPECT_EQ(outcome(r), c.result) << int(c.src) << "," << int(c.dst);
        if (!r.ok()) {
            EXPECT_EQ(outcome(parse_message(c.src, c.dst, garbage)), c.result);
        }
    }
    EXPECT_TRUE(sink().take().empty());

    // Protobuf records: tag 0x08 is field 1 as a varint with value 7 (msg_id), and tag 0x10 is
    // field 2 as a varint with value 1 (err).
    const Bytes payload = {0x08, 0x07, 0x10, 0x01};
    const auto r = parse_message(0, 2, payload);
    ASSERT_TRUE(r.ok());
    const auto* main = r.value().get_if<SondralVariant::Mcu2App>();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->msg_id(), 7u);
    EXPECT_EQ(main->err(), 1);

    // An undeclared field number (9, varint) is skipped.
    const Bytes unknown = {0x48, 0x05, 0x08, 0x02};
    // The tag 0x48 is field 9 with wire type 0; its value 5 is skipped, and 0x08 0x02 then sets
    // msg_id to 2.
    const auto skipped = parse_message(0, 2, unknown);
    ASSERT_TRUE(skipped.ok());
    EXPECT_EQ(skipped.value().get_if<SondralVariant::Mcu2App>()->msg_id(), 2u);
}

TEST_F(Decoders, DecodeFailuresLogOneLineAndCarryTheCodecError) {
    struct Case {
        std::string family;
        std::uint8_t src, dst;
        Bytes payload;
        std::string error;
        std::string log;
    };
    // Worked payloads: 10 (0x0A) is field 1 as length-delimited where a varint is expected; 14
    // (0x0e) carries wire type 6 and 15 (0x0f) wire type 7, neither of which exists; 0x08 0x80
    // ends inside a varint; 0x1A 0x05 0x41 declares 5 bytes but supplies 1.
    const Case cases[] = {
        {"kit", 1, 2, {10},
         R"j(DecodingError(DecodeError { description: "invalid wire type: LengthDelimited (expected Varint)", stack: [("AppDongle", "msg_id")] }))j",
         "Decoding error for type qn_device_sdk::generated::edu_proto::AppDongle: [10]"},
        {"kit", 3, 1, {0x00, 0x01},
         R"j(DecodingError(DecodeError { description: "invalid tag value: 0", stack: [] }))j",
         "Decoding error for type qn_device_sdk::generated::edu_proto::SensorApp: [0, 1]"},
        {"kit", 2, 1, {0x0e},
         R"j(DecodingError(DecodeError { description: "invalid wire type value: 6", stack: [] }))j",
         "Decoding error for type qn_device_sdk::generated::edu_proto::DongleApp: [14]"},
        {"kit", 1, 3, {0x08, 0x80},
         R"j(DecodingError(DecodeError { description: "invalid varint", stack: [("AppSensor", "msg_id")] }))j",
         "Decoding error for type qn_device_sdk::generated::edu_proto::AppSensor: [8, 128]"},
        {"eeg", 1, 2, {0x1A, 0x05, 0x41},
         R"j(DecodingError(DecodeError { description: "buffer underflow", stack: [("BleApp", "device_info")] }))j",
         "Decoding error for type qn_device_sdk::generated::eeg_cap_proto::BleApp: [26, 5, 65]"},
        {"eeg", 1, 2, {0x0A, 0x00},
         R"j(DecodingError(DecodeError { description: "invalid wire type: LengthDelimited (expected Varint)", stack: [("BleApp", "msg_id")] }))j",
         "Decoding error for type qn_device_sdk::generated::eeg_cap_proto::BleApp: [10, 0]"},
        {"hand", 2, 3, {0x0f},
         R"j(DecodingError(DecodeError { description: "invalid wire type value: 7", stack: [] }))j",
         "Decoding error for type qn_device_sdk::generated::corvane_proto::UMtrToApp: [15]"},
        {"hand", 1, 2, {0x00},
         R"j(DecodingError(DecodeError { description: "invalid tag value: 0", stack: [] }))j",
         "Decoding error for type qn_device_sdk::generated::corvane_proto::UMainToMtr: [0]"},
    };
    // Only the branch whose family matches the row runs, so each row produces exactly one decode
    // and one log line.
    for (const auto& c : cases) {
        std::string error;
        if (c.family == "kit") error = outcome(KestoMessage::decode(c.src, c.dst, c.payload));
        if (c.family == "eeg") error = outcome(parse_message(c.src, c.dst, c.payload));
        if (c.family == "hand") error = outcome(CorvaneMessage::decode(c.src, c.dst, c.payload));
        EXPECT_EQ(error, c.error);
        // Each failure logs exactly one Error line under the enums target, naming the generated
        // type and listing the payload bytes in decimal.
        const auto lines = sink().take();
        ASSERT_EQ(lines.size(), 1u) << c.log;
        EXPECT_EQ(lines[0].level, log::Level::Error);
        EXPECT_EQ(lines[0].target, "qn_device_sdk::proto::enums");
        EXPECT_EQ(lines[0].message, c.log);
    }

    // The error travels as a value too.
    const Bytes one = {10};
    const auto r = KestoMessage::decode(1, 2, one);
    ASSERT_FALSE(r.ok());
    // The stack holds one entry here, the (AppDongle, msg_id) frame that the first row's text
    // shows for the same payload.
    const auto* decoding = r.error().get_if<ParseError::DecodingError>();
    ASSERT_NE(decoding, nullptr);
    EXPECT_EQ(decoding->error.stack.size(), 1u);
    sink().take();

    // Logging switched off: no line, same error.
    log::set_max_level(log::LevelFilter::Off);
    EXPECT_FALSE(KestoMessage::decode(1, 2, one).ok());
    // The level is restored before draining, so the empty result shows that the decode itself
    // wrote nothing while logging was off.
    log::set_max_level(log::LevelFilter::Debug);
    EXPECT_TRUE(sink().take().empty());
}

TEST_F(Decoders, ParseMessageTraceLine) {
    // Only at Trace does parse_message emit its call line, which gives src, dst and the payload
    // bytes in decimal.
    log::set_max_level(log::LevelFilter::Trace);
    const Bytes payload = {8, 7};
    EXPECT_TRUE(parse_message(0, 2, payload).ok());
    const auto lines = sink().take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Trace);
    EXPECT_EQ(lines[0].target, "qn_device_sdk::proto::eeg_cap::msg_builder");
    EXPECT_EQ(lines[0].message, "parse_message: 0, 2, [8, 7]");
}

TEST_F(Decoders, OnlyThePairChoosesTheMessage) {
    // A UMtrToMain sent on the pair of UMtrToApp is decoded as UMtrToApp.
    hand::UMtrToMain main;
    main.mutable_button_event()->set_timestamp(5);  // field 3 record: {0x10, 5}
    const auto r = CorvaneMessage::decode(2, 3, serialized(main));
    // UMtrToApp field 3 is device_info_feedback (a message): the inner record 0x10 0x05 is its
    // field 2 (fw_version, a text) sent as a varint.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              R"j(DecodingError(DecodeError { description: "invalid wire type: Varint (expected LengthDelimited)", stack: [("DeprecatedDevInfoFeedback", "fw_version"), ("UMtrToApp", "device_info_feedback")] }))j");
    sink().take();

    // A field number the pair's message lacks is skipped.
    kit::AppSensor sensor;
    sensor.set_msg_id(3);
    // Field 30 is unknown to AppDongle and is skipped, while field 1 (msg_id 3) is shared and read
    // normally.
    sensor.mutable_ppg_config()->set_ppg_mode(En{1});  // field 30, unknown to AppDongle
    const auto dongle = KestoMessage::decode(1, 2, serialized(sensor));
    ASSERT_TRUE(dongle.ok());
    EXPECT_EQ(dongle.value().get_if<KestoVariant::App2Dongle>()->msg_id(), 3u);
}

TEST_F(Decoders, DecodePayloadHook) {
    kit::SensorApp sensor;
    sensor.mutable_afe_data()->set_seq_num(1);
    // The FrameInfo fields after the family are a header value (3 is reported as an unsupported
    // header version below), then the source and destination modules; Kesto frames carry no JSON.
    const auto kit_frame = decode_payload(FrameInfo{MsgType::Kesto, 2, 3, 1}, serialized(sensor));
    ASSERT_TRUE(kit_frame.ok());
    EXPECT_FALSE(kit_frame.value().json.has_value());
    EXPECT_EQ(kit_frame.value().message.variant_name(), "Sensor2App");

    // An empty Sondral payload decodes without error to the Mcu2App variant, again without JSON.
    const auto eeg_frame = decode_payload(FrameInfo{MsgType::Sondral, 2, 0, 2}, {});
    ASSERT_TRUE(eeg_frame.ok());
    EXPECT_EQ(eeg_frame.value().message.family(), Family::Sondral);
    EXPECT_FALSE(eeg_frame.value().json.has_value());

    hand::UMtrToApp reply;
    reply.mutable_ota_resp()->set_cmd_code(En{1});
    // Only Corvane frames get a JSON rendering, and an enum value is written by its name.
    const auto hand_frame = decode_payload(FrameInfo{MsgType::Corvane, 0, 2, 3}, serialized(reply));
    ASSERT_TRUE(hand_frame.ok());
    ASSERT_TRUE(hand_frame.value().json.has_value());
    EXPECT_EQ(*hand_frame.value().json, R"({"Corvane":{"Mtr2App":{"otaResp":{"cmdCode":"OTACMD_ENTER_OTA"}}}})");

    // Value 4 has no name in the enum, so the JSON step fails and the whole decode fails with it.
    reply.mutable_ota_resp()->set_cmd_code(En{4});
    const auto bad_hand = decode_payload(FrameInfo{MsgType::Corvane, 0, 2, 3}, serialized(reply));
    ASSERT_FALSE(bad_hand.ok());
    EXPECT_EQ(bad_hand.error().message(), R"(JsonError(Error("Invalid variant 4", line: 0, column: 0)))");

    // The rows show that Pallowen and Quendar are refused outright, that a header value outside
    // what a family accepts gives UnknownProtoType, that Kesto 3 gives UnsupportedHeaderVersion
    // instead, and that pair errors come through unchanged.
    struct Case { FrameInfo frame; const char* error; };
    const Case cases[] = {
        {{MsgType::Pallowen, 1, 1, 2}, "UnknownProtoType(Pallowen)"},
        {{MsgType::Quendar, 2, 1, 2}, "UnknownProtoType(Quendar)"},
        {{MsgType::Kesto, 0, 1, 2}, "UnknownProtoType(Kesto)"},
        {{MsgType::Corvane, 2, 1, 2}, "UnknownProtoType(Corvane)"},
        {{MsgType::Kesto, 3, 1, 2}, "UnsupportedHeaderVersion(Kesto, 3)"},
        {{MsgType::Kesto, 2, 4, 7}, "InvalidModule(Kesto, 4, 7)"},
        {{MsgType::Corvane, 0, 254, 1}, "InvalidModule(Corvane, 254, 1)"},
        {{MsgType::Sondral, 2, 5, 2}, "InvalidSourceModule(Sondral, 5)"},
    };
    for (const auto& c : cases) {
        const auto r = decode_payload(c.frame, {});
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
    }
}

TEST_F(Decoders, MsgParserEndToEnd) {
    std::vector<std::pair<std::string, ParsedMessage>> published;
    // The callback receives the parser's id with each message, so the test can check which parser
    // published it.
    MsgParser kit_parser = make_msg_parser("kit-1", MsgType::Kesto, [&](const std::string& id, ParsedMessage&& m) {
        published.emplace_back(id, std::move(m));
    });
    const MsgBuilder kit_builder(MsgType::Kesto);
    kit::SensorApp sensor;
    sensor.mutable_afe_data()->add_channel_adc_value("xyz");
    auto frames = kit_builder.build_frame(serialized(sensor), 3, 1);
    // A frame on the refused pair (4, 7) follows the good one in the same buffer: the parser must
    // publish the first, log the second and keep going.
    const auto bad = kit_builder.build_frame(serialized(sensor), 4, 7);
    frames.insert(frames.end(), bad.begin(), bad.end());
    kit_parser.receive_data(frames);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].first, "kit-1");
    std::string json;
    // write_json returns false when it succeeds, and the bytes field is written as base64 text.
    ASSERT_FALSE(write_json(published[0].second, json));
    EXPECT_EQ(json, R"({"Kesto":{"Sensor2App":{"afeData":{"channelAdcValue":["eHl6"]}}}})");
    bool saw_error = false;
    for (const auto& l : sink().take()) {
        if (l.message == "Failed to parse message, error: InvalidModule(Kesto, 4, 7)") saw_error = true;
    }
    EXPECT_TRUE(saw_error);

    // Hand frames: logged as JSON at Debug, and dropped when the JSON cannot be written.
    published.clear();
    MsgParser hand_parser = make_msg_parser("hand", MsgType::Corvane, [&](const std::string& id, ParsedMessage&& m) {
        published.emplace_back(id, std::move(m));
    });
    const MsgBuilder hand_builder(MsgType::Corvane);
    hand::UMtrToApp good;
    good.mutable_ota_resp()->mutable_cmd_extra_info()->set_next_offset_expected(0);
    hand::UMtrToApp unlisted;
    // Status 15 has no enum name, so this message cannot be written as JSON and is dropped, while
    // the good frame after it is still published.
    unlisted.mutable_ota_resp()->set_cmd_status(En{15});
    auto hand_frames = hand_builder.build_frame(serialized(unlisted), 2, 3);
    const auto good_frame = hand_builder.build_frame(serialized(good), 2, 3);
    hand_frames.insert(hand_frames.end(), good_frame.begin(), good_frame.end());
    hand_parser.receive_data(hand_frames);
    ASSERT_EQ(published.size(), 1u);
    // Only the first 25 characters are compared, which fixes the family, the variant and the
    // message type without depending on how the field values are printed.
    EXPECT_EQ(debug_text(published[0].second).substr(0, 25), "Corvane(Mtr2App(UMtrToApp");
    std::vector<std::string> messages;
    for (const auto& l : sink().take()) messages.push_back(l.message);
    const std::vector<std::string> expected = {
        R"(Failed to parse message, error: JsonError(Error("Invalid variant 15", line: 0, column: 0)))",
        R"(Decoded message: {"Corvane":{"Mtr2App":{"otaResp":{"cmdExtraInfo":{"nextOffsetExpected":0}}}}})",
    };
    for (const auto& e : expected) {
        EXPECT_NE(std::find(messages.begin(), messages.end(), e), messages.end()) << e;
    }
}

TEST_F(Decoders, HandFramesAreCheckedWithoutTheirJsonWhenDebugIsOff) {
    // Without the Debug line the document is not needed, but a message it could not be written
    // for is still dropped with the writer's error.
    log::set_max_level(log::LevelFilter::Info);
    std::vector<ParsedMessage> published;
    MsgParser parser = make_msg_parser("hand", MsgType::Corvane, [&](const std::string&, ParsedMessage&& m) {
        published.push_back(std::move(m));
    });
    const MsgBuilder builder(MsgType::Corvane);
    hand::UMtrToApp unlisted;
    unlisted.mutable_hand_info_resp()->mutable_finger_fault()->add_finger_fault_status(En{1});
    // The repeated field holds one named value (1) and one unnamed value (77); the unnamed one
    // alone makes the message fail.
    unlisted.mutable_hand_info_resp()->mutable_finger_fault()->add_finger_fault_status(En{77});
    hand::UMtrToApp good;
    good.mutable_ota_resp()->set_cmd_code(En{1});
    auto frames = builder.build_frame(serialized(unlisted), 2, 3);
    const auto good_frame = builder.build_frame(serialized(good), 2, 3);
    frames.insert(frames.end(), good_frame.begin(), good_frame.end());
    parser.receive_data(frames);
    // Restored before the checks, so later lines are logged as in the other tests; the parse has
    // already run at Info.
    log::set_max_level(log::LevelFilter::Debug);

    ASSERT_EQ(published.size(), 1u);
    std::string json;
    ASSERT_FALSE(write_json(published[0], json));
    EXPECT_EQ(json, R"({"Corvane":{"Mtr2App":{"otaResp":{"cmdCode":"OTACMD_ENTER_OTA"}}}})");
    std::vector<std::string> messages;
    for (const auto& l : sink().take()) messages.push_back(l.message);
    const std::vector<std::string> expected = {
        R"(Failed to parse message, error: JsonError(Error("Invalid variant 77", line: 0, column: 0)))",
    };
    // An exact comparison: at Info the drop's error is the only line, and no Decoded message line
    // appears for the good frame.
    EXPECT_EQ(messages, expected);
}
