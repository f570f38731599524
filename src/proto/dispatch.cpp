#include "proto/dispatch.hpp"

#include <mutex>

#include "core/log.hpp"
#include "runtime/shared_runtime.hpp"

namespace qn::proto {

namespace {

constexpr std::string_view kEnumsTarget = "qn_device_sdk::proto::enums";
constexpr std::string_view kEduTarget = "qn_device_sdk::edu::data";
constexpr std::string_view kEegTarget = "qn_device_sdk::eeg_cap::data";

// Guards the installed handlers; held only to copy them.
std::mutex& handlers_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::shared_ptr<const DispatchHandlers>& installed_handlers() {
    static auto* h = new std::shared_ptr<const DispatchHandlers>(std::make_shared<DispatchHandlers>());
    return *h;
}

template <typename F, typename... A>
void call(const F& handler, const A&... args) {
    if (handler) handler(args...);
}

void route_kesto(const KestoMessage& message, const DispatchHandlers& handlers) {
    if (const auto* sensor = message.get_if<KestoVariant::Sensor2App>()) {
        if (sensor->has_afe_data()) {
            call(handlers.store_afe_sample, sensor->afe_data());
        } else if (sensor->has_imu_data()) {
            call(handlers.store_kit_imu_sample, sensor->imu_data());
        }
        return;
    }
    QN_LOG_AT(log::Level::Info, kEduTarget, "Received message: {}", message);
}

}  // namespace

void route_sondral(const SondralMessage& message, const DispatchHandlers& handlers) {
    const auto* main = message.get_if<SondralVariant::Mcu2App>();
    if (main == nullptr) {
        QN_LOG_AT(log::Level::Info, kEegTarget, "Received message: {}", message);
        call(handlers.run_msg_resp_callback, message);
        return;
    }
    if (main->has_eeg()) {
        const auto& eeg = main->eeg();
        if (eeg.has_config()) call(handlers.update_eeg_config, eeg.config());
        if (!eeg.has_data()) {
            call(handlers.run_msg_resp_callback, message);
        } else if (eeg.data().lead_off_chip() != 0) {
            call(handlers.process_leadoff_data, eeg.data());
        } else {
            call(handlers.store_eeg_samples, eeg.data());
        }
        return;
    }
    if (main->has_imu() && main->imu().has_data()) {
        call(handlers.store_imu_sample, main->imu().data());
        return;
    }
    call(handlers.run_msg_resp_callback, message);
}

void set_dispatch_handlers(DispatchHandlers handlers) {
    auto replacement = std::make_shared<const DispatchHandlers>(std::move(handlers));
    std::lock_guard<std::mutex> guard(handlers_mutex());
    installed_handlers().swap(replacement);
}

std::shared_ptr<const DispatchHandlers> dispatch_handlers() {
    std::lock_guard<std::mutex> guard(handlers_mutex());
    return installed_handlers();
}

void edit_dispatch_handlers(const std::function<void(DispatchHandlers&)>& edit) {
    std::lock_guard<std::mutex> guard(handlers_mutex());
    auto replacement = std::make_shared<DispatchHandlers>(*installed_handlers());
    edit(*replacement);
    installed_handlers() = std::move(replacement);
}

void route_parsed_message(const ParsedItem& item, const DispatchHandlers& handlers) {
    const auto& [device_id, message] = item;
    if (const auto* kesto = message.kesto()) {
        route_kesto(*kesto, handlers);
    } else if (const auto* sondral = message.sondral()) {
        route_sondral(*sondral, handlers);
    } else {
        QN_LOG_AT(log::Level::Info, kEnumsTarget, "Received message, device_id: {}, message: {}", device_id,
                  message);
    }
}

asio::awaitable<void> dispatch_parsed_messages(MessageReceiver receiver) {
    while (true) {
        auto next = co_await receiver.recv();
        if (std::holds_alternative<runtime::broadcast::Closed>(next)) co_return;
        if (const auto* lag = std::get_if<runtime::broadcast::Lagged>(&next)) {
            QN_LOG_AT(log::Level::Warn, kEnumsTarget,
                      "Message dispatch fell behind its parser: {} messages were missed", lag->missed);
            continue;
        }
        route_parsed_message(std::get<ParsedItem>(next), *dispatch_handlers());
    }
}

void spawn_dispatch(MessageReceiver receiver) {
    runtime::spawn_detached(dispatch_parsed_messages(std::move(receiver)), "dispatch_parsed_messages");
}

}  // namespace qn::proto
