/*
 * Checks the reflection wire decoder against hand-built payloads, each given as hex text and
 * decoded into a message created by schema name. The first test is table-driven: every malformed
 * payload must fail with an exact description and an exact stack of (message, field) pairs, must
 * leave the message empty, and must be refused by the fast path. Later tests check that undefined
 * fields of each wire type are skipped and that values follow the schema, using debug_text. They
 * also cover that decode resets a message while merge adds onto it, that open enumerations keep
 * any int32, the note on unlisted enumeration numbers, and the text form of DecodeError.
 */
#include <gtest/gtest.h>

#include <string>

#include "proto/debug_text.hpp"
#include "proto/fast_decoder.hpp"
#include "proto/wire_decoder.hpp"
#include "proto_test_util.hpp"

using namespace qn::proto;
using namespace qn::proto::test;

namespace {

// Concatenates `unit` n times, giving an empty string when n is 0 or negative; for example
// repeat("7B ", 2) is "7B 7B ", which hex() reads as two bytes because blanks are skipped.
std::string repeat(std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

// Undefined field 15 of a message, skipped as `depth` nested groups.
std::string nested_groups(int depth) { return repeat("7B ", depth) + repeat("7C ", depth); }

// One malformed payload together with the exact error the reference decoder must report for it.
struct FailureCase {
    // A label passed to SCOPED_TRACE, so that a failure names the case.
    const char* what;
    // A name relative to the generated package, as make_message expects, such as
    // "corvane_proto.UMtrToApp".
    const char* message;
    // Hex text for hex(), which throws on any character other than hex digits and blanks.
    std::string input;
    // Compared for exact equality with DecodeError::description.
    std::string description;
    // Innermost pair first, as the cases show: a bad file_name inside sys_log is
    // {{"SysLog","file_name"},{"UMtrToApp","sys_log"}}. A failure in a top-level key or in a
    // skipped unknown field has an empty stack, because no declared field encloses it.
    std::vector<std::pair<std::string, std::string>> stack;
};

using Stack = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST(WireDecoder, FailuresCarryDescriptionAndStack) {
    // A key is a varint whose low three bits are the wire type and whose remaining bits are the
    // tag. So 0x0F is tag 1 with wire type 7, 0x02 is tag 0 with wire type 2, and 0x7B and 0x7C
    // are field 15 starting and ending a group. "80 80 80 80 10" encodes 0x10 shifted left by 28,
    // which is 4294967296, one past the 32-bit range. "0A C8 01" opens ota_resp with length 0x48 +
    // (1 << 7) = 200, exactly the 200 bytes of 100 nested groups. Those 100 groups are accepted at
    // the top level, but they hit the limit here because the sub-message adds one level.
    const FailureCase cases[] = {
        // Keys.
        {"tag 0", "corvane_proto.UMtrToApp", "00", "invalid tag value: 0", {}},
        {"tag 0, wire type 2", "corvane_proto.UMtrToApp", "02 05", "invalid tag value: 0", {}},
        {"wire type 7", "corvane_proto.UMtrToApp", "0F", "invalid wire type value: 7", {}},
        {"wire type 6", "edu_proto.AppDongle", "0E", "invalid wire type value: 6", {}},
        {"wire type checked before tag", "eeg_cap_proto.MainApp", "07", "invalid wire type value: 7", {}},
        {"key above 32 bits", "corvane_proto.UMtrToApp", "80 80 80 80 10",
         "invalid key value: 4294967296", {}},
        {"key cut off", "corvane_proto.UMtrToApp", "8A", "invalid varint", {}},
        {"key of eleven bytes", "corvane_proto.UMtrToApp", "FF FF FF FF FF FF FF FF FF FF 01",
         "invalid varint", {}},
        // Varints.
        {"tenth byte 02", "corvane_proto.MtrOtaResp", "08 FF FF FF FF FF FF FF FF FF 02",
         "invalid varint", {{"MtrOtaResp", "cmd_code"}}},
        {"value cut off", "corvane_proto.MtrOtaResp", "10 80 80", "invalid varint",
         {{"MtrOtaResp", "cmd_status"}}},
        // Lengths.
        {"length past the input", "corvane_proto.UMtrToApp", "0A 05 08 01", "buffer underflow",
         {{"UMtrToApp", "ota_resp"}}},
        {"varint past the sub-message", "corvane_proto.UMtrToApp", "0A 01 08 01",
         "delimited length exceeded", {{"UMtrToApp", "ota_resp"}}},
        {"inner length past the sub-message but within the input", "corvane_proto.UMtrToApp",
         "12 02 1A 03 41 42 43", "delimited length exceeded", {{"UMtrToApp", "sys_log"}}},
        {"inner length past the whole input", "corvane_proto.UMtrToApp", "12 02 1A 09 41",
         "buffer underflow", {{"SysLog", "file_name"}, {"UMtrToApp", "sys_log"}}},
        {"float with three bytes left", "eeg_cap_proto.ImuData", "2D 00 00 80", "buffer underflow",
         {{"ImuData", "acc_coefficient"}}},
        {"skipped field longer than the input", "corvane_proto.UMtrToApp", "7A 03 01",
         "buffer underflow", {}},
        {"skipped fixed64 cut off", "corvane_proto.UMtrToApp", "79 01 02 03", "buffer underflow", {}},
        {"skipped fixed32 cut off", "corvane_proto.UMtrToApp", "7D 01", "buffer underflow", {}},
        {"packed floats not a multiple of four, end of input", "edu_proto.ImuData",
         "4A 06 00 00 80 3F 00 00", "buffer underflow", {{"ImuData", "acc_correction_data"}}},
        {"packed floats not a multiple of four, more input", "edu_proto.ImuData",
         "4A 06 00 00 80 3F 00 00 08 01 08 01", "delimited length exceeded",
         {{"ImuData", "acc_correction_data"}}},
        {"packed varint past its run", "corvane_proto.ForceControl", "12 01 81 01",
         "delimited length exceeded", {{"ForceControl", "pwm_limit_force_small"}}},
        // Wire types of defined fields.
        {"cmd_status as LengthDelimited", "corvane_proto.UMtrToApp", "0A 02 12 00",
         "invalid wire type: LengthDelimited (expected Varint)",
         {{"MtrOtaResp", "cmd_status"}, {"UMtrToApp", "ota_resp"}}},
        {"float as varint", "corvane_proto.UMtrToMain", "22 02 08 01",
         "invalid wire type: Varint (expected ThirtyTwoBit)",
         {{"BatVoltResp", "bat_volt"}, {"UMtrToMain", "bat_volt_resp"}}},
        {"message as varint", "corvane_proto.UMtrToApp", "08 01",
         "invalid wire type: Varint (expected LengthDelimited)", {{"UMtrToApp", "ota_resp"}}},
        {"repeated message as fixed32", "corvane_proto.MtrFeedback", "0D 00 00 00 00",
         "invalid wire type: ThirtyTwoBit (expected LengthDelimited)",
         {{"MtrFeedback", "current_finger_status"}}},
        {"repeated varint as fixed64", "corvane_proto.FingerAttributesDef", "09 00 00 00 00 00 00 00 00",
         "invalid wire type: SixtyFourBit (expected Varint)",
         {{"FingerAttributesDef", "mtr_rotate_speed_max"}}},
        {"repeated float as varint", "edu_proto.MagData", "28 01",
         "invalid wire type: Varint (expected ThirtyTwoBit)", {{"MagData", "mag_correction_data"}}},
        {"string as StartGroup", "corvane_proto.SysLog", "1B", "invalid wire type: StartGroup (expected LengthDelimited)",
         {{"SysLog", "file_name"}}},
        {"bytes as EndGroup", "corvane_proto.FirmwareData", "14",
         "invalid wire type: EndGroup (expected LengthDelimited)", {{"FirmwareData", "data"}}},
        {"msg_id as LengthDelimited (EEG)", "eeg_cap_proto.AppBle", "0A 00",
         "invalid wire type: LengthDelimited (expected Varint)", {{"AppBle", "msg_id"}}},
        {"msg_id as LengthDelimited (kit)", "edu_proto.AppDongle", "0A",
         "invalid wire type: LengthDelimited (expected Varint)", {{"AppDongle", "msg_id"}}},
        {"deep wrong wire type (kit)", "edu_proto.AppSensor", "52 06 2A 04 1A 02 10 01",
         "invalid wire type: Varint (expected ThirtyTwoBit)",
         {{"Xyz", "y"}, {"ImuCalibration", "gyro_correction"}, {"ImuConfig", "imu_calibration"},
          {"AppSensor", "imu_config"}}},
        {"seq_num inside afe_data", "edu_proto.SensorApp", "A2 01 02 0A 00",
         "invalid wire type: LengthDelimited (expected Varint)",
         {{"AfeData", "seq_num"}, {"SensorApp", "afe_data"}}},
        // Printed names: a renamed message, a oneof.
        {"deprecated build info prints as BuildInfo", "corvane_proto.UMtrToApp", "1A 04 0A 02 32 00",
         "invalid wire type: LengthDelimited (expected Varint)",
         {{"BuildInfo", "build_tag"}, {"DeprecatedDevInfoFeedback", "build_info"},
          {"UMtrToApp", "device_info_feedback"}}},
        {"deprecated finger fault prints as FingerFault", "corvane_proto.DeprecatedDevInfoFeedback",
         "22 02 0D 00", "invalid wire type: ThirtyTwoBit (expected Varint)",
         {{"FingerFault", "finger_fault_status"}, {"DeprecatedDevInfoFeedback", "finger_fault"}}},
        {"oneof member prints as the oneof", "corvane_proto.UMtrToApp", "0A 04 1A 02 0A 00",
         "invalid wire type: LengthDelimited (expected Varint)",
         {{"ExtraInfo", "extra"}, {"MtrOtaResp", "cmd_extra_info"}, {"UMtrToApp", "ota_resp"}}},
        // Text.
        {"string C3 28", "corvane_proto.UMtrToApp", "12 04 1A 02 C3 28",
         "invalid string value: data is not UTF-8 encoded",
         {{"SysLog", "file_name"}, {"UMtrToApp", "sys_log"}}},
        {"string FF FE (EEG)", "eeg_cap_proto.AppBle", "1A 04 0A 02 FF FE",
         "invalid string value: data is not UTF-8 encoded",
         {{"DeviceInfoConfig", "model"}, {"AppBle", "device_info"}}},
        {"string FF (kit)", "edu_proto.DongleApp", "1A 03 12 01 FF",
         "invalid string value: data is not UTF-8 encoded",
         {{"DeviceInfo", "model"}, {"DongleApp", "device_info"}}},
        {"surrogate in a string", "corvane_proto.SysLog", "22 03 ED A0 80",
         "invalid string value: data is not UTF-8 encoded", {{"SysLog", "message"}}},
        {"overlong form in a string", "corvane_proto.SysLog", "22 02 C0 80",
         "invalid string value: data is not UTF-8 encoded", {{"SysLog", "message"}}},
        {"code point above U+10FFFF", "corvane_proto.SysLog", "22 04 F4 90 80 80",
         "invalid string value: data is not UTF-8 encoded", {{"SysLog", "message"}}},
        {"truncated sequence", "corvane_proto.SysLog", "22 02 E2 82",
         "invalid string value: data is not UTF-8 encoded", {{"SysLog", "message"}}},
        // Groups.
        {"end group outside a group", "corvane_proto.UMtrToApp", "7C",
         "unexpected end group tag", {}},
        {"end group of another tag", "corvane_proto.UMtrToApp", "7B 74",
         "unexpected end group tag", {}},
        {"group never closed", "corvane_proto.UMtrToApp", "7B 78 01", "invalid varint", {}},
        {"101 nested groups", "corvane_proto.UMtrToApp", nested_groups(101),
         "recursion limit reached", {}},
        {"a field inside 100 nested groups", "corvane_proto.UMtrToApp",
         repeat("7B ", 100) + "78 01" + repeat(" 7C", 100), "recursion limit reached", {}},
        {"100 nested groups one level down", "corvane_proto.UMtrToApp",
         "0A C8 01 " + nested_groups(100), "recursion limit reached", {{"UMtrToApp", "ota_resp"}}},
        {"group inside a sub-message fails without a pair of its own", "corvane_proto.UMtrToApp",
         "0A 01 7C", "unexpected end group tag", {{"UMtrToApp", "ota_resp"}}},
    };
    // The loop body makes a fresh message for each case, so no case can see values left by an
    // earlier one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto msg = make_message(c.message);
        const auto bytes = hex(c.input);
        // This overload takes no plan and no notes; it returns an optional DecodeError that is
        // empty on success.
        const auto error = decode(bytes, *msg);
        // ASSERT rather than EXPECT, because the lines below dereference the error.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->description, c.description);
        // The whole stack must match element by element, so an extra or missing enclosing pair
        // fails the case just as a wrong name would.
        EXPECT_EQ(error->stack, c.stack);
        // Nothing partly decoded is handed on.
        EXPECT_EQ(msg->ByteSizeLong(), 0u);
        // The fast path leaves every failure to this decoder.
        auto fast = make_message(c.message);
        // The fast path is given the plan built for the message's descriptor and must return false
        // here. This holds for every malformed case in the table, including the ones it would not
        // need to look at closely.
        EXPECT_FALSE(fast_decode(bytes, *fast, decode_plan(*fast->GetDescriptor())));
    }
}

// Field 15 is undefined in UMtrToApp, and each case uses it with one wire type: key 78 is varint,
// 79 fixed64, 7A length-delimited, 7B start group and 7D fixed32. The group case holds a varint, a
// length-delimited field and an empty nested group inside it.
TEST(WireDecoder, SkipsUndefinedFieldsOfEveryWireType) {
    // Inputs are hex text, spliced between two ota_resp occurrences before decoding.
    struct Case { const char* what; std::string input; };
    // The 100-nested-groups case is the largest depth that the failure table accepts at the top
    // level, where 101 fails.
    const Case cases[] = {
        {"varint", "78 96 01"},
        {"fixed64", "79 01 02 03 04 05 06 07 08"},
        {"length-delimited", "7A 03 01 02 03"},
        {"group", "7B 78 01 7A 01 00 7B 7C 7C"},
        {"fixed32", "7D 01 02 03 04"},
        {"100 nested groups", nested_groups(100)},
    };
    // Each case decodes into a fresh UMtrToApp on the stack.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hand::UMtrToApp msg;
        // The first ota_resp sets cmd_code 2 and the second sets cmd_status 5. Both are checked
        // afterwards, so the skip must consume exactly the unknown field's bytes, no more and no
        // fewer, or the second occurrence would be lost or misread.
        const auto bytes = hex("0A 02 08 02 " + c.input + " 0A 02 10 05");
        const auto error = decode(bytes, msg);
        ASSERT_FALSE(error.has_value()) << error->debug_text();
        // cmd_code comes from the occurrence before the skipped field.
        EXPECT_EQ(msg.ota_resp().cmd_code(), hand::OtaCmdScope::OTACMD_SEND_FW_INFO);
        // cmd_status comes from the occurrence after it; seeing both also shows that two
        // occurrences of a message field merge instead of replacing each other.
        EXPECT_EQ(msg.ota_resp().cmd_status(), hand::OtaStatusScope::OK_FW_DATA_ACCEPTED);
    }
}

// Each payload must decode without error, and debug_text of the result must equal the expected
// text exactly. In that text, an absent sub-message prints as None, a present one as Some(...),
// and an enumeration number with no name prints as the bare number.
TEST(WireDecoder, DecodesValuesAsTheSchemaSays) {
    struct Case { const char* what; const char* message; std::string input; std::string text; };
    // Worked varints for these cases: "E6 07" is 0x66 + (7 << 7) = 998, and "90 01" is 0x10 + (1
    // << 7) = 144. "85 80 80 80 10" is 5 + 2^32, which a uint32 field truncates to 5, printed as
    // Rate5ms. "FF FF FF FF FF FF FF FF FF 01" is all 64 bits set: -1 in an int32 or enumeration
    // field, and 18446744073709551615 in a uint64.
    const Case cases[] = {
        {"empty payload", "corvane_proto.UAppToMtr", "",
         "UAppToMtr { ota_operation_request: None, deprecated_device_info_request: None, "
         "hand_info_req: None, factory_req: None, set_pid_param_temp: None }"},
        {"cmd_status 5", "corvane_proto.MtrOtaResp", "10 05",
         "MtrOtaResp { cmd_code: OtacmdUnused, cmd_status: OkFwDataAccepted, cmd_extra_info: None }"},
        {"unnamed and named enumeration values kept", "corvane_proto.MtrOtaResp", "08 04 10 7F",
         "MtrOtaResp { cmd_code: 4, cmd_status: ErrUnknown, cmd_extra_info: None }"},
        {"negative enumeration value", "corvane_proto.MtrOtaResp", "10 FF FF FF FF FF FF FF FF FF 01",
         "MtrOtaResp { cmd_code: OtacmdUnused, cmd_status: -1, cmd_extra_info: None }"},
        {"two ota_resp merge", "corvane_proto.UMtrToApp", "0A 02 08 02 0A 02 10 05",
         "UMtrToApp { ota_resp: Some(MtrOtaResp { cmd_code: OtacmdSendFwInfo, cmd_status: "
         "OkFwDataAccepted, cmd_extra_info: None }), sys_log: None, device_info_feedback: None, "
         "factory_resp: None, hand_info_resp: None }"},
        {"oneof: later alternative replaces", "corvane_proto.ExtraInfo", "08 E6 07 10 01",
         "ExtraInfo { extra: Some(FirmwareInfoErrcode(FwSize)) }"},
        {"oneof: same alternative, later wins", "corvane_proto.ExtraInfo", "10 01 08 05 08 E6 07",
         "ExtraInfo { extra: Some(NextOffsetExpected(998)) }"},
        {"oneof holding 0", "corvane_proto.ExtraInfo", "08 00",
         "ExtraInfo { extra: Some(NextOffsetExpected(0)) }"},
        {"present empty extra info", "corvane_proto.MtrOtaResp", "1A 00",
         "MtrOtaResp { cmd_code: OtacmdUnused, cmd_status: Unused, cmd_extra_info: "
         "Some(ExtraInfo { extra: None }) }"},
        {"tag 6 is not build info", "corvane_proto.FactoryResp", "32 02 08 01 08 01",
         "FactoryResp { set_sn: FactoryOpOk, set_bat_profile: FactoryOpUnused, set_hand_defs_vars: "
         "FactoryOpUnused, set_pid_param_perm: FactoryOpUnused, set_force_control_paras: "
         "FactoryOpUnused, build_info: None, change_debug_level: FactoryOpUnused }"},
        {"gaps of UMtrToMain skipped", "corvane_proto.UMtrToMain", "32 00 3A 00 4A 00 5A 00",
         "UMtrToMain { imu_data: None, motor_feedback: None, button_event: None, bat_volt_resp: None, "
         "hand_type_resp: None, movement_resp: None, rs485_cfg_resp: None, still_current_limit: None }"},
        {"movement packed", "corvane_proto.MtrMovementResp", "32 02 01 03",
         "MtrMovementResp { motor_movement: [Normal, Stall] }"},
        {"movement unpacked, tag 1 skipped", "corvane_proto.MtrMovementResp", "30 01 08 01 30 03",
         "MtrMovementResp { motor_movement: [Normal, Stall] }"},
        {"packed and unpacked mixed", "corvane_proto.ForceControl", "12 02 01 02 10 03 10 FF FF FF FF FF FF FF FF FF 01",
         "ForceControl { force_level: Unused, pwm_limit_force_small: [1, 2, 3, -1], "
         "pwm_limit_force_normal: [], pwm_limit_force_full: [], stall_current_force_small: [], "
         "stall_current_force_normal: [], stall_current_force_full: [] }"},
        {"repeated messages append, message fields merge", "corvane_proto.MtrFeedback",
         "0A 03 0A 01 01 0A 03 12 01 02 22 03 0A 01 05 22 03 12 01 06",
         "MtrFeedback { current_finger_status: [FingerStatus { positions: [1], speeds: [], currents: [], "
         "pwms: [] }, FingerStatus { positions: [], speeds: [2], currents: [], pwms: [] }], seq_num: 0, "
         "sample_rate: RateUnused, expected_finger_status: Some(FingerStatus { positions: [5], "
         "speeds: [6], currents: [], pwms: [] }), fingers_locked: false }"},
        {"declaration order differs from tag order", "corvane_proto.UMainToAppStd",
         "38 05 42 00 4A 02 18 01",
         "UMainToAppStd { factory_resp: None, emg_data: None, imu_data: None, training_param_resp: None, "
         "mainboard_status: None, mainboard_info: None, hand_config: Some(HandConfig { "
         "gesture_to_locked: 1, locked_to_status_before: 0 }), message_id: 5, vibration_config: None }"},
        {"HandConfig tags 1 and 3", "corvane_proto.HandConfig", "08 05 18 07",
         "HandConfig { gesture_to_locked: 7, locked_to_status_before: 0 }"},
        {"ten-byte varint -1", "corvane_proto.HandConfig", "20 FF FF FF FF FF FF FF FF FF 01",
         "HandConfig { gesture_to_locked: 0, locked_to_status_before: -1 }"},
        {"uint32 keeps the low 32 bits, bool any non-zero", "corvane_proto.MtrCmd",
         "18 85 80 80 80 10 20 02",
         "MtrCmd { ctrl_mode: Unused, expect_status: None, sample_rate: Rate5ms, lock_fingers: true }"},
        {"uint64 keeps all bits", "corvane_proto.BuildInfo", "08 FF FF FF FF FF FF FF FF FF 01",
         "BuildInfo { timestamp: 18446744073709551615, project_name: \"\", git_branch_name: \"\", "
         "git_commit_hash: \"\", is_debug: false, build_dirty: false }"},
        {"scalar: last occurrence wins", "corvane_proto.SysLog", "08 01 08 02 1A 01 61 1A 01 62",
         "SysLog { time_stamp: 2, line_num: 0, file_name: \"b\", message: \"\" }"},
        {"deprecated and current fault lists keep their own enumerations", "corvane_proto.UMtrToApp",
         "1A 04 22 02 08 7F 2A 04 22 02 08 7F",
         "UMtrToApp { ota_resp: None, sys_log: None, device_info_feedback: Some(DeprecatedDevInfoFeedback { "
         "build_info: None, fw_version: \"\", bat_volt: 0.0, finger_fault: Some(FingerFault { "
         "finger_fault_status: [127] }), hand_type: NotDefined }), factory_resp: None, hand_info_resp: "
         "Some(HandInfoResp { board_sn: \"\", fw_version: \"\", bat_volt: 0.0, finger_fault: "
         "Some(FingerFault { finger_fault_status: [NoFaultDetected] }), hand_defs_vars: None, "
         "force_control_paras: None }) }"},
        {"EulerAngle 144 is unnamed", "corvane_proto.EulerAngle", "10 90 01",
         "EulerAngle { seq_num: 0, sample_rate: 144, euler_raw: [] }"},
        {"channel data in order", "corvane_proto.EmgData", "2A 03 0A 01 01 2A 03 0A 01 02",
         "EmgData { seq_num: 0, sample_rate: Unused, data_type: Unused, channels: 0, channel_data: "
         "[ChannelData { data: [1] }, ChannelData { data: [2] }] }"},
        // EEG cap.
        {"two eeg fields merge", "eeg_cap_proto.MainApp", "1A 04 0A 02 10 07 1A 04 12 02 38 09",
         "MainApp { msg_id: 0, err: ConfigErrSuccess, eeg: Some(EegAcqResponse { config: Some(EegConfig { "
         "freq: EegSrNone, gain: EegGain24, source: SignalNone }), data: Some(EegData { sample_1: None, "
         "sample_2: None, sample_3: None, sample_4: None, lead_off_chip: ChipNone, freq: EegSrNone, "
         "gain: 9 }), lead_off: None, mode: None }), imu: None, ota_resp: None, device_info: None }"},
        {"undeclared field 7 skipped", "eeg_cap_proto.BleApp", "08 02 38 01",
         "BleApp { msg_id: 2, error: ConfigErrSuccess, device_info: None, wifi_config: None, "
         "wifi_status: None, ota_resp: None }"},
        {"undeclared field 2 skipped", "eeg_cap_proto.AppBle", "10 01 08 03",
         "AppBle { msg_id: 3, device_info: None, wifi_config: None, ota_cfg: None, device_info_req: None, "
         "wifi_config_req: None, wifi_status_req: None }"},
        // Kit.
        {"afe data merges", "edu_proto.SensorApp", "A2 01 07 08 01 22 03 01 02 03 A2 01 07 08 02 22 03 04 05 06",
         "SensorApp { msg_id: 0, device_info: None, device_event: None, ota_resp: None, ota_data: None, "
         "imu_data: None, imu_resp: None, mag_data: None, mag_resp: None, acc_data: None, acc_resp: None, "
         "afe_data: Some(AfeData { seq_num: 2, lead_off_bits: 0, channel_adc_value: [[1, 2, 3], [4, 5, 6]] }), "
         "afe_resp: None, flex_data: None, flex_resp: None, ppg_data: None, ppg_info: None }"},
        {"packed floats", "edu_proto.ImuData", "3A 08 00 00 80 3F 00 00 20 C0",
         "ImuData { seq_num: 0, acc_raw_data: [], gyro_raw_data: [], eular_raw_data: [1.0, -2.5], port: "
         "PortNone, acc_correction_data: [], gyro_correction_data: [] }"},
        {"unpacked floats", "edu_proto.ImuData", "3D 00 00 80 3F 3D 00 00 20 C0",
         "ImuData { seq_num: 0, acc_raw_data: [], gyro_raw_data: [], eular_raw_data: [1.0, -2.5], port: "
         "PortNone, acc_correction_data: [], gyro_correction_data: [] }"},
        {"calibration field 1 skipped", "edu_proto.ImuCalibration", "0A 05 0D 00 00 80 3F 1A 00",
         "ImuCalibration { acc_correction: None, gyro_correction: Some(Xyz { x: 0.0, y: 0.0, z: 0.0 }) }"},
        {"setup info field 1 skipped", "edu_proto.DeviceSetupInfo", "0A 01 78 12 02 61 62",
         "DeviceSetupInfo { model: \"ab\", sn: \"\", mac_address: [], usb_info: None }"},
        {"unnamed msg_cmd kept", "edu_proto.AppSensor", "08 01 10 05",
         "AppSensor { msg_id: 1, msg_cmd: 5, device_info_cfg: None, ble_conf: None, ota_cfg: None, "
         "imu_config: None, mag_config: None, afe_config: None, acc_config: None, flex_config: None, "
         "ppg_config: None }"},
        {"repeated enumeration packed and not", "edu_proto.PortStat", "12 02 01 04 10 09",
         "PortStat { port_connected_bits: 0, box_sensor_list: [SensImu, SensFlex, 9] }"},
    };
    // Counts the cases the fast path accepted, so the comparison below cannot pass simply because
    // the fast path deferred every case.
    int taken = 0;
    // Each case builds its own reference message and its own fast-path message, so neither decoder
    // sees the other's output.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto msg = make_message(c.message);
        const auto bytes = hex(c.input);
        // The reference decode must always succeed here; any error is printed through debug_text.
        const auto error = decode(bytes, *msg);
        ASSERT_FALSE(error.has_value()) << error->debug_text();
        // Comparing text rather than bytes also catches a wrong enumeration name or presence,
        // which deterministic re-encoding might not show.
        EXPECT_EQ(debug_text(*msg), c.text);
        // The fast path, where it takes the payload (every case without an undeclared field or a
        // non-canonical encoding), gives the same message.
        auto fast = make_message(c.message);
        // fast_decode may return false and leave the payload to the reference decoder, for example
        // when the payload has an undeclared field or a non-canonical encoding; its result is
        // compared only when it returns true.
        if (fast_decode(bytes, *fast, decode_plan(*fast->GetDescriptor()))) {
            EXPECT_EQ(debug_text(*fast), c.text);
            ++taken;
        }
    }
    // A lower bound on accepted cases, so the fast path is actually exercised across most of the
    // table.
    EXPECT_GE(taken, 25);
}

// merge adds onto the message already present, unlike decode. After a merge fails on a bad string,
// the field that held "ab" is empty; it neither keeps its old value nor holds part of the new
// bytes.
TEST(WireDecoder, InvalidStringLeavesTheFieldEmpty) {
    hand::SysLog log;
    const auto good = hex("1A 02 61 62");
    // Tag 3 (key 1A) is file_name, two bytes long: "ab".
    ASSERT_FALSE(merge(good, log).has_value());
    EXPECT_EQ(log.file_name(), "ab");
    // C3 starts a two-byte UTF-8 sequence, but 28 is not a continuation byte, so the text is
    // invalid.
    const auto bad = hex("1A 02 C3 28");
    const auto error = merge(bad, log);
    // The failure is reported, and the check below shows what it leaves behind in the field.
    ASSERT_TRUE(error.has_value());
    // Checks only file_name; the other fields of log are not compared.
    EXPECT_EQ(log.file_name(), "");
}

// decode, unlike merge above, first resets the message to defaults. The line_num 9 and message
// "old" set beforehand are gone, and only time_stamp, tag 1, takes the new value.
TEST(WireDecoder, DecodeStartsFromTheDefaultMessage) {
    hand::SysLog log;
    log.set_line_num(9);
    log.set_message("old");
    const auto bytes = hex("08 01");
    // The error is empty, so the decode succeeded.
    ASSERT_FALSE(decode(bytes, log).has_value());
    // Fields absent from the payload print as their defaults, 0 and "", and not as the values held
    // before the decode.
    EXPECT_EQ(debug_text(log), "SysLog { time_stamp: 1, line_num: 0, file_name: \"\", message: \"\" }");
}

// The sample_rate enumeration is open: a number outside its listed values is stored as it arrives,
// right down to the lowest int32.
TEST(WireDecoder, OpenEnumerationsKeepAnyInt32) {
    hand::MtrFeedback fb;
    // 0x80000000 as a ten-byte sign-extended varint.
    const auto bytes = hex("18 80 80 80 80 F8 FF FF FF FF 01");
    // Tag 3 with wire type 0 (key 18) is sample_rate in MtrFeedback.
    ASSERT_FALSE(decode(bytes, fb).has_value());
    // The ten bytes give the 64-bit value 0xFFFFFFFF80000000. Its low 32 bits, 0x80000000, read as
    // int32 give INT32_MIN.
    EXPECT_EQ(static_cast<int>(fb.sample_rate()), INT32_MIN);
}

// Uses the decode overload that takes a plan and a DecodeNotes pointer; the note concerns only
// enumeration fields, in the top-level message or in sub-messages.
TEST(WireDecoder, NotesWhetherAnEnumerationNumberIsUnlisted) {
    // The values are kept either way; the note says whether any of them is not in the schema.
    // FingerFaultStatus lists 0 to 4 and 127; OtaCmd lists 0 to 3 and 7.
    struct Case {
        // A label appended to a failure message, as this loop uses no SCOPED_TRACE.
        const char* what;
        // A name relative to the generated package, as make_message expects.
        const char* message;
        // Hex text for hex().
        const char* input;
        // The expected value of DecodeNotes::unlisted_enum after a successful decode.
        bool unlisted;
    };
    // A negative number counts as unlisted because every listed number here is 0 or above. A
    // payload with no enumeration field leaves the note false.
    const Case cases[] = {
        {"listed numbers, packed, one above 63", "corvane_proto.FingerFault", "0A 03 01 04 7F", false},
        {"an unlisted number in a packed run", "corvane_proto.FingerFault", "0A 02 01 05", true},
        {"an unlisted number above 63", "corvane_proto.FingerFault", "0A 01 7E", true},
        {"a negative number", "corvane_proto.FingerFault", "08 FF FF FF FF FF FF FF FF FF 01", true},
        {"listed numbers, not packed", "corvane_proto.FingerFault", "08 02 08 7F", false},
        {"a listed singular value", "corvane_proto.MtrOtaResp", "08 07", false},
        {"an unlisted singular value", "corvane_proto.MtrOtaResp", "08 04", true},
        {"an unlisted value in a sub-message", "corvane_proto.UMtrToApp", "0A 02 08 05", true},
        {"no enumeration at all", "corvane_proto.SysLog", "08 01 22 01 41", false},
    };
    for (const auto& c : cases) {
        // A new message and a new DecodeNotes for each case, so a note set by one case cannot
        // carry into the next.
        auto message = make_message(c.message);
        DecodeNotes notes;
        const auto bytes = hex(c.input);
        // The decode itself must succeed; unlisted numbers are kept as values and reported only
        // through the note.
        ASSERT_FALSE(decode(bytes, *message, decode_plan(*message->GetDescriptor()), &notes).has_value()) << c.what;
        // Checks the note, for packed and unpacked repeated enumerations, for a singular one, and
        // for one inside a sub-message.
        EXPECT_EQ(notes.unlisted_enum, c.unlisted) << c.what;
    }
}

// debug_text prints the description quoted and the stack as a bracketed list of quoted pairs, in
// stack order, so innermost first.
TEST(WireDecoder, DecodeErrorDebugText) {
    // Built directly as an aggregate of description and stack, without decoding anything.
    DecodeError e{"buffer underflow", {{"UMtrToApp", "ota_resp"}}};
    EXPECT_EQ(e.debug_text(),
              "DecodeError { description: \"buffer underflow\", stack: [(\"UMtrToApp\", \"ota_resp\")] }");
    // With two pairs, the stack prints separated by a comma and a space.
    DecodeError two{"invalid wire type: LengthDelimited (expected Varint)",
                    {{"MtrOtaResp", "cmd_status"}, {"UMtrToApp", "ota_resp"}}};
    EXPECT_EQ(two.debug_text(),
              "DecodeError { description: \"invalid wire type: LengthDelimited (expected Varint)\", "
              "stack: [(\"MtrOtaResp\", \"cmd_status\"), (\"UMtrToApp\", \"ota_resp\")] }");
    // A real decode error must follow the same format as the hand-built ones above.
    hand::UMtrToApp msg;
    const auto zero = hex("00");
    // Key 00 is tag 0 at the top level, so the error's stack is empty and prints as [].
    EXPECT_EQ(decode(zero, msg)->debug_text(),
              "DecodeError { description: \"invalid tag value: 0\", stack: [] }");
}
