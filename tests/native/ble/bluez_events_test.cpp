// What BlueZ's signals and objects mean for the central: events, properties, characteristics
// and peripheral ids, fed with crafted D-Bus values.
#include <gtest/gtest.h>

#include "ble/core.hpp"
#include "ble/platform/central.hpp"

using namespace qn::ble;
using namespace qn::ble::platform;
namespace dbus = qn::ble::dbus;

namespace {

// The adapter every call below passes as its own, so objects under another adapter, such as
// /org/bluez/hci1, are expected to yield no events.
constexpr const char* kAdapter = "/org/bluez/hci0";
constexpr const char* kDevice = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
// The id that both the address AA:BB:CC:DD:EE:01 and the path kDevice map to, which is what lets
// every event in these tests be checked against one value.
const PeripheralId kId{Uuid::literal("00000000-0000-0000-0000-aabbccddee01")};

using Entries = std::vector<std::pair<std::string, dbus::Value>>;

// Builds the a{qv} map that BlueZ uses for ManufacturerData: each company id maps to a variant
// holding its bytes. An empty list gives an empty map, which must add no
// ManufacturerDataAdvertisement.
dbus::Value manufacturer(std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> data) {
    std::vector<std::pair<dbus::Value, dbus::Value>> entries;
    for (auto& [company, bytes] : data) {
        entries.emplace_back(dbus::make_uint16(company), dbus::make_variant(dbus::make_bytes(bytes)));
    }
    return dbus::make_dict("q", "v", std::move(entries));
}

// Wraps one interface and its a{sv} properties in the a{sa{sv}} map that InterfacesAdded and
// GetManagedObjects carry.
dbus::Value interfaces(const std::string& iface, Entries props) {
    std::vector<std::pair<dbus::Value, dbus::Value>> entries;
    entries.emplace_back(dbus::make_string(iface), dbus::make_dict_sv(std::move(props)));
    return dbus::make_dict("s", "a{sv}", std::move(entries));
}

// InterfacesAdded is sent by the ObjectManager at "/", so the object it concerns is found only in
// the first argument, not in the signal's path.
dbus::Signal added(std::string path, const std::string& iface, Entries props) {
    return dbus::Signal{"/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
                        {dbus::make_object_path(std::move(path)), interfaces(iface, std::move(props))}};
}

// PropertiesChanged is sent on the object itself: the path identifies the device or adapter,
// followed by the interface, the changed values and an empty invalidated list.
dbus::Signal changed(std::string path, const std::string& iface, Entries props) {
    return dbus::Signal{std::move(path), "org.freedesktop.DBus.Properties", "PropertiesChanged",
                        {dbus::make_string(iface), dbus::make_dict_sv(std::move(props)), dbus::make_string_array({})}};
}

// Reduces events to their kinds so that a whole sequence, and its order, can be compared at once.
std::vector<CentralEvent::Kind> kinds(const std::vector<CentralEvent>& events) {
    std::vector<CentralEvent::Kind> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
}

using K = CentralEvent::Kind;

// The expected order is discovery first, then one event per non-empty advertisement. The
// "not-a-uuid" entry is dropped without failing the signal, leaving one service.
TEST(CentralEvents, NewDeviceIsDiscoveredThenAdvertises) {
    Entries props;
    props.emplace_back("Address", dbus::make_string("AA:BB:CC:DD:EE:01"));
    props.emplace_back("ManufacturerData", manufacturer({{0x5551, {90, 1}}}));
    props.emplace_back("UUIDs", dbus::make_string_array({"0d740001-d26f-4dbb-95e8-a4f5c55c57a9", "not-a-uuid"}));
    bool gone = false;
    auto events = central_events_from_signal(kAdapter, added(kDevice, "org.bluez.Device1", std::move(props)), gone);
    ASSERT_EQ(kinds(events), (std::vector<K>{K::DeviceDiscovered, K::ManufacturerDataAdvertisement, K::ServicesAdvertisement}));
    for (const auto& e : events) EXPECT_EQ(e.id, kId);
    EXPECT_EQ(events[1].manufacturer_data, (ManufacturerData{{0x5551, {90, 1}}}));
    EXPECT_EQ(events[2].services, std::vector<Uuid>{FDRL_SERVICE_UUID});
    EXPECT_FALSE(gone);
}

// Empty ManufacturerData and UUIDs still count as a discovery, but add no advertisement events.
TEST(CentralEvents, EmptyAdvertisementsAndForeignObjectsGiveNothingExtra) {
    bool gone = false;
    Entries empty_md;
    empty_md.emplace_back("ManufacturerData", manufacturer({}));
    empty_md.emplace_back("UUIDs", dbus::make_string_array({}));
    EXPECT_EQ(kinds(central_events_from_signal(kAdapter, added(kDevice, "org.bluez.Device1", std::move(empty_md)), gone)),
              std::vector<K>{K::DeviceDiscovered});
    // A device of another adapter, a GATT object below a device, the adapter itself.
    EXPECT_TRUE(central_events_from_signal(kAdapter, added("/org/bluez/hci1/dev_AA_BB_CC_DD_EE_01", "org.bluez.Device1", {}), gone).empty());
    // Only a Device1 object that sits directly under the own adapter is a peripheral; deeper GATT
    // objects are skipped.
    EXPECT_TRUE(central_events_from_signal(kAdapter, added(std::string(kDevice) + "/service0010", "org.bluez.GattService1", {}), gone).empty());
    EXPECT_TRUE(central_events_from_signal(kAdapter, added(kAdapter, "org.bluez.Adapter1", {}), gone).empty());
    EXPECT_TRUE(central_events_from_signal(kAdapter, changed(std::string(kDevice) + "/service0010/char0011", "org.bluez.GattCharacteristic1", {}), gone).empty());
    EXPECT_FALSE(gone);
}

// A change to a known device always yields DeviceUpdated first; a Connected value then adds the
// matching connect or disconnect event.
TEST(CentralEvents, ChangedDeviceIsUpdatedThenConnectsOrAdvertises) {
    bool gone = false;
    Entries on;
    on.emplace_back("Connected", dbus::make_bool(true));
    EXPECT_EQ(kinds(central_events_from_signal(kAdapter, changed(kDevice, "org.bluez.Device1", std::move(on)), gone)),
              (std::vector<K>{K::DeviceUpdated, K::DeviceConnected}));
    Entries off;
    off.emplace_back("Connected", dbus::make_bool(false));
    // RSSI alongside Connected adds no event of its own, so the expected list stays at two.
    off.emplace_back("RSSI", dbus::make_int16(-40));
    EXPECT_EQ(kinds(central_events_from_signal(kAdapter, changed(kDevice, "org.bluez.Device1", std::move(off)), gone)),
              (std::vector<K>{K::DeviceUpdated, K::DeviceDisconnected}));

    // ServiceData is keyed by UUID text; the full 0000180f form is expected to compare equal to
    // Uuid::from_u16(0x180F).
    std::vector<std::pair<dbus::Value, dbus::Value>> sd;
    sd.emplace_back(dbus::make_string("0000180f-0000-1000-8000-00805f9b34fb"), dbus::make_variant(dbus::make_bytes({1, 2})));
    Entries adv;
    adv.emplace_back("ServiceData", dbus::make_dict("s", "v", std::move(sd)));
    adv.emplace_back("ManufacturerData", manufacturer({{0x5155, {1}}}));
    auto events = central_events_from_signal(kAdapter, changed(kDevice, "org.bluez.Device1", std::move(adv)), gone);
    // ServiceData is listed before ManufacturerData here, yet the manufacturer event comes first,
    // so event order does not follow property order.
    ASSERT_EQ(kinds(events), (std::vector<K>{K::DeviceUpdated, K::ManufacturerDataAdvertisement, K::ServiceDataAdvertisement}));
    EXPECT_EQ(events[2].service_data, (ServiceData{{Uuid::from_u16(0x180F), {1, 2}}}));
}

// Powered false on the own adapter becomes a single StateUpdate; the same property on hci1 yields
// nothing.
TEST(CentralEvents, AdapterPowerAndRemoval) {
    bool gone = false;
    Entries off;
    off.emplace_back("Powered", dbus::make_bool(false));
    auto events = central_events_from_signal(kAdapter, changed(kAdapter, "org.bluez.Adapter1", std::move(off)), gone);
    ASSERT_EQ(kinds(events), std::vector<K>{K::StateUpdate});
    EXPECT_EQ(events[0].state, CentralState::PoweredOff);
    EXPECT_EQ(name_of(events[0].state), "PoweredOff");
    Entries other;
    other.emplace_back("Powered", dbus::make_bool(true));
    EXPECT_TRUE(central_events_from_signal(kAdapter, changed("/org/bluez/hci1", "org.bluez.Adapter1", std::move(other)), gone).empty());

    // Removing a device yields no event and leaves `gone` false; only removing the own adapter
    // sets it.
    dbus::Signal device_removed{"/", "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved",
                                {dbus::make_object_path(kDevice), dbus::make_string_array({"org.bluez.Device1"})}};
    EXPECT_TRUE(central_events_from_signal(kAdapter, device_removed, gone).empty());
    EXPECT_FALSE(gone);
    dbus::Signal adapter_removed{"/", "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved",
                                 {dbus::make_object_path(kAdapter), dbus::make_string_array({"org.bluez.Adapter1"})}};
    central_events_from_signal(kAdapter, adapter_removed, gone);
    EXPECT_TRUE(gone);
}

// Address parsing ignores letter case and refuses a short address or a non-hex digit.
TEST(PeripheralIds, AddressAndPathRoundTrip) {
    EXPECT_EQ(peripheral_id_from_address("AA:BB:CC:DD:EE:01"), kId);
    EXPECT_EQ(peripheral_id_from_address("aa:bb:cc:dd:ee:01"), kId);
    EXPECT_FALSE(peripheral_id_from_address("AA:BB:CC:DD:EE").has_value());
    EXPECT_FALSE(peripheral_id_from_address("AA:BB:CC:DD:EE:0G").has_value());
    EXPECT_EQ(peripheral_id_from_path(kAdapter, kDevice), kId);
    // A path deeper than the device, or one under an adapter whose path is only a prefix of
    // kAdapter's, names no peripheral.
    EXPECT_FALSE(peripheral_id_from_path(kAdapter, std::string(kDevice) + "/service0010").has_value());
    EXPECT_FALSE(peripheral_id_from_path("/org/bluez/hci", kDevice).has_value());
    EXPECT_EQ(device_path(kAdapter, kId), kDevice);
    // An id that is no address names no device.
    EXPECT_FALSE(device_path(kAdapter, PeripheralId{FDRL_SERVICE_UUID}).has_value());
    // The debug form wraps the UUID text in PeripheralId(...).
    EXPECT_EQ(kId.debug_text(), "PeripheralId(00000000-0000-0000-0000-aabbccddee01)");
}

// Each entry is read on its own: a wrong type leaves that field empty without losing the valid
// entries beside it.
TEST(PeripheralProperties, AbsentAndMistypedEntriesStayEmpty) {
    Entries props;
    props.emplace_back("Address", dbus::make_string("AA:BB:CC:DD:EE:01"));
    props.emplace_back("RSSI", dbus::make_int16(-61));
    props.emplace_back("Name", dbus::make_bool(true));  // mistyped
    // A mock may hand an empty manufacturer map typed as an array of maps.
    dbus::Value odd;
    // Only the signature is set, so the value holds no entries; the parser must still end up with
    // an empty map.
    odd.sig = "aa{qv}";
    props.emplace_back("ManufacturerData", odd);
    auto p = peripheral_properties_from(dbus::make_dict_sv(std::move(props)));
    EXPECT_EQ(p.address, "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(p.rssi, std::optional<std::int16_t>(-61));
    EXPECT_FALSE(p.local_name.has_value());
    EXPECT_TRUE(p.manufacturer_data.empty());
    EXPECT_TRUE(p.services.empty());
}

// One GetManagedObjects entry.
std::pair<dbus::Value, dbus::Value> object(std::string path, const std::string& iface, Entries props) {
    // Pairs an object path with its interfaces map, as a GetManagedObjects reply entry.
    return {dbus::make_object_path(std::move(path)), interfaces(iface, std::move(props))};
}

// A characteristic points to its service by object path, which is how its service UUID is found;
// Flags are BlueZ's flag strings.
Entries chrc(const std::string& uuid, const std::string& service, std::vector<std::string> flags) {
    Entries e;
    e.emplace_back("UUID", dbus::make_string(uuid));
    e.emplace_back("Service", dbus::make_object_path(service));
    e.emplace_back("Flags", dbus::make_string_array(flags));
    return e;
}

Entries svc(const std::string& uuid) {
    Entries e;
    e.emplace_back("UUID", dbus::make_string(uuid));
    return e;
}

// Of five characteristics, only three are expected: the one of dev_…02 is another device's, and
// service0099 has no service object.
TEST(Characteristics, SortedWithServicePropertiesAndDescriptors) {
    const std::string dev = kDevice;
    std::vector<std::pair<dbus::Value, dbus::Value>> objects;
    objects.push_back(object(dev + "/service0010", "org.bluez.GattService1", svc("0d740001-d26f-4dbb-95e8-a4f5c55c57a9")));
    objects.push_back(object(dev + "/service0010/char0011", "org.bluez.GattCharacteristic1",
                             chrc("0d740003-d26f-4dbb-95e8-a4f5c55c57a9", dev + "/service0010", {"notify", "write-without-response"})));
    objects.push_back(object(dev + "/service0010/char0014", "org.bluez.GattCharacteristic1",
                             chrc("0d740002-d26f-4dbb-95e8-a4f5c55c57a9", dev + "/service0010", {"write", "read"})));
    Entries desc;
    desc.emplace_back("UUID", dbus::make_string("00002902-0000-1000-8000-00805f9b34fb"));
    desc.emplace_back("Characteristic", dbus::make_object_path(dev + "/service0010/char0011"));
    objects.push_back(object(dev + "/service0010/char0011/desc0013", "org.bluez.GattDescriptor1", std::move(desc)));
    objects.push_back(object(dev + "/service0020", "org.bluez.GattService1", svc("0000180f-0000-1000-8000-00805f9b34fb")));
    objects.push_back(object(dev + "/service0020/char0021", "org.bluez.GattCharacteristic1",
                             chrc("00002a19-0000-1000-8000-00805f9b34fb", dev + "/service0020", {"read", "notify", "unknown-flag"})));
    // Another device's characteristic, and one whose service is unknown.
    objects.push_back(object("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02/service0010/char0011", "org.bluez.GattCharacteristic1",
                             chrc("0d740003-d26f-4dbb-95e8-a4f5c55c57a9", "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02/service0010", {"notify"})));
    objects.push_back(object(dev + "/service0099/char0100", "org.bluez.GattCharacteristic1",
                             chrc("0d740004-d26f-4dbb-95e8-a4f5c55c57a9", dev + "/service0099", {"notify"})));

    auto chars = characteristics_from_objects(dev, dbus::make_dict("o", "a{sa{sv}}", std::move(objects)));
    ASSERT_EQ(chars.size(), 3u);
    // The order is ascending UUID (00002a19, 0d740002, 0d740003), not path order, where char0011
    // would come first.
    EXPECT_EQ(chars[0].uuid, BATTERY_LEVEL_UUID);
    // The unknown "unknown-flag" is ignored, and flags compare as a set whatever their listed
    // order.
    EXPECT_EQ(chars[0].properties, CharPropFlags::READ | CharPropFlags::NOTIFY);
    EXPECT_EQ(chars[1].uuid, Uuid::literal("0d740002-d26f-4dbb-95e8-a4f5c55c57a9"));
    EXPECT_EQ(chars[1].properties, CharPropFlags::READ | CharPropFlags::WRITE);
    EXPECT_EQ(chars[2].uuid, FDRL_DATA_UUID);
    EXPECT_EQ(chars[2].service_uuid, FDRL_SERVICE_UUID);
    // The descriptor is attached through its Characteristic path. The debug form lists flags in a
    // fixed order, WRITE_WITHOUT_RESPONSE before NOTIFY, although the input gave notify first.
    EXPECT_EQ(chars[2].path, dev + "/service0010/char0011");
    EXPECT_EQ(chars[2].debug_text(),
              "Characteristic { uuid: 0d740003-d26f-4dbb-95e8-a4f5c55c57a9, service_uuid: "
              "0d740001-d26f-4dbb-95e8-a4f5c55c57a9, properties: WRITE_WITHOUT_RESPONSE | NOTIFY, descriptors: "
              "{00002902-0000-1000-8000-00805f9b34fb} }");
    // No flags at all print as "(empty)" rather than as an empty string.
    EXPECT_EQ(char_prop_flags_text(0), "(empty)");
}

// Raw bytes in, and the exact UTF-8 text expected out.
struct Utf8Case {
    std::vector<std::uint8_t> in;
    std::string out;
};

class Utf8Lossy : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Lossy, ReplacesEachInvalidSubpartOnce) {
    EXPECT_EQ(utf8_lossy(GetParam().in), GetParam().out);
}

// The UTF-8 bytes of U+FFFD, the replacement character.
const std::string R = "\xEF\xBF\xBD";

// One replacement per maximal invalid subpart: E2 82 is a valid start cut short, so it gives one
// R; C0 can never start a sequence and ED A0 is never a valid pair, so each byte there gives its
// own R; F4 90 exceeds U+10FFFF, so all four bytes are replaced one by one.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Lossy,
    ::testing::Values(Utf8Case{{}, ""}, Utf8Case{{'A', 'c', 'm', 'e'}, "Acme"},
                      Utf8Case{{0xC3, 0xBC}, "\xC3\xBC"},                          // valid two-byte
                      Utf8Case{{'M', 0xFF, '1'}, "M" + R + "1"},                   // invalid byte
                      Utf8Case{{0xE2, 0x82}, R},                                   // truncated at the end
                      Utf8Case{{0xE2, 0x82, 'x'}, R + "x"},                        // truncated, then text
                      Utf8Case{{0xC0, 0xAF}, R + R},                               // overlong
                      Utf8Case{{0xED, 0xA0, 0x80}, R + R + R},                     // surrogate
                      Utf8Case{{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},      // four bytes
                      Utf8Case{{0xF4, 0x90, 0x80, 0x80}, R + R + R + R}),          // above U+10FFFF
    [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
