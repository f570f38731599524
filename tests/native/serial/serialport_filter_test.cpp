// The keep rule, the log records and the JSON form, fed with crafted enumerations.
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "serial/port_enumeration.hpp"

using namespace qn::serial;

namespace {

// Every record that list_usb_serial_ports writes must carry this target; single_info_message
// checks each one against it.
constexpr std::string_view kTarget = "qn_device_sdk::serial::serialport";

// Builds a USB port with its fields in the order vid, pid, serial number, manufacturer, product.
// The three texts default to absent, so usb(path, vid, pid) prints None for all of them in the
// debug form.
SerialPortInfo usb(std::string path, std::uint16_t vid, std::uint16_t pid,
                   std::optional<std::string> serial = std::nullopt,
                   std::optional<std::string> manufacturer = std::nullopt,
                   std::optional<std::string> product = std::nullopt) {
    return {std::move(path), UsbPortInfo{vid, pid, std::move(serial), std::move(manufacturer),
                                         std::move(product)}};
}

// Keeps the order of the input, so comparing these lists checks the order of the ports as well as
// which ones are present.
std::vector<std::string> names(const std::vector<SerialPortInfo>& ports) {
    std::vector<std::string> out;
    for (const auto& p : ports) out.push_back(p.port_name);
    return out;
}

// Each test starts from a drained capture sink. SetUp asks for the sink with the Debug filter and
// throws away whatever it already holds, so records left by earlier tests never count.
class SerialPortFilter : public ::testing::Test {
protected:
    void SetUp() override { qn::test::capture_sink(qn::log::LevelFilter::Debug).take(); }

    // The one record a call must log; fails the test when there is not exactly one.
    std::string single_info_message() {
        // take empties the sink, so each call sees only the records logged since the previous
        // take. The loops below rely on this to check exactly one record per call.
        auto records = qn::test::capture_sink().take();
        EXPECT_EQ(records.size(), 1u);
        // This stops early on a wrong count, so records[0] is never read from an empty vector.
        if (records.size() != 1) return {};
        EXPECT_EQ(records[0].level, qn::log::Level::Info);
        EXPECT_EQ(records[0].target, kTarget);
        return records[0].message;
    }
};

// A host with a bit of everything: two matching adapters with another adapter between them,
// other ids, non-USB ports and a callout-style twin of an adapter.
std::vector<SerialPortInfo> mixed_host() {
    // Only ttyUSB0 and ttyUSB2 match 0403:6001 here. The cu twin has the right ids but the wrong
    // path, ttyUSB1 differs only in pid, ttyACM0 differs only in vid, and ttyACM1 has vid 0.
    return {
        {"/dev/ttyS0", PciPort{}},
        {"/dev/cu.usbserial-A1", UsbPortInfo{0x0403, 0x6001, "A1", "FTDI", "FT232R USB UART"}},
        usb("/dev/ttyUSB0", 0x0403, 0x6001, "A1", "FTDI", "FT232R USB UART"),
        usb("/dev/ttyUSB1", 0x0403, 0x6015, "B7", "FTDI", std::nullopt),
        {"/dev/rfcomm0", BluetoothPort{}},
        {"/dev/tty1", UnknownPort{}},
        usb("/dev/ttyACM0", 0x067b, 0x6001),
        usb("/dev/ttyUSB2", 0x0403, 0x6001, "A2", std::nullopt, "FT232R USB UART"),
        usb("/dev/ttyACM1", 0x0000, 0x2303),
    };
}

}  // namespace

// The kept ports keep their enumeration order with ttyUSB1 left out between them, and each is
// returned with all its fields. The log shows the ids in decimal: 0x0403 is 1027 and 0x6001 is
// 24577.
TEST_F(SerialPortFilter, KeepsMatchingAdaptersWholeInEnumerationOrder) {
    const auto kept = list_usb_serial_ports(0x0403, 0x6001, mixed_host());
    ASSERT_EQ(names(kept), (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB2"}));
    EXPECT_EQ(kept[0], usb("/dev/ttyUSB0", 0x0403, 0x6001, "A1", "FTDI", "FT232R USB UART"));
    EXPECT_EQ(kept[1], usb("/dev/ttyUSB2", 0x0403, 0x6001, "A2", std::nullopt, "FT232R USB UART"));
    // The message is the prefix followed by the debug form of the kept vector: Some(...) for texts
    // that are present and None for those that are absent.
    EXPECT_EQ(single_info_message(),
              "Available usb ports: ["
              "SerialPortInfo { port_name: \"/dev/ttyUSB0\", port_type: UsbPort(UsbPortInfo { "
              "vid: 1027, pid: 24577, serial_number: Some(\"A1\"), manufacturer: Some(\"FTDI\"), "
              "product: Some(\"FT232R USB UART\") }) }, "
              "SerialPortInfo { port_name: \"/dev/ttyUSB2\", port_type: UsbPort(UsbPortInfo { "
              "vid: 1027, pid: 24577, serial_number: Some(\"A2\"), manufacturer: None, "
              "product: Some(\"FT232R USB UART\") }) }]");
}

TEST_F(SerialPortFilter, SelectsByVidAndPid) {
    struct Case { std::uint16_t vid; std::uint16_t pid; std::vector<std::string> expected; };
    const Case cases[] = {
        {0x0403, 0x6015, {"/dev/ttyUSB1"}},
        {0x067b, 0x6001, {"/dev/ttyACM0"}},
        {0x0403, 0x2303, {}},       // vid of one adapter, pid of another
        {0x067b, 0x2303, {}},
        // A device without a vendor id reports 0 and is found under vid 0.
        {0x0000, 0x2303, {"/dev/ttyACM1"}},
        // Non-USB ports carry no ids and are never returned, not even for 0/0.
        {0x0000, 0x0000, {}},
        {0xffff, 0xffff, {}},
    };
    // Every call logs exactly one Info listing record, whether or not anything matches.
    // single_info_message consumes it, so the next case starts clean.
    for (const auto& c : cases) {
        const auto kept = list_usb_serial_ports(c.vid, c.pid, mixed_host());
        EXPECT_EQ(names(kept), c.expected) << c.vid << ":" << c.pid;
        EXPECT_TRUE(single_info_message().starts_with("Available usb ports: ["));
    }
}

// The rule is a case-sensitive byte prefix "/dev/tty" on the whole path. A shorter path, an empty
// path, uppercase letters or a missing leading slash all fail it.
TEST_F(SerialPortFilter, KeepsOnlyPathsBeginningDevTty) {
    struct Case { std::string path; bool kept; };
    const Case cases[] = {
        {"/dev/ttyUSB0", true},
        {"/dev/ttyACM3", true},
        {"/dev/tty", true},  // exactly the 8-byte prefix
        {"/dev/tty.usbserial-A1", true},  // a dial-in style name
        {"/dev/tt", false},
        {"", false},
        {"/dev/cu.usbserial-A1", false},  // a callout twin
        {"/dev/serial/by-id/usb-FTDI_FT232R-if00", false},
        {"/dev/TTYUSB0", false},
        {"dev/ttyUSB0", false},
    };
    for (const auto& c : cases) {
        // The braces build the enumeration result from a one-port vector whose ids always match,
        // so only the path decides.
        const auto kept = list_usb_serial_ports(0x0403, 0x6001, {std::vector{usb(c.path, 0x0403, 0x6001)}});
        EXPECT_EQ(kept.size(), c.kept ? 1u : 0u) << c.path;
        // This is called only to consume the record and check that there is exactly one Info
        // record; its text is not checked here.
        single_info_message();
    }
}

// Even with nothing kept, whether from an empty enumeration or from ids nobody has, the listing is
// logged as an empty list.
TEST_F(SerialPortFilter, EmptyResultStillLogsTheListing) {
    EXPECT_TRUE(list_usb_serial_ports(0x0403, 0x6001, std::vector<SerialPortInfo>{}).empty());
    EXPECT_EQ(single_info_message(), "Available usb ports: []");
    EXPECT_TRUE(list_usb_serial_ports(0x1234, 0x5678, mixed_host()).empty());
    EXPECT_EQ(single_info_message(), "Available usb ports: []");
}

// A failed enumeration returns an empty list. The error is logged once, in its debug form, and at
// Info level, because single_info_message requires Info.
TEST_F(SerialPortFilter, EnumerationErrorGivesEmptyListAndOneErrorRecord) {
    const EnumerationResult failed =
        SerialError{ErrorKind::Io, "Failed to scan tty devices: Permission denied (os error 13)"};
    EXPECT_TRUE(list_usb_serial_ports(0x0403, 0x6001, failed).empty());
    EXPECT_EQ(single_info_message(),
              "Error getting available ports: Error { kind: Io, description: "
              "\"Failed to scan tty devices: Permission denied (os error 13)\" }");
}

// With the maximum level at Warn, neither the listing nor the error record passes. The level goes
// back to Debug before the sink is read, and the empty take shows nothing was captured.
TEST_F(SerialPortFilter, NothingIsLoggedBelowInfo) {
    qn::log::set_max_level(qn::log::LevelFilter::Warn);
    EXPECT_EQ(list_usb_serial_ports(0x0403, 0x6001, mixed_host()).size(), 2u);
    EXPECT_TRUE(list_usb_serial_ports(0x0403, 0x6001, SerialError{ErrorKind::Unknown, "x"}).empty());
    qn::log::set_max_level(qn::log::LevelFilter::Debug);
    EXPECT_TRUE(qn::test::capture_sink().take().empty());
}

// The PCI and Bluetooth types print their own names, while UnknownPort prints "Unknown". A default
// UsbPortInfo prints zero ids and None for every text.
TEST(SerialPortDebug, FormsOfEveryPortTypeAndError) {
    EXPECT_EQ(debug_string(SerialPortInfo{"/dev/ttyS0", PciPort{}}),
              "SerialPortInfo { port_name: \"/dev/ttyS0\", port_type: PciPort }");
    EXPECT_EQ(debug_string(SerialPortType{BluetoothPort{}}), "BluetoothPort");
    EXPECT_EQ(debug_string(SerialPortType{UnknownPort{}}), "Unknown");
    EXPECT_EQ(debug_string(SerialPortType{UsbPortInfo{}}),
              "UsbPort(UsbPortInfo { vid: 0, pid: 0, serial_number: None, manufacturer: None, "
              "product: None })");
    // Texts from the device are quoted with their escapes, never raw.
    EXPECT_EQ(debug_string(SerialPortType{UsbPortInfo{1, 2, "a\"b\n", std::nullopt, std::nullopt}}),
              "UsbPort(UsbPortInfo { vid: 1, pid: 2, serial_number: Some(\"a\\\"b\\n\"), "
              "manufacturer: None, product: None })");
    // An error prints as its kind followed by its description as a quoted, escaped string.
    EXPECT_EQ(debug_string(SerialError{ErrorKind::NoDevice, "gone"}),
              "Error { kind: NoDevice, description: \"gone\" }");
    EXPECT_EQ(debug_string(ErrorKind::InvalidInput), "InvalidInput");
    EXPECT_EQ(debug_string(ErrorKind::Unknown), "Unknown");
}

TEST(SerialPortJson, CompactArrayOfPortNames) {
    struct Case { std::vector<SerialPortInfo> ports; std::string json; };
    const Case cases[] = {
        {{}, "[]"},
        {{usb("/dev/ttyUSB0", 0x0403, 0x6001, "A1", "FTDI", "FT232R")},
         "[{\"port_name\":\"/dev/ttyUSB0\"}]"},
        {{usb("/dev/ttyUSB0", 1, 2), usb("/dev/ttyUSB1", 1, 2)},
         "[{\"port_name\":\"/dev/ttyUSB0\"},{\"port_name\":\"/dev/ttyUSB1\"}]"},
        {{usb("/dev/tty\"q\\b\n\x01", 1, 2)},
         "[{\"port_name\":\"/dev/tty\\\"q\\\\b\\n\\u0001\"}]"},
    };
    for (const auto& c : cases) EXPECT_EQ(ports_to_json(c.ports), c.json);
}
