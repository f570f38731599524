#include "ble/lib.hpp"


#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "ble/core.hpp"
#include "core/debug_fmt.hpp"
#include "core/forced_unwind.hpp"
#include "core/log.hpp"
#include "runtime/shared_runtime.hpp"

namespace qn::ble {

namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::ble::lib";

using platform::PeripheralId;

std::optional<PeripheralId> parse_peripheral_id(std::string_view text) {
    auto uuid = Uuid::parse(text);
    if (!uuid) return std::nullopt;
    return PeripheralId{*uuid};
}

// One callback slot. The lock guards `callback` only: it is held to copy or replace the
// shared pointer, never while the callback runs, so a callback may register into its own slot
// and a registration never waits for a call. The copy keeps a replaced callback alive until
// its calls in progress return.
template <typename F>
class CallbackSlot {
public:
    void set(F cb) {
        auto fresh = std::make_shared<const F>(std::move(cb));
        std::shared_ptr<const F> old;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            old = std::exchange(callback_, std::move(fresh));
        }
    }
    std::shared_ptr<const F> get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return callback_;
    }
    bool is_set() const { return get() != nullptr; }

    template <typename... A>
    void run(A&&... args) const {
        if (auto cb = get()) (*cb)(std::forward<A>(args)...);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const F> callback_;
};

// The seven slots, created on first use and never destroyed.
struct BleCallbackRegistry {
    CallbackSlot<AdapterStateCallback> adapter_state;
    CallbackSlot<ScanResultCallback> device_discovered;
    CallbackSlot<ScanResultCallback> scan_result;
    CallbackSlot<ConnectionStateCallback> connection_state;
    CallbackSlot<ReceivedDataCallback> received_data;
    CallbackSlot<BatteryLevelCallback> battery_level;
    CallbackSlot<DeviceInfoCallback> device_info;
};

BleCallbackRegistry& registry() {
    static auto* r = new BleCallbackRegistry;
    return *r;
}

// What ended a connect that threw: an empty text for a cancellation, else the fault's text. A
// wait on two operations at once (awaitable operators) reports the cancellation of both as
// multiple exceptions, the first of which tells.
std::string cancellation_text(const std::exception_ptr& ended) {
    try {
        std::rethrow_exception(ended);
    } catch (const asio::multiple_exceptions& e) {
        return cancellation_text(e.first_exception());
    } catch (const asio::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return {};
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown fault";
    }
}

// Logs how a connect that did not end by itself ended: `fault` is empty for a cancellation.
void log_given_up(const PeripheralId& id, const std::string& fault) {
    if (fault.empty()) {
        QN_INFO("Connect cancelled, peripheral_id: {}", id.debug_text());
    } else {
        QN_ERROR("Failed to connect to peripheral: {}", fault);
    }
}

// Gives up a connect that did not end by itself, or whose caller stopped waiting as it
// completed: asks BlueZ to disconnect the peripheral, which also cancels a connection it is still
// making, then reports Disconnected (once: BlueZ may report the disconnection too). It runs in the
// peripheral's turn: the cancelled connect's, handed on, or else `place`'s. The turn is held until
// BlueZ has answered, so that the next operation does not reach BlueZ while the disconnect is on
// its way; the connect's records and the give-up's own are handed on after it.
asio::awaitable<void> give_up_connect(platform::Adapter central, PeripheralId id, std::string fault, PeripheralTurn turn,
                                      std::optional<PeripheralPlace> place, std::vector<log::OwnedRecord> records) {
    if (!turn) {
        if (!place) place.emplace(peripheral_turns().place(id.uuid));
        turn = co_await place->acquire();
        place.reset();
    }
    auto disconnected = co_await disconnect_peripheral(central, id);
    const std::string id_for_callbacks = id.uuid.to_string();
    queue_connection_state(id_for_callbacks, ConnectionState::Disconnected);
    turn.release();
    log::dispatch_all(records);
    log_given_up(id, fault);
    // A peripheral that BlueZ had neither connected nor begun to connect refuses; nothing to undo.
    if (!disconnected) QN_DEBUG("Disconnect of a given-up connect: {}", disconnected.error().message());
    deliver_connection_states(id_for_callbacks);
}

// The connection states of each peripheral (by its id text) that wait to reach the callback,
// delivered one at a time in the order they were queued, and the last one delivered, so that one
// disconnection seen twice is reported once.
struct StateReports {
    struct Peripheral {
        std::deque<ConnectionState> queued;
        bool delivering = false;  // a thread is delivering the queued states
        std::optional<ConnectionState> last;
    };
    // Guards `peripherals` (whose entries are never erased, so a reference to one stays valid);
    // held only to queue or take a state, never while logging or calling back.
    std::mutex mutex;
    std::map<std::string, Peripheral, std::less<>> peripherals;
};

StateReports& state_reports() {
    static auto* r = new StateReports;
    return *r;
}

}  // namespace

// ---- made connections -------------------------------------------------------------------------

MadeConnection::MadeConnection(platform::Adapter central, PeripheralId id)
    : made_(Made{std::move(central), id}) {}

MadeConnection& MadeConnection::operator=(MadeConnection&& other) noexcept {
    if (this != &other) {
        give_up();
        made_ = std::exchange(other.made_, std::nullopt);
    }
    return *this;
}

void MadeConnection::give_up(std::optional<PeripheralPlace> place) noexcept {
    if (!made_) return;
    auto made = std::move(*made_);
    made_.reset();
    try {
        // The place is taken here, when the giving up is decided, not when its task starts: an
        // operation called after this takes effect after it.
        if (!place || place->peripheral() != made.id.uuid) place.emplace(peripheral_turns().place(made.id.uuid));
        runtime::spawn_detached(give_up_connect(std::move(made.central), made.id, std::string(), PeripheralTurn(),
                                                std::move(place), {}),
                                "give up a connect");
    } catch (const std::exception&) {
        // Out of memory: the connection stays, as Connected has been reported.
    }
}

// ---- turns ------------------------------------------------------------------------------------

std::optional<PeripheralPlace> reserve_turn(std::string_view id_text) {
    auto id = parse_peripheral_id(id_text);
    if (!id) return std::nullopt;
    return peripheral_turns().place(id->uuid);
}

std::string invalid_peripheral_id_text(std::string_view id) {
    return "invalid peripheral id: " + debug_fmt::quoted(id);
}

// ---- operations -------------------------------------------------------------------------------

asio::awaitable<Result<MadeConnection>> connect_ble(std::string id_text, std::optional<PeripheralPlace> place) {
    auto central = co_await get_central_adapter();
    if (!central) {
        QN_ERROR("No central adapter available.");
        co_return MadeConnection();
    }
    auto id = parse_peripheral_id(id_text);
    if (!id) co_return Error(invalid_peripheral_id_text(id_text));
    QN_INFO("connect_ble, peripheral_id: {}", id->debug_text());
    const std::string id_for_callbacks = id->uuid.to_string();
    run_connection_state_callback(id_for_callbacks, ConnectionState::Connecting);

    ConnectSteps steps;
    if (place && place->peripheral() == id->uuid) steps.place.emplace(std::move(*place));  // else one of its own
    place.reset();
    Result<ConnectOutcome> result = ConnectOutcome::AlreadyConnected;
    try {
        result = co_await connect_peripheral(*central, *id, steps);
    } catch (...) {
        if (core::handling_forced_unwind()) throw;
        // Cancelled (or ended by a fault) while connecting.
        std::string fault = cancellation_text(std::current_exception());
        if (steps.asked_bluez) {
            // BlueZ may still be making the connection, or hold one that nobody will use. It is
            // given up on a task of its own, as this one is ending; the turn and records go with it.
            runtime::spawn_detached(give_up_connect(*central, *id, std::move(fault), std::move(steps.turn),
                                                    std::nullopt, steps.records.take()),
                                    "give up a connect");
            throw;
        }
        // Nothing was asked of BlueZ. A connect that waited for its turn leaves the report to the
        // operations before it; one that had it found the peripheral not connected.
        if (steps.had_turn) queue_connection_state(id_for_callbacks, ConnectionState::Disconnected);
        steps.turn.release();
        log::dispatch_all(steps.records.take());
        log_given_up(*id, fault);
        deliver_connection_states(id_for_callbacks);
        throw;
    }
    // The outcome is queued before the turn passes on (a connection made was queued Connected
    // already), and delivered after the logs.
    if (!result) {
        queue_connection_state(id_for_callbacks, ConnectionState::Disconnected);
    } else if (result.value() == ConnectOutcome::AlreadyConnected) {
        queue_connection_state(id_for_callbacks, ConnectionState::Connected);
    }
    steps.turn.release();
    log::dispatch_all(steps.records.take());
    if (!result) {
        QN_ERROR("Failed to connect to peripheral: {}", result.error().message());
    } else if (result.value() == ConnectOutcome::AlreadyConnected) {
        QN_INFO("Already connected to peripheral: {}", debug_fmt::quoted(id_text));
    } else {
        QN_INFO("Successfully connected to peripheral: {}", debug_fmt::quoted(id_text));
    }
    deliver_connection_states(id_for_callbacks);
    if (!result || result.value() == ConnectOutcome::AlreadyConnected) co_return MadeConnection();
    co_return MadeConnection(*central, *id);
}

asio::awaitable<Result<void>> disconnect_ble(std::string id_text, std::optional<PeripheralPlace> place) {
    auto central = co_await get_central_adapter();
    if (!central) {
        QN_ERROR("No central adapter available.");
        co_return Result<void>();
    }
    auto id = parse_peripheral_id(id_text);
    if (!id) co_return Error(invalid_peripheral_id_text(id_text));
    QN_INFO("disconnect_ble, peripheral_id: {}", id->debug_text());
    run_connection_state_callback(id->uuid.to_string(), ConnectionState::Disconnecting);

    if (!place || place->peripheral() != id->uuid) place.emplace(peripheral_turns().place(id->uuid));
    auto turn = co_await place->acquire();
    place.reset();
    auto result = co_await disconnect_peripheral(*central, *id);
    turn.release();
    if (!result) {
        QN_ERROR("Failed to disconnect from peripheral: {}", result.error().message());
    } else {
        QN_INFO("Successfully disconnected from peripheral: {}", id->debug_text());
    }
    co_return Result<void>();
}

asio::awaitable<Result<void>> write_value(std::string id_text, std::vector<std::uint8_t> data, WriteType type,
                                          std::optional<PeripheralTurn> turn) {
    auto central = co_await get_central_adapter();
    if (!central) {
        QN_ERROR("No central adapter available.");
        co_return Result<void>();
    }
    auto id = parse_peripheral_id(id_text);
    if (!id) co_return Error(invalid_peripheral_id_text(id_text));
    QN_TRACE("write_value, peripheral_id: {}, data: {}", id->debug_text(), debug_fmt::byte_list(data));
    QN_TRACE("Writing value to peripheral...");
    if (!turn || !*turn || turn->peripheral() != id->uuid) {
        turn.reset();  // a turn of another peripheral is no use here
        auto place = peripheral_turns().place(id->uuid);
        turn.emplace(co_await place.acquire());
    }
    // The records of the write are made during the turn and handed on after it.
    log::RecordBuffer records;
    auto result = co_await write_to_peripheral(*central, *id, data, type, records);
    turn.reset();
    log::dispatch_all(records.take());
    if (!result) QN_ERROR("Write value process failed: {}", result.error().message());
    co_return Result<void>();
}

// ---- callback registry ------------------------------------------------------------------------

void register_adapter_state_callback(AdapterStateCallback cb) { registry().adapter_state.set(std::move(cb)); }
void register_device_discovered_callback(ScanResultCallback cb) { registry().device_discovered.set(std::move(cb)); }
void register_scan_result_callback(ScanResultCallback cb) { registry().scan_result.set(std::move(cb)); }
void register_connection_state_callback(ConnectionStateCallback cb) { registry().connection_state.set(std::move(cb)); }
void register_received_data_callback(ReceivedDataCallback cb) { registry().received_data.set(std::move(cb)); }
void register_battery_level_callback(BatteryLevelCallback cb) { registry().battery_level.set(std::move(cb)); }
void register_device_info_callback(DeviceInfoCallback cb) { registry().device_info.set(std::move(cb)); }

bool is_device_discovered_callback_set() { return registry().device_discovered.is_set(); }
bool is_scan_result_callback_set() { return registry().scan_result.is_set(); }
bool is_device_info_callback_set() { return registry().device_info.is_set(); }

void run_device_discovered_callback(ScanResult result) { registry().device_discovered.run(std::move(result)); }
void run_scan_result_callback(ScanResult result) { registry().scan_result.run(std::move(result)); }

void queue_connection_state(const std::string& id, ConnectionState state) {
    auto& reports = state_reports();
    std::lock_guard<std::mutex> lock(reports.mutex);
    reports.peripherals[id].queued.push_back(state);
}

void deliver_connection_states(const std::string& id) {
    auto& reports = state_reports();
    std::unique_lock<std::mutex> lock(reports.mutex);
    auto& peripheral = reports.peripherals[id];
    if (peripheral.delivering) return;  // that thread delivers what was queued here too
    peripheral.delivering = true;
    // However a callback ends (a fault, or the forced unwind of a thread at exit), the next
    // delivery is not left waiting for this one.
    struct Done {
        std::unique_lock<std::mutex>& lock;
        StateReports::Peripheral& peripheral;
        ~Done() {
            if (!lock.owns_lock()) lock.lock();
            peripheral.delivering = false;
        }
    } done{lock, peripheral};
    while (!peripheral.queued.empty()) {
        const ConnectionState state = peripheral.queued.front();
        peripheral.queued.pop_front();
        const bool repeated = state == ConnectionState::Disconnected && peripheral.last == ConnectionState::Disconnected;
        peripheral.last = state;
        lock.unlock();
        if (repeated) {
            QN_DEBUG("run_connection_state_callback: {}, {} (reported already)", id, name_of(state));
        } else {
            QN_DEBUG("run_connection_state_callback: {}, {}", id, name_of(state));
            registry().connection_state.run(id, state);
        }
        lock.lock();
    }
}

void run_connection_state_callback(std::string id, ConnectionState state) {
    queue_connection_state(id, state);
    deliver_connection_states(id);
}

void run_received_data_callback(std::string id, std::vector<std::uint8_t> data) {
    registry().received_data.run(std::move(id), std::move(data));
}

void run_battery_level_callback(std::string id, std::uint8_t level) {
    registry().battery_level.run(std::move(id), level);
}

void run_device_info_callback(std::string id, BLEDeviceInfo info) {
    registry().device_info.run(std::move(id), std::move(info));
}

}  // namespace qn::ble

namespace {

asio::awaitable<void> run_disconnect(std::string id) { (void)co_await qn::ble::disconnect_ble(std::move(id)); }

}  // namespace

extern "C" asio::awaitable<void> disconnect_ble(const char* id, std::size_t len) {
    return run_disconnect(std::string(id != nullptr ? id : "", id != nullptr ? len : 0));
}
