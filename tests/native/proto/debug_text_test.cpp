/*
 * Tests the debug text renderer and its name helpers against exact strings laid out like Rust's
 * Debug output. Messages print as Type { field: value, ... } with every field listed in order, and
 * unset submessages print as None, set ones as Some(...). Repeated fields and bytes print in
 * [...], and strings print quoted and escaped. Enum values print in an UpperCamel form, or as
 * their raw number when the schema declares no value with that number. Float and double values use
 * shortest round-trip digits, and name helpers turn schema names into the printed forms.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "proto/debug_text.hpp"
#include "proto/schema_names.hpp"
#include "proto_test_util.hpp"

using namespace qn::proto;
using namespace qn::proto::test;

// Integral values keep a trailing .0, and -0.0 keeps its sign. Within these cases, magnitudes from
// 1e-4 up to 1e15 print as plain decimals, while 1e16 and above, and 1e-5 and below, print in
// exponent form without a plus sign or padded exponent digits. 0.1f prints as 0.1, not its full
// binary expansion, which shows shortest round-trip digits. NaN and the infinities have fixed
// spellings.
TEST(DebugText, FloatForms) {
    struct Case { float value; const char* text; };
    const Case cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f, "1.0"},
        {0.25f, "0.25"},
        {-0.5f, "-0.5"},
        {1.5f, "1.5"},
        {0.1f, "0.1"},
        {123.456f, "123.456"},
        {16777216.0f, "16777216.0"},
        {1e15f, "1000000000000000.0"},
        {1e16f, "1e16"},
        {2.5e16f, "2.5e16"},
        {-3e20f, "-3e20"},
        {1e-4f, "0.0001"},
        {1.5e-4f, "0.00015"},
        {1e-5f, "1e-5"},
        {-1.5e-5f, "-1.5e-5"},
        {3.4028235e38f, "3.4028235e38"},
        {1e-45f, "1e-45"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(float_debug_text(c.value), c.text) << c.text;
    // Doubles follow the same rules; 1234567.125 is exactly representable, so every digit prints.
    EXPECT_EQ(double_debug_text(0.1), "0.1");
    EXPECT_EQ(double_debug_text(1e16), "1e16");
    EXPECT_EQ(double_debug_text(1234567.125), "1234567.125");
}

// A nullptr text marks a number that the enum does not declare; debug text then prints that number
// raw, as the message tests below show. Other rows pin the UpperCamel debug name of a declared
// value.
TEST(DebugText, EnumerationDebugNames) {
    struct Case { const char* enum_name; int number; const char* text; };  // nullptr: unnamed
    const Case cases[] = {
        {"corvane_proto.OtaCmdScope.OtaCmd", 1, "OtacmdEnterOta"},
        {"corvane_proto.OtaCmdScope.OtaCmd", 4, nullptr},
        {"corvane_proto.OtaCmdScope.OtaCmd", 7, "OtacmdSysReboot"},
        {"corvane_proto.OtaStatusScope.OtaStatus", 127, "ErrUnknown"},
        {"corvane_proto.AccSampleRateScope.AccSampleRate", 0, "Unused"},
        {"corvane_proto.AccSampleRateScope.AccSampleRate", 16, "AccSr125"},
        {"corvane_proto.AccSampleRateScope.AccSampleRate", 144, "AccSr3332"},
        {"corvane_proto.AccSampleRateScope.AccSampleRate", 176, nullptr},
        {"corvane_proto.GyroSampleRateScope.GyroSampleRate", 144, nullptr},
        {"corvane_proto.GyroSampleRateScope.GyroSampleRate", 240, "GyroPowerDown"},
        {"corvane_proto.SubscribeRateScope.SubscribeRate", 16383, "RateOff"},
        {"corvane_proto.SubscribeRateScope.SubscribeRate", 16382, "UponEvent"},
        {"corvane_proto.SubscribeRateScope.SubscribeRate", 3, nullptr},
        {"corvane_proto.FingerFaultStatusScope.FingerFaultStatus", 127, "NoFaultDetected"},
        {"corvane_proto.DeprecatedFaultStatusScope.DeprecatedFaultStatus", 0, "NoFault"},
        {"corvane_proto.DeprecatedFaultStatusScope.DeprecatedFaultStatus", 127, nullptr},
        {"corvane_proto.DeprecatedHandTypeScope.DeprecatedHandType", 0, "NotDefined"},
        {"corvane_proto.HandTypeScope.HandType", 0, "HandtypeUnused"},
        {"corvane_proto.CtrlModeScope.CtrlMode", 0, "Unused"},
        {"corvane_proto.CtrlModeScope.CtrlMode", 127, "Subscribe"},
        {"corvane_proto.ImuSubscribeScope.ImuSubscribe", 6, "D6d"},
        {"corvane_proto.MainPlatformScope.MainPlatform", 2, "W716L"},
        {"corvane_proto.MainPlatformScope.MainPlatform", 3, "Stm32f405F"},
        {"corvane_proto.ModelCommandScope.ModelCommand", 0, "AddModel"},
        {"corvane_proto.ConfigResultScope.ConfigResult", 0, "Success"},
        {"corvane_proto.ConfigResultScope.ConfigResult", 1, "Error"},
        {"corvane_proto.TransferErrorScope.TransferError", 0, "ErrorUnknown"},
        {"corvane_proto.TransferErrorScope.TransferError", 3, nullptr},
        {"corvane_proto.LedModeScope.LedMode", 5, "Blink05hz"},
        {"corvane_proto.LedColorScope.LedColor", 3, "Rg"},
        {"corvane_proto.LedColorScope.LedColor", 9, nullptr},
        {"corvane_proto.ForceLevelScope.ForceLevel", 3, "Full"},
        {"eeg_cap_proto.EegSampleRateScope.EegSampleRate", 1, "EegSr250hz"},
        {"eeg_cap_proto.EegSignalGainScope.EegSignalGain", 7, "EegGain24"},
        {"eeg_cap_proto.LeadOffFreqScope.LeadOffFreq", 2, "Ac7p8hz"},
        {"eeg_cap_proto.LeadOffFreqScope.LeadOffFreq", 4, "AcFdr4"},
        {"eeg_cap_proto.LeadOffCurrentScope.LeadOffCurrent", 1, "Cur6nA"},
        {"eeg_cap_proto.LeadOffCurrentScope.LeadOffCurrent", 4, "Cur24uA"},
        {"eeg_cap_proto.EegModeScope.EegMode", 0, "None"},
        {"eeg_cap_proto.EegModeScope.EegMode", 2, "LeadOff"},
        {"eeg_cap_proto.WiFiSecurityScope.WiFiSecurity", 2, "SecurityWpa2MixedPsk"},
        {"eeg_cap_proto.ImuSampleRateScope.ImuSampleRate", 2, "ImuSr100hz"},
        {"eeg_cap_proto.OtaStateScope.OtaState", 2, "DownloadFinished"},
        {"edu_proto.DongleErrorScope.DongleError", 3, "NvsWriteFailed"},
        {"edu_proto.SensorTypeScope.SensorType", 7, "SensorArm8ch"},
        {"edu_proto.DongleMsgTypeScope.DongleMsgType", 0, "None"},
        {"edu_proto.MsgCmdScope.MsgCmd", 5, nullptr},
        {"edu_proto.SamplingRateScope.SamplingRate", 0, "None"},
        {"edu_proto.SamplingRateScope.SamplingRate", 1, "Off"},
        {"edu_proto.SamplingRateScope.SamplingRate", 2, "SamplingRate25"},
        {"edu_proto.PpgModeScope.PpgMode", 3, "Spo2"},
        {"edu_proto.PpgModeScope.PpgMode", 5, "Hrv"},
        {"edu_proto.PairCmdScope.PairCmd", 0, "Unknown"},
        {"edu_proto.PairCmdScope.PairCmd", 2, "Verify"},
        {"edu_proto.PpgChipScope.PpgChip", 0, "PpgMax32664"},
        {"edu_proto.PpgChipScope.PpgChip", 1, "PpgGh3011"},
        {"edu_proto.ImuSampleRateScope.ImuSampleRate", 5, "ImuSr400"},
        {"edu_proto.OpModeScope.OpMode", 6, "OpModeSpo2Calibration"},
        {"edu_proto.ScdStateScope.ScdState", 2, "ScdStateOnSomeSubject"},
    };
    (void)make_message("corvane_proto.UMtrToApp");  // registers the schemas
    // Enums are found by full name in the generated pool under the qn_device_sdk.generated.
    // package prefix.
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.enum_name) + " " + std::to_string(c.number));
        const auto* e =
            pool->FindEnumTypeByName(std::string("qn_device_sdk.generated.") + c.enum_name);
        ASSERT_NE(e, nullptr);
        const auto* v = e->FindValueByNumber(c.number);
        // For an undeclared number, FindValueByNumber must return nullptr; otherwise the rest of
        // the table would silently test nothing.
        if (c.text == nullptr) {
            EXPECT_EQ(v, nullptr);
        } else {
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(enum_value_debug_name(*v), c.text);
        }
    }
}

TEST(DebugText, HandMessages) {
    hand::FirmwareInfo info;
    info.set_ota_version(1);
    info.set_image_size(600);
    info.set_crc32(7);
    EXPECT_EQ(debug_text(info), "FirmwareInfo { ota_version: 1, image_size: 600, crc32: 7 }");

    hand::FirmwareData data;
    data.set_offset(998);
    data.set_data(std::string("\xAB\xAB\xAB", 3));
    // Bytes print as a list of unsigned decimal byte values, not as a string.
    EXPECT_EQ(debug_text(data), "FirmwareData { offset: 998, data: [171, 171, 171] }");

    hand::MtrOtaResp resp;
    resp.set_cmd_code(hand::OtaCmdScope::OTACMD_SEND_FW_DATA);
    resp.set_cmd_status(hand::OtaStatusScope::OK_FW_DATA_ACCEPTED);
    resp.mutable_cmd_extra_info()->set_next_offset_expected(998);
    // A set submessage prints as Some(Type { ... }), and a oneof member prints as
    // Some(MemberInUpperCamel(value)).
    EXPECT_EQ(debug_text(resp),
              "MtrOtaResp { cmd_code: OtacmdSendFwData, cmd_status: OkFwDataAccepted, "
              "cmd_extra_info: Some(ExtraInfo { extra: Some(NextOffsetExpected(998)) }) }");
    // Setting another member of the same oneof replaces the previous one, so only
    // FirmwareInfoErrcode prints.
    resp.mutable_cmd_extra_info()->set_firmware_info_errcode(hand::FirmwareInfoErrorScope::FW_SIZE);
    EXPECT_EQ(debug_text(resp.cmd_extra_info()), "ExtraInfo { extra: Some(FirmwareInfoErrcode(FwSize)) }");
    resp.mutable_cmd_extra_info()->set_firmware_info_errcode(
        static_cast<hand::FirmwareInfoErrorScope::FirmwareInfoError>(42));
    // An undeclared enum number such as 42 prints as the bare number inside the oneof wrapper.
    EXPECT_EQ(debug_text(resp.cmd_extra_info()), "ExtraInfo { extra: Some(FirmwareInfoErrcode(42)) }");

    hand::SysLog log;
    log.set_file_name("a\"b\\c\n");
    log.set_message("gr\xC3\xBC\xC3\x9F\t");
    // Quote, backslash, newline and tab are escaped, while the non-ASCII UTF-8 bytes are kept as
    // they are.
    EXPECT_EQ(debug_text(log),
              "SysLog { time_stamp: 0, line_num: 0, file_name: \"a\\\"b\\\\c\\n\", message: "
              "\"gr\xC3\xBC\xC3\x9F\\t\" }");

    hand::DeprecatedBuildInfo old_build;
    old_build.set_build_tag(hand::BuildTypeScope::RELEASE);
    // The printed type name is BuildInfo, not the C++ class name DeprecatedBuildInfo, and empty
    // strings print as "".
    EXPECT_EQ(debug_text(old_build),
              "BuildInfo { build_date: \"\", build_time: \"\", build_project: \"\", git_branch: \"\", "
              "git_commit_hash: \"\", build_tag: Release }");

    hand::PidParam pid;
    pid.set_kp(1.0f);
    pid.set_ki(0.25f);
    pid.set_kd(-1e-5f);
    EXPECT_EQ(debug_text(pid), "PidParam { kp: 1.0, ki: 0.25, kd: -1e-5 }");

    hand::UAppToMtr app;
    app.mutable_ota_operation_request()->set_cmd_code(hand::OtaCmdScope::OTACMD_ENTER_OTA);
    // Unset submessages of the outer message still appear as None, in field order.
    EXPECT_EQ(debug_text(app),
              "UAppToMtr { ota_operation_request: Some(OtaOpReq { cmd_code: OtacmdEnterOta, "
              "firmware_data: None, firmware_info: None }), deprecated_device_info_request: None, "
              "hand_info_req: None, factory_req: None, set_pid_param_temp: None }");

    hand::HandDefsVars defs;
    defs.mutable_finger_attr()->add_mtr_rotate_speed_max(7);
    // A uint32 above INT32_MAX prints unsigned, and a bytes field prints its zero byte as 0 in the
    // list.
    defs.mutable_finger_attr()->add_mtr_rotate_speed_max(4000000000u);
    defs.mutable_finger_attr()->set_fin_2_mtr_map(std::string("\x00\x01", 2));
    EXPECT_EQ(debug_text(defs.finger_attr()),
              "FingerAttributesDef { mtr_rotate_speed_max: [7, 4000000000], phy_mvmnt_deg_max: [], "
              "spr_add_deg: [], fin_2_mtr_map: [0, 1], worm_gear_ratio: 0 }");
}

TEST(DebugText, PremiumMessages) {
    hand::UAppToMainPrem prem;
    EXPECT_EQ(debug_text(prem),
              "UAppToMainPrem { dev_info_req: None, factory_req: None, mainboard_status: None, "
              "mode_config: None, imu_config: None, emg_config: None, gesture_config: None, "
              "model_config: None, pi_ota: None, message_id: 0, ota_reset_main: None }");
    // The unset model_command shows the debug name of its zero value, AddModel.
    hand::ModelConfigResp model;
    model.set_config_resp(hand::ConfigResultScope::ERROR);
    model.add_model_info()->set_id("m1");
    EXPECT_EQ(debug_text(model),
              "ModelConfigResp { model_command: AddModel, config_resp: Error, model_info: "
              "[ModelInfo { id: \"m1\", description: \"\" }], model_transfer_resp: None, model_param: None }");
    hand::TransferResp transfer;
    EXPECT_EQ(debug_text(transfer),
              "TransferResp { transfer_completed: false, expected_offset: 0, error_code: ErrorUnknown }");
    // An undeclared error code prints raw, and a negative expected_offset prints with its sign.
    transfer.set_error_code(static_cast<hand::TransferErrorScope::TransferError>(3));
    transfer.set_expected_offset(-2);
    EXPECT_EQ(debug_text(transfer),
              "TransferResp { transfer_completed: false, expected_offset: -2, error_code: 3 }");
    hand::OtaResetMain reset;
    reset.set_type(hand::OtaResetTypeScope::DEVICE);
    // Here the field prints as plain type, while ImuValue's field prints as r#type; both forms are
    // pinned.
    EXPECT_EQ(debug_text(reset), "OtaResetMain { type: Device, delay_ms: 0 }");
    hand::GestureConfigResp gestures;
    gestures.add_gestures()->add_gesture(-3);
    gestures.set_motor_control_state(hand::MotorControlStateScope::SWITCHING_GESTURE);
    // Repeated submessages print as a list of full message texts, and repeated signed integers
    // keep their sign.
    EXPECT_EQ(debug_text(gestures),
              "GestureConfigResp { gestures: [Gesture { gesture: [-3] }], motor_control_state: SwitchingGesture }");
}

TEST(DebugText, EegCapMessages) {
    eeg::AppMain app;
    app.set_msg_id(3);
    // Setting the wrapper's value makes device_info_req present, so it prints as Some(BoolValue {
    // ... }).
    app.mutable_device_info_req()->set_value(true);
    EXPECT_EQ(debug_text(app),
              "AppMain { msg_id: 3, eeg: None, imu: None, ota_cfg: None, device_info_req: "
              "Some(BoolValue { value: true }) }");

    eeg::MainApp main;
    main.set_msg_id(9);
    EXPECT_EQ(debug_text(main),
              "MainApp { msg_id: 9, err: ConfigErrSuccess, eeg: None, imu: None, ota_resp: None, "
              "device_info: None }");

    eeg::EegConfig config;
    config.set_gain(static_cast<eeg::EegSignalGainScope::EegSignalGain>(9));
    // Gain 9 is undeclared and prints as 9; the next line shows a declared value printing by name.
    EXPECT_EQ(debug_text(config), "EegConfig { freq: EegSrNone, gain: 9, source: SignalNone }");
    config.set_gain(eeg::EegSignalGainScope::EEG_GAIN_24);
    EXPECT_EQ(debug_text(config), "EegConfig { freq: EegSrNone, gain: EegGain24, source: SignalNone }");

    eeg::ImuValue value;
    value.set_cord_x(1.5f);
    value.set_type(eeg::ImuTypeScope::RAW_DATA);
    // Float fields use the float forms tested above, so 0 prints as 0.0.
    EXPECT_EQ(debug_text(value), "ImuValue { cord_x: 1.5, cord_y: 0.0, cord_z: 0.0, r#type: RawData }");

    eeg::DeviceInfo info;
    info.set_mac(std::string("\x01\xff", 2));
    info.set_sn("SN\x01");
    EXPECT_EQ(debug_text(info),
              "DeviceInfo { model: \"\", sn: \"SN\\u{1}\", mac: [1, 255], hw_version: \"\", fw_version: \"\" }");

    eeg::WiFiConfig wifi;
    // mutable_band_40mhz alone makes the wrapper present, so it prints as Some(UInt32Value {
    // value: 0 }) rather than None.
    wifi.mutable_band_40mhz();
    EXPECT_EQ(debug_text(wifi), "WiFiConfig { band_40mhz: Some(UInt32Value { value: 0 }), wpa_config: None }");
}

TEST(DebugText, KitMessages) {
    kit::AppDongle dongle;
    dongle.set_msg_id(3);
    dongle.set_msg_type(kit::DongleMsgTypeScope::CONFIG_GET);
    EXPECT_EQ(debug_text(dongle),
              "AppDongle { msg_id: 3, msg_type: ConfigGet, device_info: None, setup_info: None, ota_cfg: None }");

    kit::PpgInfo ppg;
    EXPECT_EQ(debug_text(ppg), "PpgInfo { dev_err: ErrNone, chip: PpgMax32664, version: \"\" }");
    ppg.set_chip(static_cast<kit::PpgChipScope::PpgChip>(2));
    // The undeclared chip number 2 prints raw, and unchanged fields keep their texts.
    EXPECT_EQ(debug_text(ppg), "PpgInfo { dev_err: ErrNone, chip: 2, version: \"\" }");

    kit::HallConfig hall;
    hall.set_hall_sr(kit::SamplingRateScope::SAMPLING_RATE_50);
    hall.set_port(kit::PortScope::PORT_C);
    EXPECT_EQ(debug_text(hall), "HallConfig { hall_sr: SamplingRate50, port: PortC }");

    kit::MagData mag;
    mag.add_mag_correction_data(0.5f);
    mag.add_mag_correction_data(std::numeric_limits<float>::quiet_NaN());
    mag.add_mag_correction_data(2.5e16f);
    // Repeated floats use the same forms as single floats, including NaN and exponent form.
    EXPECT_EQ(debug_text(mag),
              "MagData { seq_num: 0, mag_raw_data: [], mag_correction_data: [0.5, NaN, 2.5e16] }");

    kit::PpgConfig config;
    config.set_ppg_mode(kit::PpgModeScope::PPG_MODE_SPO2);
    EXPECT_EQ(debug_text(config), "PpgConfig { ppg_mode: Spo2, ppg_ur: PpgInvalid }");

    kit::SensorApp sensor;
    sensor.set_device_event(static_cast<kit::DeviceEventScope::DeviceEvent>(9));
    // Only the device_event part is checked, so other SensorApp fields can change freely.
    EXPECT_NE(debug_text(sensor).find("device_event: 9,"), std::string::npos);

    kit::RawData raw;
    raw.set_green1(-5);
    EXPECT_EQ(debug_text(raw), "RawData { green1: -5, green2: 0, ir: 0, red: 0 }");
}

TEST(DebugText, NameConversions) {
    // upper_camel capitalizes each underscore-separated word and removes the underscores.
    EXPECT_EQ(upper_camel("next_offset_expected"), "NextOffsetExpected");
    EXPECT_EQ(upper_camel("firmware_info_errcode"), "FirmwareInfoErrcode");
    // debug_case keeps only the first letter of each word upper case and drops underscores, so
    // 12_5 becomes 125 and 250Hz becomes 250hz.
    EXPECT_EQ(debug_case("ACC_SR_12_5"), "AccSr125");
    EXPECT_EQ(debug_case("EEG_SR_250Hz"), "EegSr250hz");
    EXPECT_EQ(debug_case("NONE"), "None");
    // type_path writes the descriptor's full name with :: in place of each dot.
    EXPECT_EQ(type_path(*hand::UMtrToApp::descriptor()),
              "qn_device_sdk::generated::corvane_proto::UMtrToApp");
    EXPECT_EQ(type_path(*kit::AppDongle::descriptor()), "qn_device_sdk::generated::edu_proto::AppDongle");
    EXPECT_EQ(type_path(*eeg::MainApp::descriptor()), "qn_device_sdk::generated::eeg_cap_proto::MainApp");
}
