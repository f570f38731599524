// Raw sample conversion: EEG frames of the cap and AFE sample bytes of the kit to microvolts,
// IMU bytes to signed 16-bit values.
//
// None of these routines throws or keeps state; a byte string of the wrong length is reported
// with one Error record (target qn_device_sdk::data_handler::data_handler) and gives an empty
// list, so callers that pick values by position must cope with an empty result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qn::dsp {

// One EEG frame: four blocks of a 3-byte status word followed by 8 samples of 3 bytes.
inline constexpr std::size_t EEG_FRAME_LEN = 108;

// Divisors selected by the gain codes 1 to 7 (indexed by code - 1); other codes select 6.
inline constexpr std::array<double, 7> EEG_GAIN_TABLE{1.0, 2.0, 4.0, 6.0, 8.0, 12.0, 24.0};
inline constexpr double EEG_DEFAULT_GAIN_DIVISOR = 6.0;

// 2^-24, exactly.
inline constexpr double TWO_POW_MINUS_24 = 5.960464477539063e-08;

// Volts per AFE count: 2.42 / 6 / 8,388,607 as 64-bit floats.
inline constexpr double AFE_SAMPLE_SCALE = 2.42 / 6.0 / 8388607.0;

// Divisor of a gain code (an EegSignalGain value).
double eeg_gain_divisor(std::int32_t gain_code) noexcept;

// Volts per count of an EEG frame with this gain code: (9.0 / divisor) * 2^-24.
double eeg_scale(std::int32_t gain_code) noexcept;

// Splits `bytes` into consecutive chunks of `chunk_len` bytes (the last may be shorter); with
// `skip_status` every chunk whose number is a multiple of 9 is skipped. Each other chunk gives
// (count * scale) * 1e6, the count being the signed 24-bit big-endian value of a 3-byte chunk
// and 0 for a chunk of any other length. A `chunk_len` of 0 gives an empty list.
std::vector<double> collect_24bit_samples(std::span<const std::uint8_t> bytes, std::size_t chunk_len,
                                          bool skip_status, double scale);

// 32 microvolt values (channels 0 to 31) of one 108-byte frame; empty for another length.
std::vector<double> decode_eeg_frame(std::span<const std::uint8_t> frame, std::int32_t gain_code);

// One microvolt value per 3 bytes; empty unless the length is a multiple of 3.
std::vector<double> decode_afe_samples(std::span<const std::uint8_t> bytes);

// length / 2 signed little-endian 16-bit values; empty unless the length is a multiple of 6.
std::vector<std::int16_t> decode_imu_samples(std::span<const std::uint8_t> bytes);

}  // namespace qn::dsp
