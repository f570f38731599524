// The EEG cap's process-wide data: the EEG and IMU sample buffers that the message dispatch task
// fills and Python empties, the cap's last reported EEG configuration, and the lead-off impedance
// procedure with its state.
//
// One set of state per process, shared by every parser, connection and client; each item is made
// on first use and lives until the process ends.
//
// Locks (plain mutexes) and their order. A thread holding more than one takes them in this order
// and releases them in reverse; it may skip items but never takes an earlier one while holding a
// later one:
//   eeg config  ->  eeg buffer
//   imu buffer
//   lead-off settings (loop flag, resync allowance, accepted chip, frequency, current,
//   impedances)  ->  lead-off windows in ascending chip number  ->  the filter-bank locks
//   (data_handler/filter.hpp, in their own order)
//   listeners, lead-off sender: each taken alone, only to copy its content out.
// The buffer limits are atomics, read inside the buffer's locked section.
// Nothing here logs, calls a listener or the lead-off sender, or waits for anything else while it
// holds one of these locks: records and calls are noted under the lock and made after it is
// released. This is what lets Python threads, which hold the interpreter lock, wait for these
// locks safely: no holder of them ever waits for the interpreter lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "eeg_cap_proto.pb.h"
#include "proto/parsed_message.hpp"

namespace qn::eeg_cap::data {

namespace eeg_pb = qn_device_sdk::generated::eeg_cap_proto;

inline constexpr std::uint64_t kDefaultBufferLen = 1000;
inline constexpr std::size_t kChannels = 32;
inline constexpr std::size_t kChipCount = 4;
inline constexpr std::size_t kChannelsPerChip = 8;
// Packets of one chip from which one set of impedances is computed.
inline constexpr std::size_t IMPEDANCE_WINDOW = 250;
// Lead-off current in microamperes by LeadOffCurrent code (code 0 repeats the 6 nA value).
inline constexpr std::array<double, 5> LEADOFF_CURRENT_TABLE{0.006, 0.006, 0.024, 6.0, 24.0};
// Codes 0 to 4 of LeadOffFreq and LeadOffCurrent.
inline constexpr std::uint8_t kMaxLeadoffCode = 4;

// The cap's EEG configuration as reported: the three enumeration numbers.
struct EegConfigValue {
    std::int32_t freq = 0;
    std::int32_t gain = 0;
    std::int32_t source = 0;
    bool operator==(const EegConfigValue&) const = default;
};

// One EEG packet: its sequence number and one raw frame (normally 108 bytes).
struct EegPacket {
    std::uint32_t timestamp = 0;
    std::vector<std::uint8_t> data;
};

// ---- where results leave this layer -----------------------------------------------------------

// The receivers of replies and impedances (the Python layer installs the Python callables). Each
// is asked first whether anything would receive, so that nothing is built for nobody. They are
// called with no lock of this layer held, from the dispatch task's thread, and must not throw.
struct Listeners {
    std::function<bool()> wants_reply;
    std::function<void(const std::string& json)> reply;
    std::function<bool()> wants_impedances;
    std::function<void(std::uint8_t chip, const std::array<float, kChannels>& impedances)> impedances;
};
void set_listeners(Listeners listeners);

// Sends the lead-off request for (chip 1..4, LeadOffFreq code, LeadOffCurrent code) to the cap.
// Called on the dispatch task's thread with no lock of this layer held; it should only start the
// send and return (a send can wait, and the dispatch task must not). Failures are the sender's to
// handle; an exception it throws is logged and dropped.
using LeadoffSender = std::function<void(std::uint8_t chip, std::uint8_t freq, std::uint8_t current)>;

// Replaces the installed sender (an empty pointer removes it). The lead-off procedure copies the
// pointer out under the slot's lock and calls it after releasing it, so a sender may still be
// called once after it was replaced: it sends only for a current run (see leadoff_run_current).
void set_leadoff_sender(std::shared_ptr<const LeadoffSender> sender);

// ---- buffers -----------------------------------------------------------------------------------

// The most packets / records the dispatch task leaves in a buffer after an append. A new limit
// applies from the next append.
void set_eeg_buffer_len(std::uint64_t len);
void set_imu_buffer_len(std::uint64_t len);

void clear_eeg_buffer();
void clear_imu_buffer();
// Empties the four lead-off windows (chips 1 to 4, in that order).
void clear_imp_eeg_buffers();

// Takes the newest min(take, size) entries, oldest first, and removes them; with `clean` the
// buffer is emptied instead. Rows: EEG, the packet's number then its 32 channels in microvolts,
// scaled with the gain of the configuration the packets were received under (a packet whose frame
// is not 108 bytes gives its number alone); IMU, the record's number then x, y, z of accel, gyro
// and mag, each vector only when present.
// When the dispatch task had to drop the oldest entries since the last take, because the buffer
// was at its limit, one Warn record says how many.
std::vector<std::vector<double>> get_eeg_buffer(std::uint64_t take, bool clean);
std::vector<std::vector<double>> get_imu_buffer(std::uint64_t take, bool clean);

EegConfigValue eeg_config();

// ---- the dispatch task's handlers --------------------------------------------------------------

// Stores a configuration that differs from the stored one and empties the EEG buffer (its packets
// were scaled for the old one); logs "Updated eeg config: {}" with its JSON.
void update_eeg_config(const eeg_pb::EegConfig& config);
// Appends the packets of a (non lead-off) EegData with the sequence-number check, then trims.
void store_eeg_samples(const eeg_pb::EegData& data);
// Appends one IMU record, then trims.
void store_imu_sample(const eeg_pb::ImuData& record);
// Hands a message to the reply listener as its JSON text, when there is one.
void run_msg_resp_callback(const proto::SondralMessage& message);
// One step of the lead-off procedure for an EegData whose lead_off_chip is not 0.
void process_leadoff_data(const eeg_pb::EegData& data);

// Everything the dispatch task does with one EEG-cap message.
void process_eeg_cap_message(const proto::SondralMessage& message);

// Fills the EEG-cap hooks of the dispatch task with the handlers above.
void install_dispatch_handlers();

// ---- the lead-off procedure ------------------------------------------------------------------

// Lead-off runs. Every start of a check begins a new run and every stop ends the current one.
// A request for the next chip belongs to the run in which its window completed, and is sent only
// while that run is still the current one: checked where the request is ordered with the other
// commands on its connection (under the client's lock), so that a request still on its way when
// the check is stopped, or started again, never reaches the cap after the stop's own request, nor
// after the new start's.

// The data side of starting a lead-off check: sets the loop flag, frequency and current codes,
// accepts chip 1, allows one resynchronisation, sets every impedance to 0, empties the four
// windows and begins a new run, atomically with respect to the procedure; returns the new run.
// Throws std::invalid_argument for a frequency or current code above 4, changing nothing.
std::uint64_t reset_leadoff(bool loop_check, std::uint8_t freq, std::uint8_t current);

// The data side of stopping a lead-off check: ends the loop (the accepted chip no longer moves
// on and no further chip is requested), ends the current run and removes the sender. Packets of
// the accepted chip still update the impedances, window by window, as in single mode.
void stop_leadoff();

// True while `run` (as reset_leadoff returned it) has been neither stopped nor replaced.
bool leadoff_run_current(std::uint64_t run);

struct LeadoffState {
    bool loop_check = false;
    std::uint64_t resync_count = 1;
    std::uint8_t chip = 1;
    std::uint8_t freq = 3;
    std::uint8_t current = 1;
    std::array<float, kChannels> impedances{};
    std::array<std::size_t, kChipCount> window_sizes{};
};
// A consistent snapshot of the lead-off state.
LeadoffState leadoff_state();

}  // namespace qn::eeg_cap::data
