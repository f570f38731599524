// The records the Bluetooth LE central hands to its callbacks.
#pragma once

#include <cstdint>
#include <string>

namespace qn::ble {

// One peripheral seen by a scan.
struct ScanResult {
    std::string id;     // 36-character lower-case UUID of the peripheral
    std::string name;   // advertised local name, "N/A" when none
    std::int16_t rssi = 0;               // dBm; 0 when unknown
    bool is_in_pairing_mode = false;     // from the manufacturer data; false when not classified
    std::uint8_t battery_level = 0;      // from the manufacturer data; 0 when not classified
};

// The Device Information texts of a connected peripheral; a missing or unreadable
// characteristic leaves its field empty.
struct BLEDeviceInfo {
    std::string manufacturer;
    std::string model;
    std::string serial;
    std::string hardware;
    std::string firmware;
};

// BLEDeviceInfo { manufacturer: "…", model: "…", serial: "…", hardware: "…", firmware: "…" }
std::string debug_text(const BLEDeviceInfo& info);

}  // namespace qn::ble
