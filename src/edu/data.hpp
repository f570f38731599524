// The kit's process-wide sample buffers: AFE records and IMU records, filled by the message
// dispatch task and read by Python as rows of numbers.
//
//   EDU_AFE_BUFFER, EDU_IMU_BUFFER          lock-guarded lists of records, oldest first
//   EDU_AFE_BUFFER_LEN, EDU_IMU_BUFFER_LEN  lock-guarded limits, 1000 at first
//
// A buffer is trimmed to its limit when a record is stored (all surplus records at once, the
// oldest first); a lowered limit therefore takes effect at the next record. The records trimmed
// are counted, and the next take reports the count once, at Warn under qn_device_sdk::edu::data
// ("AFE buffer full: {} oldest records were dropped since the last read", "IMU buffer full:
// ..."). Each of the four values has its own lock; the only nesting is a buffer's lock, then its
// length's lock, when a record is stored. No lock is ever held while logging, converting samples or calling Python.
#pragma once

#include <cstdint>
#include <vector>

#include "edu_proto.pb.h"

namespace qn::edu::data {

namespace kit_pb = qn_device_sdk::generated::edu_proto;

inline constexpr std::uint64_t kDefaultBufferLen = 1000;

// Appends a copy of the record, then trims the buffer to its limit. No log.
void store_afe_sample(const kit_pb::AfeData& afe_data);
void store_imu_sample(const kit_pb::ImuData& imu_data);

void set_afe_buffer_len(std::uint64_t len);
void set_imu_buffer_len(std::uint64_t len);

void clear_afe_buffer();
void clear_imu_buffer();

// Takes the newest min(take, held) records, oldest of them first. With `clean` every record is
// removed, otherwise exactly the records taken (older ones stay, in order).
// Records trimmed since the previous take are reported (Warn), after the lock is released.
std::vector<kit_pb::AfeData> take_afe_records(std::uint64_t take, bool clean);
std::vector<kit_pb::ImuData> take_imu_records(std::uint64_t take, bool clean);

// [seq_num, lead_off_bits, microvolts of the concatenated channel_adc_value bytes...]; when the
// bytes are not whole 3-byte samples the row ends after lead_off_bits (and the conversion logs an
// Error record).
std::vector<double> afe_row(const kit_pb::AfeData& record);

// [seq_num, acc values..., gyro values...]: the full sequence number, then the signed 16-bit
// values of acc_raw_data and of gyro_raw_data; a byte string whose length is not a multiple of 6
// contributes nothing (and the conversion logs an Error record).
std::vector<std::int64_t> imu_row(const kit_pb::ImuData& record);

// The rows of take_*_records, converted after the buffer lock is released.
std::vector<std::vector<double>> get_afe_buffer(std::uint64_t take, bool clean);
std::vector<std::vector<std::int64_t>> get_imu_buffer(std::uint64_t take, bool clean);

// Installs store_afe_sample and store_imu_sample as the dispatch task's kit handlers.
void install_dispatch_handlers();

}  // namespace qn::edu::data
