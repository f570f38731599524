/*
 * Keeps one process-wide central adapter and scanning flag behind async mutexes, and turns BLE
 * platform events into the SDK's callbacks. init_adapter must run first: it stores the first
 * adapter and spawns the central event listener, which reports discoveries and classified
 * manufacturer-data advertisements only while a scan runs, and reports disconnections always.
 * connect_peripheral takes a per-peripheral turn, connects, subscribes to the notifying data
 * characteristic and spawns a notification listener that forwards data and battery-level
 * notifications. A Forwarding mark in a shared map tells later connects whether such a listener is
 * still live, and writes go to the first writable data characteristic in chunks.
 */
#include "ble/core.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "ble/classify.hpp"
#include "ble/lib.hpp"
#include "core/debug_fmt.hpp"
#include "core/log.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/shared_runtime.hpp"

namespace qn::ble {

namespace {

// Target name handed to the sink's enabled check in log_enabled.
constexpr std::string_view kLogTarget = "qn_device_sdk::ble::core";

using platform::Adapter;
using platform::CentralEvent;
using platform::Characteristic;
using platform::Peripheral;
using platform::PeripheralId;

// The stored central. Lock order: IS_SCANNING before CENTRAL_ADAPTER. Neither is held while
// logging or running a callback; both may be held across a scan start or stop.
struct CentralAdapterSlot {
    runtime::AsyncMutex mutex;
    std::optional<Adapter> adapter;  // guarded by `mutex`
};
struct ScanningFlag {
    runtime::AsyncMutex mutex;
    bool value = false;  // guarded by `mutex`
};

// Process-wide, created on first use and never destroyed.
CentralAdapterSlot& CENTRAL_ADAPTER() {
    // The pointer is never deleted, so no destructor runs at exit, and the function-local static
    // makes the first creation thread-safe.
    static auto* slot = new CentralAdapterSlot;
    return *slot;
}
ScanningFlag& IS_SCANNING() {
    static auto* flag = new ScanningFlag;
    return *flag;
}

// True when a record of `level` would reach the sink: the adapter information is fetched for
// the log lines only when they would be written.
bool log_enabled(log::Level level) {
    // The cheap level check runs first; with no sink installed, nothing would be written, so the
    // answer is false.
    if (!log::level_passes(level)) return false;
    auto* sink = log::installed_sink();
    return sink != nullptr && sink->enabled(level, kLogTarget);
}

// Receives the stream result obtained in init_adapter. listen_central_events returns that stream's
// error at once, and it surfaces here only as a warning; otherwise the task ends when the event
// stream ends.
asio::awaitable<void> central_listener_task(Adapter central, Result<platform::EventStream> events) {
    QN_INFO("Starting central event listener...");
    auto result = co_await listen_central_events(std::move(central), std::move(events));
    if (!result) QN_WARN("Failed to initialize event listener: {}", result.error().message());
}

// The id is the peripheral UUID as a string; a missing name becomes "N/A" and a missing RSSI
// becomes 0. Battery level and pairing keep their defaults until classify_advertisement fills
// them.
ScanResult scan_result_from(const PeripheralId& id, const platform::PeripheralProperties& props) {
    ScanResult r;
    r.id = id.uuid.to_string();
    r.name = props.local_name.value_or("N/A");
    r.rssi = props.rssi.value_or(0);
    return r;
}

// If looking up the peripheral or its properties fails, the discovery is dropped without a
// callback or a log line.
asio::awaitable<void> report_discovered(const Adapter& central, const PeripheralId& id) {
    auto peripheral = co_await central.peripheral(id);
    if (!peripheral) co_return;
    auto props = co_await peripheral.value().properties();
    if (!props) co_return;
    run_device_discovered_callback(scan_result_from(id, props.value()));
}

// Two UUIDs give "[a, b]" in their short forms; an empty list gives "[]".
std::string services_text(const std::vector<Uuid>& services) {
    std::string out = "[";
    for (std::size_t i = 0; i < services.size(); ++i) {
        if (i != 0) out += ", ";
        out += services[i].to_short_string();
    }
    return out + "]";
}

std::string service_data_text(const platform::ServiceData& data) {
    std::string out = "{";
    bool first = true;
    for (const auto& [uuid, bytes] : data) {
        if (!first) out += ", ";
        first = false;
        out += uuid.to_string() + ": " + debug_fmt::byte_list(bytes);
    }
    return out + "}";
}

// Returns the first entry, in list order, that lies in a data service and has the property bit
// set; returns nullptr if none does. The pointer points into `chars` and is valid only while that
// vector lives.
const Characteristic* first_data_characteristic(const std::vector<Characteristic>& chars, std::uint8_t property) {
    for (const auto& c : chars) {
        if (is_data_service(c.service_uuid) && (c.properties & property) != 0) return &c;
    }
    return nullptr;
}

// Matches on the characteristic UUID alone, in any service, and takes the first match.
const Characteristic* find_characteristic(const std::vector<Characteristic>& chars, const Uuid& uuid) {
    auto it = std::find_if(chars.begin(), chars.end(), [&](const Characteristic& c) { return c.uuid == uuid; });
    return it == chars.end() ? nullptr : &*it;
}

// Subscribes to the battery level and reads it once; only the log sees the value read.
asio::awaitable<void> read_battery_level(const Peripheral& peripheral, const std::vector<Characteristic>& chars,
                                         log::RecordBuffer& log) {
    // A peripheral without the battery characteristic still connects; only a log record notes it.
    const Characteristic* battery = find_characteristic(chars, BATTERY_LEVEL_UUID);
    if (battery == nullptr) {
        QN_DEFER_INFO(log, "Battery characteristic not found.");
        co_return;
    }
    // A failed subscription is logged, but the single read below still runs. When the subscription
    // succeeds, later battery notifications reach the battery branch of
    // listen_peripheral_notifications.
    if (auto r = co_await peripheral.subscribe(*battery); !r) {
        QN_DEFER_AT(log, log::Level::Error, "Failed to subscribe to battery characteristic: {}", r.error().message());
    }
    auto level = co_await peripheral.read(*battery);
    if (!level) {
        QN_DEFER_AT(log, log::Level::Error, "Failed to read battery level: {}", level.error().message());
    } else if (level.value().empty()) {
        QN_DEFER_DEBUG(log, "Battery level read returned no data.");
    } else {
        // Only the first byte of the value is logged.
        QN_DEFER_INFO(log, "Read battery level: {}", level.value()[0]);
    }
}

// The five characteristics are read one after another. Each field is an empty string when its
// characteristic is missing or unreadable, because read_string_characteristic hides failures.
asio::awaitable<BLEDeviceInfo> read_device_info(const Peripheral& peripheral) {
    BLEDeviceInfo info;
    info.manufacturer = co_await read_string_characteristic(peripheral, MANUFACTURER_NAME_UUID);
    info.model = co_await read_string_characteristic(peripheral, MODEL_NUMBER_UUID);
    info.serial = co_await read_string_characteristic(peripheral, SERIAL_NUMBER_UUID);
    info.hardware = co_await read_string_characteristic(peripheral, HARDWARE_REVISION_UUID);
    info.firmware = co_await read_string_characteristic(peripheral, FIRMWARE_REVISION_UUID);
    co_return info;
}

// ---- per peripheral: the listener of its notifications -----------------------------------------

// A listener's mark that it forwards a peripheral's notifications. The listener holds it for its
// whole life; it counts only while the listener's stream still follows BlueZ.
struct Forwarding {
    // When the stream stops following, this token expires. notifications_forwarded then reports
    // false even though the mark itself is still alive.
    std::weak_ptr<const void> following;  // the stream's token (NotificationStream::following)
};

struct PeripheralLinks {
    // Guards `forwarding`; held only to look up, add or prune entries, never across a wait.
    std::mutex mutex;
    // Weak pointers keep the map from extending a mark's life. The listener task owns the
    // shared_ptr, so an entry expires when its task finishes.
    std::map<Uuid, std::weak_ptr<const Forwarding>> forwarding;  // entries live while a listener does
};

// Process-wide, created on first use and never destroyed.
PeripheralLinks& links() {
    static auto* l = new PeripheralLinks;
    return *l;
}

// Expired entries are pruned only here, before inserting. A new mark for the same peripheral
// replaces the older entry, so the map holds at most one entry per peripheral.
std::shared_ptr<const Forwarding> mark_forwarding(const Uuid& peripheral, std::weak_ptr<const void> following) {
    auto mark = std::make_shared<const Forwarding>(Forwarding{std::move(following)});
    auto& all = links();
    std::lock_guard<std::mutex> lock(all.mutex);
    std::erase_if(all.forwarding, [](const auto& entry) { return entry.second.expired(); });
    all.forwarding[peripheral] = mark;
    return mark;
}

// The unnamed mark parameter only keeps the Forwarding alive in this coroutine's frame until the
// listener returns.
asio::awaitable<void> notification_listener_task(Peripheral peripheral, Result<platform::NotificationStream> stream,
                                                 std::shared_ptr<const Forwarding> /*mark*/) {
    auto result = co_await listen_peripheral_notifications(std::move(peripheral), std::move(stream));
    if (!result) QN_ERROR("Failed to process notifications data: {}", result.error().message());
}

}  // namespace

// ---- adapter and scanning ---------------------------------------------------------------------

asio::awaitable<Result<void>> init_adapter() {
    // Errors from creating the manager or listing adapters are returned unchanged; an empty
    // adapter list is an error of its own.
    auto manager = co_await platform::Manager::create();
    if (!manager) co_return manager.error();
    auto adapters = co_await manager.value().adapters();
    if (!adapters) co_return adapters.error();
    if (adapters.value().empty()) co_return Error("No Bluetooth adapters found.");

    // The first adapter listed is always the one used.
    Adapter central = adapters.value().front();
    // adapter_info is requested only when the line would be logged. With Info enabled, its failure
    // aborts initialization; with Info disabled, it is never called.
    if (log_enabled(log::Level::Info)) {
        auto info = co_await central.adapter_info();
        if (!info) co_return info.error();
        QN_INFO("Using adapter: {}", debug_fmt::quoted(info.value()));
    }
    // With Debug disabled, the loop breaks on its first pass, so the other adapters are never
    // queried.
    for (std::size_t i = 1; i < adapters.value().size(); ++i) {
        if (!log_enabled(log::Level::Debug)) break;
        auto info = co_await adapters.value()[i].adapter_info();
        if (!info) co_return info.error();
        QN_DEBUG("Other adapter: {}", debug_fmt::quoted(info.value()));
    }

    // The listener's event stream is set up before init_adapter returns, so that no event of a
    // scan started right afterwards can slip past it; the listener reports a failure to set it up.
    auto events = co_await central.events();
    {
        // Each call overwrites any earlier adapter and spawns one more listener. Earlier listeners
        // keep running on their own copy of their adapter.
        auto& slot = CENTRAL_ADAPTER();
        auto guard = co_await slot.mutex.lock();
        slot.adapter = central;
    }
    QN_INFO("Central adapter initialized.");
    // Detached: a listener failure is only logged by central_listener_task and is never returned
    // to the caller.
    runtime::spawn_detached(central_listener_task(central, std::move(events)), "central event listener");
    co_return Result<void>();
}

// Takes IS_SCANNING and then CENTRAL_ADAPTER, the same order as stop_scan, so the two cannot hold
// one lock each and wait on the other.
asio::awaitable<Result<void>> start_scan_with_uuids(std::vector<Uuid> uuids) {
    QN_INFO("start_scan_with_uuids: {}", uuid_list(uuids));
    auto& scanning = IS_SCANNING();
    auto scanning_guard = co_await scanning.mutex.lock();
    // A second start is refused before the adapter is touched, so an overlapping call cannot
    // restart a running scan.
    if (scanning.value) co_return Error("Scan already running.");
    auto& slot = CENTRAL_ADAPTER();
    auto adapter_guard = co_await slot.mutex.lock();
    if (!slot.adapter) co_return Error("Central adapter not initialized.");
    auto result = co_await slot.adapter->start_scan(std::move(uuids));
    // The flag follows the platform result, so a failed start leaves it false and the next call
    // may try again.
    scanning.value = result.ok();
    scanning_guard.unlock();
    adapter_guard.unlock();
    co_return result;
}

asio::awaitable<Result<void>> stop_scan() {
    QN_INFO("stop_scan");
    auto& scanning = IS_SCANNING();
    auto scanning_guard = co_await scanning.mutex.lock();
    if (!scanning.value) co_return Error("Scan not running.");
    auto& slot = CENTRAL_ADAPTER();
    auto adapter_guard = co_await slot.mutex.lock();
    if (!slot.adapter) co_return Error("Central adapter not initialized.");
    auto result = co_await slot.adapter->stop_scan();
    // A failed stop leaves the flag true, so stop_scan can be retried and start_scan keeps
    // refusing.
    if (result) scanning.value = false;
    scanning_guard.unlock();
    adapter_guard.unlock();
    co_return result;
}

// May wait while start_scan or stop_scan holds the flag's mutex across the platform call.
asio::awaitable<bool> is_scanning() {
    auto& scanning = IS_SCANNING();
    auto guard = co_await scanning.mutex.lock();
    co_return scanning.value;
}

// Returns a copy of the slot; it is empty until init_adapter has stored an adapter.
asio::awaitable<std::optional<Adapter>> get_central_adapter() {
    auto& slot = CENTRAL_ADAPTER();
    auto guard = co_await slot.mutex.lock();
    co_return slot.adapter;
}

// ---- central events ---------------------------------------------------------------------------

asio::awaitable<Result<void>> listen_central_events(Adapter central, Result<platform::EventStream> stream) {
    QN_INFO("Initializing central event listener...");
    if (!stream) co_return stream.error();
    QN_INFO("central.events listener started.");
    // Events are handled one at a time; the loop ends when next() yields nothing, and the function
    // then returns success.
    while (auto event = co_await stream.value().next()) {
        const std::string id = event->id.debug_text();
        switch (event->kind) {
            case CentralEvent::Kind::DeviceDiscovered:
                QN_INFO("DeviceDiscovered: {}", id);
                // The callback is checked first, so the scanning mutex is locked only when someone
                // would receive the report. Discoveries outside a scan are only logged.
                if (is_device_discovered_callback_set()) {
                    if (co_await is_scanning()) co_await report_discovered(central, event->id);
                }
                break;
            case CentralEvent::Kind::DeviceUpdated:
                QN_TRACE("DeviceUpdated: {}", id);
                break;
            case CentralEvent::Kind::DeviceConnected:
                QN_INFO("DeviceConnected: {}", id);
                break;
            case CentralEvent::Kind::DeviceDisconnected:
                QN_INFO("DeviceDisconnected: {}", id);
                // Every disconnect event is reported, whether or not a scan runs, with the
                // peripheral UUID as its id.
                run_connection_state_callback(event->id.uuid.to_string(), ConnectionState::Disconnected);
                break;
            case CentralEvent::Kind::ManufacturerDataAdvertisement:
                QN_DEBUG("ManufacturerDataAdvertisement: {}, {}", id, manufacturer_data_text(event->manufacturer_data));
                if (is_scan_result_callback_set()) {
                    if (co_await is_scanning()) {
                        // Awaited inline, so the next event waits until this advertisement has
                        // been classified and reported.
                        co_await classify_advertisement(central, event->id, event->manufacturer_data);
                    }
                }
                break;
            case CentralEvent::Kind::ServiceDataAdvertisement:
                QN_TRACE("ServiceDataAdvertisement: {}, {}", id, service_data_text(event->service_data));
                break;
            case CentralEvent::Kind::ServicesAdvertisement:
                QN_TRACE("ServicesAdvertisement: {}, {}", id, services_text(event->services));
                break;
            case CentralEvent::Kind::StateUpdate:
                QN_INFO("Central StateUpdate: {}", platform::name_of(event->state));
                break;
        }
    }
    QN_INFO("central.events stopped.");
    co_return Result<void>();
}

// Classification uses the services in the peripheral's properties, not those of the advertisement.
// If the lookup or the properties fail, the advertisement is dropped silently.
asio::awaitable<void> classify_advertisement(const Adapter& central, const PeripheralId& id,
                                             const ManufacturerData& data) {
    QN_TRACE("ManufacturerDataAdvertisement: {}, {}", id.debug_text(), manufacturer_data_text(data));
    auto peripheral = co_await central.peripheral(id);
    if (!peripheral) co_return;
    auto props = co_await peripheral.value().properties();
    if (!props) co_return;

    ScanResult result = scan_result_from(id, props.value());
    Classification c = classify(props.value().services, data);
    if (c.classified()) {
        // Only recognised lines are logged here, and a missing company id gets a warning of its
        // own.
        QN_WARN("is_fdrl: {}, is_pallowen: {}", c.is_fdrl, c.is_pallowen);
        if (!c.data_found) QN_WARN("No manufacturer data found.");
    }
    // Unrecognised peripherals are still reported, with level 0 and no pairing.
    result.battery_level = c.battery_level;
    result.is_in_pairing_mode = c.is_in_pairing_mode;
    QN_INFO("Device address: {}, name: {}, RSSI: {}, is_in_pairing_mode: {}, battery_level: {}",
            debug_fmt::quoted(result.id), debug_fmt::optional_quoted(props.value().local_name), result.rssi,
            result.is_in_pairing_mode, result.battery_level);
    run_scan_result_callback(std::move(result));
}

// ---- connections ------------------------------------------------------------------------------

// GCC 12 inlines Asio's frame allocation (aligned_alloc, or a block recycled by the thread) into
// this coroutine's start but not the matching class operator delete, and then takes the pair for
// a mismatch (-Wmismatched-new-delete). The two are Asio's own allocate/deallocate pair, which
// frees what it allocated; the warning is silenced for this function alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<ConnectOutcome>> connect_peripheral(const Adapter& central, const PeripheralId& id,
                                                           ConnectSteps& steps) {
    // Nothing is logged and no callback runs while the turn is held: the records wait in `log`.
    auto& log = steps.records;
    // A place already held in `steps` is reused; otherwise one is taken for this peripheral's
    // UUID. Once the turn is acquired, the place is dropped and had_turn records that the wait
    // completed.
    if (!steps.place) steps.place.emplace(peripheral_turns().place(id.uuid));
    steps.turn = co_await steps.place->acquire();
    steps.place.reset();
    steps.had_turn = true;
    // If a live listener already forwards this peripheral, the function returns without any
    // connect call, and the turn stays in `steps` for the caller.
    if (notifications_forwarded(id)) co_return ConnectOutcome::AlreadyConnected;

    auto found = co_await central.peripheral(id);
    if (!found) co_return Error("Peripheral not found.");
    const Peripheral& peripheral = found.value();

    // Set before connect, so that even a failed connect leaves `steps` showing that BlueZ was
    // asked. Every error return from here on leaves the turn and the deferred records in `steps`.
    steps.asked_bluez = true;
    if (auto r = co_await peripheral.connect(); !r) co_return r.error();
    if (auto r = co_await peripheral.discover_services(); !r) co_return r.error();

    auto chars_result = co_await peripheral.characteristics();
    if (!chars_result) co_return chars_result.error();
    const auto& chars = chars_result.value();
    for (const auto& c : chars) QN_DEFER_DEBUG(log, "Characteristic: {}", c.uuid.to_string());

    // RX is the first notifiable and TX the first writable characteristic in a data service; both
    // may be the same characteristic.
    const Characteristic* rx = first_data_characteristic(chars, platform::CharPropFlags::NOTIFY);
    if (rx == nullptr) co_return Error("Notification characteristic not found");
    const Characteristic* tx = first_data_characteristic(chars, platform::CharPropFlags::WRITE);
    if (tx == nullptr) co_return Error("Write characteristic not found");
    QN_DEFER_DEBUG(log, "RX Characteristic: {}", rx->debug_text());
    QN_DEFER_DEBUG(log, "TX Characteristic: {}", tx->debug_text());

    // The notification stream is set up before the subscription, so that nothing the
    // peripheral sends once subscribed is lost while the connection completes.
    auto stream = co_await peripheral.notifications();

    // Unlike the battery subscription, a failure here fails the whole connect.
    if (auto r = co_await peripheral.subscribe(*rx); !r) {
        QN_DEFER_AT(log, log::Level::Error, "Failed to subscribe to RX characteristic: {}", r.error().message());
        co_return r.error();
    }
    QN_DEFER_DEBUG(log, "Subscribed to RX characteristic.");

    // Battery read failures never fail the connect; they only add log records.
    co_await read_battery_level(peripheral, chars, log);
    std::optional<BLEDeviceInfo> info;
    // Device information is read only when its callback is set, which saves five reads otherwise.
    if (is_device_info_callback_set()) info = co_await read_device_info(peripheral);

    // Marked before the turn passes on, so that the next connect finds the peripheral connected;
    // Connected is queued before it too, so that it is reported before the outcomes of the
    // operations after this one (the caller delivers it).
    auto mark = mark_forwarding(id.uuid, stream ? stream.value().following() : std::weak_ptr<const void>());
    queue_connection_state(id.uuid.to_string(), ConnectionState::Connected);
    steps.turn.release();
    // No suspension from here on: the listener starts whatever happens to the caller.
    log::dispatch_all(log.take());
    if (info) {
        QN_INFO("Device info: {}", debug_text(*info));
        run_device_info_callback(id.uuid.to_string(), std::move(*info));
    }
    // The mark moves into the task, so the map entry stays live exactly as long as the listener
    // runs.
    runtime::spawn_detached(notification_listener_task(peripheral, std::move(stream), std::move(mark)),
                            "notification listener");
    co_return ConnectOutcome::Connected;
}
#pragma GCC diagnostic pop

// Reports true only while the mark exists and its stream still follows; this function prunes
// nothing.
bool notifications_forwarded(const PeripheralId& id) {
    auto& all = links();
    std::lock_guard<std::mutex> lock(all.mutex);
    auto it = all.forwarding.find(id.uuid);
    if (it == all.forwarding.end()) return false;
    auto mark = it->second.lock();
    return mark && !mark->following.expired();
}

// Takes no turn and leaves the Forwarding mark untouched; the platform's disconnect result is
// returned unchanged.
asio::awaitable<Result<void>> disconnect_peripheral(const Adapter& central, const PeripheralId& id) {
    auto found = co_await central.peripheral(id);
    if (!found) co_return Error("Peripheral not found.");
    co_return co_await found.value().disconnect();
}

// The characteristics are fetched anew for each write, and TX is chosen by the same rule as in
// connect_peripheral.
asio::awaitable<Result<void>> write_to_peripheral(const Adapter& central, const PeripheralId& id,
                                                  std::span<const std::uint8_t> data, platform::WriteType type,
                                                  log::RecordBuffer& log) {
    QN_DEFER_AT(log, log::Level::Trace, "Writing value to peripheral: {}, data: {}", id.debug_text(),
                debug_fmt::byte_list(data));
    auto found = co_await central.peripheral(id);
    if (!found) co_return Error("Peripheral not found.");
    const Peripheral& peripheral = found.value();
    auto chars = co_await peripheral.characteristics();
    if (!chars) co_return chars.error();
    const Characteristic* tx = first_data_characteristic(chars.value(), platform::CharPropFlags::WRITE);
    if (tx == nullptr) {
        std::string text = "TX characteristic not found for peripheral: " + id.debug_text();
        QN_DEFER_AT(log, log::Level::Error, "{}", text);
        co_return Error(std::move(text));
    }
    // N bytes go out in ceil(N / BLE_WRITE_CHUNK) writes, the last one holding the rest. Empty
    // data makes no write but still succeeds, once TX is found.
    for (std::size_t offset = 0; offset < data.size(); offset += BLE_WRITE_CHUNK) {
        auto chunk = data.subspan(offset, std::min(BLE_WRITE_CHUNK, data.size() - offset));
        // The loop stops at the first failed chunk and returns its error; the chunks before it
        // have already been sent.
        if (auto r = co_await peripheral.write(*tx, chunk, type); !r) {
            QN_DEFER_WARN(log, "Failed to write value to peripheral: {}, error: {}", id.debug_text(), r.error().message());
            co_return r;
        }
    }
    co_return Result<void>();
}

// Every failure yields an empty string, which callers cannot tell apart from an empty value.
asio::awaitable<std::string> read_string_characteristic(const Peripheral& peripheral, const Uuid& uuid) {
    auto chars = co_await peripheral.characteristics();
    if (!chars) co_return std::string();
    const Characteristic* c = find_characteristic(chars.value(), uuid);
    if (c == nullptr) co_return std::string();
    auto value = co_await peripheral.read(*c);
    if (!value) co_return std::string();
    // Bytes that are not valid UTF-8 become replacement characters instead of failing the read.
    co_return utf8_lossy(value.value());
}

asio::awaitable<Result<void>> listen_peripheral_notifications(Peripheral peripheral,
                                                              Result<platform::NotificationStream> stream) {
    // A failed stream is logged here and returned. A failure of the properties request below is
    // returned unlogged, and notification_listener_task logs it.
    if (!stream) {
        QN_ERROR("Failed to process notifications data: {}", stream.error().message());
        co_return stream.error();
    }
    auto props = co_await peripheral.properties();
    if (!props) co_return props.error();
    const std::string name = props.value().local_name.value_or("N/A");
    const std::string id = peripheral.id().uuid.to_string();
    // The loop ends when the stream ends; the task then returns and its Forwarding mark expires.
    while (auto n = co_await stream.value().next()) {
        QN_TRACE("Received uuid: {}, value: {}", n->uuid.to_string(), debug_fmt::byte_list(n->value));
        // Data notifications are forwarded whole. A battery notification needs at least one byte
        // and only its first is used, and notifications from any other UUID are dropped.
        if (is_data_characteristic(n->uuid)) {
            QN_TRACE("{}, Received data: {}", name, debug_fmt::byte_list(n->value));
            run_received_data_callback(id, std::move(n->value));
        } else if (n->uuid == BATTERY_LEVEL_UUID) {
            if (n->value.empty()) continue;
            const std::uint8_t level = n->value[0];
            QN_DEBUG("{}, battery level: {}", name, level);
            run_battery_level_callback(id, level);
        }
    }
    co_return Result<void>();
}

// Copies valid UTF-8 sequences unchanged and turns each invalid or cut-off subpart into one
// U+FFFD. For example, E2 82 41 gives one replacement for E2 82, because 41 is not a continuation
// byte, followed by "A".
std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    static constexpr const char* kReplacement = "\xEF\xBF\xBD";
    std::string out;
    // Only a hint: each invalid byte grows to three output bytes, so the output can exceed the
    // input.
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t b = bytes[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t need = 0;
        // These bounds apply only to the first continuation byte: A0 after E0 and 90 after F0
        // exclude overlong forms, 9F after ED excludes surrogates, and 8F after F4 caps code
        // points at U+10FFFF.
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        // Take the longest valid prefix of the sequence; an invalid or missing byte ends the
        // subpart, which becomes one replacement character.
        std::size_t len = 1;
        bool ok = true;
        for (std::size_t k = 0; k < need; ++k) {
            // The input ends in the middle of a sequence, so the bytes read so far become one
            // replacement.
            if (i + len >= n) {
                ok = false;
                break;
            }
            const std::uint8_t c = bytes[i + len];
            const std::uint8_t min = k == 0 ? lo : 0x80;
            const std::uint8_t max = k == 0 ? hi : 0xBF;
            if (c < min || c > max) {
                ok = false;
                break;
            }
            ++len;
        }
        if (ok) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
        } else {
            out += kReplacement;
        }
        // On failure, len counts only the lead and the valid continuations. The byte that broke
        // the sequence is not consumed and is examined again as a new start.
        i += len;
    }
    return out;
}

}  // namespace qn::ble
