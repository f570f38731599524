#include "proto/dispatch.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <variant>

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
        // A message may carry both kinds of samples; each goes to its own buffer, so neither is
        // lost.
        if (sensor->has_afe_data()) call(handlers.store_afe_sample, sensor->afe_data());
        if (sensor->has_imu_data()) call(handlers.store_kit_imu_sample, sensor->imu_data());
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

void update_dispatch_handlers(const std::function<void(DispatchHandlers&)>& edit) {
    std::shared_ptr<const DispatchHandlers> previous;  // released after the lock
    std::lock_guard<std::mutex> guard(handlers_mutex());
    auto changed = std::make_shared<DispatchHandlers>(*installed_handlers());
    edit(*changed);
    previous = std::exchange(installed_handlers(), std::move(changed));
}

std::shared_ptr<const DispatchHandlers> dispatch_handlers() {
    std::lock_guard<std::mutex> guard(handlers_mutex());
    return installed_handlers();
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

namespace {

void report_lag(std::uint64_t missed) {
    QN_LOG_AT(log::Level::Warn, kEnumsTarget, "Message dispatch fell behind its parser: {} messages were missed",
              missed);
}

// Routes one received item; false when the channel has ended.
bool handle(const runtime::broadcast::RecvResult<ParsedItem>& next) {
    if (std::holds_alternative<runtime::broadcast::Closed>(next)) return false;
    if (const auto* lag = std::get_if<runtime::broadcast::Lagged>(&next)) {
        report_lag(lag->missed);
        return true;
    }
    route_parsed_message(std::get<ParsedItem>(next), *dispatch_handlers());
    return true;
}

enum class Took { Routed, Empty, Closed };

// Routes the next item if one is held right now.
Took take_held(MessageReceiver& receiver) {
    auto held = receiver.try_recv();
    if (std::holds_alternative<runtime::broadcast::Empty>(held)) return Took::Empty;
    if (std::holds_alternative<runtime::broadcast::Closed>(held)) return Took::Closed;
    if (const auto* lag = std::get_if<runtime::broadcast::Lagged>(&held)) {
        report_lag(lag->missed);
    } else {
        route_parsed_message(std::get<ParsedItem>(held), *dispatch_handlers());
    }
    return Took::Routed;
}

// The two waits of a producer's dispatch task. Each leaves its outcome in the caller's frame
// rather than returning it: when both complete at nearly the same time, `a || b` keeps only the
// first outcome, and an item the receiver had already taken would be lost with the second.
asio::awaitable<void> next_item(MessageReceiver& receiver,
                                std::optional<runtime::broadcast::RecvResult<ParsedItem>>& out) {
    out.emplace(co_await receiver.recv());
}

asio::awaitable<void> producer_end(runtime::oneshot::Receiver<std::monostate>& ended, bool& fired) {
    co_await ended.recv();
    fired = true;
}

}  // namespace

asio::awaitable<void> dispatch_parsed_messages(MessageReceiver receiver) {
    while (true) {
        auto next = co_await receiver.recv();
        if (!handle(next)) co_return;
    }
}

asio::awaitable<void> dispatch_parsed_messages_until(MessageReceiver receiver,
                                                     runtime::oneshot::Receiver<std::monostate> producer_ended) {
    using namespace runtime::awaitable_operators;
    while (true) {
        // Items already held are routed without arming the end signal.
        const Took took = take_held(receiver);
        if (took == Took::Routed) continue;
        if (took == Took::Closed) co_return;
        std::optional<runtime::broadcast::RecvResult<ParsedItem>> received;
        bool ended = false;
        co_await (next_item(receiver, received) || producer_end(producer_ended, ended));
        if (received && !handle(*received)) co_return;
        if (ended) break;
    }
    // The producer has ended: everything it published is in the channel by now.
    while (take_held(receiver) == Took::Routed) {
    }
}

void spawn_dispatch(MessageReceiver receiver) {
    runtime::spawn_detached(dispatch_parsed_messages(std::move(receiver)), "dispatch_parsed_messages");
}

}  // namespace qn::proto
