/*
 * Tests ParsedMessage, the value that holds one Kesto, Sondral or Corvane family message, each of
 * which holds one named variant around a generated protobuf message. Debug text nests as
 * Family(Variant(Message { ... })), and JSON nests the same way as {"Family":{"Variant":{...}}}.
 * The tests check the size bound, debug text and fmt output, the two JSON entry points, and deep
 * copy and assignment. They also check every listed ParseError alternative's text, fmt output and
 * tag. write_json reports failure through a returned value that tests true and carries ->message,
 * while to_json returns a result whose error is a ParseError.
 */
#include <string>
#include <type_traits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "parsed_test_util.hpp"
#include "proto/debug_text.hpp"
#include "proto/parsed_message.hpp"

using namespace qn::proto;
using namespace qn::proto::test;

namespace {

// Folds both writer outcomes into one comparable string, so a single EXPECT_EQ can pin either the
// JSON document or the writer's failure text.
std::string json_text(const ParsedMessage& m) {
    std::string out;
    if (auto error = write_json(m, out)) return "error: " + error->message;
    return out;
}

}  // namespace

// Each family message may use at most two pointer-sized words and ParsedMessage at most three. A
// nothrow move constructor lets standard containers move elements instead of copying them when
// they grow.
TEST(ParsedMessage, IsTwoTagsAndOnePointer) {
    EXPECT_LE(sizeof(KestoMessage), 2 * sizeof(void*));
    EXPECT_LE(sizeof(CorvaneMessage), 2 * sizeof(void*));
    EXPECT_LE(sizeof(ParsedMessage), 3 * sizeof(void*));
    EXPECT_TRUE(std::is_nothrow_move_constructible_v<ParsedMessage>);
}

TEST(ParsedMessage, DebugTexts) {
    eeg::BleApp ble;
    ble.set_msg_id(4);
    ble.set_wifi_status(En{3});
    // sondral() gives a pointer to the held family message and is dereferenced here because this
    // value holds a Sondral message.
    const ParsedMessage sondral(SondralMessage::make<SondralVariant::Ble2App>(ble));
    EXPECT_EQ(debug_text(*sondral.sondral()),
              "Ble2App(BleApp { msg_id: 4, error: ConfigErrSuccess, device_info: None, wifi_config: None, "
              "wifi_status: ConnSuccess, ota_resp: None })");
    // The ParsedMessage text adds only the Sondral(...) wrapper around the family message's own
    // debug text.
    EXPECT_EQ(debug_text(sondral), "Sondral(" + debug_text(*sondral.sondral()) + ")");

    const ParsedMessage hand(CorvaneMessage::make<CorvaneVariant::Mtr2App>(hand::UMtrToApp()));
    EXPECT_EQ(debug_text(hand), "Corvane(Mtr2App(" + debug_text(hand::UMtrToApp()) + "))");
    // fmt formatting must give exactly the debug text, both for a ParsedMessage here and for a
    // bare family message at the end of this test.
    EXPECT_EQ(fmt::format("{}", hand), debug_text(hand));

    const ParsedMessage box(KestoMessage::make<KestoVariant::CtrlBoxToApp>(kit::ControlBoxToApp()));
    // Only the prefix and suffix are pinned, so new ControlBoxToApp fields do not break this
    // check.
    EXPECT_TRUE(debug_text(box).starts_with("Kesto(CtrlBoxToApp(ControlBoxToApp { "));
    EXPECT_TRUE(debug_text(box).ends_with(" }))"));
    EXPECT_EQ(fmt::format("{}", *box.kesto()), debug_text(*box.kesto()));
}

// The table has one case per variant: six Kesto, four Sondral and eight Corvane. Every message is
// default-constructed, so each JSON body is the empty object {} and each debug text is checked
// only up to its opening brace.
TEST(ParsedMessage, EveryVariantNameInDebugAndJson) {
    struct Case { ParsedMessage message; std::string debug_prefix; std::string json; };
    hand::UMainToAppPrem prem;
    const Case cases[] = {
        {KestoMessage::make<KestoVariant::App2Dongle>(kit::AppDongle()), "Kesto(App2Dongle(AppDongle {",
         R"({"Kesto":{"App2Dongle":{}}})"},
        {KestoMessage::make<KestoVariant::Dongle2App>(kit::DongleApp()), "Kesto(Dongle2App(DongleApp {",
         R"({"Kesto":{"Dongle2App":{}}})"},
        {KestoMessage::make<KestoVariant::App2Sensor>(kit::AppSensor()), "Kesto(App2Sensor(AppSensor {",
         R"({"Kesto":{"App2Sensor":{}}})"},
        {KestoMessage::make<KestoVariant::Sensor2App>(kit::SensorApp()), "Kesto(Sensor2App(SensorApp {",
         R"({"Kesto":{"Sensor2App":{}}})"},
        {KestoMessage::make<KestoVariant::AppToCtrlBox>(kit::AppToControlBox()),
         "Kesto(AppToCtrlBox(AppToControlBox {", R"({"Kesto":{"AppToCtrlBox":{}}})"},
        {KestoMessage::make<KestoVariant::CtrlBoxToApp>(kit::ControlBoxToApp()),
         "Kesto(CtrlBoxToApp(ControlBoxToApp {", R"({"Kesto":{"CtrlBoxToApp":{}}})"},
        {SondralMessage::make<SondralVariant::App2Ble>(eeg::AppBle()), "Sondral(App2Ble(AppBle {",
         R"({"Sondral":{"App2Ble":{}}})"},
        {SondralMessage::make<SondralVariant::Ble2App>(eeg::BleApp()), "Sondral(Ble2App(BleApp {",
         R"({"Sondral":{"Ble2App":{}}})"},
        {SondralMessage::make<SondralVariant::App2Mcu>(eeg::AppMain()), "Sondral(App2Mcu(AppMain {",
         R"({"Sondral":{"App2Mcu":{}}})"},
        {SondralMessage::make<SondralVariant::Mcu2App>(eeg::MainApp()), "Sondral(Mcu2App(MainApp {",
         R"({"Sondral":{"Mcu2App":{}}})"},
        {CorvaneMessage::make<CorvaneVariant::App2Mtr>(hand::UAppToMtr()), "Corvane(App2Mtr(UAppToMtr {",
         R"({"Corvane":{"App2Mtr":{}}})"},
        {CorvaneMessage::make<CorvaneVariant::App2McuStd>(hand::UAppToMainStd()),
         "Corvane(App2McuStd(UAppToMainStd {", R"({"Corvane":{"App2McuStd":{}}})"},
        {CorvaneMessage::make<CorvaneVariant::App2McuPrem>(hand::UAppToMainPrem()),
         "Corvane(App2McuPrem(UAppToMainPrem {", R"({"Corvane":{"App2McuPrem":{}}})"},
        {CorvaneMessage::make<CorvaneVariant::Mtr2App>(hand::UMtrToApp()), "Corvane(Mtr2App(UMtrToApp {",
         R"({"Corvane":{"Mtr2App":{}}})"},
        {CorvaneMessage::make<CorvaneVariant::Mcu2AppStd>(hand::UMainToAppStd()),
         "Corvane(Mcu2AppStd(UMainToAppStd {", R"({"Corvane":{"Mcu2AppStd":{}}})"},
        {CorvaneMessage::make<CorvaneVariant::Mcu2AppPrem>(prem), "Corvane(Mcu2AppPrem(UMainToAppPrem {",
         R"({"Corvane":{"Mcu2AppPrem":{}}})"},
        {CorvaneMessage::make<CorvaneVariant::Mcu2Mtr>(hand::UMainToMtr()), "Corvane(Mcu2Mtr(UMainToMtr {",
         R"({"Corvane":{"Mcu2Mtr":{}}})"},
        {CorvaneMessage::make<CorvaneVariant::Mtr2Mcu>(hand::UMtrToMain()), "Corvane(Mtr2Mcu(UMtrToMain {",
         R"({"Corvane":{"Mtr2Mcu":{}}})"},
    };
    // Each case checks the debug prefix and the exact JSON, then checks that a copied
    // ParsedMessage prints identically.
    for (const auto& c : cases) {
        // The streamed text shows the whole debug text when the prefix check fails.
        EXPECT_TRUE(debug_text(c.message).starts_with(c.debug_prefix)) << debug_text(c.message);
        EXPECT_EQ(json_text(c.message), c.json);
        // A copy prints and writes the same.
        const ParsedMessage copy = c.message;
        EXPECT_EQ(debug_text(copy), debug_text(c.message));
    }
}

TEST(ParsedMessage, JsonDocuments) {
    kit::DongleApp dongle;
    dongle.set_msg_id(3);
    dongle.set_error(En{1});
    // JSON uses lowerCamel field names (msg_id becomes msgId) and the declared enum value name,
    // here "SUCCESS", as in protobuf's JSON mapping.
    EXPECT_EQ(json_text(KestoMessage::make<KestoVariant::Dongle2App>(dongle)),
              R"({"Kesto":{"Dongle2App":{"msgId":3,"error":"SUCCESS"}}})");

    eeg::MainApp main;
    main.set_msg_id(7);
    // The mutable_ calls create the eeg, data and sample_1 submessages, so each appears as a
    // nested object; sample_1 is written as sample1.
    main.mutable_eeg()->mutable_data()->mutable_sample_1()->set_timestamp(5);
    main.mutable_eeg()->mutable_data()->set_gain(En{2});
    const SondralMessage sondral = SondralMessage::make<SondralVariant::Mcu2App>(main);
    std::string family;
    // write_json on a bare family message omits the family wrapper; a false return means success.
    ASSERT_FALSE(write_json(sondral, family));
    EXPECT_EQ(family, R"({"Mcu2App":{"msgId":7,"eeg":{"data":{"sample1":{"timestamp":5},"gain":"EEG_GAIN_2"}}}})");
    // The ParsedMessage document is exactly the family document wrapped in {"Sondral": ...}.
    EXPECT_EQ(json_text(sondral), R"({"Sondral":)" + family + "}");

    hand::UMtrToApp bad;
    // OtaCmd declares no value 4 (see the debug-text tests). Debug text prints such a number raw,
    // but the JSON writer refuses it.
    bad.mutable_ota_resp()->set_cmd_code(En{4});
    const ParsedMessage bad_hand(CorvaneMessage::make<CorvaneVariant::Mtr2App>(bad));
    EXPECT_EQ(json_text(bad_hand), "error: Invalid variant 4");
    // to_json carries the same failure as a JsonError whose text has line and column both 0.
    const auto result = to_json(bad_hand);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), R"(JsonError(Error("Invalid variant 4", line: 0, column: 0)))");

    // A valid but empty message gives {} as the variant body.
    const auto good = to_json(ParsedMessage(CorvaneMessage::make<CorvaneVariant::Mcu2Mtr>(hand::UMainToMtr())));
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good.value(), R"({"Corvane":{"Mcu2Mtr":{}}})");
}

TEST(ParsedMessage, CopyIsDeepAndIndependent) {
    kit::SensorApp sensor;
    sensor.mutable_afe_data()->set_seq_num(11);
    sensor.mutable_afe_data()->add_channel_adc_value("abc");
    sensor.mutable_device_info()->set_model("kit");
    sensor.set_device_event(En{77});  // an unlisted number is copied and kept as it is

    auto original = std::make_unique<ParsedMessage>(KestoMessage::make<KestoVariant::Sensor2App>(sensor));
    const ParsedMessage copy = *original;
    // get_if returns the held message only when the variant matches; otherwise it returns nullptr,
    // as checked further down for Dongle2App.
    const auto* a = original->kesto()->get_if<KestoVariant::Sensor2App>();
    const auto* b = copy.kesto()->get_if<KestoVariant::Sensor2App>();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Distinct addresses for the message, its submessage and the buffers of a repeated bytes item
    // and a string show that the copy does not share storage with the original.
    EXPECT_NE(a, b);
    EXPECT_NE(&a->afe_data(), &b->afe_data());
    EXPECT_NE(a->afe_data().channel_adc_value(0).data(), b->afe_data().channel_adc_value(0).data());
    EXPECT_NE(a->device_info().model().data(), b->device_info().model().data());
    // Equal serialized bytes show that no field, including the unlisted enum number, was lost in
    // the copy.
    EXPECT_EQ(b->SerializeAsString(), sensor.SerializeAsString());
    EXPECT_EQ(b->device_event(), 77);
    const std::string before = debug_text(copy);
    original.reset();  // dropping one value leaves the copy intact (checked under ASan)
    EXPECT_EQ(debug_text(copy), before);
    // The accessors still answer correctly after the original is destroyed: another variant and
    // another family give nullptr.
    EXPECT_EQ(copy.kesto()->get_if<KestoVariant::Dongle2App>(), nullptr);
    EXPECT_EQ(copy.sondral(), nullptr);
    EXPECT_EQ(copy.family(), Family::Kesto);
    EXPECT_EQ(copy.family_name(), "Kesto");
    EXPECT_EQ(copy.variant_name(), "Sensor2App");
    // message() refers to the same held object that get_if returned.
    EXPECT_EQ(&copy.message(), b);

    // Empty texts, bytes and lists stay empty in a copy.
    const ParsedMessage empty(KestoMessage::make<KestoVariant::Sensor2App>(kit::SensorApp()));
    const ParsedMessage empty_copy = empty;
    // A size of 0 means copying set no field, not even an empty string or an empty list.
    EXPECT_EQ(empty_copy.message().ByteSizeLong(), 0u);

    // Assignment copies too.
    ParsedMessage assigned(CorvaneMessage::make<CorvaneVariant::Mtr2App>(hand::UMtrToApp()));
    // Assigning across families replaces the held Corvane message with a copy of the Kesto one.
    assigned = copy;
    EXPECT_EQ(debug_text(assigned), before);
}

// tag() numbers the ParseError alternatives from 0 to 7 in the order listed, and both
// DecodingError cases share tag 6. text() and fmt output must match exactly.
TEST(ParseError, TextForms) {
    // The decode stack holds (message, field) name pairs, printed as quoted tuples inside [...].
    DecodeError decode_error{"invalid wire type: LengthDelimited (expected Varint)", {{"AppDongle", "msg_id"}}};
    struct Case { ParseError error; std::string text; std::size_t tag; };
    const Case cases[] = {
        {ParseError::UnknownProtoType{MsgType::Pallowen}, "UnknownProtoType(Pallowen)", 0},
        {ParseError::UnsupportedHeaderVersion{MsgType::Kesto, 3}, "UnsupportedHeaderVersion(Kesto, 3)", 1},
        {ParseError::UnsupportedPayloadVersion{MsgType::TrevalinV1_5, 255}, "UnsupportedPayloadVersion(TrevalinV1_5, 255)", 2},
        {ParseError::InvalidSourceModule{MsgType::Sondral, 5}, "InvalidSourceModule(Sondral, 5)", 3},
        {ParseError::InvalidDestinationModule{MsgType::Kesto, 4}, "InvalidDestinationModule(Kesto, 4)", 4},
        {ParseError::InvalidModule{MsgType::Kesto, 4, 7}, "InvalidModule(Kesto, 4, 7)", 5},
        {ParseError::DecodingError{DecodeError{"invalid tag value: 0", {}}},
         R"j(DecodingError(DecodeError { description: "invalid tag value: 0", stack: [] }))j", 6},
        {ParseError::DecodingError{decode_error},
         R"j(DecodingError(DecodeError { description: "invalid wire type: LengthDelimited (expected Varint)", stack: [("AppDongle", "msg_id")] }))j",
         6},
        {ParseError::JsonError{invalid_variant(9)}, R"(JsonError(Error("Invalid variant 9", line: 0, column: 0)))", 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
        EXPECT_EQ(c.error.tag(), c.tag);
    }
}
