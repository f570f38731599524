/*
 * Converts raw device bytes into samples. EEG frames and AFE data are read as big-endian signed
 * 24-bit counts scaled to microvolts, and IMU data as little-endian signed 16-bit values. A failed
 * length check logs an error and returns an empty result.
 */
#include "data_handler/data_handler.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace qn::dsp {

namespace {
constexpr std::string_view kLogTarget = "qn_device_sdk::data_handler::data_handler";

inline std::int32_t count_24bit(const std::uint8_t* p) noexcept {
    std::int32_t count = (static_cast<std::int32_t>(p[0]) << 16) |
                         (static_cast<std::int32_t>(p[1]) << 8) | static_cast<std::int32_t>(p[2]);
    // Sign-extends from bit 23: bytes FF FF FE give 16777214 - 16777216 = -2.
    if (p[0] >= 0x80) count -= 16777216;
    return count;
}
}  // namespace

double eeg_gain_divisor(std::int32_t gain_code) noexcept {
    // Codes 1 to 7 index the table at code - 1; 0, negatives and codes above 7 fall back to the
    // default divisor.
    if (gain_code >= 1 && gain_code <= 7) return EEG_GAIN_TABLE[static_cast<std::size_t>(gain_code - 1)];
    return EEG_DEFAULT_GAIN_DIVISOR;
}

double eeg_scale(std::int32_t gain_code) noexcept {
    return (9.0 / eeg_gain_divisor(gain_code)) * TWO_POW_MINUS_24;
}

std::vector<double> collect_24bit_samples(std::span<const std::uint8_t> bytes, std::size_t chunk_len,
                                          bool skip_status, double scale) {
    std::vector<double> out;
    if (chunk_len == 0 || bytes.empty()) return out;
    const std::size_t chunks = (bytes.size() + chunk_len - 1) / chunk_len;
    // Chunks 0, 9, 18 and so on are skipped, (chunks + 8) / 9 of them: a 108-byte EEG frame gives
    // 36 chunks, drops 4 and keeps 32.
    out.reserve(skip_status ? chunks - (chunks + 8) / 9 : chunks);
    for (std::size_t i = 0; i < chunks; ++i) {
        if (skip_status && i % 9 == 0) continue;
        const std::size_t start = i * chunk_len;
        const std::size_t len = std::min(chunk_len, bytes.size() - start);
        // A short final chunk yields 0, so no byte past the end is read; the 1e6 factor turns
        // volts into microvolts.
        const std::int32_t count = len == 3 ? count_24bit(bytes.data() + start) : 0;
        out.push_back((static_cast<double>(count) * scale) * 1000000.0);
    }
    return out;
}

std::vector<double> decode_eeg_frame(std::span<const std::uint8_t> frame, std::int32_t gain_code) {
    if (frame.size() != EEG_FRAME_LEN) {
        QN_ERROR("Invalid data length: {}", frame.size());
        return {};
    }
    return collect_24bit_samples(frame, 3, true, eeg_scale(gain_code));
}

std::vector<double> decode_afe_samples(std::span<const std::uint8_t> bytes) {
    if (bytes.size() % 3 != 0) {
        QN_ERROR("Invalid data length: {}", bytes.size());
        return {};
    }
    return collect_24bit_samples(bytes, 3, false, AFE_SAMPLE_SCALE);
}

std::vector<std::int16_t> decode_imu_samples(std::span<const std::uint8_t> bytes) {
    if (bytes.size() % 6 != 0) {
        QN_ERROR("Invalid data length: {}", bytes.size());
        return {};
    }
    std::vector<std::int16_t> out;
    out.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // Low byte first: 0x34, 0x12 give 0x1234, and FF FF becomes -1 through the int16 cast.
        const auto raw = static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8));
        out.push_back(static_cast<std::int16_t>(raw));
    }
    return out;
}

}  // namespace qn::dsp
