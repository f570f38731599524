/*
 * Checks the protobuf wire encoder byte for byte against fixed hex vectors. Each message is built
 * through the generated setters, then passed through `enc`, which also checks that `encoded_len`
 * predicts the exact size. The vectors pin down the encoder's rules for edge cases: absent and
 * present-but-empty submessages, large field numbers, negative varints, packed repeated numbers,
 * and floats that are -0.0 or NaN. A last test encodes a deeply nested message and decodes it back
 * with `decode`, then compares the two with `MessageDifferencer`.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <google/protobuf/util/message_differencer.h>

#include "proto/wire_decoder.hpp"
#include "proto/wire_encoder.hpp"
#include "proto_test_util.hpp"

using namespace qn::proto;
using namespace qn::proto::test;

namespace {

// Every vector also checks that `encoded_len` agrees with the bytes `encode` actually produced, so
// a size prediction that drifts fails here even when the bytes are right; the result is spaced
// upper-case hex for readable diffs.
std::string enc(const google::protobuf::Message& m) {
    const auto bytes = encode(m);
    EXPECT_EQ(bytes.size(), encoded_len(m));
    return to_hex(bytes);
}

// Builds a send-firmware-data request whose `offset` and `chunk` land two message levels below the
// top-level field 1.
hand::UAppToMtr fw_data(std::uint32_t offset, std::string chunk) {
    hand::UAppToMtr m;
    auto* req = m.mutable_ota_operation_request();
    req->set_cmd_code(hand::OtaCmdScope::OTACMD_SEND_FW_DATA);
    req->mutable_firmware_data()->set_offset(offset);
    req->mutable_firmware_data()->set_data(std::move(chunk));
    return m;
}

}  // namespace

TEST(WireEncoder, FirmwareUpdateRequests) {
    hand::UAppToMtr enter;
    enter.mutable_ota_operation_request()->set_cmd_code(hand::OtaCmdScope::OTACMD_ENTER_OTA);
    // 0A is field 1 with wire type 2 (length-delimited), 02 is the payload length, and 08 01 is
    // field 1 as a varint with value 1.
    EXPECT_EQ(enc(enter), "0A 02 08 01");

    hand::UAppToMtr info;
    info.mutable_ota_operation_request()->set_cmd_code(hand::OtaCmdScope::OTACMD_SEND_FW_INFO);
    auto* fi = info.mutable_ota_operation_request()->mutable_firmware_info();
    fi->set_ota_version(258);
    fi->set_image_size(100000);
    fi->set_crc32(4660);
    // Varints use seven bits per byte, low group first, with the high bit set on every byte but
    // the last: 258 gives 82 02, 100000 gives A0 8D 06, and 4660 gives B4 24. The inner length is
    // 3+4+3 = 10 (0A) and the outer length is 2+2+10 = 14 (0E).
    EXPECT_EQ(enc(info), "0A 0E 08 02 1A 0A 08 82 02 10 A0 8D 06 18 B4 24");

    // 998 = 7·128 + 102, so it is written as E6 07.
    EXPECT_EQ(enc(fw_data(998, "\xAB\xAB\xAB")), "0A 0C 08 03 12 08 08 E6 07 12 03 AB AB AB");

    // An offset of 0 is left out. The firmware data is 12 F3 03 plus 499 bytes, which is 502 (F6
    // 03). The request is 08 03, 12 F6 03 and 502 bytes, which is 507 (FB 03). The outer message
    // adds 0A FB 03, which gives 510.
    const auto full = encode(fw_data(0, std::string(499, '\x5A')));
    ASSERT_EQ(full.size(), 510u);
    EXPECT_EQ(to_hex({full.begin(), full.begin() + 11}), "0A FB 03 08 03 12 F6 03 12 F3 03");
}

TEST(WireEncoder, SchemaVectors) {
    struct Case { const char* what; std::string hex; };
    std::vector<std::pair<Case, std::unique_ptr<google::protobuf::Message>>> cases;
    auto add = [&](const char* what, const char* hex_text, auto msg) {
        cases.emplace_back(Case{what, hex_text},
                           std::unique_ptr<google::protobuf::Message>(new decltype(msg)(msg)));
    };
    add("empty UAppToMtr", "", hand::UAppToMtr{});
    {
        hand::UAppToMtr m;
        m.mutable_hand_info_req();
        // A submessage that is set but holds only defaults is still written as its tag followed by
        // a zero length.
        add("present GenericReq false", "1A 00", m);
        m.mutable_hand_info_req()->set_req(true);
        add("GenericReq true", "1A 02 08 01", m);
    }
    {
        hand::UAppToMtr m;
        m.mutable_factory_req()->set_set_debug_level(5);
        // The key for field 127 is 127·8 = 1016, which needs two varint bytes: F8 07. Field 126
        // gives 1008, written as F0 07.
        add("field 127", "22 03 F8 07 05", m);
        hand::UAppToMtr n;
        n.mutable_factory_req()->set_get_build_info(true);
        add("field 126", "22 03 F0 07 01", n);
    }
    {
        hand::MotorGearsDef m;
        m.set_no_load_m_a_min(-1);
        // A negative int32 is sign-extended to 64 bits before varint encoding, so -1 always takes
        // ten bytes.
        add("int32 -1 takes ten bytes", "28 FF FF FF FF FF FF FF FF FF 01", m);
    }
    {
        hand::ForceControl m;
        m.add_pwm_limit_force_small(1);
        m.add_pwm_limit_force_small(2);
        m.add_pwm_limit_force_small(3);
        // The three numbers share one length-delimited record (12 03) instead of three keyed ones.
        add("repeated numbers packed", "12 03 01 02 03", m);
    }
    {
        hand::PidParam m;
        m.set_kp(-0.0f);
        // -0.0 counts as the default and is omitted, but NaN is written as its four little-endian
        // IEEE bytes.
        add("-0.0 left out", "", m);
        m.set_kp(std::numeric_limits<float>::quiet_NaN());
        add("NaN written", "0D 00 00 C0 7F", m);
    }
    {
        hand::MtrFactoryOpReq m;
        m.add_set_pid_param_perm()->set_type(hand::PidTypeScope::SPEED);
        m.add_set_pid_param_perm();
        // Each element of a repeated message field gets its own record, and an empty element still
        // costs 2A 00.
        add("repeated messages, one record each", "2A 02 08 02 2A 00", m);
    }
    {
        eeg::AppBle m;
        m.set_msg_id(5);
        add("AppBle without request", "08 05", m);
        m.mutable_device_info_req()->set_value(false);
        add("AppBle BoolValue false", "08 05 32 00", m);
        m.mutable_device_info_req()->set_value(true);
        add("AppBle BoolValue true", "08 05 32 02 08 01", m);
    }
    add("empty AppMain", "", eeg::AppMain{});
    {
        eeg::OtaConfig m;
        m.set_cmd(eeg::OtaCmdScope::OTA_START);
        m.mutable_ota_data()->set_finished(true);
        m.set_file_size(1);
        m.set_file_md5("a");
        m.set_file_sha256("b");
        add("EEG keys", "08 01 12 02 18 01 18 01 22 01 61 2A 01 62", m);
    }
    {
        eeg::EegConfig m;
        m.set_gain(static_cast<eeg::EegSignalGainScope::EegSignalGain>(-2));
        // An enum value outside the named ones is passed by cast; being negative, it is
        // sign-extended to ten bytes like int32.
        add("negative enumeration value", "10 FE FF FF FF FF FF FF FF FF 01", m);
    }
    {
        kit::AppDongle m;
        m.set_msg_id(1);
        m.set_msg_type(kit::DongleMsgTypeScope::CONFIG_GET);
        add("AppDongle", "08 01 10 02", m);
        kit::AppDongle n;
        n.mutable_ota_cfg();
        add("present empty ota_cfg", "2A 00", n);
    }
    {
        kit::DeviceSetupInfo m;
        m.set_model("ab");
        add("DeviceSetupInfo model", "12 02 61 62", m);
    }
    {
        kit::Xyz m;
        m.set_y(1.5f);
        add("Xyz y 1.5", "15 00 00 C0 3F", m);
        kit::Xyz z;
        z.set_x(-0.0f);
        z.set_y(-0.0f);
        z.set_z(0.0f);
        // Both signs of zero are omitted, so the whole message encodes to nothing.
        add("Xyz of zeros", "", z);
    }
    {
        kit::AppSensor m;
        m.set_msg_id(1);
        auto* imu = m.mutable_imu_config();
        imu->set_imu_mode(kit::ImuModeScope::ACC_GYRO);
        imu->set_imu_sr(kit::ImuSampleRateScope::IMU_SR_100);
        add("AppSensor with imu_config", "08 01 52 04 08 03 10 04", m);
    }
    {
        kit::MagCalibration m;
        m.add_mag_soft_iron_correction()->set_x(-0.0f);
        m.add_mag_soft_iron_correction()->set_z(1.0f);
        // The first element holds only -0.0 and so encodes as empty. The second holds z = 1.0 as
        // field 3, fixed32 (1D).
        add("-0.0 inside a repeated message", "22 00 22 05 1D 00 00 80 3F", m);
    }
    for (const auto& [c, msg] : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(enc(*msg), c.hex);
    }
}

TEST(WireEncoder, NegativeZeroRuleLeavesTheMessageUnchanged) {
    eeg::AppMain m;
    auto* xyz = m.mutable_imu()->mutable_config()->mutable_correction()->mutable_gyro();
    xyz->set_x(-0.0f);
    xyz->set_y(2.0f);
    std::vector<std::uint8_t> out = {0xEE};
    // `encode_append` must keep the existing 0xEE byte and add after it. The four nested length
    // prefixes (0B, 09, 07, 05) each count only the 2.0 field, because -0.0 is dropped.
    encode_append(m, out);
    EXPECT_EQ(to_hex(out), "EE 22 0B 12 09 2A 07 12 05 15 00 00 00 40");
    // Omitting -0.0 is a decision made while writing only; the stored value keeps its sign bit.
    EXPECT_TRUE(std::signbit(xyz->x()));
}

TEST(WireEncoder, RoundTripThroughTheDecoder) {
    hand::UAppToMtr m;
    auto* f = m.mutable_factory_req();
    // The key includes a two-byte UTF-8 character, so string lengths are counted in bytes.
    f->set_operation_key("k\xC3\xBC");
    f->mutable_set_hand_defs_vars()->mutable_motor_gears()->add_motor_stall_cur_vs_pwms(300);
    f->mutable_set_hand_defs_vars()->set_hand_type(hand::HandTypeScope::MINI_LEFT);
    f->mutable_set_force_control_paras()->add_stall_current_force_full(-7);
    f->add_set_pid_param_perm()->mutable_pid_param()->set_kd(0.125f);
    // The largest uint32 needs five varint bytes.
    f->set_set_debug_level(0xFFFFFFFFu);
    m.mutable_set_pid_param_temp()->set_finger_id(
        static_cast<hand::PidFingerIdScope::PidFingerId>(99));
    const auto bytes = encode(m);
    hand::UAppToMtr back;
    const auto error = decode(bytes, back);
    ASSERT_FALSE(error.has_value()) << error->debug_text();
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(m, back));
}
