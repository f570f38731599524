// The real libudev enumerator against a fake sysfs/dev tree built with umockdev. The process must
// run with libumockdev-preload.so preloaded (umockdev-wrapper); CTest starts it that way.
#include <gtest/gtest.h>

#include <umockdev.h>

#include <algorithm>
#include <memory>

#include "log_capture.hpp"
#include "serial/port_enumeration.hpp"

using namespace qn::serial;

namespace {

// Deleter for the unique_ptr below, so the testbed reference is dropped with g_object_unref when
// the fixture is destroyed.
struct GObjectUnref {
    void operator()(UMockdevTestbed* p) const { g_object_unref(p); }
};

class UdevEnumeration : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test builds a new testbed, so the devices it adds are not shared with other tests.
        testbed_.reset(umockdev_testbed_new());
        ASSERT_TRUE(testbed_);
        // Without the preload library udev would see the real machine.
        ASSERT_TRUE(umockdev_in_mock_environment())
            << "run this test under umockdev-wrapper (LD_PRELOAD=libumockdev-preload.so)";
        // Drains the sink so that each test counts only its own log records.
        qn::test::capture_sink(qn::log::LevelFilter::Debug).take();
    }

    // Adds a device and returns its sysfs path.
    template <typename... Rest>
    std::string add(const char* subsystem, const char* name, const std::string& parent,
                    Rest... attributes_null_properties_null) {
        // umockdev takes name/value attribute pairs ended by nullptr, then property pairs ended by
        // nullptr; the variadic pack passes both lists straight through. An empty parent string
        // becomes nullptr, which adds a device at the top level.
        gchar* path = umockdev_testbed_add_device(testbed_.get(), subsystem, name,
                                                  parent.empty() ? nullptr : parent.c_str(),
                                                  attributes_null_properties_null...);
        EXPECT_NE(path, nullptr) << name;
        // umockdev returns a newly allocated path. It is copied before g_free, and a null result
        // becomes "" after the failure is recorded.
        std::string out = path != nullptr ? path : "";
        g_free(path);
        return out;
    }

    // A USB serial adapter: usb_device -> usb_interface -> tty with a device node.
    void add_adapter(const char* usb_name, const char* tty_name, const char* vid, const char* pid,
                     const char* serial, const char* manufacturer, const char* product) {
        std::string device;
        // With no vid, the device gets only idProduct and no serial, manufacturer or product
        // attributes. The enumerator then reports vid 0 and absent texts, as the ttyACM0 check
        // shows.
        if (vid != nullptr) {
            device = add("usb", usb_name, "", "idVendor", vid, "idProduct", pid, "serial", serial,
                         "manufacturer", manufacturer, "product", product, nullptr,
                         "DEVTYPE", "usb_device", nullptr);
        } else {
            device = add("usb", usb_name, "", "idProduct", pid, nullptr, "DEVTYPE", "usb_device",
                         nullptr);
        }
        // The interface is named after its device with ":1.0" appended and hangs under that
        // device's sysfs path.
        const std::string interface = add("usb", (std::string(usb_name) + ":1.0").c_str(), device,
                                          "bInterfaceNumber", "00", nullptr,
                                          "DEVTYPE", "usb_interface", nullptr);
        const std::string devname = std::string("/dev/") + tty_name;
        // The tty's DEVNAME property is the name the enumerator reports, which is why the ports
        // are looked up by their /dev path.
        add("tty", tty_name, interface, nullptr, "DEVNAME", devname.c_str(), nullptr);
    }

    std::unique_ptr<UMockdevTestbed, GObjectUnref> testbed_;
};

// available_ports reads the udev view that umockdev fakes. An error becomes a test failure
// carrying its debug text, and the function then returns an empty list.
std::vector<SerialPortInfo> enumerate_ok() {
    EnumerationResult result = available_ports();
    if (auto* error = std::get_if<SerialError>(&result)) {
        ADD_FAILURE() << debug_string(*error);
        return {};
    }
    return std::get<std::vector<SerialPortInfo>>(std::move(result));
}

// Returns a pointer into ports, valid only while that vector lives, or nullptr when no port has
// that name.
const SerialPortInfo* find(const std::vector<SerialPortInfo>& ports, std::string_view name) {
    auto it = std::find_if(ports.begin(), ports.end(),
                           [&](const SerialPortInfo& p) { return p.port_name == name; });
    return it == ports.end() ? nullptr : &*it;
}

}  // namespace

// After both calls there is exactly one record. available_ports logs nothing, while
// list_usb_serial_ports with no enumeration argument enumerates by itself and logs the empty
// listing.
TEST_F(UdevEnumeration, EmptyHostGivesNoPortsAndNoError) {
    EXPECT_TRUE(enumerate_ok().empty());
    EXPECT_TRUE(list_usb_serial_ports(0x0403, 0x6001).empty());
    auto records = qn::test::capture_sink().take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Available usb ports: []");
}

TEST_F(UdevEnumeration, ClassifiesPortsAndFiltersAdapters) {
    add_adapter("1-1", "ttyUSB0", "0403", "6001", "A1", "FTDI", "FT232R USB UART");
    add_adapter("1-2", "ttyUSB1", "0403", "6001", "A2", "FTDI", "FT232R USB UART");
    add_adapter("1-3", "ttyUSB2", "067b", "2303", "P1", "Prolific", "USB-Serial Controller");
    add_adapter("1-4", "ttyACM0", nullptr, "2303", nullptr, nullptr, nullptr);
    const std::string pci = add("pci", "0000:00:16.3", "", "vendor", "0x8086", nullptr,
                                "PCI_ID", "8086:1C3D", nullptr);
    add("tty", "ttyS0", pci, nullptr, "DEVNAME", "/dev/ttyS0", nullptr);
    // Neither of these has a parent. The checks below show rfcomm0 classified as Bluetooth and
    // tty1 as unknown.
    add("tty", "rfcomm0", "", nullptr, "DEVNAME", "/dev/rfcomm0", nullptr);
    add("tty", "tty1", "", nullptr, "DEVNAME", "/dev/tty1", nullptr);
    // A tty without a device node cannot be opened and is not a port.
    add("tty", "ttyUSB9", "", nullptr, nullptr);

    const auto ports = enumerate_ok();
    // Seven ports: the four adapters plus ttyS0, rfcomm0 and tty1. ttyUSB9 is not counted because
    // it has no DEVNAME.
    ASSERT_EQ(ports.size(), 7u);
    ASSERT_NE(find(ports, "/dev/ttyUSB0"), nullptr);
    EXPECT_EQ(find(ports, "/dev/ttyUSB0")->port_type,
              SerialPortType(UsbPortInfo{0x0403, 0x6001, "A1", "FTDI", "FT232R USB UART"}));
    ASSERT_NE(find(ports, "/dev/ttyUSB2"), nullptr);
    EXPECT_EQ(find(ports, "/dev/ttyUSB2")->port_type,
              SerialPortType(UsbPortInfo{0x067b, 0x2303, "P1", "Prolific", "USB-Serial Controller"}));
    ASSERT_NE(find(ports, "/dev/ttyACM0"), nullptr);
    EXPECT_EQ(find(ports, "/dev/ttyACM0")->port_type,
              SerialPortType(UsbPortInfo{0, 0x2303, std::nullopt, std::nullopt, std::nullopt}));
    ASSERT_NE(find(ports, "/dev/ttyS0"), nullptr);
    EXPECT_EQ(find(ports, "/dev/ttyS0")->port_type, SerialPortType(PciPort{}));
    ASSERT_NE(find(ports, "/dev/rfcomm0"), nullptr);
    EXPECT_EQ(find(ports, "/dev/rfcomm0")->port_type, SerialPortType(BluetoothPort{}));
    ASSERT_NE(find(ports, "/dev/tty1"), nullptr);
    EXPECT_EQ(find(ports, "/dev/tty1")->port_type, SerialPortType(UnknownPort{}));
    EXPECT_EQ(find(ports, "/dev/ttyUSB9"), nullptr);

    // Drains any earlier records so the count below sees only the record of the next call.
    qn::test::capture_sink().take();
    // Only 1-1 and 1-2 carry 0403:6001. The 1-3 adapter has other ids, and the vid-less 1-4
    // reports vid 0.
    const auto kept = list_usb_serial_ports(0x0403, 0x6001);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], (SerialPortInfo{"/dev/ttyUSB0", UsbPortInfo{0x0403, 0x6001, "A1", "FTDI",
                                                                   "FT232R USB UART"}}));
    EXPECT_EQ(kept[1], (SerialPortInfo{"/dev/ttyUSB1", UsbPortInfo{0x0403, 0x6001, "A2", "FTDI",
                                                                   "FT232R USB UART"}}));
    EXPECT_EQ(ports_to_json(kept),
              "[{\"port_name\":\"/dev/ttyUSB0\"},{\"port_name\":\"/dev/ttyUSB1\"}]");
    auto records = qn::test::capture_sink().take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "qn_device_sdk::serial::serialport");
    // The logged text is exactly the prefix plus the debug form of the returned vector.
    EXPECT_EQ(records[0].message, "Available usb ports: " + debug_string(kept));

    EXPECT_TRUE(list_usb_serial_ports(0x0403, 0x6015).empty());
    // The adapter without a vendor id is found under vid 0 with its own pid.
    EXPECT_EQ(ports_to_json(list_usb_serial_ports(0x0000, 0x2303)),
              "[{\"port_name\":\"/dev/ttyACM0\"}]");
    // Neither the PCI, the Bluetooth nor the unknown port is ever returned.
    EXPECT_TRUE(list_usb_serial_ports(0x0000, 0x0000).empty());
}

// The trailing newline is stripped from each attribute. "0403\n" then parses as 0x0403, while
// "zz01" is not hex and becomes 0.
TEST_F(UdevEnumeration, AttributeValuesLoseTheirLineBreakAndBadIdsCountAsZero) {
    add_adapter("1-1", "ttyUSB0", "0403\n", "zz01", "A1\n", "FTDI\n", "FT232R USB UART\n");
    const auto ports = enumerate_ok();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].port_type,
              SerialPortType(UsbPortInfo{0x0403, 0, "A1", "FTDI", "FT232R USB UART"}));
}

// The device description that Python-level tests hand to umockdev-run must describe exactly one
// matching adapter.
TEST_F(UdevEnumeration, DeviceDescriptionFileHoldsOneFt232rAdapter) {
    GError* error = nullptr;
    // QN_TEST_DATA_DIR is a string literal pasted onto the relative path. On failure, the GError
    // message explains why.
    const gboolean loaded = umockdev_testbed_add_from_file(
        testbed_.get(), QN_TEST_DATA_DIR "/umockdev/ft232r_adapter.umockdev", &error);
    ASSERT_TRUE(loaded) << (error != nullptr ? error->message : "");
    const auto ports = enumerate_ok();
    // The description holds more devices than the adapter, but only a tty with a device node is a
    // port, so exactly one port appears.
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0], (SerialPortInfo{"/dev/ttyUSB0", UsbPortInfo{0x0403, 0x6001, "A10K3T9Z",
                                                                    "FTDI", "FT232R USB UART"}}));
    EXPECT_EQ(ports_to_json(list_usb_serial_ports(0x0403, 0x6001)),
              "[{\"port_name\":\"/dev/ttyUSB0\"}]");
    // The root hub has no tty, so its ids select nothing.
    EXPECT_EQ(ports_to_json(list_usb_serial_ports(0x1d6b, 0x0002)), "[]");  // the root hub
}
