#include "edu/data.hpp"

#include <deque>
#include <mutex>
#include <utility>

#include "core/log.hpp"
#include "data_handler/data_handler.hpp"
#include "proto/dispatch.hpp"

namespace qn::edu::data {

namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::edu::data";

// A lock-guarded list of records and its lock-guarded limit. Created on first use and never
// destroyed (dispatch tasks may still store records while the process exits).
template <typename Record>
struct SampleBuffer {
    // Guards `records`. Held only to append, trim, copy out and remove records; nothing logs,
    // converts or calls Python under it. May be held while `len_mutex` is taken, never the
    // other way round.
    std::mutex mutex;
    std::deque<Record> records;
    // Records removed by trimming since the last take (guarded by `mutex`).
    std::uint64_t dropped = 0;
    // Guards `len`.
    std::mutex len_mutex;
    std::uint64_t len = kDefaultBufferLen;

    void store(const Record& record) {
        std::deque<Record> trimmed;  // destroyed after the lock is released
        std::lock_guard<std::mutex> guard(mutex);
        records.push_back(record);
        std::uint64_t limit;
        {
            std::lock_guard<std::mutex> len_guard(len_mutex);
            limit = len;
        }
        if (records.size() > limit) {
            const auto surplus = static_cast<std::ptrdiff_t>(records.size() - limit);
            trimmed.insert(trimmed.end(), std::make_move_iterator(records.begin()),
                           std::make_move_iterator(records.begin() + surplus));
            records.erase(records.begin(), records.begin() + surplus);
            dropped += static_cast<std::uint64_t>(surplus);
        }
    }

    void set_len(std::uint64_t value) {
        std::lock_guard<std::mutex> guard(len_mutex);
        len = value;
    }

    void clear() {
        std::deque<Record> dropped;
        std::lock_guard<std::mutex> guard(mutex);
        dropped.swap(records);
    }

    // Also hands out (and resets) the count of records trimmed since the previous take.
    std::vector<Record> take(std::uint64_t count, bool clean, std::uint64_t& trimmed) {
        std::vector<Record> taken;
        std::deque<Record> removed;
        std::lock_guard<std::mutex> guard(mutex);
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(count, records.size()));
        const auto first = records.end() - static_cast<std::ptrdiff_t>(k);
        taken.assign(std::make_move_iterator(first), std::make_move_iterator(records.end()));
        records.erase(first, records.end());
        if (clean) removed.swap(records);
        trimmed = std::exchange(dropped, 0);
        return taken;
    }
};

SampleBuffer<kit_pb::AfeData>& afe_buffer() {
    static auto* buffer = new SampleBuffer<kit_pb::AfeData>();
    return *buffer;
}

SampleBuffer<kit_pb::ImuData>& imu_buffer() {
    static auto* buffer = new SampleBuffer<kit_pb::ImuData>();
    return *buffer;
}

template <typename Row>
void append(std::vector<Row>& row, const auto& values) {
    row.insert(row.end(), values.begin(), values.end());
}

}  // namespace

void store_afe_sample(const kit_pb::AfeData& afe_data) { afe_buffer().store(afe_data); }
void store_imu_sample(const kit_pb::ImuData& imu_data) { imu_buffer().store(imu_data); }

void set_afe_buffer_len(std::uint64_t len) { afe_buffer().set_len(len); }
void set_imu_buffer_len(std::uint64_t len) { imu_buffer().set_len(len); }

void clear_afe_buffer() { afe_buffer().clear(); }
void clear_imu_buffer() { imu_buffer().clear(); }

namespace {

// A full buffer loses its oldest records silently while it is being filled; the loss is told at
// the next read, once, with the lock released.
template <typename Record>
std::vector<Record> take_reporting_loss(SampleBuffer<Record>& buffer, std::string_view kind, std::uint64_t take,
                                        bool clean) {
    std::uint64_t dropped = 0;
    auto records = buffer.take(take, clean, dropped);
    if (dropped > 0) QN_WARN("{} buffer full: {} oldest records were dropped since the last read", kind, dropped);
    return records;
}

}  // namespace

std::vector<kit_pb::AfeData> take_afe_records(std::uint64_t take, bool clean) {
    return take_reporting_loss(afe_buffer(), "AFE", take, clean);
}

std::vector<kit_pb::ImuData> take_imu_records(std::uint64_t take, bool clean) {
    return take_reporting_loss(imu_buffer(), "IMU", take, clean);
}

std::vector<double> afe_row(const kit_pb::AfeData& record) {
    std::vector<std::uint8_t> bytes;
    for (const auto& chunk : record.channel_adc_value()) bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    std::vector<double> row{static_cast<double>(record.seq_num()), static_cast<double>(record.lead_off_bits())};
    append(row, qn::dsp::decode_afe_samples(bytes));
    return row;
}

namespace {
std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

std::vector<std::int64_t> imu_row(const kit_pb::ImuData& record) {
    std::vector<std::int64_t> row{static_cast<std::int64_t>(record.seq_num())};
    append(row, qn::dsp::decode_imu_samples(as_bytes(record.acc_raw_data())));
    append(row, qn::dsp::decode_imu_samples(as_bytes(record.gyro_raw_data())));
    return row;
}

std::vector<std::vector<double>> get_afe_buffer(std::uint64_t take, bool clean) {
    const auto records = take_afe_records(take, clean);
    std::vector<std::vector<double>> rows;
    rows.reserve(records.size());
    for (const auto& r : records) rows.push_back(afe_row(r));
    return rows;
}

std::vector<std::vector<std::int64_t>> get_imu_buffer(std::uint64_t take, bool clean) {
    const auto records = take_imu_records(take, clean);
    std::vector<std::vector<std::int64_t>> rows;
    rows.reserve(records.size());
    for (const auto& r : records) rows.push_back(imu_row(r));
    return rows;
}

void install_dispatch_handlers() {
    qn::proto::update_dispatch_handlers([](qn::proto::DispatchHandlers& handlers) {
        handlers.store_afe_sample = &store_afe_sample;
        handlers.store_kit_imu_sample = &store_imu_sample;
    });
}

}  // namespace qn::edu::data
