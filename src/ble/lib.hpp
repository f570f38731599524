// The Bluetooth LE operations that take a peripheral id text (connect, disconnect, write), and
// the callback registry through which the central reports to its user.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ble/enums.hpp"
#include "ble/peripheral_turns.hpp"
#include "ble/platform/central.hpp"
#include "ble/records.hpp"
#include "core/error.hpp"
#include "runtime/asio_compat.hpp"

namespace qn::ble {

using platform::WriteType;

// ---- operations -------------------------------------------------------------------------------
// Each logs its own failures and never reports them. The one error they return is an id text
// that is no UUID (checked right after the central, before anything is logged or reported), so
// that a caller can refuse such an id.
//
// Operations on one peripheral take effect at BlueZ one at a time, in the order in which they
// took their places in its queue (ble/peripheral_turns.hpp): connects, the giving up of a
// connect, disconnects and writes, each for the whole of its exchange with BlueZ (a write for
// all of its chunks). A caller that starts an operation on the runtime takes its place at the
// call, in the calling thread (reserve_turn), since bodies start on the runtime in no particular
// order; an operation given no place takes one when its body has checked the central and the id.
// Operations on different peripherals do not wait for each other. To stop a connect in progress,
// cancel it: a disconnect called meanwhile takes effect after it.

// The place of an operation on the peripheral that `id` names, taken now; none for a text that
// is no peripheral id (the operation then fails on it as usual).
std::optional<PeripheralPlace> reserve_turn(std::string_view id);

// The connection that a connect made, held for the caller that asked for it. Dropped before the
// caller keeps it, it is given up as the connection of a cancelled connect is: BlueZ is asked to
// disconnect the peripheral and Disconnected is reported. So a connect whose caller stopped
// waiting leaves no connection behind, even when the cancel came as the connect completed.
// Empty when the connect made none (it failed, or found the peripheral connected already).
class MadeConnection {
public:
    MadeConnection() = default;
    MadeConnection(platform::Adapter central, platform::PeripheralId id);
    MadeConnection(MadeConnection&& other) noexcept : made_(std::exchange(other.made_, std::nullopt)) {}
    MadeConnection& operator=(MadeConnection&& other) noexcept;
    MadeConnection(const MadeConnection&) = delete;
    MadeConnection& operator=(const MadeConnection&) = delete;
    ~MadeConnection() { give_up(); }

    bool empty() const noexcept { return !made_; }
    // The caller has the connection: nothing is given up any more.
    void keep() noexcept { made_.reset(); }
    // Gives the connection up now (nothing when empty): in `place`, taken when the giving up was
    // decided, or else in a place taken here.
    void give_up(std::optional<PeripheralPlace> place = std::nullopt) noexcept;

private:
    struct Made {
        platform::Adapter central;
        platform::PeripheralId id;
    };
    std::optional<Made> made_;
};

// Connects, selects the data characteristics, subscribes, reads battery and device information
// and starts the notification listener; reports Connecting, then Connected or Disconnected. A
// peripheral whose notifications an earlier connect's listener still forwards is reported
// Connected at once, and nothing more is done (see ble/core.hpp). Connecting is reported when the
// connect starts, before it waits for its turn.
//
// Cancelled, the connect gives up what it started: once it has asked BlueZ to connect, BlueZ is
// asked to disconnect (which also stops a connection still being made, and takes down one that
// BlueZ completed as the cancel arrived), and Disconnected is reported. A connect cancelled while
// it waits for its turn reports nothing more: the operations before it report their outcomes.
// Disconnected is reported once, also when BlueZ reports the disconnection as well.
asio::awaitable<Result<MadeConnection>> connect_ble(std::string id, std::optional<PeripheralPlace> place = std::nullopt);
// Reports Disconnecting, waits for its turn and asks the peripheral to disconnect; Disconnected
// follows from the central's event listener.
asio::awaitable<Result<void>> disconnect_ble(std::string id, std::optional<PeripheralPlace> place = std::nullopt);
// Writes `data` to the peripheral's TX characteristic in chunks of at most BLE_WRITE_CHUNK
// bytes, one after another; the first failed chunk ends the write. The whole write runs in the
// peripheral's turn: `turn` when the caller already holds it, else a place taken when the body
// has checked the central and the id.
asio::awaitable<Result<void>> write_value(std::string id, std::vector<std::uint8_t> data,
                                          WriteType type = WriteType::WithoutResponse,
                                          std::optional<PeripheralTurn> turn = std::nullopt);

// The peripheral id in an error of the operations above: "invalid peripheral id: …".
std::string invalid_peripheral_id_text(std::string_view id);

// ---- callback registry ------------------------------------------------------------------------
// Seven process-wide slots, each holding at most one callback. A run copies the slot's callback
// under the slot's lock and calls it after releasing the lock, so a callback may register into
// its own slot, registrations never wait for a running callback, and a replaced callback is
// destroyed only when its last call has returned. Runs come from runtime workers; a callback
// must report or swallow its own failures.

using AdapterStateCallback = std::function<void(CentralAdapterState)>;
using ScanResultCallback = std::function<void(ScanResult)>;
using ConnectionStateCallback = std::function<void(std::string, ConnectionState)>;
using ReceivedDataCallback = std::function<void(std::string, std::vector<std::uint8_t>)>;
using BatteryLevelCallback = std::function<void(std::string, std::uint8_t)>;
using DeviceInfoCallback = std::function<void(std::string, BLEDeviceInfo)>;

void register_adapter_state_callback(AdapterStateCallback cb);
void register_device_discovered_callback(ScanResultCallback cb);
void register_scan_result_callback(ScanResultCallback cb);
void register_connection_state_callback(ConnectionStateCallback cb);
void register_received_data_callback(ReceivedDataCallback cb);
void register_battery_level_callback(BatteryLevelCallback cb);
void register_device_info_callback(DeviceInfoCallback cb);

bool is_device_discovered_callback_set();
bool is_scan_result_callback_set();
bool is_device_info_callback_set();

void run_device_discovered_callback(ScanResult result);
void run_scan_result_callback(ScanResult result);
// The connection states of one peripheral reach the callback one at a time, in the order in which
// they were queued. An operation queues its outcome while it still holds the peripheral's turn,
// and delivers it once it has let go of the turn (no callback runs during a turn): so the
// outcomes of a peripheral's operations are reported in the order in which the operations took
// effect, whichever threads deliver them. Each delivery also logs "run_connection_state_callback:
// {id}, {state}" at Debug, callback or not. A Disconnected that follows a Disconnected of the same
// peripheral is not reported again: a disconnection that two parties see (a connect giving its
// connection up and the central's listener that BlueZ tells; or two listeners of one adapter)
// reaches the callback once.
//
// Queues `state` for the peripheral; nothing is delivered yet.
void queue_connection_state(const std::string& id, ConnectionState state);
// Delivers the peripheral's queued states; when another thread is delivering them already, that
// thread delivers these too, after the ones before them, and this returns at once.
void deliver_connection_states(const std::string& id);
// Queues `state` and delivers.
void run_connection_state_callback(std::string id, ConnectionState state);
void run_received_data_callback(std::string id, std::vector<std::uint8_t> data);
void run_battery_level_callback(std::string id, std::uint8_t level);
void run_device_info_callback(std::string id, BLEDeviceInfo info);

}  // namespace qn::ble

// The exported C entry for disconnecting: it returns, unstarted, the disconnect operation for
// the id text, which it copies (so the caller's buffer may go away). Calling it does nothing
// else; whoever obtains the operation runs it by awaiting it on the runtime.
extern "C" __attribute__((visibility("default"))) asio::awaitable<void> disconnect_ble(const char* id,
                                                                                       std::size_t len);
