// The records that hand operations return (and two of them take): plain values, never changed
// once made, each with its fixed description text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "proto/corvane/enums.hpp"

namespace qn::corvane {

struct TurboConfig {
    std::uint16_t interval = 0;
    std::uint16_t duration = 0;
};

struct ActionSequenceItem {
    std::uint8_t index = 0;
    std::uint16_t duration = 0;
    std::vector<std::uint16_t> positions;
    std::vector<std::int16_t> speeds;
    std::vector<std::int16_t> strengths;
};

struct ActionSequence {
    ActionSequenceId action_id = ActionSequenceId::DefaultGestureOpen;
    std::vector<ActionSequenceItem> data;
};

struct ButtonPressEvent {
    std::int32_t timestamp = 0;
    std::int32_t button_id = 0;
    PressState press_state = PressState::None;
};

struct LedInfo {
    LedColor color = LedColor::Unchanged;
    LedMode mode = LedMode::None;
};

// One finger's touch sensor.
struct TouchSensorStatus {
    std::uint16_t normal_force1 = 0;
    std::uint16_t normal_force2 = 0;
    std::uint16_t normal_force3 = 0;
    std::uint16_t tangential_force1 = 0;
    std::uint16_t tangential_force2 = 0;
    std::uint16_t tangential_force3 = 0;
    std::uint16_t tangential_direction1 = 0;
    std::uint16_t tangential_direction2 = 0;
    std::uint16_t tangential_direction3 = 0;
    std::uint32_t self_close1 = 0;
    std::uint32_t self_close2 = 0;
    std::uint32_t mutual_close = 0;
    std::uint16_t status = 0;

    bool is_normal() const { return status == 0; }
    bool is_abnormal() const { return status == 1; }
};

// The six finger motors.
struct MotorStatusData {
    std::vector<std::uint8_t> positions;
    std::vector<std::int8_t> speeds;
    std::vector<std::int8_t> currents;
    std::vector<MotorState> states;

    // Exactly six currents, all 0, and exactly six states, all Idle.
    bool is_idle() const;
    // The first six positions (those present) are all 0.
    bool is_opened() const;
    // The first six positions (those present) reach 55, 55, 99, 99, 99, 95.
    bool is_closed() const;
};

struct DeviceInfo {
    SkuType sku_type = SkuType::MediumRight;
    std::string serial_number;
    std::string firmware_version;
};

struct SerialPortCfg {
    std::uint8_t slave_id = 0;
    Baudrate baudrate = Baudrate::Baud115200;
};

// A motor state read as a byte: Idle, Running or Stall for 0 to 2; any other value reads as Idle.
MotorState motor_state_from_byte(std::uint8_t value);

std::string description(const TurboConfig& v);
std::string description(const ActionSequenceItem& v);
std::string description(const ActionSequence& v);
std::string description(const ButtonPressEvent& v);
std::string description(const LedInfo& v);
std::string description(const TouchSensorStatus& v);
std::string description(const MotorStatusData& v);
std::string description(const DeviceInfo& v);
std::string description(const SerialPortCfg& v);

}  // namespace qn::corvane
