// The Bluetooth LE central: the process-wide adapter, scanning, the central event listener
// with the classification of advertisements, and the mechanics of connections, notifications
// and writes that the operations of ble/lib use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ble/peripheral_turns.hpp"
#include "ble/platform/central.hpp"
#include "ble/records.hpp"
#include "core/error.hpp"
#include "core/log_buffer.hpp"
#include "runtime/asio_compat.hpp"

namespace qn::ble {

// Largest number of bytes put into one characteristic write.
inline constexpr std::size_t BLE_WRITE_CHUNK = 20;

// ---- adapter and scanning ---------------------------------------------------------------------

// Takes the host's first adapter as the central, stores it (replacing an earlier one) and starts
// one more central event listener on it.
asio::awaitable<Result<void>> init_adapter();
asio::awaitable<Result<void>> start_scan_with_uuids(std::vector<Uuid> uuids);
asio::awaitable<Result<void>> stop_scan();
asio::awaitable<bool> is_scanning();
asio::awaitable<std::optional<platform::Adapter>> get_central_adapter();

// ---- central events ---------------------------------------------------------------------------

// The listener's body: logs each event of `central` (from `stream`, obtained from it) and runs
// the callbacks it calls for.
asio::awaitable<Result<void>> listen_central_events(platform::Adapter central,
                                                    Result<platform::EventStream> stream);
// Turns a manufacturer-data advertisement into a ScanResult for the scan-result callback.
asio::awaitable<void> classify_advertisement(const platform::Adapter& central, const platform::PeripheralId& id,
                                             const ManufacturerData& data);

// ---- connections ------------------------------------------------------------------------------
//
// A peripheral's notifications are subscribed once, however many connects it sees: its connects
// take their turns (ble/peripheral_turns.hpp), and a connect whose turn comes while a listener
// still forwards the peripheral's notifications finds it connected and does nothing more. The
// listener counts as forwarding until BlueZ reports the disconnection (or the bus is lost): a
// connect after that connects and subscribes anew.

enum class ConnectOutcome {
    Connected,         // this connect connected the peripheral and started its listener
    AlreadyConnected,  // an earlier connect's listener forwards its notifications: nothing was done
};

// What a connect did, for its caller: whether it had its turn (one cancelled before that leaves
// the outcomes to the operations before it), whether it asked BlueZ to connect (one given up
// after that must ask BlueZ to disconnect), and the records it made while it held the
// peripheral's turn, for the caller to hand on (those of a connect that failed or was cancelled
// included). `place` is the connect's place in the peripheral's queue, given by the caller (taken
// by the connect when there is none); `turn` is the turn while the connect holds it. A connect
// that does not connect, however it ends, leaves the turn to its caller, which lets go of it
// before logging, or keeps it while it gives up what the connect started, so that the next
// operation does not reach BlueZ while the disconnect is on its way (a connect then would be
// ended by it too).
struct ConnectSteps {
    std::optional<PeripheralPlace> place;
    bool had_turn = false;
    bool asked_bluez = false;
    log::RecordBuffer records;
    PeripheralTurn turn;
};

// Waits for the connect's turn (`steps.place`); then, unless the peripheral is connected already,
// looks it up, connects, discovers, selects RX and TX, subscribes, reads battery and device
// information and starts the notification listener. Having connected, it queues Connected for
// the caller to deliver (see run_connection_state_callback) and lets go of the turn; any other
// outcome leaves the turn to the caller. The error is the reason the connection failed; the
// caller logs and reports it.
asio::awaitable<Result<ConnectOutcome>> connect_peripheral(const platform::Adapter& central,
                                                           const platform::PeripheralId& id, ConnectSteps& steps);
// True while a listener forwards the peripheral's notifications (see above).
bool notifications_forwarded(const platform::PeripheralId& id);
// Looks the peripheral up and disconnects it (the caller holds the peripheral's turn).
asio::awaitable<Result<void>> disconnect_peripheral(const platform::Adapter& central, const platform::PeripheralId& id);
// Looks the peripheral up, selects TX and writes `data` in chunks. Its records go into `log`:
// the caller holds the peripheral's turn and hands them on once it has let go of it.
asio::awaitable<Result<void>> write_to_peripheral(const platform::Adapter& central, const platform::PeripheralId& id,
                                                  std::span<const std::uint8_t> data, platform::WriteType type,
                                                  log::RecordBuffer& log);
// The characteristic's value as UTF-8 text (invalid sequences replaced by U+FFFD); empty when
// the peripheral has no such characteristic or the read fails.
asio::awaitable<std::string> read_string_characteristic(const platform::Peripheral& peripheral, const Uuid& uuid);
// Forwards the peripheral's data and battery notifications to the callbacks until the stream
// ends.
asio::awaitable<Result<void>> listen_peripheral_notifications(platform::Peripheral peripheral,
                                                              Result<platform::NotificationStream> stream);

// Replaces every invalid UTF-8 sequence by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace qn::ble
