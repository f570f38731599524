// Helpers shared by the EEG-cap tests: frames taken apart independently of the builders, EEG
// packets and raw frames made from channel counts, and a fixture that puts the process-wide
// state into a known condition (every test may run in a process where others already ran).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log_capture.hpp"
#include "data_handler/filter.hpp"
#include "eeg_cap/data.hpp"
#include "eeg_cap_proto.pb.h"
#include "utils/crc.hpp"

namespace qn::eeg_cap::testing {

namespace eeg_pb = qn_device_sdk::generated::eeg_cap_proto;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kDataTarget = "qn_device_sdk::eeg_cap::data";

// The log sink of this test process: keeps every record and, while a probe is set, runs the probe
// on the logging thread before keeping the record. A probe that takes the locks of the EEG-cap
// state and the filter banks shows that no record is emitted while one of them is held (the
// locks are not re-entrant, so such a record would never return).
class ProbingSink : public log::Sink {
public:
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& r) override {
        std::function<void()> probe;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            probe = probe_;
        }
        if (probe) probe();
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    std::vector<test::LogLine> take() {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::exchange(lines_, {});
    }
    void set_probe(std::function<void()> probe) {
        std::lock_guard<std::mutex> guard(mutex_);
        probe_ = std::move(probe);
    }

private:
    std::mutex mutex_;
    std::vector<test::LogLine> lines_;
    std::function<void()> probe_;
};

inline ProbingSink& sink() {
    static ProbingSink* s = [] {
        auto owned = std::make_unique<ProbingSink>();
        ProbingSink* raw = owned.get();
        if (!log::install_sink(std::move(owned))) std::abort();
        log::set_max_level(log::LevelFilter::Debug);
        return raw;
    }();
    return *s;
}

// One version-2 frame cut out of `bytes` at `offset`, checked field by field.
struct Frame {
    std::uint8_t source = 0;
    std::uint8_t destination = 0;
    Bytes payload;
    std::size_t size = 0;
};

inline Frame cut_frame(const Bytes& bytes, std::size_t offset) {
    Frame f;
    EXPECT_GE(bytes.size(), offset + 13);
    if (bytes.size() < offset + 13) return f;
    EXPECT_EQ(std::string(bytes.begin() + offset, bytes.begin() + offset + 4), "QVLT");
    EXPECT_EQ(bytes[offset + 4], 2);
    EXPECT_EQ(bytes[offset + 5], 11);
    const std::size_t n = bytes[offset + 6] | (bytes[offset + 7] << 8);
    f.source = bytes[offset + 8];
    f.destination = bytes[offset + 9];
    EXPECT_EQ(bytes[offset + 10], 0);
    EXPECT_GE(bytes.size(), offset + 13 + n);
    if (bytes.size() < offset + 13 + n) return f;
    f.payload.assign(bytes.begin() + offset + 11, bytes.begin() + offset + 11 + n);
    const std::uint16_t crc =
        utils::crc16_modbus(std::span<const std::uint8_t>(bytes.data() + offset, 11 + n));
    EXPECT_EQ(bytes[offset + 11 + n], crc & 0xFF);
    EXPECT_EQ(bytes[offset + 12 + n], crc >> 8);
    f.size = 13 + n;
    return f;
}

inline eeg_pb::AppMain app_main_of(const Frame& f) {
    eeg_pb::AppMain m;
    EXPECT_TRUE(m.ParseFromArray(f.payload.data(), static_cast<int>(f.payload.size())));
    return m;
}

// A 108-byte frame whose channel c carries the signed 24-bit count counts[c].
inline std::string raw_frame(const std::array<std::int32_t, 32>& counts) {
    std::string frame(108, '\0');
    for (std::size_t c = 0; c < 32; ++c) {
        const std::size_t block = c / 8;
        const std::size_t at = block * 27 + 3 + (c % 8) * 3;
        const std::uint32_t v = static_cast<std::uint32_t>(counts[c]) & 0xFFFFFF;
        frame[at] = static_cast<char>(v >> 16);
        frame[at + 1] = static_cast<char>((v >> 8) & 0xFF);
        frame[at + 2] = static_cast<char>(v & 0xFF);
    }
    return frame;
}

inline std::string frame_of_count(std::int32_t count) {
    std::array<std::int32_t, 32> counts;
    counts.fill(count);
    return raw_frame(counts);
}

// An EegData with packets numbered first, first+1, ... (up to four), each carrying `frame`.
inline eeg_pb::EegData packets(std::uint32_t first, int count, const std::string& frame, int lead_off_chip = 0) {
    eeg_pb::EegData d;
    for (int i = 0; i < count; ++i) {
        eeg_pb::EegSample* s = i == 0 ? d.mutable_sample_1()
                               : i == 1 ? d.mutable_sample_2()
                               : i == 2 ? d.mutable_sample_3()
                                        : d.mutable_sample_4();
        s->set_timestamp(first + static_cast<std::uint32_t>(i));
        s->set_data(frame);
    }
    d.set_lead_off_chip(static_cast<eeg_pb::LeadOffChipScope_LeadOffChip>(lead_off_chip));
    return d;
}

inline eeg_pb::EegConfig config(int freq, int gain, int source) {
    eeg_pb::EegConfig c;
    c.set_freq(static_cast<eeg_pb::EegSampleRateScope_EegSampleRate>(freq));
    c.set_gain(static_cast<eeg_pb::EegSignalGainScope_EegSignalGain>(gain));
    c.set_source(static_cast<eeg_pb::EegSignalSourceScope_EegSignalSource>(source));
    return c;
}

// Puts the process-wide state into a known condition: empty buffers at the default limits, a
// configuration of (0, 0, 0) before the test's own, lead-off reset, fresh filter banks at 250 Hz,
// no listeners, no sender, and a capturing log sink at Debug.
class EegCapState : public ::testing::Test {
protected:
    void SetUp() override {
        sink().set_probe(nullptr);
        log::set_max_level(log::LevelFilter::Debug);
        data::set_listeners({});
        data::set_leadoff_sender(nullptr);
        data::set_eeg_buffer_len(data::kDefaultBufferLen);
        data::set_imu_buffer_len(data::kDefaultBufferLen);
        data::update_eeg_config(config(0, 0, 0));
        data::clear_eeg_buffer();
        data::clear_imu_buffer();
        (void)data::get_eeg_buffer(0, true);  // also forgets drops counted by earlier tests
        (void)data::get_imu_buffer(0, true);
        data::reset_leadoff(false, 3, 1);
        dsp::set_env_noise_filter_cfg(dsp::NoiseTypes::FIFTY_AND_SIXTY, 250.0);
        sink().take();
    }
    void TearDown() override {
        sink().set_probe(nullptr);
        data::set_listeners({});
        data::set_leadoff_sender(nullptr);
    }
    std::vector<test::LogLine> data_lines() { return test::lines_of(sink().take(), kDataTarget); }
};

}  // namespace qn::eeg_cap::testing
