/*
 * Checks the EEG cap request encoders. Each call draws message ids from a shared counter,
 * serialises the message, wraps it in one or more frames and logs the message as JSON. The fixture
 * clears the shared log sink before each test, so builder_lines sees only that test's lines.
 * Frames are split with cut_frame and decoded with app_main_of so header bytes, payload bytes and
 * decoded fields can be compared. The id counter is stored directly to pin ids, including the wrap
 * past 0xFFFFFFFF and draws from several threads at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <thread>

#include "eeg_cap_test_util.hpp"
#include "proto/eeg_cap/msg_builder.hpp"

using namespace qn;
using namespace qn::eeg_cap::testing;
namespace b = qn::proto::eeg_cap;

namespace {

// Builder lines are filtered by this log target; lines from any other target are ignored.
constexpr std::string_view kBuilderTarget = "qn_device_sdk::proto::eeg_cap::msg_builder::eeg_cap_msg_builder";

class EegCapBuilder : public ::testing::Test {
protected:
    // Runs before each test: detaches any probe, lets Debug lines through and drains the sink so
    // lines from earlier tests are not counted.
    void SetUp() override {
        sink().set_probe(nullptr);
        log::set_max_level(log::LevelFilter::Debug);
        sink().take();
    }
    // Drains the sink, so a second call returns only the lines logged since the first.
    std::vector<test::LogLine> builder_lines() {
        return test::lines_of(sink().take(), kBuilderTarget);
    }
};

// Builds expected byte strings from int literals; each value is cut to its low 8 bits.
Bytes bytes_of(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

}  // namespace

TEST_F(EegCapBuilder, LeadoffStartIsTwoFramesInOneByteString) {
    // Pins the counter: the disabling frame draws id 5 and the lead-off frame draws id 6, and
    // r.msg_id reports the second.
    b::detail::msg_id_counter().store(5);
    const b::Request r = b::encode_leadoff_start(1, 3, 1);
    EXPECT_EQ(r.msg_id, 6u);
    // 19 + 33 bytes: each frame is its payload (6 and 20 bytes) plus 13 bytes of framing.
    ASSERT_EQ(r.frame.size(), 52u);

    const Frame off = cut_frame(r.frame, 0);
    EXPECT_EQ(off.size, 19u);
    // Bytes 4 to 10 of the first frame; the pair 0x06 0x00 is the payload length 6, low byte
    // first.
    EXPECT_EQ(Bytes(r.frame.begin() + 4, r.frame.begin() + 11), bytes_of({0x02, 0x0B, 0x06, 0x00, 0x02, 0x00, 0x00}));
    EXPECT_EQ(off.payload, bytes_of({0x08, 0x05, 0x1A, 0x02, 0x32, 0x00}));

    const Frame on = cut_frame(r.frame, 19);
    EXPECT_EQ(on.size, 33u);
    // The same header fields in the second frame, which starts at offset 19; here 0x14 0x00 is 20,
    // the size of its payload.
    EXPECT_EQ(Bytes(r.frame.begin() + 23, r.frame.begin() + 30), bytes_of({0x02, 0x0B, 0x14, 0x00, 0x02, 0x00, 0x00}));
    EXPECT_EQ(on.payload, bytes_of({0x08, 0x06, 0x1A, 0x10, 0x1A, 0x08, 0x08, 0x01, 0x10, 0x03, 0x18, 0x01, 0x28,
                                    0x01, 0x32, 0x02, 0x08, 0x01, 0x38, 0x02}));

    // Both requests are logged, in order, as JSON.
    const auto lines = builder_lines();
    ASSERT_EQ(lines.size(), 2u);
    // The disable frame's enable value is false, which the JSON form leaves out, leaving an empty
    // object.
    EXPECT_EQ(lines[0].message, R"(encode_app_to_mcu: {"msgId":5,"eeg":{"enable":{}}})");
    EXPECT_EQ(lines[1].message,
              R"(encode_app_to_mcu: {"msgId":6,"eeg":{"leadOff":{"chip":"CHIP_1","acFreq":"AC_31P2HZ",)"
              R"("current":"CUR_6nA","gain":"EEG_GAIN_1"},"enable":{"value":true},"mode":"EEG_MODE_LEAD_OFF"}})");
    EXPECT_EQ(lines[0].level, log::Level::Info);
}

TEST_F(EegCapBuilder, LeadoffStartCarriesChipFrequencyAndCurrent) {
    // Every chip number from 1 to 4 must reach the lead-off frame unchanged.
    for (std::uint8_t chip = 1; chip <= 4; ++chip) {
        const b::Request r = b::encode_leadoff_start(chip, 4, 3);
        const Frame off = cut_frame(r.frame, 0);
        const Frame on = cut_frame(r.frame, off.size);
        // The two frames fill the request exactly, with nothing between or after them.
        ASSERT_EQ(off.size + on.size, r.frame.size());
        const eeg_pb::AppMain first = app_main_of(off);
        const eeg_pb::AppMain second = app_main_of(on);
        // The request reports the id of the second frame, not the first.
        EXPECT_EQ(second.msg_id(), r.msg_id);
        EXPECT_TRUE(first.eeg().has_enable());
        EXPECT_FALSE(first.eeg().enable().value());
        EXPECT_FALSE(first.eeg().has_lead_off());
        EXPECT_EQ(second.eeg().lead_off().chip(), chip);
        EXPECT_EQ(second.eeg().lead_off().ac_freq(), 4);
        EXPECT_EQ(second.eeg().lead_off().current(), 3);
        EXPECT_EQ(second.eeg().mode(), 2);
        EXPECT_TRUE(second.eeg().enable().value());
    }
}

// Requests of the commands, byte for byte: (message, destination, payload).
TEST_F(EegCapBuilder, RequestsFrameTheEncodedMessage) {
    eeg_pb::AppMain device_info;
    device_info.set_msg_id(1);
    device_info.mutable_device_info_req()->set_value(true);

    eeg_pb::AppMain set_config;
    set_config.set_msg_id(5);
    auto* cfg = set_config.mutable_eeg()->mutable_config();
    cfg->CopyFrom(config(2, 7, 1));
    set_config.mutable_eeg()->mutable_enable()->set_value(false);

    eeg_pb::AppMain no_id;  // id 0 is not written
    no_id.mutable_imu()->mutable_enable()->set_value(false);

    eeg_pb::AppBle wifi_config;
    wifi_config.set_msg_id(1);
    wifi_config.mutable_wifi_config_req()->set_value(true);

    // One expected frame per encoder call: the id reported, the destination byte and the exact
    // payload.
    struct Case {
        b::Request request;
        std::uint32_t id;
        std::uint8_t destination;
        Bytes payload;
    };
    const Case cases[] = {
        {b::encode_app_to_mcu(device_info), 1, 0, bytes_of({0x08, 0x01, 0x32, 0x02, 0x08, 0x01})},
        {b::encode_app_to_mcu(set_config), 5, 0,
         bytes_of({0x08, 0x05, 0x1A, 0x0A, 0x12, 0x06, 0x08, 0x02, 0x10, 0x07, 0x18, 0x01, 0x32, 0x00})},
        {b::encode_app_to_mcu(no_id), 0, 0, bytes_of({0x22, 0x02, 0x22, 0x00})},
        {b::encode_app_to_ble(wifi_config), 1, 1, bytes_of({0x08, 0x01, 0x3A, 0x02, 0x08, 0x01})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.request.msg_id, c.id);
        const Frame f = cut_frame(c.request.frame, 0);
        EXPECT_EQ(f.size, c.request.frame.size());
        // The source is 2 for every request; the destination is 0 from encode_app_to_mcu and 1
        // from encode_app_to_ble.
        EXPECT_EQ(f.source, 2);
        EXPECT_EQ(f.destination, c.destination);
        EXPECT_EQ(f.payload, c.payload);
    }
    const auto lines = builder_lines();
    // One line per encode call, in call order; the id-0 message logs no msgId key.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2].message, R"(encode_app_to_mcu: {"imu":{"enable":{}}})");
    EXPECT_EQ(lines[3].message, R"(encode_app_to_ble: {"msgId":1,"wifiConfigReq":{"value":true}})");
}

TEST_F(EegCapBuilder, UnwritableRequestIsRefusedBeforeFraming) {
    eeg_pb::AppMain bad;
    bad.set_msg_id(3);
    bad.mutable_eeg()->set_mode(static_cast<eeg_pb::EegModeScope_EegMode>(9));
    // The inner catch checks the message text and rethrows, so EXPECT_THROW still sees the
    // exception type.
    EXPECT_THROW(
        {
            try {
                b::encode_app_to_mcu(bad);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Invalid variant 9");
                throw;
            }
        },
        std::runtime_error);
    // Nothing is logged, so the message is refused before its log line is written.
    EXPECT_TRUE(builder_lines().empty());
}

TEST_F(EegCapBuilder, IdsCountUpAndWrapToZero) {
    b::detail::msg_id_counter().store(41);
    // next_msg_id returns the stored value and then advances it.
    EXPECT_EQ(b::next_msg_id(), 41u);
    EXPECT_EQ(b::next_msg_id(), 42u);
    b::detail::msg_id_counter().store(0xFFFFFFFEu);
    EXPECT_EQ(b::next_msg_id(), 0xFFFFFFFEu);
    EXPECT_EQ(b::next_msg_id(), 0xFFFFFFFFu);
    // The unsigned counter wraps from 0xFFFFFFFF to 0 without skipping either.
    EXPECT_EQ(b::next_msg_id(), 0u);
    EXPECT_EQ(b::next_msg_id(), 1u);
    // A lead-off start across the wrap: the second request carries id 0, which is not written.
    b::detail::msg_id_counter().store(0xFFFFFFFFu);
    const b::Request r = b::encode_leadoff_start(2, 3, 1);
    EXPECT_EQ(r.msg_id, 0u);
    const Frame off = cut_frame(r.frame, 0);
    // The first frame takes 0xFFFFFFFF; the second takes 0, and r.msg_id reports that 0.
    EXPECT_EQ(app_main_of(off).msg_id(), 0xFFFFFFFFu);
    const Frame on = cut_frame(r.frame, off.size);
    EXPECT_NE(on.payload.front(), 0x08);  // no msg_id field
}

TEST_F(EegCapBuilder, ConcurrentDrawsAndBuildsAgree) {
    // Each of the 8 threads draws 2 ids inside encode_leadoff_start and 2000 through next_msg_id,
    // 16016 ids in all, starting at 1.
    b::detail::msg_id_counter().store(1);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    std::vector<std::vector<std::uint32_t>> ids(kThreads);
    std::vector<Bytes> headers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const b::Request r = b::encode_leadoff_start(1, 3, 1);
            headers[t] = Bytes(r.frame.begin(), r.frame.begin() + 6);
            for (int i = 0; i < kPerThread; ++i) ids[t].push_back(b::next_msg_id());
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::uint32_t> all;
    for (const auto& v : ids) all.insert(v.begin(), v.end());
    // All 16000 directly drawn ids are distinct, so no draw was lost or repeated under contention.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // The highest id seen is 8 * 2000 + 2 * 8 = 16016, the last value handed out when every draw
    // gets its own id.
    EXPECT_EQ(*all.rbegin(), static_cast<std::uint32_t>(kThreads * kPerThread + 2 * kThreads));
    // The first 6 frame bytes come out the same in every thread.
    for (const auto& h : headers) EXPECT_EQ(h, headers[0]);
    // Drains the log lines of the 8 builds so they do not stay in the shared sink.
    sink().take();
}
