/*
 * Builds the text descriptions of the hand's records and the idle, opened and closed checks on
 * motor status. Single-line records format as one brace-enclosed line. Records holding lists put
 * each field on its own indented line and end with a brace on a line of its own, rendering vectors
 * through list_text.
 */
#include "corvane/types.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace qn::corvane {
namespace {

// Each field of a multi-line description starts on a line of its own, indented like this.
constexpr std::string_view kField = "\n          \t ";
// Ends a multi-line description with a newline, six spaces and the closing brace.
constexpr std::string_view kClose = "\n      }";

// Renders a vector as a bracketed, comma-separated list: {1, 2, 3} gives "[1, 2, 3]" and an empty
// vector gives "[]". Integral elements are widened to long long first, so every integer width
// prints as a decimal number.
template <typename T>
std::string list_text(const std::vector<T>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out += ", ";
        if constexpr (std::is_integral_v<T>) {
            out += fmt::format("{}", static_cast<long long>(values[i]));
        } else {
            out += fmt::format("{}", values[i]);
        }
    }
    out += "]";
    return out;
}

// The position each of the six fingers must reach, in order, for is_closed.
constexpr std::array<std::uint8_t, 6> kClosedThresholds{55, 55, 99, 99, 99, 95};

}  // namespace

MotorState motor_state_from_byte(std::uint8_t value) {
    // Any byte that from_value cannot map reads as Idle instead of failing.
    return from_value<MotorState>(value).value_or(MotorState::Idle);
}

bool MotorStatusData::is_idle() const {
    // Unlike is_opened and is_closed, this demands exactly six entries, so an empty or short
    // reading is never idle.
    return currents.size() == 6 && states.size() == 6 &&
           std::all_of(currents.begin(), currents.end(), [](std::int8_t c) { return c == 0; }) &&
           std::all_of(states.begin(), states.end(), [](MotorState s) { return s == MotorState::Idle; });
}

bool MotorStatusData::is_opened() const {
    // Only the positions present are checked, so an empty list counts as opened; entries past the
    // sixth are ignored.
    const std::size_t n = std::min<std::size_t>(positions.size(), 6);
    return std::all_of(positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(n),
                       [](std::uint8_t p) { return p == 0; });
}

bool MotorStatusData::is_closed() const {
    const std::size_t n = std::min<std::size_t>(positions.size(), 6);
    for (std::size_t i = 0; i < n; ++i) {
        // One position below its threshold fails the check, for example a third finger at 98
        // against 99. Fewer than six positions, or none, can still count as closed.
        if (positions[i] < kClosedThresholds[i]) return false;
    }
    return true;
}

std::string description(const TurboConfig& v) {
    // Doubled braces are fmt escapes for literal braces: {10, 20} gives "TurboConfig { interval:
    // 10, duration: 20 }".
    return fmt::format("TurboConfig {{ interval: {}, duration: {} }}", v.interval, v.duration);
}

std::string description(const ActionSequenceItem& v) {
    return fmt::format("ActionSequenceItem {{{}index: {},{}duration: {},{}positions: {},{}speeds: {},{}strengths: {}{}",
                       kField, v.index, kField, v.duration, kField, list_text(v.positions), kField,
                       list_text(v.speeds), kField, list_text(v.strengths), kClose);
}

std::string description(const ActionSequence& v) {
    std::string items = "[";
    for (std::size_t i = 0; i < v.data.size(); ++i) {
        if (i != 0) items += ", ";
        items += description(v.data[i]);
    }
    items += "]";
    return fmt::format("ActionSequence {{{}action_id: {},{}data: {}{}", kField, v.action_id, kField, items, kClose);
}

std::string description(const ButtonPressEvent& v) {
    return fmt::format("ButtonPressEvent {{ timestamp: {}, button_id: {}, press_state: {} }}", v.timestamp,
                       v.button_id, v.press_state);
}

std::string description(const LedInfo& v) {
    return fmt::format("LedInfo {{ color: {}, mode: {} }}", v.color, v.mode);
}

std::string description(const TouchSensorStatus& v) {
    return fmt::format(
        "TouchSensorStatus {{{}normal_force1: {}, normal_force2: {}, normal_force3: {},"
        "{}tangential_force1: {}, tangential_force2: {}, tangential_force3: {},"
        "{}tangential_direction1: {}, tangential_direction2: {}, tangential_direction3: {},"
        "{}self_close1: {}, self_close2: {}, mutual_close: {},"
        "{}status: {}{}",
        kField, v.normal_force1, v.normal_force2, v.normal_force3, kField, v.tangential_force1, v.tangential_force2,
        v.tangential_force3, kField, v.tangential_direction1, v.tangential_direction2, v.tangential_direction3,
        kField, v.self_close1, v.self_close2, v.mutual_close, kField, v.status, kClose);
}

std::string description(const MotorStatusData& v) {
    return fmt::format("MotorStatusData {{{}positions: {},{}speeds: {},{}currents: {},{}states: {},{}", kField,
                       list_text(v.positions), kField, list_text(v.speeds), kField, list_text(v.currents), kField,
                       list_text(v.states), kClose);
}

std::string description(const DeviceInfo& v) {
    return fmt::format("DeviceInfo {{ sku_type: {}, serial_number: {}, firmware_version: {} }}", v.sku_type,
                       v.serial_number, v.firmware_version);
}

std::string description(const SerialPortCfg& v) {
    return fmt::format("SerialPortCfg {{ slave_id: {}, baudrate: {} }}", v.slave_id, v.baudrate);
}

}  // namespace qn::corvane
