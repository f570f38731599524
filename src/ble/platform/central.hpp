// The Bluetooth LE central library of the system, over BlueZ on the system D-Bus.
//
// It offers what the central needs and nothing more: a manager that lists the host's adapters,
// an adapter (the central) that scans with a service filter, reports its events as a stream and
// looks peripherals up, and peripherals that connect, resolve their GATT services, list their
// characteristics, subscribe, read, write and stream their notifications.
//
// Peripheral ids: BlueZ names a device by its 48-bit address, the system by a UUID. A device
// with address AA:BB:CC:DD:EE:FF has the id 00000000-0000-0000-0000-aabbccddeeff, so an id
// leads straight back to the device object /org/bluez/<adapter>/dev_AA_BB_CC_DD_EE_FF.
//
// Every operation is a coroutine that waits for its D-Bus round trips without blocking a
// thread (see dbus_bus.hpp); failures carry the text of the D-Bus error.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ble/classify.hpp"
#include "ble/platform/dbus_value.hpp"
#include "ble/uuid.hpp"
#include "core/error.hpp"
#include "runtime/asio_compat.hpp"
#include "runtime/mpsc.hpp"

namespace qn::ble::platform {

struct PeripheralId {
    Uuid uuid;
    // PeripheralId(<uuid>)
    std::string debug_text() const;
    friend bool operator==(const PeripheralId&, const PeripheralId&) = default;
};

// The id of the device with a Bluetooth address "AA:BB:CC:DD:EE:FF"; nothing for other texts.
std::optional<PeripheralId> peripheral_id_from_address(std::string_view address);
// The id of the device object `path` directly below the adapter object `adapter_path`.
std::optional<PeripheralId> peripheral_id_from_path(std::string_view adapter_path, std::string_view path);
// The device object of `id` below `adapter_path`; nothing when the id holds no address.
std::optional<std::string> device_path(std::string_view adapter_path, const PeripheralId& id);

enum class CentralState { Unknown, PoweredOn, PoweredOff };
std::string_view name_of(CentralState state);

using ServiceData = std::map<Uuid, std::vector<std::uint8_t>>;

struct CentralEvent {
    enum class Kind {
        DeviceDiscovered,
        DeviceUpdated,
        DeviceConnected,
        DeviceDisconnected,
        ManufacturerDataAdvertisement,
        ServiceDataAdvertisement,
        ServicesAdvertisement,
        StateUpdate,
    };
    Kind kind = Kind::DeviceUpdated;
    PeripheralId id;                      // every kind but StateUpdate
    ManufacturerData manufacturer_data;   // ManufacturerDataAdvertisement
    ServiceData service_data;             // ServiceDataAdvertisement
    std::vector<Uuid> services;           // ServicesAdvertisement
    CentralState state = CentralState::Unknown;  // StateUpdate
};

// What one signal of BlueZ means for the central on `adapter_path`, in order: a new device is
// discovered and then advertises what it carries; a changed device is updated and then
// connected, disconnected or advertising anew; a powered adapter changes state. `adapter_gone`
// is set when the adapter object itself disappeared.
std::vector<CentralEvent> central_events_from_signal(std::string_view adapter_path, const dbus::Signal& signal,
                                                     bool& adapter_gone);

struct PeripheralProperties {
    std::string address;
    std::optional<std::string> local_name;
    std::optional<std::int16_t> rssi;
    std::vector<Uuid> services;
    ManufacturerData manufacturer_data;
    ServiceData service_data;
};

// Reads the org.bluez.Device1 properties (a{sv}); absent or mistyped entries stay empty.
PeripheralProperties peripheral_properties_from(const dbus::Value& properties);

namespace CharPropFlags {
inline constexpr std::uint8_t BROADCAST = 0x01;
inline constexpr std::uint8_t READ = 0x02;
inline constexpr std::uint8_t WRITE_WITHOUT_RESPONSE = 0x04;
inline constexpr std::uint8_t WRITE = 0x08;
inline constexpr std::uint8_t NOTIFY = 0x10;
inline constexpr std::uint8_t INDICATE = 0x20;
inline constexpr std::uint8_t AUTHENTICATED_SIGNED_WRITES = 0x40;
inline constexpr std::uint8_t EXTENDED_PROPERTIES = 0x80;
}  // namespace CharPropFlags

// "READ | NOTIFY", or "(empty)".
std::string char_prop_flags_text(std::uint8_t flags);

struct Characteristic {
    Uuid uuid;
    Uuid service_uuid;
    std::uint8_t properties = 0;
    std::vector<Uuid> descriptors;  // sorted
    std::string path;               // the BlueZ object

    // Characteristic { uuid: …, service_uuid: …, properties: …, descriptors: {…} }
    std::string debug_text() const;
    // Characteristic UUID, then service UUID, properties, descriptors (the path last, so that
    // the order is total).
    friend bool operator<(const Characteristic& a, const Characteristic& b);
};

// The characteristics below `device_path` in a GetManagedObjects reply (a{oa{sa{sv}}}), sorted.
std::vector<Characteristic> characteristics_from_objects(std::string_view device_path, const dbus::Value& objects);

enum class WriteType { WithResponse, WithoutResponse };

struct ValueNotification {
    Uuid uuid;
    std::vector<std::uint8_t> value;
};

// The events of one central, in arrival order; ends when the adapter disappears, BlueZ leaves
// the bus, or the connection to the system bus is lost.
class EventStream {
public:
    EventStream() = default;
    explicit EventStream(runtime::mpsc::Receiver<CentralEvent> rx) : rx_(std::move(rx)) {}
    asio::awaitable<std::optional<CentralEvent>> next();

private:
    runtime::mpsc::Receiver<CentralEvent> rx_;
};

// Value changes of one peripheral's characteristics; ends when the peripheral disconnects or
// disappears, BlueZ leaves the bus, or the connection to the system bus is lost.
class NotificationStream {
public:
    struct Raw {
        std::string path;
        std::vector<std::uint8_t> value;
    };
    NotificationStream() = default;
    NotificationStream(std::string device_path, runtime::mpsc::Receiver<Raw> rx,
                       std::unordered_map<std::string, Uuid> known, std::weak_ptr<const void> following)
        : device_path_(std::move(device_path)),
          rx_(std::move(rx)),
          uuids_(std::move(known)),
          following_(std::move(following)) {}
    asio::awaitable<std::optional<ValueNotification>> next();

    // A token that expires as soon as the stream stops following BlueZ (the peripheral
    // disconnected or disappeared, BlueZ left the bus, the bus connection was lost), on the bus
    // thread, before any later signal of BlueZ is handled; the items queued until then may still
    // be taken.
    std::weak_ptr<const void> following() const { return following_; }

private:
    std::string device_path_;
    runtime::mpsc::Receiver<Raw> rx_;
    std::unordered_map<std::string, Uuid> uuids_;  // characteristic object -> its UUID
    std::weak_ptr<const void> following_;
};

class Peripheral {
public:
    Peripheral(std::string adapter_path, std::string path, PeripheralId id)
        : adapter_path_(std::move(adapter_path)), path_(std::move(path)), id_(id) {}

    const PeripheralId& id() const { return id_; }
    const std::string& path() const { return path_; }

    asio::awaitable<Result<PeripheralProperties>> properties() const;
    // Connecting a connected peripheral succeeds.
    asio::awaitable<Result<void>> connect() const;
    asio::awaitable<Result<void>> disconnect() const;
    // Waits (at most kServicesResolveTimeout) until BlueZ has resolved the GATT services.
    asio::awaitable<Result<void>> discover_services() const;
    // The characteristics BlueZ currently knows for this peripheral, sorted.
    asio::awaitable<Result<std::vector<Characteristic>>> characteristics() const;
    asio::awaitable<Result<void>> subscribe(const Characteristic& characteristic) const;
    asio::awaitable<Result<std::vector<std::uint8_t>>> read(const Characteristic& characteristic) const;
    asio::awaitable<Result<void>> write(const Characteristic& characteristic, std::span<const std::uint8_t> data,
                                        WriteType type) const;
    asio::awaitable<Result<NotificationStream>> notifications() const;

    static constexpr std::chrono::seconds kServicesResolveTimeout{30};

private:
    std::string adapter_path_;
    std::string path_;
    PeripheralId id_;
};

// One adapter; copies refer to the same central.
class Adapter {
public:
    explicit Adapter(std::string path) : path_(std::make_shared<const std::string>(std::move(path))) {}

    const std::string& path() const { return *path_; }

    // "hci0 (00:01:02:03:04:05)": the adapter's name and address.
    asio::awaitable<Result<std::string>> adapter_info() const;
    // Discovery of LE devices advertising one of `services` (any device when empty).
    asio::awaitable<Result<void>> start_scan(std::vector<Uuid> services) const;
    // Succeeds also when BlueZ has no discovery of this client any more (it ended the scan).
    asio::awaitable<Result<void>> stop_scan() const;
    asio::awaitable<Result<EventStream>> events() const;
    // Fails when BlueZ knows no such device below this adapter.
    asio::awaitable<Result<Peripheral>> peripheral(PeripheralId id) const;

private:
    std::shared_ptr<const std::string> path_;
};

class Manager {
public:
    // Connects to the system bus.
    static asio::awaitable<Result<Manager>> create();
    // The host's adapters in the order of their object paths (hci0 first).
    asio::awaitable<Result<std::vector<Adapter>>> adapters() const;

private:
    Manager() = default;
};

}  // namespace qn::ble::platform
