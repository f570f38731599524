/*
 * Tests how the EEG cap's data is handled. EEG packets are stored in a shared buffer and read back
 * as rows scaled by the configured gain. The tests also cover sequence-number checks and their log
 * lines, trimming to the buffer limit, configuration changes that empty the buffer, IMU rows, and
 * replies handed to a listener as JSON. Records are either wrapped as Mcu2App messages and passed
 * through process_eeg_cap_message, or stored directly with store_eeg_samples, store_imu_sample and
 * update_eeg_config. A read removes the rows it returns. The last test checks that configuration
 * switches made during reads never mix gains within a row set.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "data_handler/data_handler.hpp"
#include "eeg_cap_test_util.hpp"
#include "proto/parsed_message.hpp"

using namespace qn;
using namespace qn::eeg_cap;
using namespace qn::eeg_cap::testing;
using qn::log::Level;
using qn::proto::SondralMessage;
using qn::proto::SondralVariant;

namespace {

// The cap-to-app direction. Every reply and data message below is wrapped this way; App2Mcu is
// used only for the request in the reply test.
SondralMessage mcu(eeg_pb::MainApp m) { return SondralMessage::make<SondralVariant::Mcu2App>(std::move(m)); }

SondralMessage eeg_message(const eeg_pb::EegData& d) {
    eeg_pb::MainApp m;
    *m.mutable_eeg()->mutable_data() = d;
    return mcu(std::move(m));
}

SondralMessage config_message(const eeg_pb::EegConfig& c, std::uint32_t msg_id = 0) {
    eeg_pb::MainApp m;
    m.set_msg_id(msg_id);
    *m.mutable_eeg()->mutable_config() = c;
    return mcu(std::move(m));
}

// Each present vector is base + 0.5, base + 1.25 and base - 3 on x, y and z, all exact in float,
// so rows compare exactly: accel with base 1 gives 1.5, 2.25, -2. The coefficient 2 is set, but
// the rows hold the raw values.
eeg_pb::ImuData imu_record(std::uint32_t timestamp, bool accel, bool gyro, bool mag) {
    eeg_pb::ImuData r;
    r.set_timestamp(timestamp);
    auto fill = [](eeg_pb::ImuValue* v, float base) {
        v->set_cord_x(base + 0.5f);
        v->set_cord_y(base + 1.25f);
        v->set_cord_z(base - 3.0f);
    };
    if (accel) fill(r.mutable_accel(), 1.0f);
    if (gyro) fill(r.mutable_gyro(), 10.0f);
    if (mag) fill(r.mutable_mag(), 100.0f);
    r.set_acc_coefficient(2.0f);
    return r;
}

SondralMessage imu_message(const eeg_pb::ImuData& r) {
    eeg_pb::MainApp m;
    *m.mutable_imu()->mutable_data() = r;
    return mcu(std::move(m));
}

// Column 0 is the packet number or the IMU timestamp. An empty row shows as -1 instead of
// throwing.
std::vector<double> timestamps(const std::vector<std::vector<double>>& rows) {
    std::vector<double> out;
    for (const auto& r : rows) out.push_back(r.empty() ? -1.0 : r[0]);
    return out;
}

// Five packets numbered 1 to 5, one per message.
void five_packets() {
    for (std::uint32_t n = 1; n <= 5; ++n) data::store_eeg_samples(packets(n, 1, frame_of_count(0)));
}

// Replies handed on, as JSON texts.
struct ReplyRecorder {
    // Guards texts; the reply callback appends under it.
    std::mutex mutex;
    std::vector<std::string> texts;
    // Returned by the first listener entry. The reply test turns it off to show that nothing is
    // handed on while nobody listens.
    bool listening = true;
    // The four Listeners entries are the listening predicate, the JSON callback and two left null.
    // Both lambdas hold this, so the recorder must stay alive while they are installed.
    void install() {
        data::set_listeners(data::Listeners{
            [this] { return listening; },
            [this](const std::string& json) {
                std::lock_guard<std::mutex> guard(mutex);
                texts.push_back(json);
            },
            nullptr,
            nullptr,
        });
    }
};

}  // namespace

class EegBuffers : public EegCapState {};

// The same take semantics as the kit's buffers: the newest take packets come back oldest first and
// are removed, and clean empties the rest.
TEST_F(EegBuffers, TakeReturnsTheNewestOldestFirstAndRemovesThem) {
    struct Case {
        std::uint64_t take;
        bool clean;
        std::vector<double> returned;
        std::vector<double> left;
    };
    const Case cases[] = {
        {2, false, {4, 5}, {1, 2, 3}},
        {2, true, {4, 5}, {}},
        {0, false, {}, {1, 2, 3, 4, 5}},
        {0, true, {}, {}},
        {10, false, {1, 2, 3, 4, 5}, {}},
    };
    for (const auto& c : cases) {
        data::clear_eeg_buffer();
        five_packets();
        EXPECT_EQ(timestamps(data::get_eeg_buffer(c.take, c.clean)), c.returned) << c.take << " " << c.clean;
        EXPECT_EQ(timestamps(data::get_eeg_buffer(100, false)), c.left) << c.take << " " << c.clean;
    }
}

TEST_F(EegBuffers, RowsAreScaledWithTheReportedGain) {
    // One packet numbered 7 gives one row: its number and 32 scaled values.
    data::store_eeg_samples(packets(7, 1, frame_of_count(1)));
    auto rows = data::get_eeg_buffer(1, true);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 33u);
    EXPECT_EQ(rows[0][0], 7.0);
    EXPECT_EQ(rows[0][1], 0.08940696716308594);  // gain code 0: divisor 6
    EXPECT_EQ(rows[0][32], 0.08940696716308594);

    // Gain code 7 is EEG_GAIN_24, as the JSON in the configuration test shows. The same frame now
    // scales to a quarter, 0.0894 / 4 = 0.0224, since 24 is four times 6.
    data::process_eeg_cap_message(config_message(config(1, 7, 1)));
    data::store_eeg_samples(packets(8, 1, frame_of_count(1)));
    rows = data::get_eeg_buffer(1, true);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][5], 0.022351741790771484);  // GAIN_24

    // A frame that is not 108 bytes gives its number alone, with the converter's Error record.
    data::store_eeg_samples(packets(9, 1, std::string(50, '\0')));
    // The store is drained first, so the Error seen after the read is recorded while the rows are
    // made, not when the packet is stored.
    sink().take();
    rows = data::get_eeg_buffer(1, true);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], std::vector<double>{9.0});
    const auto lines = test::lines_of(sink().take(), "qn_device_sdk::data_handler::data_handler");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Invalid data length: 50");
}

TEST_F(EegBuffers, SequenceNumbersAreCheckedAgainstTheNewestPacket) {
    struct Case {
        std::uint32_t newest;
        std::uint32_t next;
        std::vector<test::LogLine> lines;
    };
    const std::string t(kDataTarget);
    // Continuous means the first new packet is one above the newest held, with 4294967295 followed
    // by 0. A continuous packet logs Info only for some numbers: 1000 and 0 do, 6 does not. A
    // break logs one Warn with both numbers.
    const Case cases[] = {
        {999, 1000, {{Level::Info, t, "EEG SeqNum: 1000"}}},
        {999, 1001, {{Level::Warn, t, "EEG SeqNum not continuous: 999 -> 1001"}}},
        {4294967295u, 0, {{Level::Info, t, "EEG SeqNum: 0"}}},
        {4294967295u, 1, {{Level::Warn, t, "EEG SeqNum not continuous: 4294967295 -> 1"}}},
        {5, 6, {}},
        {1001, 1000, {{Level::Warn, t, "EEG SeqNum not continuous: 1001 -> 1000"}}},
    };
    for (const auto& c : cases) {
        data::clear_eeg_buffer();
        data::store_eeg_samples(packets(c.newest, 1, frame_of_count(0)));
        sink().take();
        // The four packets of one message are numbered on from next, so any line comes from the
        // step from newest to next. All packets are kept either way, five in total.
        data::store_eeg_samples(packets(c.next, 4, frame_of_count(0)));
        EXPECT_EQ(data_lines(), c.lines) << c.newest << " -> " << c.next;
        EXPECT_EQ(data::get_eeg_buffer(100, false).size(), 5u);
    }

    // The first packet into an empty buffer, and a message without sample_1, are not checked.
    data::clear_eeg_buffer();
    data::store_eeg_samples(packets(500, 1, frame_of_count(0)));
    eeg_pb::EegData without_first = packets(900, 2, frame_of_count(0));
    without_first.clear_sample_1();
    data::store_eeg_samples(without_first);
    EXPECT_TRUE(data_lines().empty());

    // After taking the 5 newest of 10 without cleaning, the next packet is compared with the
    // newest packet left.
    data::clear_eeg_buffer();
    for (std::uint32_t n = 1; n <= 10; ++n) data::store_eeg_samples(packets(n, 1, frame_of_count(0)));
    (void)data::get_eeg_buffer(5, false);
    sink().take();
    data::store_eeg_samples(packets(11, 1, frame_of_count(0)));
    EXPECT_EQ(data_lines(), (std::vector<test::LogLine>{{Level::Warn, t, "EEG SeqNum not continuous: 5 -> 11"}}));
}

TEST_F(EegBuffers, AppendsAreTrimmedToTheLimitAndDropsAreReported) {
    const std::string t(kDataTarget);
    data::set_eeg_buffer_len(3);
    // Four packets against a limit of 3 drop packet 1 at once, and the read reports it.
    data::store_eeg_samples(packets(1, 4, frame_of_count(0)));
    EXPECT_EQ(timestamps(data::get_eeg_buffer(10, false)), (std::vector<double>{2, 3, 4}));
    EXPECT_EQ(data_lines(), (std::vector<test::LogLine>{
                                {Level::Warn, t, "EEG buffer full: 1 oldest packets were dropped since the last read"}}));

    // A new limit applies from the next append.
    data::set_eeg_buffer_len(1000);
    for (std::uint32_t n = 1; n <= 20; ++n) data::store_eeg_samples(packets(n, 1, frame_of_count(0)));
    data::set_eeg_buffer_len(10);
    sink().take();
    // 21 held against the new limit of 10 drops 11 packets, leaving 12 to 21.
    data::store_eeg_samples(packets(21, 1, frame_of_count(0)));
    EXPECT_EQ(timestamps(data::get_eeg_buffer(100, false)),
              (std::vector<double>{12, 13, 14, 15, 16, 17, 18, 19, 20, 21}));
    EXPECT_EQ(data_lines(), (std::vector<test::LogLine>{
                                {Level::Warn, t, "EEG buffer full: 11 oldest packets were dropped since the last read"}}));

    // Limit 0 keeps nothing, so there is never a packet to compare with.
    data::set_eeg_buffer_len(0);
    data::store_eeg_samples(packets(1, 4, frame_of_count(0)));
    // Eight packets are dropped across two stores, and the count adds up until a read reports it.
    // With nothing held, 100 after 4 gives no continuity warning.
    data::store_eeg_samples(packets(100, 4, frame_of_count(0)));
    EXPECT_TRUE(data::get_eeg_buffer(10, false).empty());
    const auto lines = data_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "EEG buffer full: 8 oldest packets were dropped since the last read");
}

TEST_F(EegBuffers, ChangedConfigurationIsStoredEmptiesTheBufferAndIsLogged) {
    const std::string t(kDataTarget);
    // Set once and drained, so the steps that follow start from a known configuration and a quiet
    // log.
    data::process_eeg_cap_message(config_message(config(1, 7, 1)));
    sink().take();
    five_packets();

    // The same configuration again changes nothing and logs nothing.
    data::process_eeg_cap_message(config_message(config(1, 7, 1)));
    // A take of 0 without clean removes nothing, so the next read still finds all five.
    EXPECT_EQ(data::get_eeg_buffer(0, false).size(), 0u);
    EXPECT_EQ(timestamps(data::get_eeg_buffer(100, false)).size(), 5u);
    EXPECT_TRUE(data_lines().empty());

    five_packets();
    data::process_eeg_cap_message(config_message(config(1, 7, 2)));  // source only differs
    // The config arguments run freq, gain, source, as the JSON line shows: config(1, 7, 2) is
    // EEG_SR_250Hz, EEG_GAIN_24, SHORTED.
    EXPECT_EQ(data::eeg_config(), (data::EegConfigValue{1, 7, 2}));
    EXPECT_TRUE(data::get_eeg_buffer(100, false).empty());
    EXPECT_EQ(data_lines(), (std::vector<test::LogLine>{
                                {Level::Info, t, R"(Updated eeg config: {"freq":"EEG_SR_250Hz","gain":"EEG_GAIN_24","source":"SHORTED"})"}}));

    // A configuration that cannot be written as JSON is still stored and still empties the buffer.
    five_packets();
    // Gain code 9 has no name, so only the JSON text fails. The value is stored and the buffer
    // emptied, just as for a named one.
    data::process_eeg_cap_message(config_message(config(1, 9, 2)));
    EXPECT_EQ(data::eeg_config(), (data::EegConfigValue{1, 9, 2}));
    EXPECT_TRUE(data::get_eeg_buffer(100, false).empty());
    EXPECT_EQ(data_lines(), (std::vector<test::LogLine>{
                                {Level::Warn, t, "Updated eeg config, which cannot be written as JSON: Invalid variant 9"}}));

    // A message with a changed configuration and data: emptied first, then the new packets.
    five_packets();
    eeg_pb::MainApp both;
    *both.mutable_eeg()->mutable_config() = config(2, 1, 1);
    *both.mutable_eeg()->mutable_data() = packets(50, 2, frame_of_count(0));
    data::process_eeg_cap_message(mcu(both));
    // The five packets stored before are gone; only the message's own 50 and 51 remain.
    EXPECT_EQ(timestamps(data::get_eeg_buffer(100, false)), (std::vector<double>{50, 51}));
}

TEST_F(EegBuffers, ImuRowsHoldTheVectorsPresentAndAnExactNumber) {
    data::process_eeg_cap_message(imu_message(imu_record(1, true, true, true)));
    data::process_eeg_cap_message(imu_message(imu_record(2, true, false, true)));
    data::process_eeg_cap_message(imu_message(imu_record(3, false, false, false)));
    // 16777217 is 2^24 + 1, which a float cannot hold exactly; the row keeps it exactly.
    data::process_eeg_cap_message(imu_message(imu_record(16777217u, false, true, false)));
    const auto rows = data::get_imu_buffer(10, false);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (std::vector<double>{1, 1.5, 2.25, -2, 10.5, 11.25, 7, 100.5, 101.25, 97}));
    EXPECT_EQ(rows[1], (std::vector<double>{2, 1.5, 2.25, -2, 100.5, 101.25, 97}));
    EXPECT_EQ(rows[2], (std::vector<double>{3}));
    EXPECT_EQ(rows[3], (std::vector<double>{16777217.0, 10.5, 11.25, 7}));
    // The read above took all four rows.
    EXPECT_TRUE(data::get_imu_buffer(10, false).empty());

    data::set_imu_buffer_len(2);
    // A limit of 2 keeps 4 and 5 and drops 1 to 3. The first read takes 5, the second takes 4 and
    // cleans, and the two reads log one Warn between them.
    for (std::uint32_t n = 1; n <= 5; ++n) data::store_imu_sample(imu_record(n, false, false, false));
    EXPECT_EQ(timestamps(data::get_imu_buffer(1, false)), (std::vector<double>{5}));
    EXPECT_EQ(timestamps(data::get_imu_buffer(5, true)), (std::vector<double>{4}));
    const auto lines = data_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "IMU buffer full: 3 oldest records were dropped since the last read");

    data::store_imu_sample(imu_record(9, false, false, false));
    data::clear_imu_buffer();
    EXPECT_TRUE(data::get_imu_buffer(5, false).empty());
}

TEST_F(EegBuffers, RepliesReachTheListenerAsJsonAndDataDoesNot) {
    ReplyRecorder replies;
    replies.install();
    const std::string t(kDataTarget);

    eeg_pb::MainApp config_reply;
    config_reply.set_msg_id(4);
    *config_reply.mutable_eeg()->mutable_config() = config(2, 7, 1);
    data::process_eeg_cap_message(mcu(config_reply));

    eeg_pb::MainApp imu_without_data;
    imu_without_data.set_msg_id(5);
    imu_without_data.mutable_imu()->mutable_config();
    // An IMU message with a config but no data is still a reply. It is handed on with an empty
    // config object.
    data::process_eeg_cap_message(mcu(imu_without_data));

    data::process_eeg_cap_message(imu_message(imu_record(1, true, false, false)));
    data::process_eeg_cap_message(eeg_message(packets(1, 4, frame_of_count(0))));
    data::process_eeg_cap_message(eeg_message(packets(1, 4, frame_of_count(0), 2)));  // lead-off data

    eeg_pb::AppMain request;
    request.set_msg_id(9);
    request.mutable_device_info_req()->set_value(true);
    sink().take();
    // An App2Mcu request is logged at Info in its debug form and is handed on as JSON too.
    data::process_eeg_cap_message(SondralMessage::make<SondralVariant::App2Mcu>(request));
    EXPECT_EQ(data_lines(), (std::vector<test::LogLine>{
                                {Level::Info, t,
                                 "Received message: App2Mcu(AppMain { msg_id: 9, eeg: None, imu: None, ota_cfg: None, "
                                 "device_info_req: Some(BoolValue { value: true }) })"}}));

    EXPECT_EQ(replies.texts,
              (std::vector<std::string>{
                  R"({"Mcu2App":{"msgId":4,"eeg":{"config":{"freq":"EEG_SR_500Hz","gain":"EEG_GAIN_24","source":"NORMAL"}}}})",
                  R"({"Mcu2App":{"msgId":5,"imu":{"config":{}}}})",
                  R"({"App2Mcu":{"msgId":9,"deviceInfoReq":{"value":true}}})"}));
    EXPECT_EQ(data::get_eeg_buffer(100, false).size(), 4u);  // the lead-off packets are not there
    EXPECT_EQ(data::get_imu_buffer(100, false).size(), 1u);

    // Nobody listening: nothing is handed on. A reply that cannot be written is not handed on.
    replies.listening = false;
    data::process_eeg_cap_message(mcu(config_reply));
    replies.listening = true;
    eeg_pb::MainApp unwritable;
    // Error value 4 has no name, so this reply cannot be written as JSON.
    unwritable.set_err(static_cast<eeg_pb::ConfigErrScope_ConfigErr>(4));
    sink().take();
    data::process_eeg_cap_message(mcu(unwritable));
    // Still three: neither the reply sent while nobody listened nor the unwritable one was added.
    EXPECT_EQ(replies.texts.size(), 3u);
    EXPECT_EQ(data_lines(), (std::vector<test::LogLine>{
                                {Level::Warn, t,
                                 "Reply not handed to the response callback, it cannot be written as JSON: Invalid variant 4"}}));
}

// The gain that scales the rows is the gain the packets were received under, even while the cap
// reports new configurations during the read.
TEST_F(EegBuffers, RowsNeverMixAGainWithPacketsOfAnotherConfiguration) {
    // Gain code 1 (divisor 1) with count 1 and gain code 7 (divisor 24) with count 24 both give
    // the same microvolts: a row scaled with the other configuration's gain is off by 24x.
    const std::string frame_g1 = frame_of_count(1);
    const std::string frame_g24 = frame_of_count(24);
    // Count 1 at gain code 1 scales to 6 times the 0.0894 of gain code 0 (divisor 1 against 6),
    // which is 0.5364. Count 24 at gain code 7 gives the same value.
    const double expected = 0.5364418029785156;
    std::atomic<bool> stop{false};
    std::atomic<int> switches{0};
    // The cap thread switches the configuration, then stores four messages of four packets
    // numbered on from the last. The switch empties the buffer, so each configuration's packets
    // sit alone in it.
    std::thread cap([&] {
        std::uint32_t n = 0;
        bool g24 = false;
        while (!stop.load()) {
            // Called directly rather than through a message, with gain code 7 and gain code 1 in
            // turn.
            data::update_eeg_config(config(1, g24 ? 7 : 1, 1));
            for (int i = 0; i < 4; ++i) data::store_eeg_samples(packets(n += 4, 4, g24 ? frame_g24 : frame_g1));
            g24 = !g24;
            switches.fetch_add(1);
            // Lets the reader in: the mutexes are not fair. A short sleep rather than a yield,
            // which on a loaded machine gives the core to other processes for a whole time slice.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    std::size_t rows_seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Runs until at least 5000 rows and 2000 switches were seen, or 60 seconds pass. The
    // expectations after the loop fail if the deadline ended it.
    for (int i = 0; (rows_seen < 5000 || switches.load() < 2000) && std::chrono::steady_clock::now() < deadline; ++i) {
        const int before = switches.load();
        // Even iterations clean the rest of the buffer and odd ones leave it, so both kinds of
        // read overlap with switches.
        for (const auto& row : data::get_eeg_buffer(3, i % 2 == 0)) {
            ASSERT_EQ(row.size(), 33u);
            ASSERT_EQ(row[1], expected) << "after " << rows_seen << " rows";
            ++rows_seen;
        }
        // The next read waits for the cap's next switch: a reader that takes the buffer's lock
        // again at once can keep the cap out of it for seconds on a busy machine.
        while (switches.load() == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
    // The cap thread is stopped and joined before the counts are checked. The final take drops the
    // lines it logged.
    stop.store(true);
    cap.join();
    EXPECT_GE(rows_seen, 5000u);
    EXPECT_GE(switches.load(), 2000);
    sink().take();
}
