/*
 * Keeps the EEG cap's process-wide state: the EEG packet buffer, the IMU record buffer, the last
 * reported configuration, the lead-off settings with one packet window per chip, and the listeners
 * and lead-off sender. The dispatch task's handlers fill the buffers and windows. Readers take the
 * newest entries under a lock and convert them to rows after releasing it. Lead-off packets gather
 * per chip until IMPEDANCE_WINDOW of them are held; impedances are then computed under the locks,
 * and outside them they are handed to the listeners and, in loop-check mode, the next chip is
 * requested. A run counter, bumped by reset_leadoff and stop_leadoff, lets a finished window tell
 * whether its run is still current.
 */
#include "eeg_cap/data.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/log.hpp"
#include "data_handler/data_handler.hpp"
#include "data_handler/filter.hpp"
#include "proto/dispatch.hpp"
#include "proto/json_writer.hpp"

namespace qn::eeg_cap::data {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::eeg_cap::data";

// Impedances are computed from microvolts at unit gain, whatever gain the cap is configured with.
constexpr std::int32_t kLeadoffGainCode = 1;

struct EegBuffer {
    std::deque<EegPacket> packets;
    // Packets removed by trimming since the last read.
    std::uint64_t dropped = 0;
};

struct ImuBuffer {
    std::deque<eeg_pb::ImuData> records;
    std::uint64_t dropped = 0;
};

// Guarded by leadoff_mutex. chip is the 1-based chip being measured, and impedances holds the
// latest value of every channel across all chips.
struct LeadoffSettings {
    bool loop_check = false;
    // Each chip gets one restart of a stale window; the count is set back to 1 when the loop moves
    // to a new chip and on reset.
    std::uint64_t resync_count = 1;
    std::uint8_t chip = 1;
    std::uint8_t freq = 3;     // LeadOffFreq.Ac31p2hz
    std::uint8_t current = 1;  // LeadOffCurrent.Cur6nA
    std::array<float, kChannels> impedances{};
};

// Every item with the lock that guards it; see data.hpp for the order.
struct State {
    std::mutex config_mutex;  // guards config; may be held while taking eeg_mutex
    EegConfigValue config;

    std::mutex eeg_mutex;  // guards eeg
    EegBuffer eeg;
    // Read with a plain load while eeg_mutex is held, so setting it needs no lock, and a new limit
    // applies at the next store.
    std::atomic<std::uint64_t> eeg_len{kDefaultBufferLen};

    std::mutex imu_mutex;  // guards imu
    ImuBuffer imu;
    std::atomic<std::uint64_t> imu_len{kDefaultBufferLen};

    std::mutex leadoff_mutex;  // guards leadoff; taken before any window lock
    LeadoffSettings leadoff;
    // The current lead-off run; changed only under leadoff_mutex, read anywhere.
    std::atomic<std::uint64_t> leadoff_run{0};

    // clear_imp_eeg_buffers takes all of these in index order; process_leadoff_data holds at most
    // one at a time, always under leadoff_mutex.
    std::array<std::mutex, kChipCount> window_mutexes;  // one per window, taken in chip order
    std::array<std::deque<EegPacket>, kChipCount> windows;

    std::mutex sender_mutex;  // guards sender; taken alone
    // Copied out under the lock and called without it, so it can be replaced or cleared while a
    // request is being sent.
    std::shared_ptr<const LeadoffSender> sender;

    std::mutex listeners_mutex;  // guards listeners; taken alone
    std::shared_ptr<const Listeners> listeners;
};

State& state() {
    static State* s = new State();  // never destroyed: threads may use it during process exit
    return *s;
}

std::shared_ptr<const Listeners> current_listeners() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.listeners_mutex);
    return s.listeners;
}

// Drops the oldest entries and returns how many: size 1005 with limit 1000 erases 5 and returns 5,
// and a limit of 0 empties the deque.
template <typename Deque>
std::uint64_t trim_to(Deque& entries, std::uint64_t limit) {
    if (entries.size() <= limit) return 0;
    const std::size_t excess = entries.size() - static_cast<std::size_t>(limit);
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(excess));
    return excess;
}

// Moves the newest min(take, size) entries out, oldest first; removes them, or everything with
// `clean`.
template <typename T>
std::vector<T> take_newest(std::deque<T>& entries, std::uint64_t take, bool clean) {
    // A take of 0 moves nothing, though `clean` still empties the deque; a take above the size
    // moves everything.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(take, entries.size()));
    const auto first = entries.end() - static_cast<std::ptrdiff_t>(n);
    std::vector<T> out(std::make_move_iterator(first), std::make_move_iterator(entries.end()));
    if (clean) {
        entries.clear();
    } else {
        entries.erase(first, entries.end());
    }
    return out;
}

EegPacket packet_of(const eeg_pb::EegSample& sample) {
    return EegPacket{sample.timestamp(),
                     std::vector<std::uint8_t>(sample.data().begin(), sample.data().end())};
}

// Samples are visited in field order 1 to 4 and absent ones are skipped, so a message adds 0 to 4
// packets.
template <typename Append>
void for_each_sample(const eeg_pb::EegData& data, Append&& append) {
    if (data.has_sample_1()) append(data.sample_1());
    if (data.has_sample_2()) append(data.sample_2());
    if (data.has_sample_3()) append(data.sample_3());
    if (data.has_sample_4()) append(data.sample_4());
}

// Each vector present adds three values, so an IMU row has 1, 4, 7 or 10 entries, and its layout
// depends on which vectors the record holds.
void push_vector(std::vector<double>& row, const eeg_pb::ImuValue& v) {
    row.push_back(static_cast<double>(v.cord_x()));
    row.push_back(static_cast<double>(v.cord_y()));
    row.push_back(static_cast<double>(v.cord_z()));
}

// What one lead-off window produced, for the part of the step that runs without locks.
struct LeadoffResult {
    std::uint8_t chip = 0;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::array<float, kChannels> impedances{};
    bool loop_check = false;
    std::uint64_t run = 0;
    std::uint8_t next_chip = 0;
    std::uint8_t freq = 0;
    std::uint8_t current = 0;
};

struct DroppedWindow {
    std::uint8_t chip = 0;
    std::uint32_t timestamp = 0;
    std::size_t length = 0;
};

// Impedances in kilo-ohms of the window's channels offset..offset+7, written into `impedances`.
// The window holds IMPEDANCE_WINDOW packets of 108-byte frames. Runs under the lead-off locks;
// the filter banks take their own locks, after these.
void compute_impedances(const std::deque<EegPacket>& window, std::size_t offset, std::uint8_t current,
                        std::array<float, kChannels>& impedances) {
    std::array<std::vector<double>, kChannelsPerChip> channels;
    for (auto& c : channels) c.reserve(window.size());
    for (const auto& packet : window) {
        // Only frames of EEG_FRAME_LEN bytes reach here, because the caller drops any window that
        // holds another length.
        const std::vector<double> values = dsp::decode_eeg_frame(packet.data, kLeadoffGainCode);
        for (std::size_t j = 0; j < kChannelsPerChip; ++j) channels[j].push_back(values[offset + j]);
    }
    // The code is bounded by kMaxLeadoffCode in reset_leadoff, which is the only place that sets
    // it.
    const double current_ua = LEADOFF_CURRENT_TABLE[current];
    for (std::size_t j = 0; j < kChannelsPerChip; ++j) {
        const std::size_t channel = offset + j;
        std::vector<double>& y = channels[j];
        dsp::remove_env_noise_in_place(y, channel);
        dsp::apply_impendance_filter_in_place(y, channel);
        double sum = 0.0;
        for (double v : y) sum += v * v;
        // The caller runs this only on a full window, so n is IMPEDANCE_WINDOW and never zero.
        const double n = static_cast<double>(y.size());
        // The RMS times the square root of 2, divided by the current and by 1000, minus 10. For
        // example, an RMS of 70710.678 with a table current of 1 gives 100000 / 1 / 1000 - 10 =
        // 90.
        const double z = std::sqrt(sum / n) * 1.4142135623730951 / current_ua / 1000.0 - 10.0;
        impedances[channel] = static_cast<float>(z);
    }
}

}  // namespace

// ---- listeners and sender ----------------------------------------------------------------------

void set_listeners(Listeners listeners) {
    // Built before the lock is taken. The old listeners end up in `replacement`, which is
    // destroyed after the guard, so they are released outside the lock.
    auto replacement = std::make_shared<const Listeners>(std::move(listeners));
    State& s = state();
    std::lock_guard<std::mutex> guard(s.listeners_mutex);
    s.listeners.swap(replacement);
}

void set_leadoff_sender(std::shared_ptr<const LeadoffSender> sender) {
    State& s = state();
    {
        std::lock_guard<std::mutex> guard(s.sender_mutex);
        s.sender.swap(sender);
    }
    // The previous sender (now in `sender`) is released here, outside the lock: releasing it may
    // release a client connection.
}

// ---- buffers -----------------------------------------------------------------------------------

void set_eeg_buffer_len(std::uint64_t len) { state().eeg_len.store(len); }
void set_imu_buffer_len(std::uint64_t len) { state().imu_len.store(len); }

// The dropped count is kept, so trimming that happened before the clear is still reported at the
// next read.
void clear_eeg_buffer() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.eeg_mutex);
    s.eeg.packets.clear();
}

void clear_imu_buffer() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.imu_mutex);
    s.imu.records.clear();
}

// Locks are taken in chip order, matching the one-window-at-a-time use elsewhere; reset_leadoff
// calls this while holding leadoff_mutex, which comes first in the lock order.
void clear_imp_eeg_buffers() {
    State& s = state();
    std::lock_guard<std::mutex> w1(s.window_mutexes[0]);
    std::lock_guard<std::mutex> w2(s.window_mutexes[1]);
    std::lock_guard<std::mutex> w3(s.window_mutexes[2]);
    std::lock_guard<std::mutex> w4(s.window_mutexes[3]);
    for (auto& window : s.windows) window.clear();
}

std::vector<std::vector<double>> get_eeg_buffer(std::uint64_t take, bool clean) {
    State& s = state();
    std::int32_t gain = 0;
    std::vector<EegPacket> packets;
    std::uint64_t dropped = 0;
    {
        // The configuration stays locked while the packets are taken: a configuration change
        // empties the buffer under this same lock, so every packet taken here was received under
        // the gain read here.
        std::lock_guard<std::mutex> config_guard(s.config_mutex);
        gain = s.config.gain;
        std::lock_guard<std::mutex> buffer_guard(s.eeg_mutex);
        packets = take_newest(s.eeg.packets, take, clean);
        // The count is reset in the same critical section as the take, so each trimmed packet is
        // reported exactly once.
        dropped = std::exchange(s.eeg.dropped, 0);
    }
    if (dropped > 0) {
        QN_WARN("EEG buffer full: {} oldest packets were dropped since the last read", dropped);
    }
    std::vector<std::vector<double>> rows;
    rows.reserve(packets.size());
    for (const auto& packet : packets) {
        std::vector<double> row;
        row.reserve(1 + kChannels);
        row.push_back(static_cast<double>(packet.timestamp));
        // Conversion runs after both locks are released, using the gain read together with these
        // packets.
        const std::vector<double> values = dsp::decode_eeg_frame(packet.data, gain);
        row.insert(row.end(), values.begin(), values.end());
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::vector<double>> get_imu_buffer(std::uint64_t take, bool clean) {
    State& s = state();
    std::vector<eeg_pb::ImuData> records;
    std::uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> guard(s.imu_mutex);
        records = take_newest(s.imu.records, take, clean);
        dropped = std::exchange(s.imu.dropped, 0);
    }
    if (dropped > 0) {
        QN_WARN("IMU buffer full: {} oldest records were dropped since the last read", dropped);
    }
    std::vector<std::vector<double>> rows;
    rows.reserve(records.size());
    for (const auto& record : records) {
        std::vector<double> row;
        // Room for the sequence number plus three 3-value vectors.
        row.reserve(10);
        // The sequence number is kept exact (a 32-bit float would merge numbers above 2^24).
        row.push_back(static_cast<double>(record.timestamp()));
        if (record.has_accel()) push_vector(row, record.accel());
        if (record.has_gyro()) push_vector(row, record.gyro());
        if (record.has_mag()) push_vector(row, record.mag());
        rows.push_back(std::move(row));
    }
    return rows;
}

EegConfigValue eeg_config() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.config_mutex);
    return s.config;
}

// ---- the dispatch task's handlers --------------------------------------------------------------

void update_eeg_config(const eeg_pb::EegConfig& config) {
    const EegConfigValue reported{config.freq(), config.gain(), config.source()};
    State& s = state();
    {
        std::lock_guard<std::mutex> config_guard(s.config_mutex);
        // An identical report returns early, so repeated configuration messages do not empty the
        // buffer.
        if (reported == s.config) return;
        s.config = reported;
        // The buffer lock is nested under the configuration lock, the same order get_eeg_buffer
        // uses.
        std::lock_guard<std::mutex> buffer_guard(s.eeg_mutex);
        s.eeg.packets.clear();
    }
    // The JSON is built only when an Info record would be emitted.
    if (log::level_passes(log::Level::Info)) {
        std::string json;
        if (auto error = proto::write_json(config, json)) {
            QN_WARN("Updated eeg config, which cannot be written as JSON: {}", error->message);
        } else {
            QN_INFO("Updated eeg config: {}", json);
        }
    }
}

void store_eeg_samples(const eeg_pb::EegData& data) {
    State& s = state();
    enum class SeqNote { None, Milestone, Gap };
    SeqNote note = SeqNote::None;
    std::uint32_t last = 0;
    std::uint32_t received = 0;
    {
        std::lock_guard<std::mutex> guard(s.eeg_mutex);
        auto& packets = s.eeg.packets;
        // Only the first sample is checked, against the last stored packet; an empty buffer, as
        // after a clear or a configuration change, skips the check.
        if (data.has_sample_1() && !packets.empty()) {
            last = packets.back().timestamp;
            received = data.sample_1().timestamp();
            // The 32-bit wrap is taken as continuous: last 4294967295 and received 0 is
            // consecutive, and since 0 % 1000 == 0 it is logged as a milestone.
            if (received == static_cast<std::uint32_t>(last + 1u)) {
                if (received % 1000 == 0) note = SeqNote::Milestone;
            } else {
                note = SeqNote::Gap;
            }
        }
        for_each_sample(data, [&](const eeg_pb::EegSample& sample) { packets.push_back(packet_of(sample)); });
        // Trimming follows the append, so the buffer never holds more than the limit once the lock
        // is released.
        s.eeg.dropped += trim_to(packets, s.eeg_len.load());
    }
    // The note is logged only after eeg_mutex is released.
    if (note == SeqNote::Milestone) {
        QN_INFO("EEG SeqNum: {}", received);
    } else if (note == SeqNote::Gap) {
        QN_WARN("EEG SeqNum not continuous: {} -> {}", last, received);
    }
}

void store_imu_sample(const eeg_pb::ImuData& record) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.imu_mutex);
    s.imu.records.push_back(record);
    s.imu.dropped += trim_to(s.imu.records, s.imu_len.load());
}

void run_msg_resp_callback(const proto::SondralMessage& message) {
    const auto listeners = current_listeners();
    // Both callbacks must be set, and wants_reply is called last, only when they are; otherwise no
    // JSON is built.
    if (!listeners || !listeners->wants_reply || !listeners->reply || !listeners->wants_reply()) return;
    std::string json;
    if (auto error = proto::write_json(message, json)) {
        QN_WARN("Reply not handed to the response callback, it cannot be written as JSON: {}", error->message);
        return;
    }
    listeners->reply(json);
}

void process_leadoff_data(const eeg_pb::EegData& data) {
    State& s = state();
    const std::int32_t chip = data.lead_off_chip();
    std::optional<LeadoffResult> result;
    std::optional<DroppedWindow> dropped;
    {
        std::lock_guard<std::mutex> settings_guard(s.leadoff_mutex);
        LeadoffSettings& settings = s.leadoff;
        // Only the accepted chip (always 1 to 4) is measured; packets of any other chip, and
        // chip numbers outside 1 to 4, are dropped.
        if (chip != static_cast<std::int32_t>(settings.chip)) return;
        // chip equals settings.chip here, so it is 1 to 4 and index is 0 to 3.
        const std::size_t index = static_cast<std::size_t>(chip - 1);
        {
            std::lock_guard<std::mutex> window_guard(s.window_mutexes[index]);
            auto& window = s.windows[index];
            // A window of exactly two packets numbered after the new ones is left over from an
            // earlier run of the cap: start again once per chip.
            if (data.has_sample_1() && window.size() == 2 && settings.resync_count > 0 &&
                window.front().timestamp > data.sample_1().timestamp()) {
                --settings.resync_count;
                window.clear();
            }
            for_each_sample(data, [&](const eeg_pb::EegSample& sample) { window.push_back(packet_of(sample)); });
            // Returning here releases both locks through their guards; the window keeps growing
            // until it is full.
            if (window.size() < IMPEDANCE_WINDOW) return;
            // A message can carry up to four samples and overshoot the window, so only the newest
            // IMPEDANCE_WINDOW packets are kept.
            trim_to(window, IMPEDANCE_WINDOW);

            const auto bad = std::find_if(window.begin(), window.end(), [](const EegPacket& p) {
                return p.data.size() != dsp::EEG_FRAME_LEN;
            });
            if (bad != window.end()) {
                // No channel values exist for such a packet: the window gives no result.
                dropped = DroppedWindow{settings.chip, bad->timestamp, bad->data.size()};
                window.clear();
                // fall through to release the locks; the chip is measured again
            } else {
                LeadoffResult r;
                r.chip = settings.chip;
                r.first = window.front().timestamp;
                r.last = window.back().timestamp;
                // Writes straight into the settings, so the impedances of other chips' channels
                // stay from their last window.
                compute_impedances(window, kChannelsPerChip * index, settings.current, settings.impedances);
                r.impedances = settings.impedances;
                r.loop_check = settings.loop_check;
                // Read while leadoff_mutex is held; the run changes only under that lock, so it
                // matches the settings copied here.
                r.run = s.leadoff_run.load();
                r.freq = settings.freq;
                r.current = settings.current;
                window.clear();
                result = r;
            }
        }
        if (result && result->loop_check) {
            // For example, with four chips, chip 4 gives 4 % 4 + 1 = 1, and chip 2 gives 3.
            const std::uint8_t next = static_cast<std::uint8_t>(result->chip % kChipCount + 1);
            result->next_chip = next;
            settings.chip = next;
            settings.resync_count = 1;
            // The next chip's window is cleared so packets from before the switch do not count
            // toward its measurement.
            std::lock_guard<std::mutex> next_guard(s.window_mutexes[next - 1]);
            s.windows[next - 1].clear();
        }
    }

    // A dropped window only logs; no listener call and no next-chip request follow, and the same
    // chip is measured again.
    if (dropped) {
        QN_WARN("Lead-off window of Chip{} dropped: packet {} holds {} bytes instead of {}", dropped->chip,
                dropped->timestamp, dropped->length, dsp::EEG_FRAME_LEN);
        return;
    }
    if (!result) return;

    QN_DEBUG("Chip{}, offset:{}, len: {}, seqNum from {} to {}", result->chip,
             kChannelsPerChip * (result->chip - 1), IMPEDANCE_WINDOW, result->first, result->last);

    // Listeners run outside every lock, so they may call back into this module.
    const auto listeners = current_listeners();
    if (listeners && listeners->wants_impedances && listeners->impedances && listeners->wants_impedances()) {
        listeners->impedances(result->chip, result->impedances);
    }

    // A check stopped or started again since the window completed wants no request from it.
    if (result->loop_check && leadoff_run_current(result->run)) {
        std::shared_ptr<const LeadoffSender> sender;
        {
            std::lock_guard<std::mutex> guard(s.sender_mutex);
            sender = s.sender;
        }
        // Both the pointer and the object it points to must test true before the call.
        if (sender && *sender) {
            // An exception from the sender is logged here and does not reach the dispatch task.
            try {
                (*sender)(result->next_chip, result->freq, result->current);
            } catch (const std::exception& e) {
                QN_WARN("Lead-off request for Chip{} not sent: {}", result->next_chip, e.what());
            }
        }
    }
}

void process_eeg_cap_message(const proto::SondralMessage& message) {
    // A table built once with these five handlers and used only by this function; it does not
    // depend on install_dispatch_handlers.
    static const proto::DispatchHandlers* handlers = [] {
        auto* h = new proto::DispatchHandlers();  // kept for the life of the process
        h->update_eeg_config = &update_eeg_config;
        h->store_eeg_samples = &store_eeg_samples;
        h->process_leadoff_data = &process_leadoff_data;
        h->store_imu_sample = &store_imu_sample;
        h->run_msg_resp_callback = &run_msg_resp_callback;
        return h;
    }();
    proto::route_sondral(message, *handlers);
}

void install_dispatch_handlers() {
    proto::update_dispatch_handlers([](proto::DispatchHandlers& h) {
        h.update_eeg_config = &update_eeg_config;
        h.store_eeg_samples = &store_eeg_samples;
        h.process_leadoff_data = &process_leadoff_data;
        h.store_imu_sample = &store_imu_sample;
        h.run_msg_resp_callback = &run_msg_resp_callback;
    });
}

// ---- the lead-off procedure ------------------------------------------------------------------

std::uint64_t reset_leadoff(bool loop_check, std::uint8_t freq, std::uint8_t current) {
    // Both codes are checked before any lock is taken, so a rejected call leaves every setting
    // unchanged.
    if (freq > kMaxLeadoffCode) throw std::invalid_argument("lead-off frequency code out of range");
    if (current > kMaxLeadoffCode) throw std::invalid_argument("lead-off current code out of range");
    State& s = state();
    std::lock_guard<std::mutex> settings_guard(s.leadoff_mutex);
    s.leadoff.loop_check = loop_check;
    s.leadoff.resync_count = 1;
    s.leadoff.chip = 1;
    s.leadoff.freq = freq;
    s.leadoff.current = current;
    s.leadoff.impedances.fill(0.0f);
    // Windows are emptied under leadoff_mutex, so no packet gathered under the old settings can
    // complete a window for the new run.
    clear_imp_eeg_buffers();
    // Returns the new run: a counter at 3 returns 3 from fetch_add, and the function returns 4,
    // which is now the stored value.
    return s.leadoff_run.fetch_add(1) + 1;
}

void stop_leadoff() {
    State& s = state();
    {
        std::lock_guard<std::mutex> settings_guard(s.leadoff_mutex);
        s.leadoff.loop_check = false;
        // Bumping the run makes any window that completed earlier skip its next-chip request.
        s.leadoff_run.fetch_add(1);
    }
    // The sender is cleared after leadoff_mutex is released; set_leadoff_sender releases the old
    // one outside its own lock.
    set_leadoff_sender(nullptr);
}

bool leadoff_run_current(std::uint64_t run) { return state().leadoff_run.load() == run; }

LeadoffState leadoff_state() {
    State& s = state();
    LeadoffState out;
    std::lock_guard<std::mutex> settings_guard(s.leadoff_mutex);
    out.loop_check = s.leadoff.loop_check;
    out.resync_count = s.leadoff.resync_count;
    out.chip = s.leadoff.chip;
    out.freq = s.leadoff.freq;
    out.current = s.leadoff.current;
    out.impedances = s.leadoff.impedances;
    // Each window is locked alone, so the sizes are read one after another rather than as one
    // snapshot, but all of them under the settings lock.
    for (std::size_t i = 0; i < kChipCount; ++i) {
        std::lock_guard<std::mutex> window_guard(s.window_mutexes[i]);
        out.window_sizes[i] = s.windows[i].size();
    }
    return out;
}

}  // namespace qn::eeg_cap::data
