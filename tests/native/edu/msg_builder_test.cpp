// The kit's frame builders and requests: frames byte for byte against frames whose payloads
// Python protobuf encoded (tests/data/edu/request_frames.txt), the Info record of each builder,
// message ids, and the control-box switch of the sensor requests.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

#include "common/log_capture.hpp"
#include "edu/requests.hpp"
#include "proto/edu/msg_builder.hpp"
#include "proto/family_decoders.hpp"

using namespace qn;
namespace b = qn::proto::edu_msg_builder;
namespace kit_pb = qn_device_sdk::generated::edu_proto;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Target of the builders' Info records. The request test keeps only lines under it.
constexpr std::string_view kBuilderTarget = "qn_device_sdk::proto::edu::msg_builder::edu_msg_builder";

// Reads pairs of hex digits. A trailing odd digit is dropped by the i + 1 bound, and a non-hex
// pair makes stoi throw.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Reads whitespace-separated name and hex pairs until an extraction fails. A missing file yields
// an empty map, which the size check of the frame test catches, and a repeated name keeps its last
// frame.
std::map<std::string, Bytes> python_frames() {
    std::ifstream in(std::string(QN_TEST_DATA_DIR) + "/edu/request_frames.txt");
    std::map<std::string, Bytes> frames;
    std::string name, hex;
    while (in >> name >> hex) frames[name] = from_hex(hex);
    return frames;
}

// Only the id and the type are set; every other field stays at its default.
kit_pb::AppDongle dongle(std::uint32_t id, kit_pb::DongleMsgTypeScope::DongleMsgType type) {
    kit_pb::AppDongle m;
    m.set_msg_id(id);
    m.set_msg_type(type);
    return m;
}

// AppSensor and AppToControlBox are filled the same way, so one template builds both. A config is
// copied only when the request holds one, so an empty request leaves both unset.
template <typename M>
M sensor(std::uint32_t id, kit_pb::MsgCmdScope::MsgCmd cmd, const edu::SensorRequest& with = {}) {
    M m;
    m.set_msg_id(id);
    m.set_msg_cmd(cmd);
    if (with.afe_config) *m.mutable_afe_config() = *with.afe_config;
    if (with.imu_config) *m.mutable_imu_config() = *with.imu_config;
    return m;
}

// A failed build is recorded without ending the test and yields no bytes, so the comparison that
// follows also fails under the case's name.
Bytes frame_of(Result<b::BuiltFrame> r) {
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value().frame : Bytes{};
}

class EduBuilderTest : public ::testing::Test {
protected:
    // The Debug level keeps the builders' Info records in the capture.
    void SetUp() override {
        test::capture_sink();
        log::set_max_level(log::LevelFilter::Debug);
        b::edu_frame_builder();  // its Debug line is not what these tests look at
        test::capture_sink().take();
    }
};

}  // namespace

TEST_F(EduBuilderTest, FramesMatchPythonProtobufByteForByte) {
    using D = kit_pb::DongleMsgTypeScope;
    using C = kit_pb::MsgCmdScope;
    using proto::edu::AfeSampleRate;
    using proto::edu::ImuSampleRate;
    // Keyed by the vector names of the file. Each frame is built only when its entry is called in
    // the loop below.
    const std::map<std::string, std::function<Bytes()>> built = {
        {"dongle_config_get_1", [] { return frame_of(b::encode_app_to_dongle(dongle(1, D::CONFIG_GET))); }},
        {"dongle_pair_stat_300", [] { return frame_of(b::encode_app_to_dongle(dongle(300, D::PAIR_STAT))); }},
        {"dongle_pair_get_max_id", [] { return frame_of(b::encode_app_to_dongle(dongle(0xFFFFFFFFu, D::PAIR_GET))); }},
        {"sensor_device_info_7", [] { return frame_of(b::encode_app_to_sensor(sensor<kit_pb::AppSensor>(7, C::GET_DEVICE_INFO))); }},
        {"sensor_port_stat_128", [] { return frame_of(b::encode_app_to_sensor(sensor<kit_pb::AppSensor>(128, C::GET_PORT_STAT))); }},
        {"sensor_stop_stream_2", [] { return frame_of(b::encode_app_to_sensor(sensor<kit_pb::AppSensor>(2, C::STOP_DATA_STREAM))); }},
        {"sensor_afe_250_255", [] {
             return frame_of(b::encode_app_to_sensor(sensor<kit_pb::AppSensor>(2, C::REQ_NONE, edu::afe_config_request(AfeSampleRate::AFE_SR_250, 255))));
         }},
        {"sensor_afe_invalid_0", [] {
             return frame_of(b::encode_app_to_sensor(sensor<kit_pb::AppSensor>(3, C::REQ_NONE, edu::afe_config_request(AfeSampleRate::AFE_SR_INVALID, 0))));
         }},
        {"sensor_afe_2000_all_bits", [] {
             return frame_of(b::encode_app_to_sensor(
                 sensor<kit_pb::AppSensor>(16384, C::REQ_NONE, edu::afe_config_request(AfeSampleRate::AFE_SR_2000, 0xFFFFFFFFu))));
         }},
        {"sensor_imu_100", [] {
             return frame_of(b::encode_app_to_sensor(sensor<kit_pb::AppSensor>(4, C::REQ_NONE, edu::imu_config_request(ImuSampleRate::IMU_SR_100))));
         }},
        {"sensor_imu_unused", [] {
             return frame_of(b::encode_app_to_sensor(sensor<kit_pb::AppSensor>(5, C::REQ_NONE, edu::imu_config_request(ImuSampleRate::IMU_SR_UNUSED))));
         }},
        {"sensor_all_default", [] { return frame_of(b::encode_app_to_sensor(kit_pb::AppSensor{})); }},
        {"ctrlbox_start_stream_9", [] { return frame_of(b::encode_app_to_mcu(sensor<kit_pb::AppToControlBox>(9, C::START_DATA_STREAM))); }},
        {"ctrlbox_afe_500_3", [] {
             return frame_of(b::encode_app_to_mcu(sensor<kit_pb::AppToControlBox>(10, C::REQ_NONE, edu::afe_config_request(AfeSampleRate::AFE_SR_500, 3))));
         }},
    };
    const auto expected = python_frames();
    // Both are maps and every built name must be found in the file, so equal sizes mean the two
    // hold exactly the same names.
    ASSERT_EQ(expected.size(), built.size()) << "every vector of the file has a case here";
    for (const auto& [name, make] : built) {
        ASSERT_TRUE(expected.count(name)) << name;
        EXPECT_EQ(make(), expected.at(name)) << name;
    }
    // A message with every field at its default is a header and a checksum only.
    EXPECT_EQ(expected.at("sensor_all_default").size(), 13u);
}

// Each builder returns the id it was given beside the frame and logs one Info record holding the
// message as JSON, with camel-case field names and enumeration values by name. The sensor line has
// no "msg: " before its JSON.
TEST_F(EduBuilderTest, ResultCarriesTheMessageIdAndTheInfoRecordItsJson) {
    auto dongle_frame = b::encode_app_to_dongle(dongle(1, kit_pb::DongleMsgTypeScope::CONFIG_GET));
    auto sensor_frame = b::encode_app_to_sensor(sensor<kit_pb::AppSensor>(7, kit_pb::MsgCmdScope::GET_DEVICE_INFO));
    auto box_frame = b::encode_app_to_mcu(sensor<kit_pb::AppToControlBox>(9, kit_pb::MsgCmdScope::START_DATA_STREAM));
    ASSERT_TRUE(dongle_frame.ok() && sensor_frame.ok() && box_frame.ok());
    EXPECT_EQ(dongle_frame.value().msg_id, 1u);
    EXPECT_EQ(sensor_frame.value().msg_id, 7u);
    EXPECT_EQ(box_frame.value().msg_id, 9u);
    const Bytes expected_bytes_4_to_10 = {0x02, 0x0C, 0x04, 0x00, 0x01, 0x02, 0x00};
    // From begin() + 4 up to begin() + 11 is the seven bytes of the expected slice.
    EXPECT_EQ(Bytes(dongle_frame.value().frame.begin() + 4, dongle_frame.value().frame.begin() + 11), expected_bytes_4_to_10);
    const std::vector<test::LogLine> expected = {
        {log::Level::Info, std::string(kBuilderTarget), R"(encode_app_to_dongle, msg: {"msgId":1,"msgType":"CONFIG_GET"})"},
        {log::Level::Info, std::string(kBuilderTarget), R"(encode_app_to_sensor, {"msgId":7,"msgCmd":"GET_DEVICE_INFO"})"},
        {log::Level::Info, std::string(kBuilderTarget), R"(encode_app_to_mcu, msg: {"msgId":9,"msgCmd":"START_DATA_STREAM"})"},
    };
    EXPECT_EQ(test::capture_sink().take(), expected);
}

// The build is refused with an error naming the value, and no Info record is written, so the
// capture stays empty.
TEST_F(EduBuilderTest, AnEnumerationValueWithoutANameIsRefusedAndNothingIsLogged) {
    kit_pb::AppDongle m = dongle(3, static_cast<kit_pb::DongleMsgTypeScope::DongleMsgType>(9));
    auto r = b::encode_app_to_dongle(m);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Invalid variant 9");
    EXPECT_TRUE(test::capture_sink().take().empty());
}

// Ids are checked relative to the first request's id, so the test does not depend on how many ids
// were taken before it.
TEST_F(EduBuilderTest, RequestsTakeConsecutiveIdsAndFollowTheControlBoxMode) {
    edu::SensorRequest start;
    start.msg_cmd = kit_pb::MsgCmdScope::START_DATA_STREAM;
    auto first = edu::dongle_request(kit_pb::DongleMsgTypeScope::PAIR_STAT);
    auto second = edu::sensor_request(start);
    // With the control box attached the same request is an AppToControlBox, still to module 3.
    proto::edu_control_box_mode().store(true, std::memory_order_release);
    auto boxed = edu::sensor_request(start);
    // Reset before any assertion, so a failed ASSERT cannot leave the mode on for the tests that
    // follow.
    proto::edu_control_box_mode().store(false, std::memory_order_release);
    // Collected right after the three requests, so the lines are theirs and in request order.
    const auto lines = test::lines_of(test::capture_sink().take(), kBuilderTarget);

    ASSERT_TRUE(first.ok() && second.ok() && boxed.ok());
    const std::uint32_t id = first.value().msg_id;
    EXPECT_EQ(second.value().msg_id, id + 1);
    EXPECT_EQ(boxed.value().msg_id, id + 2);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].message.rfind("encode_app_to_dongle, msg: ", 0), 0u);
    EXPECT_EQ(lines[1].message.rfind("encode_app_to_sensor, ", 0), 0u);
    EXPECT_EQ(lines[2].message.rfind("encode_app_to_mcu, msg: ", 0), 0u);
    // Building the same message with the id the request took gives the same bytes, so a request
    // differs from a direct build only in choosing the id and the encoder.
    EXPECT_EQ(first.value().frame, frame_of(b::encode_app_to_dongle(dongle(id, kit_pb::DongleMsgTypeScope::PAIR_STAT))));
    EXPECT_EQ(second.value().frame,
              frame_of(b::encode_app_to_sensor(sensor<kit_pb::AppSensor>(id + 1, kit_pb::MsgCmdScope::START_DATA_STREAM))));
    EXPECT_EQ(boxed.value().frame,
              frame_of(b::encode_app_to_mcu(sensor<kit_pb::AppToControlBox>(id + 2, kit_pb::MsgCmdScope::START_DATA_STREAM))));
}

// Four threads take 5000 ids each at the same time.
TEST(EduMsgId, ConcurrentTakersNeverShareAnId) {
    constexpr int kThreads = 4, kEach = 5000;
    std::vector<std::vector<std::uint32_t>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) taken[t].push_back(b::next_edu_msg_id());
        });
    }
    for (auto& th : threads) th.join();
    std::vector<std::uint32_t> all;
    for (auto& v : taken) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    // After sorting, a duplicate would sit next to its twin, so adjacent_find finding none means
    // all 20000 ids differ.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    // 20000 distinct ids whose largest and smallest differ by 19999 form one unbroken run, so no
    // id was skipped.
    EXPECT_EQ(all.back() - all.front(), static_cast<std::uint32_t>(kThreads * kEach - 1));
}
