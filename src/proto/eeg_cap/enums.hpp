// The EEG cap's settings as the Python enumeration classes of the eeg_cap module offer them.
//
// Each enumeration mirrors one enumeration of the cap's schema value for value: a member's value
// is the number the requests put into the protobuf field, so a member converts to the field by
// its value alone. The member names are the Python attribute names.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qn::proto::eeg_cap {

enum class EegSampleRate : std::uint8_t { SR_None = 0, SR_250Hz = 1, SR_500Hz = 2, SR_1000Hz = 3, SR_2000Hz = 4 };

enum class EegSignalGain : std::uint8_t {
    GAIN_NONE = 0,
    GAIN_1 = 1,
    GAIN_2 = 2,
    GAIN_4 = 3,
    GAIN_6 = 4,
    GAIN_8 = 5,
    GAIN_12 = 6,
    GAIN_24 = 7,
};

enum class EegSignalSource : std::uint8_t { SIGNAL_NONE = 0, NORMAL = 1, SHORTED = 2, MVDD = 3, TEST_SIGNAL = 4 };

enum class ImuSampleRate : std::uint8_t { SR_NONE = 0, SR_50Hz = 1, SR_100Hz = 2 };

enum class WiFiSecurity : std::uint8_t { SECURITY_NONE = 0, SECURITY_OPEN = 1, SECURITY_WPA2_MIXED_PSK = 2 };

enum class LeadOffChip : std::uint8_t { None = 0, Chip1 = 1, Chip2 = 2, Chip3 = 3, Chip4 = 4 };

enum class LeadOffFreq : std::uint8_t { None = 0, Dc = 1, Ac7p8hz = 2, Ac31p2hz = 3, AcFdr4 = 4 };

enum class LeadOffCurrent : std::uint8_t { None = 0, Cur6nA = 1, Cur24nA = 2, Cur6uA = 3, Cur24uA = 4 };

struct EnumMember {
    std::string_view name;
    std::uint8_t value;
};

// Members in declaration order, which is the order of the Python class attributes.
inline constexpr std::array<EnumMember, 5> kEegSampleRateMembers{{
    {"SR_None", 0}, {"SR_250Hz", 1}, {"SR_500Hz", 2}, {"SR_1000Hz", 3}, {"SR_2000Hz", 4},
}};
inline constexpr std::array<EnumMember, 8> kEegSignalGainMembers{{
    {"GAIN_NONE", 0}, {"GAIN_1", 1}, {"GAIN_2", 2}, {"GAIN_4", 3},
    {"GAIN_6", 4}, {"GAIN_8", 5}, {"GAIN_12", 6}, {"GAIN_24", 7},
}};
inline constexpr std::array<EnumMember, 5> kEegSignalSourceMembers{{
    {"SIGNAL_NONE", 0}, {"NORMAL", 1}, {"SHORTED", 2}, {"MVDD", 3}, {"TEST_SIGNAL", 4},
}};
inline constexpr std::array<EnumMember, 3> kImuSampleRateMembers{{
    {"SR_NONE", 0}, {"SR_50Hz", 1}, {"SR_100Hz", 2},
}};
inline constexpr std::array<EnumMember, 3> kWiFiSecurityMembers{{
    {"SECURITY_NONE", 0}, {"SECURITY_OPEN", 1}, {"SECURITY_WPA2_MIXED_PSK", 2},
}};
inline constexpr std::array<EnumMember, 5> kLeadOffChipMembers{{
    {"None", 0}, {"Chip1", 1}, {"Chip2", 2}, {"Chip3", 3}, {"Chip4", 4},
}};
inline constexpr std::array<EnumMember, 5> kLeadOffFreqMembers{{
    {"None", 0}, {"Dc", 1}, {"Ac7p8hz", 2}, {"Ac31p2hz", 3}, {"AcFdr4", 4},
}};
inline constexpr std::array<EnumMember, 5> kLeadOffCurrentMembers{{
    {"None", 0}, {"Cur6nA", 1}, {"Cur24nA", 2}, {"Cur6uA", 3}, {"Cur24uA", 4},
}};

}  // namespace qn::proto::eeg_cap
