// The message dispatch task: takes every message a parser publishes and hands it to the part of
// the system that owns its family (EEG-cap buffers, lead-off procedure and response callback;
// kit buffers); other traffic is logged.
#pragma once

#include <functional>
#include <variant>

#include "proto/message_channel.hpp"
#include "runtime/oneshot.hpp"

namespace qn::proto {

// What the EEG-cap and kit subsystems do with routed data. Each subsystem installs its own
// handlers when it is built; a handler left empty receives nothing.
struct DispatchHandlers {
    std::function<void(const kit_pb::AfeData&)> store_afe_sample;
    std::function<void(const kit_pb::ImuData&)> store_kit_imu_sample;
    std::function<void(const eeg_pb::EegConfig&)> update_eeg_config;
    std::function<void(const eeg_pb::EegData&)> store_eeg_samples;
    std::function<void(const eeg_pb::EegData&)> process_leadoff_data;
    std::function<void(const eeg_pb::ImuData&)> store_imu_sample;
    std::function<void(const SondralMessage&)> run_msg_resp_callback;
};

// The process-wide handlers used by every dispatch task. Each message takes a reference to the
// current set; handlers are never called under the lock that guards the set.
void set_dispatch_handlers(DispatchHandlers handlers);
std::shared_ptr<const DispatchHandlers> dispatch_handlers();
// Changes some handlers of the installed set and keeps the others, so that each subsystem can
// install its own without undoing another's. `edit` runs under the set's lock: it must only
// assign handlers (no logging, no Python).
void update_dispatch_handlers(const std::function<void(DispatchHandlers&)>& edit);

// Routes one item by family and direction.
void route_parsed_message(const ParsedItem& item, const DispatchHandlers& handlers);
// Routes one EEG-cap message (the part of route_parsed_message for the Sondral family).
void route_sondral(const SondralMessage& message, const DispatchHandlers& handlers);

// The task body: routes every item of `receiver` until the channel ends. A lag is logged with
// the number of missed messages and the task goes on with the oldest item still held.
asio::awaitable<void> dispatch_parsed_messages(MessageReceiver receiver);

// Spawns dispatch_parsed_messages on the shared runtime, detached.
void spawn_dispatch(MessageReceiver receiver);

// A dispatch task that serves one producer rather than the parser's whole life: it routes like
// dispatch_parsed_messages until `producer_ended` fires (or its sender is dropped), then routes
// what the channel still holds for it and ends. Everything the producer published before it
// signalled its end is therefore routed, and a task started for a producer that is gone does
// not stay behind to handle the next producer's messages a second time.
asio::awaitable<void> dispatch_parsed_messages_until(MessageReceiver receiver,
                                                     runtime::oneshot::Receiver<std::monostate> producer_ended);

}  // namespace qn::proto
