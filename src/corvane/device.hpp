// The process-wide record of each hand that a firmware update has been started for, and the
// update context that its start and its exchange report state and progress through.
//
// Log target: qn_device_sdk::corvane::device_ota.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "proto/corvane/enums.hpp"
#include "proto/message_channel.hpp"
#include "runtime/async_mutex.hpp"

namespace qn::corvane {

// Called with each new state of an update, and with the progress of each chunk after the first
// (a fraction, 1.0 for the last chunk). The callbacks must be thread-safe and must return at
// once: they are called from the start sequence while it holds the client's and the hand's
// locks, and from the exchange task, so they may neither log nor call into Python themselves.
// (The Python callbacks only queue the call; see src/python/corvane/methods_dfu.cpp.)
using DfuStateCallback = std::function<void(DfuState)>;
using DfuProgressCallback = std::function<void(float)>;

// The state of one update. The hand's record holds one; the running update works on a copy of
// it. The two share the callbacks and `shared_state`, through which the record follows the
// update: a new start is refused while an update runs and accepted once it has ended.
struct DfuContext {
    // Shared between the record and the exchange's copy; empty until an update is started.
    // Since they are thread-safe and return at once, they need no lock of their own.
    std::shared_ptr<const DfuStateCallback> state_callback;
    std::shared_ptr<const DfuProgressCallback> progress_callback;
    // The offset of the chunk being sent; -1 while none is.
    std::int32_t last_offset = -1;
    DfuState state = DfuState::Idle;
    // Every state this context takes is stored here too (when present). The hand's record makes
    // it; the running update's copy shares it, and only one of the two changes it at a time (the
    // start, under the record's lock, while no update runs; then the update).
    std::shared_ptr<std::atomic<DfuState>> shared_state;
};

// Sets `context.state` (and the shared state); when it changed and a state callback is present,
// calls it with the new state. An unchanged state calls nothing.
void notify_dfu_state(DfuContext& context, DfuState state);

// When a progress callback is present: Trace "trigger_dfu_progress: {:.2}%" (the fraction times
// 100), then calls it with `fraction`. Without one, does nothing.
void trigger_dfu_progress(DfuContext& context, float fraction);

// One hand, by its Modbus slave id. Created the first time an update is started for that slave
// id and kept until the process ends.
struct HandDevice {
    explicit HandDevice(std::uint8_t slave_id);

    const std::uint8_t slave_id;
    // The record's first-come, first-served lock. A start holds it from its state check until it
    // has handed the update to its tasks, so two clients of one hand are refused one after the
    // other instead of both starting. Nothing logs while holding it.
    runtime::AsyncMutex lock;
    // A parser of the hand's frames (device id "corvane-device"), made with the record; the
    // update's exchange reads from a parser of its own.
    proto::ChannelMsgParser parser;
    DfuContext dfu;  // guarded by `lock`, but for dfu.shared_state, which the running update changes

    // The state of the hand's update as it is now: the last one the start or the update reported.
    DfuState update_state() const { return dfu.shared_state->load(std::memory_order_acquire); }
};

class HandDeviceRegistry {
public:
    // The record of `slave_id`, created (with its parser) when the slave id is new. The
    // registry's lock is held only for the lookup and the insertion; the record is made
    // outside it, because making its parser logs.
    static std::shared_ptr<HandDevice> get_or_create(std::uint8_t slave_id);
};

}  // namespace qn::corvane
