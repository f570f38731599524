/*
 * Exercises the JSON writer end to end: the float and double text layouts from append_json_float
 * and append_json_double, string escaping, base64 for bytes, enumeration names, which default
 * values are left out, and field order. Message cases go through json_of, which yields either the
 * document or "error: " plus the writer's message. Unlisted enumeration values must fail the whole
 * document. check_json must report the same result that write_json returns for the same message.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "parsed_test_util.hpp"
#include "proto/json_writer.hpp"

using namespace qn::proto;
using namespace qn::proto::test;

namespace {

// Used to show that every non-finite input, in single values and in lists, is written as null.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Writes into a fresh string, so each case sees only the text appended for its own value.
std::string float_text(float v) {
    std::string out;
    append_json_float(v, out);
    return out;
}

std::string double_text(double v) {
    std::string out;
    append_json_double(v, out);
    return out;
}

}  // namespace

// The layout follows the decimal exponent: from 1e-6 up to below 1e13 the digits are written in
// positional form, and whole numbers keep ".0". For example, 9999999e6 is 9.999999e12 and stays
// "9999999000000.0", while 1e13 becomes "1e13". Exponent form drops ".0" and never writes "+" or
// leading zeros in the exponent.
TEST(JsonFloat, LayoutByDecimalExponent) {
    struct Case { float value; const char* text; };
    const Case cases[] = {
        // whole numbers up to 13 digits keep ".0"
        {3.0f, "3.0"}, {250.0f, "250.0"}, {100.0f, "100.0"}, {2.0f, "2.0"}, {1.0f, "1.0"},
        {1e12f, "1000000000000.0"}, {9999999e6f, "9999999000000.0"},
        // decimal point inside the digits
        {12.5f, "12.5"}, {3.25f, "3.25"}, {123456.789f, "123456.79"}, {-0.5f, "-0.5"},
        // below 1, down to 1e-6
        {0.5f, "0.5"}, {0.1f, "0.1"}, {0.00125f, "0.00125"}, {0.000001f, "0.000001"},
        {-0.000015f, "-0.000015"},
        // exponent form outside [1e-6, 1e13)
        {1e20f, "1e20"}, {1.5e-7f, "1.5e-7"}, {1e-7f, "1e-7"}, {123456789012345.0f, "1.2345679e14"},
        {1e13f, "1e13"}, {1.5e13f, "1.5e13"}, {-2.5e15f, "-2.5e15"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        // zero keeps its sign; non-finite values are null
        {0.0f, "0.0"}, {-0.0f, "-0.0"}, {kNaN, "null"}, {kInf, "null"}, {-kInf, "null"},
    };
    // Streaming the expected text names the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

TEST(JsonFloat, DigitsOfTheFloatNotOfItsWidening) {
    // 0.1f widened to double is 0.100000001490116...; the float's own shortest digits are "1".
    EXPECT_EQ(float_text(0.1f), "0.1");
    // The double printer gives all 17 significant digits of the widened value, because its
    // shortest round-trip form is that long.
    EXPECT_EQ(double_text(static_cast<double>(0.1f)), "0.10000000149011612");
    EXPECT_EQ(double_text(0.1), "0.1");
    EXPECT_EQ(double_text(1e100), "1e100");
    // NaN is written as null for doubles too.
    EXPECT_EQ(double_text(std::nan("")), "null");
}

// The loop starts at the smallest subnormal and stops below 0x7f800000, the bit pattern of
// +infinity. With a step of 0x12345 it samples about 28,700 positive finite floats across every
// exponent.
TEST(JsonFloat, EveryLayoutReadsBack) {
    // Walk float bit patterns across the whole range: the text must parse back to the same float.
    for (std::uint32_t bits = 1; bits < 0x7f800000u; bits += 0x00012345u) {
        float v;
        // memcpy reinterprets the bits without breaking aliasing rules.
        std::memcpy(&v, &bits, sizeof v);
        const std::string text = float_text(v);
        // The text must read back through strtof to exactly the same float, so the shortest digits
        // are never too short.
        EXPECT_EQ(std::strtof(text.c_str(), nullptr), v) << text;
        // Every finite output carries a '.' or an 'e', so it never reads as a bare integer.
        EXPECT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos) << text;
    }
}

TEST(JsonWriter, TextEscapes) {
    kit::DeviceInfo info;
    // The explicit length 18 keeps the trailing NUL, which a plain C string would cut off.
    info.set_model(std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f \xc3\xa9\0", 18));
    EXPECT_EQ(json_of(info), R"({"model":"q\"b\\s/\b\f\n\r\t\u0001\u001f)" "\x7f \xc3\xa9\\u0000\"}");
    info.set_model("line\nquote\"one\x01");
    EXPECT_EQ(json_of(info), R"({"model":"line\nquote\"one\u0001"})");
}

TEST(JsonWriter, HandMessages) {
    struct Case { std::string name; std::string json; };
    std::vector<Case> cases;
    auto add = [&](std::string name, const google::protobuf::Message& m) { cases.push_back({std::move(name), json_of(m)}); };

    hand::UAppToMtr enter;
    enter.mutable_ota_operation_request()->set_cmd_code(En{1});
    add(R"({"otaOperationRequest":{"cmdCode":"OTACMD_ENTER_OTA"}})", enter);

    hand::UAppToMtr data;
    data.mutable_ota_operation_request()->set_cmd_code(En{3});
    // Bytes are written in base64: 01 02 03 becomes "AQID".
    data.mutable_ota_operation_request()->mutable_firmware_data()->set_data(std::string("\x01\x02\x03", 3));
    add(R"({"otaOperationRequest":{"cmdCode":"OTACMD_SEND_FW_DATA","firmwareData":{"data":"AQID"}}})", data);

    hand::UAppToMtr empty_req;
    // Merely creating the sub-message makes it present, so it is written as {}.
    empty_req.mutable_ota_operation_request();
    add(R"({"otaOperationRequest":{}})", empty_req);

    hand::MtrOtaResp resp;
    resp.set_cmd_code(En{2});
    resp.set_cmd_status(En{9});
    resp.mutable_cmd_extra_info()->set_firmware_info_errcode(En{3});
    add(R"({"cmdCode":"OTACMD_SEND_FW_INFO","cmdStatus":"ERR_FW_INFO_WRONG","cmdExtraInfo":{"firmwareInfoErrcode":"FW_CRC"}})", resp);

    hand::MtrOtaResp offset0;
    // A oneof member is written even at zero, because being chosen counts as presence.
    offset0.mutable_cmd_extra_info()->set_next_offset_expected(0);
    add(R"({"cmdExtraInfo":{"nextOffsetExpected":0}})", offset0);

    hand::MtrOtaResp errcode0;
    errcode0.mutable_cmd_extra_info()->set_firmware_info_errcode(En{0});
    add(R"({"cmdExtraInfo":{"firmwareInfoErrcode":"UNUSED"}})", errcode0);

    hand::MtrOtaResp no_choice;
    // A oneof with no member chosen leaves an empty object.
    no_choice.mutable_cmd_extra_info();
    add(R"({"cmdExtraInfo":{}})", no_choice);

    hand::BuildInfo build;
    build.set_timestamp(42);
    // 64-bit integers are written as quoted strings. 5000000000 also checks values above 32 bits.
    add(R"({"timestamp":"42"})", build);
    build.set_timestamp(5000000000ull);
    build.set_is_debug(true);
    add(R"({"timestamp":"5000000000","isDebug":true})", build);
    build.Clear();
    add("{}", build);

    hand::BatVoltResp volt;
    add("{}", volt);
    // Negative zero counts as the default and is left out, although float_text alone writes
    // "-0.0".
    volt.set_bat_volt(-0.0f);
    add("{}", volt);
    volt.set_bat_volt(3.0f);
    add(R"({"batVolt":3.0})", volt);
    volt.set_bat_volt(-0.5f);
    add(R"({"batVolt":-0.5})", volt);
    volt.set_bat_volt(kNaN);
    // NaN is not the default, so the field is written, as null.
    add(R"({"batVolt":null})", volt);

    hand::ImuCmd imu;
    imu.set_set_acc_sr(En{16});
    add(R"({"setAccSr":"ACC_SR_12_5"})", imu);
    // The listed values need not be contiguous: 16 and 240 both have names.
    imu.set_set_acc_sr(En{240});
    add(R"({"setAccSr":"ACC_POWER_DOWN"})", imu);

    hand::UMainToMtr reqs;
    reqs.mutable_bat_volt_req();
    reqs.mutable_button_req()->set_req(true);
    add(R"({"batVoltReq":{},"buttonReq":{"req":true}})", reqs);

    hand::MtrMovementResp movement;
    movement.add_motor_movement(En{0});
    movement.add_motor_movement(En{3});
    // Repeated enumerations become an array of names in element order.
    add(R"({"motorMovement":["IDLE","STALL"]})", movement);

    hand::FirmwareData bytes;
    bytes.set_data("a");
    // The three lengths cover two '=' of padding, one, and none.
    add(R"({"data":"YQ=="})", bytes);
    bytes.set_data("ab");
    add(R"({"data":"YWI="})", bytes);
    bytes.set_data("abc");
    add(R"({"data":"YWJj"})", bytes);

    hand::FingerFault faults;
    faults.add_finger_fault_status(En{127});
    faults.add_finger_fault_status(En{0});
    // Inside a list a zero value is kept and named, unlike a singular default.
    add(R"({"fingerFaultStatus":["NO_FAULT_DETECTED","UNUSED"]})", faults);

    for (const auto& c : cases) EXPECT_EQ(c.json, c.name);
}

TEST(JsonWriter, EegCapMessages) {
    eeg::MainApp main;
    main.set_msg_id(7);
    auto* data = main.mutable_eeg()->mutable_data();
    data->mutable_sample_1()->set_timestamp(5);
    data->set_gain(En{2});
    // Field names such as sample_1 become camelCase keys like sample1, and keys follow declaration
    // order.
    EXPECT_EQ(json_of(main), R"({"msgId":7,"eeg":{"data":{"sample1":{"timestamp":5},"gain":"EEG_GAIN_2"}}})");

    eeg::AppBle ble;
    ble.set_msg_id(3);
    EXPECT_EQ(json_of(ble), R"({"msgId":3})");

    eeg::AppMain req;
    req.mutable_eeg();
    EXPECT_EQ(json_of(req), R"({"eeg":{}})");
    req.mutable_eeg()->mutable_enable();
    EXPECT_EQ(json_of(req), R"({"eeg":{"enable":{}}})");
    req.mutable_eeg()->mutable_enable()->set_value(true);
    EXPECT_EQ(json_of(req), R"({"eeg":{"enable":{"value":true}}})");

    eeg::EegData chip;
    chip.set_lead_off_chip(En{4});
    EXPECT_EQ(json_of(chip), R"({"leadOffChip":"CHIP_4"})");

    eeg::BleApp status;
    status.set_wifi_status(En{4});
    EXPECT_EQ(json_of(status), R"({"wifiStatus":"CONN_FAIL"})");

    eeg::ImuValue value;
    value.set_cord_x(kNaN);
    EXPECT_EQ(json_of(value), R"({"cordX":null})");
    value.set_cord_x(-0.0f);
    // Setting -0.0 after NaN drops the field again.
    EXPECT_EQ(json_of(value), "{}");
    value.set_cord_x(1.0f);
    EXPECT_EQ(json_of(value), R"({"cordX":1.0})");

    eeg::EegSample sample;
    EXPECT_EQ(json_of(sample), "{}");
    sample.set_data(std::string(108, '\x5a'));
    const std::string sample_json = json_of(sample);
    // 108 bytes are 36 groups of three, which make 144 base64 characters with no padding.
    EXPECT_EQ(sample_json.size(), std::string(R"({"data":""})").size() + 144);

    eeg::WpaConfig wpa;
    wpa.set_password("p\"w");
    EXPECT_EQ(json_of(wpa), R"({"password":"p\"w"})");

    eeg::OtaData ota;
    ota.set_finished(false);
    // A false bool is the default and is left out.
    EXPECT_EQ(json_of(ota), "{}");
    ota.set_finished(true);
    EXPECT_EQ(json_of(ota), R"({"finished":true})");

    eeg::EegConfig config;
    EXPECT_EQ(json_of(config), "{}");
    config.set_freq(En{1});
    config.set_gain(En{7});
    config.set_source(En{1});
    EXPECT_EQ(json_of(config), R"({"freq":"EEG_SR_250Hz","gain":"EEG_GAIN_24","source":"NORMAL"})");

    eeg::WiFiConfig wifi;
    wifi.mutable_band_40mhz();
    // The key band40mhz shows that a digit run followed by letters is not capitalised.
    EXPECT_EQ(json_of(wifi), R"({"band40mhz":{}})");
    wifi.mutable_band_40mhz()->set_value(5);
    EXPECT_EQ(json_of(wifi), R"({"band40mhz":{"value":5}})");
}

TEST(JsonWriter, KitMessages) {
    kit::AppSensor sensor;
    EXPECT_EQ(json_of(sensor), "{}");
    sensor.set_msg_id(7);
    sensor.set_msg_cmd(En{1});
    EXPECT_EQ(json_of(sensor), R"({"msgId":7,"msgCmd":"GET_DEVICE_INFO"})");
    sensor.set_msg_cmd(En{6});
    EXPECT_EQ(json_of(sensor), R"({"msgId":7,"msgCmd":"START_DATA_STREAM"})");

    kit::AppSensor afe;
    afe.mutable_afe_config();
    EXPECT_EQ(json_of(afe), R"({"afeConfig":{}})");
    afe.mutable_afe_config()->set_sample_rate(En{3});
    EXPECT_EQ(json_of(afe), R"({"afeConfig":{"sampleRate":"AFE_SR_250"}})");

    kit::PpgInfo ppg;
    ppg.set_chip(En{1});
    EXPECT_EQ(json_of(ppg), R"({"chip":"PPG_GH3011"})");

    kit::PortStat port;
    EXPECT_EQ(json_of(port), "{}");
    port.add_box_sensor_list(En{0});
    port.add_box_sensor_list(En{3});
    EXPECT_EQ(json_of(port), R"({"boxSensorList":["SENS_NONE","SENS_HALL"]})");

    kit::ControlBoxToApp box;
    box.mutable_port_stat();
    EXPECT_EQ(json_of(box), R"({"portStat":{}})");

    kit::DeviceSetupInfo setup;
    setup.mutable_usb_info();
    EXPECT_EQ(json_of(setup), R"({"usbInfo":{}})");

    kit::ImuConfResp imu_resp;
    imu_resp.set_acc_coefficient(-0.0f);
    EXPECT_EQ(json_of(imu_resp), "{}");
    imu_resp.set_acc_coefficient(kNaN);
    EXPECT_EQ(json_of(imu_resp), R"({"accCoefficient":null})");
    imu_resp.set_acc_coefficient(2.0f);
    EXPECT_EQ(json_of(imu_resp), R"({"accCoefficient":2.0})");

    kit::ImuData imu;
    imu.add_acc_correction_data(1.5f);
    imu.add_acc_correction_data(kInf);
    // Infinity inside a float list is written as null, and the other elements stay.
    EXPECT_EQ(json_of(imu), R"({"accCorrectionData":[1.5,null]})");

    kit::MagData mag;
    mag.add_mag_correction_data(1.0f);
    mag.add_mag_correction_data(kNaN);
    mag.add_mag_correction_data(0.0f);
    // 0.0 inside a list is kept, not dropped as a default.
    EXPECT_EQ(json_of(mag), R"({"magCorrectionData":[1.0,null,0.0]})");

    kit::RawData raw;
    raw.set_green1(-5);
    EXPECT_EQ(json_of(raw), R"({"green1":-5})");

    kit::AfeData adc;
    adc.set_seq_num(9);
    adc.add_channel_adc_value(std::string("\x01\x02\x03", 3));
    adc.add_channel_adc_value("");
    adc.add_channel_adc_value("\xff");
    // An empty bytes element becomes "", and the single byte 0xFF becomes "/w==".
    EXPECT_EQ(json_of(adc), R"({"seqNum":9,"channelAdcValue":["AQID","","/w=="]})");
}

// Any value with no listed name fails the whole document instead of writing a partial one. The
// message names the number.
TEST(JsonWriter, UnlistedEnumerationFailsTheDocument) {
    struct Case { std::string what; std::string result; };
    std::vector<Case> cases;

    hand::MtrOtaResp resp;
    resp.set_cmd_code(En{4});
    cases.push_back({"Invalid variant 4", json_of(resp)});
    // Resetting cmd_code to the listed 0 makes cmd_status the next failure.
    resp.set_cmd_code(En{0});
    resp.set_cmd_status(En{15});
    cases.push_back({"Invalid variant 15", json_of(resp)});

    hand::ImuCmd imu;
    // 17, 8 and 176 sit near the listed 16 and 240 but are not listed themselves.
    for (int bad : {17, 8, 176}) {
        imu.set_set_acc_sr(En{bad});
        cases.push_back({"Invalid variant " + std::to_string(bad), json_of(imu)});
    }

    hand::MtrMovementResp movement;
    movement.add_motor_movement(En{1});
    movement.add_motor_movement(En{9});
    cases.push_back({"Invalid variant 9", json_of(movement)});
    // Replacing the 9 with -1 shows that negative numbers appear in the message with their sign.
    movement.set_motor_movement(1, En{-1});
    cases.push_back({"Invalid variant -1", json_of(movement)});

    // deep inside nested messages
    hand::UMtrToApp deep;
    // 127 is listed, so the failure comes from the 5 two levels down.
    deep.mutable_hand_info_resp()->mutable_finger_fault()->add_finger_fault_status(En{127});
    deep.mutable_hand_info_resp()->mutable_finger_fault()->add_finger_fault_status(En{5});
    cases.push_back({"Invalid variant 5", json_of(deep)});

    hand::MtrOtaResp oneof;
    oneof.mutable_cmd_extra_info()->set_firmware_info_errcode(En{99});
    cases.push_back({"Invalid variant 99", json_of(oneof)});

    eeg::EegData data;
    data.set_gain(En{8});
    cases.push_back({"Invalid variant 8", json_of(data)});
    // Resetting gain to the listed 0 moves the failure to lead_off_chip.
    data.set_gain(En{0});
    data.set_lead_off_chip(En{5});
    cases.push_back({"Invalid variant 5", json_of(data)});

    eeg::BleApp ble;
    ble.set_error(En{4});
    cases.push_back({"Invalid variant 4", json_of(ble)});

    kit::AppSensor sensor;
    sensor.set_msg_cmd(En{5});
    cases.push_back({"Invalid variant 5", json_of(sensor)});
    sensor.set_msg_cmd(En{-1});
    cases.push_back({"Invalid variant -1", json_of(sensor)});

    kit::PpgInfo ppg;
    ppg.set_chip(En{2});
    cases.push_back({"Invalid variant 2", json_of(ppg)});

    kit::PortStat port;
    port.add_box_sensor_list(En{1});
    port.add_box_sensor_list(En{9});
    cases.push_back({"Invalid variant 9", json_of(port)});

    for (const auto& c : cases) EXPECT_EQ(c.result, "error: " + c.what);
}

TEST(JsonWriter, CheckFindsWhatTheWriterFailsOn) {
    // The check must name the same number as the writer, which stops at the first one it meets:
    // fields in declaration order, sub-messages entered where they stand, lists checked whole.
    std::vector<std::pair<std::string, std::unique_ptr<google::protobuf::Message>>> cases;
    auto add = [&](std::string what, const google::protobuf::Message& m) {
        // New and CopyFrom take a snapshot, because the same message keeps changing after each
        // add.
        std::unique_ptr<google::protobuf::Message> copy(m.New());
        copy->CopyFrom(m);
        cases.emplace_back(std::move(what), std::move(copy));
    };

    hand::MtrOtaResp resp;
    resp.set_cmd_code(En{1});
    resp.mutable_cmd_extra_info()->set_firmware_info_errcode(En{0});  // present, listed
    add("all listed, a oneof member at 0", resp);
    resp.set_cmd_code(En{4});
    resp.set_cmd_status(En{15});
    add("two unlisted", resp);
    // cmd_status 15 is still set, so the check and the writer must both stop there before reaching
    // the oneof member 99.
    resp.set_cmd_code(En{0});
    resp.mutable_cmd_extra_info()->set_firmware_info_errcode(En{99});
    add("unlisted before an unlisted oneof member", resp);

    hand::UMtrToApp deep;
    deep.mutable_sys_log()->set_message("text");
    add("no enumeration anywhere", deep);
    deep.mutable_hand_info_resp()->mutable_finger_fault()->add_finger_fault_status(En{1});
    deep.mutable_hand_info_resp()->mutable_finger_fault()->add_finger_fault_status(En{5});
    add("deep in a list", deep);
    deep.mutable_ota_resp()->set_cmd_status(En{15});
    add("an earlier sub-message first", deep);

    hand::MtrMovementResp movement;
    for (int v : {1, 9, -1}) movement.add_motor_movement(En{v});
    add("the first of a list", movement);

    eeg::EegData data;
    data.set_gain(En{8});
    data.set_lead_off_chip(En{5});
    add("declaration order", data);
    // Zero lead_off_chip is a default and is skipped, so both sides must still report gain 8.
    data.set_lead_off_chip(En{0});
    add("a default zero is skipped", data);

    kit::PortStat port;
    port.add_box_sensor_list(En{1});
    add("a listed list", port);
    port.add_box_sensor_list(En{9});
    add("an unlisted list", port);

    for (const auto& [what, message] : cases) {
        std::string out;
        // Both the check and the writer must return the same result, success included.
        EXPECT_EQ(check_json(*message), write_json(*message, out)) << what;
    }
}

TEST(JsonWriter, ErrorTextForm) {
    // The text form wraps the message with a line and a column, both 0 here.
    EXPECT_EQ(invalid_variant(9).text(), R"(Error("Invalid variant 9", line: 0, column: 0))");
    EXPECT_EQ(invalid_variant(-1).message, "Invalid variant -1");
}

TEST(JsonWriter, DeclarationOrderNotFieldNumberOrder) {
    // DeviceSetupInfo declares model = 2 first; MtrFactoryOpReq ends with fields 126 and 127.
    hand::MtrFactoryOpReq req;
    req.set_set_debug_level(3);
    req.set_get_build_info(true);
    req.set_operation_key("k");
    req.add_set_pid_param_perm()->mutable_pid_param()->set_kp(0.25f);
    req.add_set_pid_param_perm();
    // Keys come out in declaration order, not in the order the setters ran. The second list
    // element, left empty, is written as {}.
    EXPECT_EQ(json_of(req),
              R"({"operationKey":"k","setPidParamPerm":[{"pidParam":{"kp":0.25}},{}],"getBuildInfo":true,"setDebugLevel":3})");
}
