/*
 * Connects the program's central and peripheral model to BlueZ over the system D-Bus. Helpers in
 * the anonymous namespace build calls to the BlueZ service and check the shape of each reply. Pure
 * functions convert addresses and object paths to PeripheralIds and back, decode signals into
 * CentralEvents, and turn a GetManagedObjects dump into a sorted list of Characteristics. Manager,
 * Adapter and Peripheral make their calls through one shared bus. Each stream is fed by a signal
 * handler subscribed on that bus, which pushes into an mpsc channel and returns false once it has
 * nothing more to deliver.
 */
#include "ble/platform/central.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "ble/platform/dbus_bus.hpp"

namespace qn::ble::platform {

namespace {

// Interface names that the calls and the signal filters below compare against; every method call
// goes to the org.bluez service.
constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kServiceIface = "org.bluez.GattService1";
constexpr const char* kCharacteristicIface = "org.bluez.GattCharacteristic1";
constexpr const char* kDescriptorIface = "org.bluez.GattDescriptor1";
constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";
constexpr const char* kObjectManagerIface = "org.freedesktop.DBus.ObjectManager";

// Every call and subscription in this file goes through this one bus; nothing here holds a bus of
// its own.
dbus::Bus& bus() { return dbus::Bus::bluez(); }

// Arguments default to none, which is what Connect, Disconnect, StartNotify, StartDiscovery and
// GetManagedObjects need.
dbus::MethodCall bluez_call(std::string path, std::string interface, std::string member,
                            std::vector<dbus::Value> args = {}) {
    return dbus::MethodCall{kBluez, std::move(path), std::move(interface), std::move(member), std::move(args)};
}

// Only the reply's error text reaches the Error and the D-Bus error name is dropped, so connect,
// subscribe and stop_scan inspect the reply themselves before falling back to this.
Error call_error(const dbus::Reply& reply) { return Error(reply.error_text()); }

// Properties.GetAll for one interface. A reply that is not exactly one dictionary becomes an
// error, so callers can run dbus::find on the result without checking its shape again.
asio::awaitable<Result<dbus::Value>> get_all(std::string path, std::string interface) {
    std::vector<dbus::Value> args;
    args.push_back(dbus::make_string(std::move(interface)));
    auto call = bluez_call(std::move(path), kPropertiesIface, "GetAll", std::move(args));
    auto reply = co_await bus().call(std::move(call));
    if (!reply.ok) co_return call_error(reply);
    if (reply.body.size() != 1 || !dbus::is_dict(reply.body[0])) co_return Error("malformed properties reply");
    co_return std::move(reply.body[0]);
}

// Properties.Get for one property. The value is unwrapped before it is returned, so callers can
// apply as_bool or as_string to it directly.
asio::awaitable<Result<dbus::Value>> get_property(std::string path, std::string interface, std::string name) {
    std::vector<dbus::Value> args;
    args.push_back(dbus::make_string(std::move(interface)));
    args.push_back(dbus::make_string(std::move(name)));
    auto call = bluez_call(std::move(path), kPropertiesIface, "Get", std::move(args));
    auto reply = co_await bus().call(std::move(call));
    if (!reply.ok) co_return call_error(reply);
    if (reply.body.size() != 1) co_return Error("malformed property reply");
    co_return dbus::Value(dbus::unwrap(reply.body[0]));
}

// GetManagedObjects on the root path lists every BlueZ object with its interfaces and their
// properties. Only the outer dictionary is checked here; callers skip malformed entries
// themselves.
asio::awaitable<Result<dbus::Value>> managed_objects() {
    auto call = bluez_call("/", kObjectManagerIface, "GetManagedObjects");
    auto reply = co_await bus().call(std::move(call));
    if (!reply.ok) co_return call_error(reply);
    if (reply.body.size() != 1 || !dbus::is_dict(reply.body[0])) co_return Error("malformed object list");
    co_return std::move(reply.body[0]);
}

// For calls whose reply carries no data: only success or the error text matters.
asio::awaitable<Result<void>> call_void(dbus::MethodCall call) {
    auto reply = co_await bus().call(std::move(call));
    if (!reply.ok) co_return call_error(reply);
    co_return Result<void>();
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// True when `path` is `parent` + "/" + something.
bool is_below(std::string_view path, std::string_view parent) {
    // For example, "/org/bluez/hci0/dev_X" is below "/org/bluez/hci0". "/org/bluez/hci01" is not,
    // because the character after the prefix must be '/'. The parent itself is not either, because
    // at least one character must follow that slash.
    return path.size() > parent.size() + 1 && starts_with(path, parent) && path[parent.size()] == '/';
}

// Decodes an a{qv} map from company id to bytes. A value of any other signature gives an empty
// map, and entries whose value is not a byte array are skipped.
ManufacturerData manufacturer_data_from(const dbus::Value& value) {
    ManufacturerData out;
    const dbus::Value& v = dbus::unwrap(value);
    if (v.sig != "a{qv}") return out;
    for (const auto& entry : v.items) {
        if (entry.items.size() != 2) continue;
        auto bytes = dbus::as_bytes(entry.items[1]);
        if (!bytes) continue;
        // The key of an a{qv} entry is a 16-bit unsigned integer, so this cast loses nothing for a
        // well-formed map.
        out[static_cast<std::uint16_t>(entry.items[0].integer)] = std::move(*bytes);
    }
    return out;
}

// Keys are UUID strings. An entry is kept only when its key parses and its value is a byte array;
// any signature other than a{sv} gives an empty map.
ServiceData service_data_from(const dbus::Value& value) {
    ServiceData out;
    const dbus::Value& v = dbus::unwrap(value);
    if (v.sig != "a{sv}") return out;
    for (const auto& entry : v.items) {
        if (entry.items.size() != 2) continue;
        auto uuid = Uuid::parse(entry.items[0].text);
        auto bytes = dbus::as_bytes(entry.items[1]);
        if (uuid && bytes) out[*uuid] = std::move(*bytes);
    }
    return out;
}

// A value that is not a string array gives an empty list. Unparsable strings are skipped and the
// order of the rest is kept.
std::vector<Uuid> uuids_from(const dbus::Value& value) {
    std::vector<Uuid> out;
    if (auto texts = dbus::as_string_array(value)) {
        for (const auto& t : *texts) {
            if (auto u = Uuid::parse(t)) out.push_back(*u);
        }
    }
    return out;
}

// Sets only the kind and the id; every other field keeps its default, and callers fill in the
// payload.
CentralEvent event_of(CentralEvent::Kind kind, const PeripheralId& id) {
    CentralEvent e;
    e.kind = kind;
    e.id = id;
    return e;
}

// The events that the Device1 properties `props` carry, after the event that names the device.
void advertisement_events(const PeripheralId& id, const dbus::Value& props, std::vector<CentralEvent>& out) {
    // Each event is pushed only when its decoded payload is non-empty, so a property that is
    // present but empty or malformed adds nothing. The order is always manufacturer data, then
    // service data, then services.
    if (const auto* md = dbus::find(props, "ManufacturerData")) {
        CentralEvent e = event_of(CentralEvent::Kind::ManufacturerDataAdvertisement, id);
        e.manufacturer_data = manufacturer_data_from(*md);
        if (!e.manufacturer_data.empty()) out.push_back(std::move(e));
    }
    if (const auto* sd = dbus::find(props, "ServiceData")) {
        CentralEvent e = event_of(CentralEvent::Kind::ServiceDataAdvertisement, id);
        e.service_data = service_data_from(*sd);
        if (!e.service_data.empty()) out.push_back(std::move(e));
    }
    if (const auto* uuids = dbus::find(props, "UUIDs")) {
        CentralEvent e = event_of(CentralEvent::Kind::ServicesAdvertisement, id);
        e.services = uuids_from(*uuids);
        if (!e.services.empty()) out.push_back(std::move(e));
    }
}

}  // namespace

// ---- ids ------------------------------------------------------------------------------------

std::string PeripheralId::debug_text() const { return "PeripheralId(" + uuid.to_string() + ")"; }

// Takes exactly 17 characters: six hex pairs separated by ':' or '_', and the two separators may
// be mixed. The six bytes fill the last six bytes of the UUID and the first ten stay zero, which
// device_path relies on. For example, "01:23:45:67:89:AB" gives bytes 10 to 15 = 0x01, 0x23, 0x45,
// 0x67, 0x89, 0xAB.
std::optional<PeripheralId> peripheral_id_from_address(std::string_view address) {
    if (address.size() != 17) return std::nullopt;
    Uuid::Bytes bytes{};
    for (std::size_t i = 0; i < 6; ++i) {
        // The separators sit at indexes 2, 5, 8, 11 and 14, one before each pair after the first.
        if (i > 0 && address[i * 3 - 1] != ':' && address[i * 3 - 1] != '_') return std::nullopt;
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = hex(address[i * 3]);
        int lo = hex(address[i * 3 + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Both hex cases are accepted; for example, "aB" gives 10*16+11 = 171.
        bytes[10 + i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return PeripheralId{Uuid(bytes)};
}

// Accepts only a device object directly under the adapter, such as
// "/org/bluez/hci0/dev_01_23_45_67_89_AB". A deeper path such as a service of that device fails
// the '/' check on the leaf.
std::optional<PeripheralId> peripheral_id_from_path(std::string_view adapter_path, std::string_view path) {
    if (!is_below(path, adapter_path)) return std::nullopt;
    std::string_view leaf = path.substr(adapter_path.size() + 1);
    if (!starts_with(leaf, "dev_") || leaf.find('/') != std::string_view::npos) return std::nullopt;
    return peripheral_id_from_address(leaf.substr(4));
}

// The reverse of peripheral_id_from_path. An id whose first ten bytes are not all zero did not
// come from an address, so it has no device path. Bytes are written as upper-case two-digit hex
// joined by '_', giving for example "<adapter>/dev_01_23_45_67_89_AB".
std::optional<std::string> device_path(std::string_view adapter_path, const PeripheralId& id) {
    const auto& b = id.uuid.bytes();
    for (std::size_t i = 0; i < 10; ++i) {
        if (b[i] != 0) return std::nullopt;
    }
    return fmt::format("{}/dev_{:02X}_{:02X}_{:02X}_{:02X}_{:02X}_{:02X}", adapter_path, b[10], b[11], b[12], b[13],
                       b[14], b[15]);
}

// Unknown, and any value outside the enum, falls through to "Unknown".
std::string_view name_of(CentralState state) {
    switch (state) {
        case CentralState::PoweredOn: return "PoweredOn";
        case CentralState::PoweredOff: return "PoweredOff";
        case CentralState::Unknown: break;
    }
    return "Unknown";
}

// ---- signals to events ------------------------------------------------------------------------

std::vector<CentralEvent> central_events_from_signal(std::string_view adapter_path, const dbus::Signal& signal,
                                                     bool& adapter_gone) {
    // Decodes one signal into zero or more events. adapter_gone is only ever set to true here, so
    // the caller must start it at false. Signals of other members, or with too few arguments, give
    // an empty list.
    std::vector<CentralEvent> out;
    // The arguments are the object path and a dictionary of interface to properties. Only device
    // objects directly under this adapter that carry Device1 yield an event: DeviceDiscovered,
    // then the advertisement events.
    if (signal.interface == kObjectManagerIface && signal.member == "InterfacesAdded" && signal.args.size() == 2) {
        const std::string& path = signal.args[0].text;
        auto id = peripheral_id_from_path(adapter_path, path);
        if (!id) return out;
        const dbus::Value* props = dbus::find(signal.args[1], kDeviceIface);
        if (props == nullptr) return out;
        out.push_back(event_of(CentralEvent::Kind::DeviceDiscovered, *id));
        advertisement_events(*id, *props, out);
        return out;
    }
    // The only effect is to flag the adapter as gone when its own object loses Adapter1. Removed
    // devices produce no event.
    if (signal.interface == kObjectManagerIface && signal.member == "InterfacesRemoved" && signal.args.size() == 2) {
        if (signal.args[0].text == adapter_path) {
            auto removed = dbus::as_string_array(signal.args[1]);
            if (removed && std::find(removed->begin(), removed->end(), kAdapterIface) != removed->end()) {
                adapter_gone = true;
            }
        }
        return out;
    }
    // The arguments are the interface name, then the dictionary of changed properties; a third
    // argument is allowed but not read.
    if (signal.interface == kPropertiesIface && signal.member == "PropertiesChanged" && signal.args.size() >= 2) {
        const std::string& iface = signal.args[0].text;
        const dbus::Value& changed = signal.args[1];
        // A Powered change on this adapter becomes a StateUpdate that carries no id. A change
        // without a boolean Powered yields nothing.
        if (iface == kAdapterIface && signal.path == adapter_path) {
            if (const auto* powered = dbus::find(changed, "Powered")) {
                if (auto on = dbus::as_bool(*powered)) {
                    CentralEvent e;
                    e.kind = CentralEvent::Kind::StateUpdate;
                    e.state = *on ? CentralState::PoweredOn : CentralState::PoweredOff;
                    out.push_back(std::move(e));
                }
            }
            return out;
        }
        if (iface != kDeviceIface) return out;
        auto id = peripheral_id_from_path(adapter_path, signal.path);
        if (!id) return out;
        // DeviceUpdated comes first even when nothing else changed. DeviceConnected or
        // DeviceDisconnected follows when Connected is a boolean, then the advertisement events.
        out.push_back(event_of(CentralEvent::Kind::DeviceUpdated, *id));
        if (const auto* connected = dbus::find(changed, "Connected")) {
            if (auto on = dbus::as_bool(*connected)) {
                out.push_back(event_of(*on ? CentralEvent::Kind::DeviceConnected
                                           : CentralEvent::Kind::DeviceDisconnected,
                                       *id));
            }
        }
        advertisement_events(*id, changed, out);
    }
    return out;
}

// Properties that are missing or of the wrong type keep their defaults. A non-string Address
// becomes "", and RSSI is narrowed to 16 bits.
PeripheralProperties peripheral_properties_from(const dbus::Value& props) {
    PeripheralProperties p;
    if (const auto* v = dbus::find(props, "Address")) p.address = dbus::as_string(*v).value_or("");
    if (const auto* v = dbus::find(props, "Name")) p.local_name = dbus::as_string(*v);
    if (const auto* v = dbus::find(props, "RSSI")) {
        if (auto rssi = dbus::as_integer(*v)) p.rssi = static_cast<std::int16_t>(*rssi);
    }
    if (const auto* v = dbus::find(props, "UUIDs")) p.services = uuids_from(*v);
    if (const auto* v = dbus::find(props, "ManufacturerData")) p.manufacturer_data = manufacturer_data_from(*v);
    if (const auto* v = dbus::find(props, "ServiceData")) p.service_data = service_data_from(*v);
    return p;
}

// ---- characteristics ----------------------------------------------------------------------

std::string char_prop_flags_text(std::uint8_t flags) {
    // The table order fixes the order of names in the text: READ|NOTIFY gives "READ | NOTIFY", and
    // no flag set gives "(empty)".
    static constexpr std::pair<std::uint8_t, const char*> kNames[] = {
        {CharPropFlags::BROADCAST, "BROADCAST"},
        {CharPropFlags::READ, "READ"},
        {CharPropFlags::WRITE_WITHOUT_RESPONSE, "WRITE_WITHOUT_RESPONSE"},
        {CharPropFlags::WRITE, "WRITE"},
        {CharPropFlags::NOTIFY, "NOTIFY"},
        {CharPropFlags::INDICATE, "INDICATE"},
        {CharPropFlags::AUTHENTICATED_SIGNED_WRITES, "AUTHENTICATED_SIGNED_WRITES"},
        {CharPropFlags::EXTENDED_PROPERTIES, "EXTENDED_PROPERTIES"},
    };
    std::string out;
    for (const auto& [bit, name] : kNames) {
        if ((flags & bit) == 0) continue;
        if (!out.empty()) out += " | ";
        out += name;
    }
    return out.empty() ? "(empty)" : out;
}

// Descriptors are listed in their stored order, joined by ", ".
std::string Characteristic::debug_text() const {
    std::string descs;
    for (const auto& d : descriptors) {
        if (!descs.empty()) descs += ", ";
        descs += d.to_string();
    }
    return fmt::format("Characteristic {{ uuid: {}, service_uuid: {}, properties: {}, descriptors: {{{}}} }}",
                       uuid.to_string(), service_uuid.to_string(), char_prop_flags_text(properties), descs);
}

// Compares lexicographically over every field including path. Two characteristics with the same
// UUID and service therefore still sort deterministically, which the sort in
// characteristics_from_objects relies on.
bool operator<(const Characteristic& a, const Characteristic& b) {
    return std::tie(a.uuid, a.service_uuid, a.properties, a.descriptors, a.path) <
           std::tie(b.uuid, b.service_uuid, b.properties, b.descriptors, b.path);
}

namespace {

// Maps BlueZ flag names to property bits; names not listed here add nothing.
std::uint8_t flags_from(const std::vector<std::string>& names) {
    std::uint8_t flags = 0;
    for (const auto& n : names) {
        if (n == "broadcast") flags |= CharPropFlags::BROADCAST;
        else if (n == "read") flags |= CharPropFlags::READ;
        else if (n == "write-without-response") flags |= CharPropFlags::WRITE_WITHOUT_RESPONSE;
        else if (n == "write") flags |= CharPropFlags::WRITE;
        else if (n == "notify") flags |= CharPropFlags::NOTIFY;
        else if (n == "indicate") flags |= CharPropFlags::INDICATE;
        else if (n == "authenticated-signed-writes") flags |= CharPropFlags::AUTHENTICATED_SIGNED_WRITES;
        else if (n == "extended-properties") flags |= CharPropFlags::EXTENDED_PROPERTIES;
    }
    return flags;
}

// Gives nullopt when UUID is absent, is not a string, or does not parse.
std::optional<Uuid> uuid_property(const dbus::Value& props) {
    if (const auto* v = dbus::find(props, "UUID")) {
        if (auto text = dbus::as_string(*v)) return Uuid::parse(*text);
    }
    return std::nullopt;
}

// Gives "" when the property is absent or not a string. An empty Service path matches no recorded
// service, because only paths below the device are recorded, so such a characteristic is dropped.
std::string path_property(const dbus::Value& props, std::string_view name) {
    if (const auto* v = dbus::find(props, name)) return dbus::as_string(*v).value_or("");
    return {};
}

}  // namespace

// Collects in one pass and joins in a second, so each characteristic finds its service and
// descriptors whatever order the objects arrive in. Objects at any depth below the device are
// considered, and one object is checked for all three interfaces.
std::vector<Characteristic> characteristics_from_objects(std::string_view device_path, const dbus::Value& objects) {
    std::map<std::string, Uuid, std::less<>> services;  // service object -> UUID
    std::map<std::string, std::vector<Uuid>, std::less<>> descriptors;  // characteristic object -> descriptors
    struct Raw {
        std::string path;
        Uuid uuid;
        std::string service;
        std::uint8_t flags;
    };
    std::vector<Raw> raw;
    const dbus::Value& all = dbus::unwrap(objects);
    for (const auto& entry : all.items) {
        if (entry.items.size() != 2) continue;
        const std::string& path = entry.items[0].text;
        if (!is_below(path, device_path)) continue;
        const dbus::Value& ifaces = entry.items[1];
        if (const auto* props = dbus::find(ifaces, kServiceIface)) {
            if (auto uuid = uuid_property(*props)) services[path] = *uuid;
        }
        if (const auto* props = dbus::find(ifaces, kCharacteristicIface)) {
            auto uuid = uuid_property(*props);
            if (!uuid) continue;
            std::uint8_t flags = 0;
            // A missing Flags property, or one that is not a string array, leaves the flags at 0.
            if (const auto* f = dbus::find(*props, "Flags")) flags = flags_from(dbus::as_string_array(*f).value_or(std::vector<std::string>{}));
            raw.push_back(Raw{path, *uuid, path_property(*props, "Service"), flags});
        }
        if (const auto* props = dbus::find(ifaces, kDescriptorIface)) {
            // Descriptors are grouped by the Characteristic path they name, which is later matched
            // against each characteristic's own object path.
            if (auto uuid = uuid_property(*props)) descriptors[path_property(*props, "Characteristic")].push_back(*uuid);
        }
    }
    std::vector<Characteristic> out;
    for (auto& r : raw) {
        auto service = services.find(r.service);
        if (service == services.end()) continue;  // a characteristic without its service is not usable
        Characteristic c;
        c.uuid = r.uuid;
        c.service_uuid = service->second;
        c.properties = r.flags;
        if (auto d = descriptors.find(r.path); d != descriptors.end()) {
            c.descriptors = d->second;
            // Sorted so that two equal descriptor sets compare equal under operator<, whatever
            // order BlueZ listed them in.
            std::sort(c.descriptors.begin(), c.descriptors.end());
        }
        c.path = std::move(r.path);
        out.push_back(std::move(c));
    }
    // Gives the same order on every call, independent of the order of BlueZ's object list.
    std::sort(out.begin(), out.end());
    return out;
}

// ---- streams ------------------------------------------------------------------------------

asio::awaitable<std::optional<CentralEvent>> EventStream::next() {
    // Anything other than an event from the channel ends the stream with nullopt.
    auto r = co_await rx_.recv();
    if (auto* e = std::get_if<CentralEvent>(&r)) co_return std::move(*e);
    co_return std::nullopt;
}

// Notifications from paths already known are returned with their cached UUID. For a new path whose
// UUID cannot be read, that value is dropped and the loop waits for the next one. The failed path
// is not cached, so it is looked up again on its next notification.
asio::awaitable<std::optional<ValueNotification>> NotificationStream::next() {
    for (;;) {
        auto r = co_await rx_.recv();
        auto* raw = std::get_if<Raw>(&r);
        if (raw == nullptr) co_return std::nullopt;
        auto known = uuids_.find(raw->path);
        if (known == uuids_.end()) {
            // A characteristic that appeared after the stream was set up: ask for its UUID once.
            auto uuid_value = co_await get_property(raw->path, kCharacteristicIface, "UUID");
            std::optional<Uuid> uuid;
            if (uuid_value) {
                if (auto text = dbus::as_string(uuid_value.value())) uuid = Uuid::parse(*text);
            }
            if (!uuid) continue;
            known = uuids_.emplace(raw->path, *uuid).first;
        }
        co_return ValueNotification{known->second, std::move(raw->value)};
    }
}

// ---- peripheral ---------------------------------------------------------------------------

asio::awaitable<Result<PeripheralProperties>> Peripheral::properties() const {
    // The device's properties are read fresh on each call; nothing is cached.
    auto props = co_await get_all(path_, kDeviceIface);
    if (!props) co_return props.error();
    co_return peripheral_properties_from(props.value());
}

// AlreadyConnected counts as success, so connecting an already connected peripheral succeeds.
asio::awaitable<Result<void>> Peripheral::connect() const {
    auto call = bluez_call(path_, kDeviceIface, "Connect");
    auto reply = co_await bus().call(std::move(call));
    if (!reply.ok && reply.error_name != "org.bluez.Error.AlreadyConnected") co_return call_error(reply);
    co_return Result<void>();
}

// Any error reply is returned as its error text.
asio::awaitable<Result<void>> Peripheral::disconnect() const {
    auto call = bluez_call(path_, kDeviceIface, "Disconnect");
    co_return co_await call_void(std::move(call));
}

// Succeeds once ServicesResolved is true: the property is read once, then signals are awaited.
// kServicesResolveTimeout bounds the whole wait; a false value does not restart the timer.
asio::awaitable<Result<void>> Peripheral::discover_services() const {
    using namespace runtime::awaitable_operators;
    // Subscribe before reading the property, so that a change between the two is not missed.
    // The channel carries ServicesResolved values, and false when the device disconnects.
    auto channel = runtime::mpsc::channel<bool>();
    auto& tx = channel.first;
    auto& rx = channel.second;
    // Passes on only PropertiesChanged of Device1 on this device's path. If one signal carries
    // ServicesResolved false and Connected false, two falses are sent, and each leads to a
    // Connected check. The handler ends its subscription at the first signal after the channel
    // reports closed.
    auto handler = [path = path_, tx = std::move(tx)](const dbus::Signal& s) mutable -> bool {
        if (tx.is_closed()) return false;
        if (s.path != path || s.member != "PropertiesChanged" || s.args.size() < 2 || s.args[0].text != kDeviceIface) {
            return true;
        }
        if (const auto* v = dbus::find(s.args[1], "ServicesResolved")) {
            if (auto b = dbus::as_bool(*v)) tx.send(*b);
        }
        if (const auto* v = dbus::find(s.args[1], "Connected")) {
            if (auto b = dbus::as_bool(*v); b && !*b) tx.send(false);
        }
        return true;
    };
    const bool subscribed = co_await bus().subscribe(std::move(handler));
    if (!subscribed) co_return Error("the connection to the system bus was closed");
    auto resolved = co_await get_property(path_, kDeviceIface, "ServicesResolved");
    if (!resolved) co_return resolved.error();
    // A missing or non-boolean ServicesResolved counts as not yet resolved.
    if (dbus::as_bool(resolved.value()).value_or(false)) co_return Result<void>();

    // Made once before the loop, so every pass waits against the same deadline.
    asio::steady_timer timer(co_await asio::this_coro::executor, kServicesResolveTimeout);
    for (;;) {
        // Either a value of the channel (bool or Closed) or the end of the timer.
        auto outcome = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
        if (std::holds_alternative<std::monostate>(outcome)) {
            co_return Error("timed out waiting for the services to be resolved");
        }
        if (std::holds_alternative<runtime::mpsc::Closed>(outcome)) {
            co_return Error("the connection to the system bus was closed");
        }
        // true: the services are resolved.
        if (std::get<bool>(outcome)) co_return Result<void>();
        // false: resolution was undone or the device disconnected; see whether it is still on.
        auto connected = co_await get_property(path_, kDeviceIface, "Connected");
        if (!connected) co_return connected.error();
        // While the peripheral is still connected, the loop waits again until the same deadline.
        if (!dbus::as_bool(connected.value()).value_or(false)) {
            co_return Error("the peripheral disconnected before its services were resolved");
        }
    }
}

// Fetches BlueZ's whole object list on each call and keeps only the objects below this device.
asio::awaitable<Result<std::vector<Characteristic>>> Peripheral::characteristics() const {
    auto objects = co_await managed_objects();
    if (!objects) co_return objects.error();
    co_return characteristics_from_objects(path_, objects.value());
}

asio::awaitable<Result<void>> Peripheral::subscribe(const Characteristic& characteristic) const {
    auto call = bluez_call(characteristic.path, kCharacteristicIface, "StartNotify");
    auto reply = co_await bus().call(std::move(call));
    if (reply.ok) co_return Result<void>();
    // BlueZ refuses a second StartNotify of one client; notifications flow all the same.
    auto notifying = co_await get_property(characteristic.path, kCharacteristicIface, "Notifying");
    // A failed StartNotify counts as success only when Notifying reads true. Otherwise the
    // StartNotify error is returned, not any error from reading the property.
    if (notifying && dbus::as_bool(notifying.value()).value_or(false)) co_return Result<void>();
    co_return call_error(reply);
}

// ReadValue takes an options dictionary, passed empty here. The reply must be one byte array.
asio::awaitable<Result<std::vector<std::uint8_t>>> Peripheral::read(const Characteristic& characteristic) const {
    std::vector<dbus::Value> args;
    args.push_back(dbus::make_dict_sv({}));
    auto call = bluez_call(characteristic.path, kCharacteristicIface, "ReadValue", std::move(args));
    auto reply = co_await bus().call(std::move(call));
    if (!reply.ok) co_return call_error(reply);
    if (reply.body.size() != 1) co_return Error("malformed ReadValue reply");
    auto bytes = dbus::as_bytes(reply.body[0]);
    if (!bytes) co_return Error("malformed ReadValue reply");
    co_return std::move(*bytes);
}

// The type option "request" asks for a write with response and "command" for one without; the
// bytes are copied into the call.
asio::awaitable<Result<void>> Peripheral::write(const Characteristic& characteristic, std::span<const std::uint8_t> data,
                                                WriteType type) const {
    std::vector<dbus::Value> args;
    args.push_back(dbus::make_bytes(std::vector<std::uint8_t>(data.begin(), data.end())));
    std::vector<std::pair<std::string, dbus::Value>> options;
    options.emplace_back("type", dbus::make_string(type == WriteType::WithResponse ? "request" : "command"));
    args.push_back(dbus::make_dict_sv(std::move(options)));
    auto call = bluez_call(characteristic.path, kCharacteristicIface, "WriteValue", std::move(args));
    co_return co_await call_void(std::move(call));
}

// Subscribes before listing the characteristics, so values that arrive in between are queued
// rather than missed. Values from characteristics that are not in the list are resolved later by
// NotificationStream::next.
asio::awaitable<Result<NotificationStream>> Peripheral::notifications() const {
    auto channel = runtime::mpsc::channel<NotificationStream::Raw>();
    auto& tx = channel.first;
    auto& rx = channel.second;
    // Lives as long as the handler: the bus thread destroys the handler when it ends the
    // subscription, whatever the reason.
    auto following = std::make_shared<const int>(0);
    // The stream holds only this weak pointer, which expires once the handler holding `following`
    // is destroyed.
    std::weak_ptr<const void> watch = following;
    auto handler = [device = path_, tx = std::move(tx), following = std::move(following)](const dbus::Signal& s) mutable -> bool {
        if (tx.is_closed()) return false;
        // Ends the subscription only when the device object itself is removed; removal of one of
        // its services or characteristics does not end it.
        if (s.member == "InterfacesRemoved" && s.args.size() == 2 && s.args[0].text == device) return false;
        if (s.member != "PropertiesChanged" || s.args.size() < 2) return true;
        if (s.path == device && s.args[0].text == kDeviceIface) {
            if (const auto* v = dbus::find(s.args[1], "Connected")) {
                // A disconnect of the device also ends the stream, so a new stream is needed after
                // reconnecting.
                if (auto b = dbus::as_bool(*v); b && !*b) return false;
            }
            return true;
        }
        // Only Characteristic1 changes on objects below the device are passed on, and only their
        // Value when it is a byte array; other property changes are ignored.
        if (s.args[0].text != kCharacteristicIface || !is_below(s.path, device)) return true;
        if (const auto* v = dbus::find(s.args[1], "Value")) {
            if (auto bytes = dbus::as_bytes(*v)) tx.send(NotificationStream::Raw{s.path, std::move(*bytes)});
        }
        return true;
    };
    const bool subscribed = co_await bus().subscribe(std::move(handler));
    if (!subscribed) co_return Error("the connection to the system bus was closed");
    auto chars = co_await characteristics();
    if (!chars) co_return chars.error();
    std::unordered_map<std::string, Uuid> known;
    // Maps each characteristic's object path to its UUID, the lookup NotificationStream::next
    // starts from.
    for (const auto& c : chars.value()) known.emplace(c.path, c.uuid);
    co_return NotificationStream(path_, std::move(rx), std::move(known), std::move(watch));
}

// ---- adapter and manager ------------------------------------------------------------------

asio::awaitable<Result<std::string>> Adapter::adapter_info() const {
    // For example, path "/org/bluez/hci0" gives "hci0 (<address>)". A path without '/' is used
    // whole, and a non-string Address gives "hci0 ()".
    auto address = co_await get_property(*path_, kAdapterIface, "Address");
    if (!address) co_return address.error();
    std::string_view name = *path_;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    co_return fmt::format("{} ({})", name, dbus::as_string(address.value()).value_or(""));
}

// Sets an LE-only discovery filter limited to the given service UUIDs, then starts discovery. If
// the filter fails its error is returned and discovery is not started.
asio::awaitable<Result<void>> Adapter::start_scan(std::vector<Uuid> services) const {
    std::vector<std::string> texts;
    texts.reserve(services.size());
    for (const auto& u : services) texts.push_back(u.to_string());
    std::vector<std::pair<std::string, dbus::Value>> entries;
    entries.emplace_back("Transport", dbus::make_string("le"));
    entries.emplace_back("UUIDs", dbus::make_string_array(texts));
    std::vector<dbus::Value> args;
    args.push_back(dbus::make_dict_sv(std::move(entries)));
    auto set_filter = bluez_call(*path_, kAdapterIface, "SetDiscoveryFilter", std::move(args));
    auto filter = co_await call_void(std::move(set_filter));
    if (!filter) co_return filter;
    auto start = bluez_call(*path_, kAdapterIface, "StartDiscovery");
    co_return co_await call_void(std::move(start));
}

asio::awaitable<Result<void>> Adapter::stop_scan() const {
    auto call = bluez_call(*path_, kAdapterIface, "StopDiscovery");
    auto reply = co_await bus().call(std::move(call));
    // BlueZ drops a client's discovery by itself when bluetoothd restarts or the adapter is
    // plugged back in, and then answers the stop this way: no scan runs, as the stop asked.
    const bool no_discovery =
        reply.error_name == "org.bluez.Error.Failed" && reply.error_message == "No discovery started";
    if (!reply.ok && !no_discovery) co_return call_error(reply);
    co_return Result<void>();
}

// Connects the bus before subscribing. All events decoded from one signal are sent in their
// decoded order.
asio::awaitable<Result<EventStream>> Adapter::events() const {
    auto connected = co_await bus().connect();
    if (!connected) co_return connected.error();
    auto channel = runtime::mpsc::channel<CentralEvent>();
    auto& tx = channel.first;
    auto& rx = channel.second;
    auto handler = [adapter = *path_, tx = std::move(tx)](const dbus::Signal& s) mutable -> bool {
        if (tx.is_closed()) return false;
        bool adapter_gone = false;
        for (auto& e : central_events_from_signal(adapter, s, adapter_gone)) tx.send(std::move(e));
        // Returning false ends the subscription once this adapter's Adapter1 interface is removed;
        // the channel also stops once it reports closed.
        return !adapter_gone;
    };
    const bool subscribed = co_await bus().subscribe(std::move(handler));
    if (!subscribed) co_return Error("the connection to the system bus was closed");
    co_return EventStream(std::move(rx));
}

// An id without a device path fails without any call. GetAll only checks that BlueZ knows the
// device; the properties it returns are discarded.
asio::awaitable<Result<Peripheral>> Adapter::peripheral(PeripheralId id) const {
    auto path = device_path(*path_, id);
    if (!path) co_return Error("no Bluetooth device has the id " + id.uuid.to_string());
    auto props = co_await get_all(*path, kDeviceIface);
    if (!props) co_return props.error();
    co_return Peripheral(*path_, std::move(*path), id);
}

// Only connects the bus; any failure of that connection is returned as the error.
asio::awaitable<Result<Manager>> Manager::create() {
    auto connected = co_await bus().connect();
    if (!connected) co_return connected.error();
    co_return Manager();
}

// Every object that carries Adapter1 counts, whatever its path. Paths are sorted as strings, so
// "hci10" comes before "hci2".
asio::awaitable<Result<std::vector<Adapter>>> Manager::adapters() const {
    auto objects = co_await managed_objects();
    if (!objects) co_return objects.error();
    std::vector<std::string> paths;
    for (const auto& entry : dbus::unwrap(objects.value()).items) {
        if (entry.items.size() == 2 && dbus::find(entry.items[1], kAdapterIface) != nullptr) {
            paths.push_back(entry.items[0].text);
        }
    }
    std::sort(paths.begin(), paths.end());
    std::vector<Adapter> out;
    for (auto& p : paths) out.emplace_back(std::move(p));
    co_return out;
}

}  // namespace qn::ble::platform
