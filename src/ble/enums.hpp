// States that the Bluetooth LE central reports: the adapter's power state and the connection
// state of one peripheral. Values are the ones Python sees and never change.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qn::ble {

enum class CentralAdapterState : std::uint8_t {
    Unknown = 0,
    PoweredOn = 1,
    PoweredOff = 2,
};

enum class ConnectionState : std::uint8_t {
    Connecting = 0,
    Connected = 1,
    Disconnecting = 2,
    Disconnected = 3,
};

template <typename E>
struct BleEnumMember {
    std::string_view name;
    E value;
};

// Members in declaration order (also the order of the Python class attributes).
inline constexpr std::array<BleEnumMember<CentralAdapterState>, 3> kCentralAdapterStateMembers{{
    {"Unknown", CentralAdapterState::Unknown},
    {"PoweredOn", CentralAdapterState::PoweredOn},
    {"PoweredOff", CentralAdapterState::PoweredOff},
}};

inline constexpr std::array<BleEnumMember<ConnectionState>, 4> kConnectionStateMembers{{
    {"Connecting", ConnectionState::Connecting},
    {"Connected", ConnectionState::Connected},
    {"Disconnecting", ConnectionState::Disconnecting},
    {"Disconnected", ConnectionState::Disconnected},
}};

constexpr std::string_view name_of(CentralAdapterState s) {
    for (const auto& m : kCentralAdapterStateMembers) {
        if (m.value == s) return m.name;
    }
    return "Unknown";
}

constexpr std::string_view name_of(ConnectionState s) {
    for (const auto& m : kConnectionStateMembers) {
        if (m.value == s) return m.name;
    }
    return "Disconnected";
}

}  // namespace qn::ble
