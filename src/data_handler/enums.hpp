// Signal-processing enumerations: the mains frequencies to remove and the reduction applied to
// each downsampling window. Values are the wire/Python codes and never change.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qn::dsp {

enum class NoiseTypes : std::uint8_t {
    FIFTY = 0,
    SIXTY = 1,
    FIFTY_AND_SIXTY = 2,
};

enum class DownsamplingOperations : std::uint8_t {
    Mean = 0,
    Median = 1,
    Max = 2,
    Min = 3,
    Sum = 4,
    First = 5,
    Last = 6,
    Extremes = 7,
};

// One member of an enumeration as the Python enumeration classes list it.
struct EnumMember {
    std::string_view name;
    std::uint8_t value;
};

// Members in declaration order (this is also the order of the Python class attributes).
inline constexpr std::array<EnumMember, 3> kNoiseTypesMembers{{
    {"FIFTY", 0},
    {"SIXTY", 1},
    {"FIFTY_AND_SIXTY", 2},
}};

inline constexpr std::array<EnumMember, 8> kDownsamplingOperationsMembers{{
    {"Mean", 0},
    {"Median", 1},
    {"Max", 2},
    {"Min", 3},
    {"Sum", 4},
    {"First", 5},
    {"Last", 6},
    {"Extremes", 7},
}};

// The member with this code, or nothing for a code outside the table.
inline std::optional<NoiseTypes> noise_type_from_code(std::uint8_t code) {
    for (const auto& m : kNoiseTypesMembers) {
        if (m.value == code) return static_cast<NoiseTypes>(code);
    }
    return std::nullopt;
}

inline std::optional<DownsamplingOperations> downsampling_operation_from_code(std::uint8_t code) {
    for (const auto& m : kDownsamplingOperationsMembers) {
        if (m.value == code) return static_cast<DownsamplingOperations>(code);
    }
    return std::nullopt;
}

}  // namespace qn::dsp
