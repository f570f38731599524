// The kit's AFE and IMU buffers: trimming to their limits, take/clean, the rows handed to
// Python, and storing from the dispatch task while Python reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "common/log_capture.hpp"
#include "edu/data.hpp"
#include "proto/dispatch.hpp"

using namespace qn;
namespace data = qn::edu::data;
namespace kit_pb = qn_device_sdk::generated::edu_proto;

namespace {

// Log target of the row converter. The row tests count only records under this target, so lines
// from the buffer code do not change their error counts.
constexpr std::string_view kConvertTarget = "qn_device_sdk::data_handler::data_handler";

// Builds an AFE record with one channel_adc_value entry per chunk. With the defaults it has no ADC
// bytes, so its row is just the sequence number and the lead-off bits, as the empty-chunks case of
// the row test shows.
kit_pb::AfeData afe(std::uint32_t seq, std::vector<std::string> chunks = {}, std::uint32_t lead_off = 0) {
    kit_pb::AfeData d;
    d.set_seq_num(seq);
    d.set_lead_off_bits(lead_off);
    for (auto& c : chunks) d.add_channel_adc_value(c);
    return d;
}

kit_pb::ImuData imu(std::uint32_t seq, std::string acc = {}, std::string gyro = {}) {
    kit_pb::ImuData d;
    d.set_seq_num(seq);
    d.set_acc_raw_data(acc);
    d.set_gyro_raw_data(gyro);
    return d;
}

// Column 0 of an AFE row is the sequence number, so a read becomes a list that shows both which
// records came back and in what order. at() throws on an empty row rather than reading past it.
std::vector<double> seqs(const std::vector<std::vector<double>>& rows) {
    std::vector<double> out;
    for (const auto& r : rows) out.push_back(r.at(0));
    return out;
}

class EduBuffersTest : public ::testing::Test {
protected:
    // The buffers, their limits and the dropped counts outlast a test, so each test starts from
    // the default limit and empty buffers. The last take() drops whatever the setup itself logged.
    void SetUp() override {
        test::capture_sink();
        log::set_max_level(log::LevelFilter::Debug);
        data::set_afe_buffer_len(data::kDefaultBufferLen);
        data::set_imu_buffer_len(data::kDefaultBufferLen);
        data::clear_afe_buffer();
        data::clear_imu_buffer();
        test::capture_sink().take();
    }
    static void store_afe_range(std::uint32_t from, std::uint32_t to) {
        for (auto s = from; s <= to; ++s) data::store_afe_sample(afe(s));
    }
};

}  // namespace

// The read asks for more than is held, so it returns all 1000 rows, 2 to 1001, with record 1
// trimmed. Since a take removes what it returns, the next block starts from an empty buffer.
TEST_F(EduBuffersTest, StoringTrimsToTheNewestRecordsOfTheLimit) {
    store_afe_range(1, 1001);
    auto rows = data::get_afe_buffer(2000, false);
    ASSERT_EQ(rows.size(), 1000u);
    EXPECT_EQ(rows.front().at(0), 2.0);
    EXPECT_EQ(rows.back().at(0), 1001.0);

    // A lowered limit takes effect at the next record stored, not before.
    store_afe_range(1, 500);
    data::set_afe_buffer_len(10);
    // The 500 held survive the lowered limit because nothing was stored after it. This read takes
    // all of them and empties the buffer again.
    EXPECT_EQ(data::get_afe_buffer(1000, false).size(), 500u);
    data::set_afe_buffer_len(1000);
    store_afe_range(1, 500);
    data::set_afe_buffer_len(10);
    // Storing record 501 makes 501 held against a limit of 10, so the 491 oldest go and 492 to 501
    // remain.
    store_afe_range(501, 501);
    EXPECT_EQ(seqs(data::get_afe_buffer(100, false)), (std::vector<double>{492, 493, 494, 495, 496, 497, 498, 499, 500, 501}));

    data::set_afe_buffer_len(0);
    store_afe_range(1, 3);
    EXPECT_TRUE(data::get_afe_buffer(10, false).empty());
}

// A full buffer drops its oldest records while it is filled; the next read says how many, once.
TEST_F(EduBuffersTest, TrimmedRecordsAreCountedAndReportedOnceAtTheNextRead) {
    // Lets one sequence of stores and reads run against both buffers. get reports only how many
    // rows a read returned.
    struct Kind {
        const char* name;
        std::function<void(std::uint64_t)> set_len;
        std::function<void(std::uint32_t)> store;
        std::function<std::size_t(std::uint64_t, bool)> get;
    };
    const std::vector<Kind> kinds = {
        {"AFE", data::set_afe_buffer_len, [](std::uint32_t s) { data::store_afe_sample(afe(s)); },
         [](std::uint64_t t, bool c) { return data::get_afe_buffer(t, c).size(); }},
        {"IMU", data::set_imu_buffer_len, [](std::uint32_t s) { data::store_imu_sample(imu(s)); },
         [](std::uint64_t t, bool c) { return data::get_imu_buffer(t, c).size(); }},
    };
    // Each call drains the capture, so it sees only what was logged since the previous call,
    // filtered to the data module's target.
    const auto warnings = [] { return test::lines_of(test::capture_sink().take(), "qn_device_sdk::edu::data"); };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        kind.get(0, false);  // a count left by an earlier test
        test::capture_sink().take();

        kind.set_len(5);
        for (std::uint32_t s = 1; s <= 5; ++s) kind.store(s);
        EXPECT_EQ(kind.get(0, false), 0u);
        EXPECT_TRUE(warnings().empty()) << "nothing was dropped yet";

        // Seven more records into a full buffer of five each push out the oldest: 7 are dropped
        // and 8 to 12 are held. Taking 2 then returns 11 and 12 and leaves 8 to 10.
        for (std::uint32_t s = 6; s <= 12; ++s) kind.store(s);
        EXPECT_EQ(kind.get(2, false), 2u);
        auto lines = warnings();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], (test::LogLine{log::Level::Warn, "qn_device_sdk::edu::data",
                                           std::string(kind.name) + " buffer full: 7 oldest records were dropped since the last read"}));
        EXPECT_EQ(kind.get(0, false), 0u);
        EXPECT_TRUE(warnings().empty()) << "reported once";

        // 3 held, limit 5: two more fit, the third drops the oldest.
        for (std::uint32_t s = 13; s <= 15; ++s) kind.store(s);
        // Held are 9, 10, 13, 14 and 15. Asking for 100 with clean returns all five and leaves
        // nothing, and the read reports the drop of record 8.
        EXPECT_EQ(kind.get(100, true), 5u);
        lines = warnings();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, std::string(kind.name) + " buffer full: 1 oldest records were dropped since the last read");

        // Record 16 is trimmed as it is stored against a limit of 0. It counts as one dropped
        // record even though the buffer was already empty.
        kind.set_len(0);
        kind.store(16);
        EXPECT_EQ(kind.get(100, false), 0u);
        lines = warnings();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, std::string(kind.name) + " buffer full: 1 oldest records were dropped since the last read");
    }
}

// Each case clears the buffer and stores 1 to 10 again. The second read asks for more than can be
// held, so it returns exactly what the first read left. With clean nothing is left, whatever take
// asked for, even 0.
TEST_F(EduBuffersTest, TakeReturnsTheNewestOldestFirstAndCleanEmpties) {
    struct Case {
        std::uint64_t take;
        bool clean;
        std::vector<double> returned;
        std::vector<double> left;
    };
    const std::vector<Case> cases = {
        {3, false, {8, 9, 10}, {1, 2, 3, 4, 5, 6, 7}},
        {3, true, {8, 9, 10}, {}},
        {100, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}},
        {0, false, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {0, true, {}, {}},
    };
    for (const auto& c : cases) {
        data::clear_afe_buffer();
        store_afe_range(1, 10);
        EXPECT_EQ(seqs(data::get_afe_buffer(c.take, c.clean)), c.returned) << c.take << " " << c.clean;
        EXPECT_EQ(seqs(data::get_afe_buffer(1000, false)), c.left) << c.take << " " << c.clean;
    }
    // Two takes in a row walk backwards through the buffer.
    store_afe_range(1, 10);
    // The last case left the buffer empty, so this refill holds 1 to 10. The first take removes 8
    // to 10, so the second gets the next newest three.
    EXPECT_EQ(seqs(data::get_afe_buffer(3, false)), (std::vector<double>{8, 9, 10}));
    EXPECT_EQ(seqs(data::get_afe_buffer(3, false)), (std::vector<double>{5, 6, 7}));
}

// A row is the sequence number, the lead-off bits, then one scaled value per three ADC bytes of
// the joined chunks.
TEST_F(EduBuffersTest, AfeRowsJoinTheByteStringsBeforeConverting) {
    using namespace std::string_literals;
    // The scaled value of an ADC count of 1. The third case spells out the same scale: count times
    // 2.42 / 6 / 8388607, times 1000000.
    const double one = 0.048081085850527186;
    struct Case {
        std::vector<std::string> chunks;
        std::vector<double> row;
        std::size_t error_records;
    };
    // The first two cases hold the same six bytes split differently and give the same row, so the
    // chunks are joined before being cut into values. Four bytes in all make no whole number of
    // values, so only the number and the lead-off bits remain, and one Error names the joined
    // length 4.
    const std::vector<Case> cases = {
        {{"\x00\x00\x01"s, "\xFF\xFF\xFF"s}, {5.0, 3.0, one, -one}, 0},
        {{"\x00"s, "\x00\x01\xFF"s, "\xFF\xFF"s}, {5.0, 3.0, one, -one}, 0},
        {{"\x7F\xFF\xFF"s}, {5.0, 3.0, (8388607.0 * (2.42 / 6.0 / 8388607.0)) * 1000000.0}, 0},
        {{"\x00\x00"s, "\x01\x02"s}, {5.0, 3.0}, 1},
        {{}, {5.0, 3.0}, 0},
    };
    for (const auto& c : cases) {
        test::capture_sink().take();
        EXPECT_EQ(data::afe_row(afe(5, c.chunks, 3)), c.row);
        const auto errors = test::lines_of(test::capture_sink().take(), kConvertTarget);
        ASSERT_EQ(errors.size(), c.error_records);
        if (c.error_records) {
            EXPECT_EQ(errors[0].message, "Invalid data length: 4");
        }
    }
    // Sequence numbers beyond 2^24 stay exact as floats up to 2^53.
    EXPECT_EQ(data::afe_row(afe(4294967295u)).at(0), 4294967295.0);
}

// Rows are 64-bit integers: the sequence number, then three values from each six-byte string, acc
// first and then gyro. A missing string adds nothing.
TEST_F(EduBuffersTest, ImuRowsCarryTheFullSequenceNumberThenAccThenGyro) {
    using namespace std::string_literals;
    const std::string acc = "\x01\x00\xFF\xFF\x00\x80"s;
    const std::string gyro = "\xFF\x7F\x02\x00\xFE\xFF"s;
    EXPECT_EQ(data::imu_row(imu(70000, acc, gyro)), (std::vector<std::int64_t>{70000, 1, -1, -32768, 32767, 2, -2}));
    EXPECT_EQ(data::imu_row(imu(40000, acc)), (std::vector<std::int64_t>{40000, 1, -1, -32768}));
    EXPECT_EQ(data::imu_row(imu(4294967295u)), (std::vector<std::int64_t>{4294967295}));
    test::capture_sink().take();
    // A byte string that is not whole groups of three values contributes nothing; the other is kept.
    EXPECT_EQ(data::imu_row(imu(7, "\x01\x00\x02\x00"s, gyro)), (std::vector<std::int64_t>{7, 32767, 2, -2}));
    const auto errors = test::lines_of(test::capture_sink().take(), kConvertTarget);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Invalid data length: 4");
}

// An IMU limit of 3 keeps records 3 to 5 of five. Storing an AFE record meanwhile does not touch
// the IMU buffer, and clearing the IMU buffer leaves the AFE record in place.
TEST_F(EduBuffersTest, ImuBufferHasItsOwnLimitAndClear) {
    data::set_imu_buffer_len(3);
    for (std::uint32_t s = 1; s <= 5; ++s) data::store_imu_sample(imu(s));
    data::store_afe_sample(afe(1));
    auto rows = data::get_imu_buffer(10, false);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], 3);
    EXPECT_EQ(rows[2][0], 5);
    for (std::uint32_t s = 1; s <= 2; ++s) data::store_imu_sample(imu(s));
    data::clear_imu_buffer();
    EXPECT_TRUE(data::get_imu_buffer(10, false).empty());
    EXPECT_EQ(data::get_afe_buffer(10, false).size(), 1u) << "the AFE buffer is untouched";
}

// The dispatch task stores through the installed handlers while Python takes rows: every record
// ends up taken exactly once or still held, whatever the interleaving.
TEST_F(EduBuffersTest, ConcurrentStoreAndTakeLoseAndDuplicateNothing) {
    // After install_dispatch_handlers the producer stores through proto::dispatch_handlers(), the
    // same path the dispatch task takes.
    data::install_dispatch_handlers();
    // A limit far above kRecords means no record is trimmed, so every one must come back through
    // some take.
    data::set_afe_buffer_len(1000000);
    constexpr std::uint32_t kRecords = 20000;
    std::atomic<bool> produced{false};
    std::thread producer([&produced] {
        auto handlers = proto::dispatch_handlers();
        for (std::uint32_t s = 1; s <= kRecords; ++s) handlers->store_afe_sample(afe(s));
        produced = true;
    });
    std::vector<double> seen;
    // Takes while the producer stores, and the rest once it has ended. The taker gives its core
    // up only when it found nothing: on a loaded machine each yield may cost a whole time slice.
    while (!produced.load()) {
        auto rows = data::get_afe_buffer(7, false);
        if (rows.empty()) std::this_thread::yield();
        for (auto& r : rows) seen.push_back(r[0]);
    }
    // After the join every store has finished, so the final read with clean collects all that the
    // loop left.
    producer.join();
    for (auto& r : data::get_afe_buffer(kRecords, true)) seen.push_back(r[0]);
    // Takes return chunks of the newest seven, so seen is out of order until it is sorted. After
    // sorting, the count and each position holding i + 1 show that nothing was lost or repeated.
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), kRecords);
    for (std::uint32_t i = 0; i < kRecords; ++i) ASSERT_EQ(seen[i], i + 1.0);
}
