#include "corvane/device.hpp"

#include <map>
#include <mutex>

#include "core/log.hpp"

namespace qn::corvane {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::corvane::device_ota";

struct Registry {
    // Guards `devices`; held for one lookup or insertion only, never while logging or waiting.
    std::mutex mutex;
    std::map<std::uint8_t, std::shared_ptr<HandDevice>> devices;
};

Registry& registry() {
    // Created on first use and never torn down: records live until the process ends.
    static Registry* r = new Registry();
    return *r;
}

}  // namespace

void notify_dfu_state(DfuContext& context, DfuState state) {
    if (context.state == state) return;
    context.state = state;
    if (context.shared_state) context.shared_state->store(state, std::memory_order_release);
    if (context.state_callback && *context.state_callback) (*context.state_callback)(state);
}

void trigger_dfu_progress(DfuContext& context, float fraction) {
    if (!context.progress_callback || !*context.progress_callback) return;
    QN_TRACE("trigger_dfu_progress: {:.2f}%", fraction * 100.0f);
    (*context.progress_callback)(fraction);
}

HandDevice::HandDevice(std::uint8_t id)
    : slave_id(id), parser("corvane-device", proto::MsgType::Corvane) {
    dfu.shared_state = std::make_shared<std::atomic<DfuState>>(DfuState::Idle);
}

std::shared_ptr<HandDevice> HandDeviceRegistry::get_or_create(std::uint8_t slave_id) {
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        if (auto found = r.devices.find(slave_id); found != r.devices.end()) return found->second;
    }
    auto made = std::make_shared<HandDevice>(slave_id);
    std::lock_guard<std::mutex> guard(r.mutex);
    // Two first starts for one slave id may race here; the first record inserted is the one.
    return r.devices.try_emplace(slave_id, std::move(made)).first->second;
}

}  // namespace qn::corvane
