/*
 * Exposes nine corvane records to Python as classes: each describe method registers one read-only
 * getter per field, a constructor that pairs a make_* function with a QN_SIGNATURE parameter list,
 * and the `description` property. Python arguments reach the make_* functions as the record's
 * field types, and those functions assemble the record in field order. Only MotorStatusData
 * changes its input: its state bytes become motor states one by one. DeviceInfo, MotorStatusData,
 * TouchSensorStatus and ActionSequenceItem also get a desc() method, which gives the same text as
 * `description`.
 */
#include "python/corvane/value_classes.hpp"

#include <vector>

#include "python/binding/function.hpp"

namespace qn::py::hand {
namespace {

namespace hand = ::qn::corvane;

// ---- constructors ---------------------------------------------------------------------------

hand::SerialPortCfg make_serial_port_cfg(std::uint8_t slave_id, hand::Baudrate baudrate) {
    // Brace initialisation fills the fields in declaration order, so the parameters must follow
    // SerialPortCfg's field order.
    return {slave_id, baudrate};
}

hand::DeviceInfo make_device_info(hand::SkuType sku_type, std::string serial_number, std::string firmware_version) {
    // The strings are taken by value and moved in, so the record owns its own text.
    return {sku_type, std::move(serial_number), std::move(firmware_version)};
}

hand::MotorStatusData make_motor_status_data(std::vector<std::uint8_t> positions, std::vector<std::int8_t> speeds,
                                             std::vector<std::int8_t> currents, std::vector<std::uint8_t> states) {
    // The fourth member, states, starts empty here because its bytes need converting first; it is
    // filled below.
    hand::MotorStatusData data{std::move(positions), std::move(speeds), std::move(currents), {}};
    // One state is produced per input byte, so reserving the input's size avoids regrowth; 6 bytes
    // give 6 states. The four lists keep whatever lengths the caller passed, and nothing here
    // compares them.
    data.states.reserve(states.size());
    // Each raw byte goes through motor_state_from_byte, in input order, so states[i] comes from
    // the i-th byte.
    for (std::uint8_t s : states) data.states.push_back(hand::motor_state_from_byte(s));
    return data;
}

hand::TouchSensorStatus make_touch_sensor_status(std::uint16_t normal_force1, std::uint16_t normal_force2,
                                                 std::uint16_t normal_force3, std::uint16_t tangential_force1,
                                                 std::uint16_t tangential_force2, std::uint16_t tangential_force3,
                                                 std::uint16_t tangential_direction1,
                                                 std::uint16_t tangential_direction2,
                                                 std::uint16_t tangential_direction3, std::uint32_t self_close1,
                                                 std::uint32_t self_close2, std::uint32_t mutual_close,
                                                 std::uint16_t status) {
    // All 13 values are placed in declaration order; kTouchSensorStatusNew lists the same 13 names
    // in the same order, so positional Python arguments line up with the fields.
    return {normal_force1,         normal_force2,         normal_force3, tangential_force1, tangential_force2,
            tangential_force3,     tangential_direction1, tangential_direction2,
            tangential_direction3, self_close1,           self_close2,   mutual_close,      status};
}

hand::LedInfo make_led_info(hand::LedColor color, hand::LedMode mode) { return {color, mode}; }

hand::ButtonPressEvent make_button_press_event(std::int32_t timestamp, std::int32_t button_id,
                                               hand::PressState press_state) {
    // Field order is timestamp, button_id, press_state, matching kButtonPressEventNew.
    return {timestamp, button_id, press_state};
}

hand::ActionSequenceItem make_action_sequence_item(std::uint8_t index, std::uint16_t duration,
                                                   std::vector<std::uint16_t> positions,
                                                   std::vector<std::int16_t> speeds,
                                                   std::vector<std::int16_t> strengths) {
    // The three per-motor vectors are moved in unchanged, and their lengths are not checked
    // against each other.
    return {index, duration, std::move(positions), std::move(speeds), std::move(strengths)};
}

hand::ActionSequence make_action_sequence(hand::ActionSequenceId action_id,
                                          std::vector<hand::ActionSequenceItem> data) {
    // The items vector is moved in whole; each element is an ActionSequenceItem built beforehand.
    return {action_id, std::move(data)};
}

hand::TurboConfig make_turbo_config(std::uint16_t interval, std::uint16_t duration) { return {interval, duration}; }

// The names follow make_serial_port_cfg's parameter order, and the count 2 equals the number of
// names given; each signature below keeps the same rule for its make_* function.
QN_SIGNATURE(kSerialPortCfgNew, "__new__", "SerialPortCfg", 2, "slave_id", "baudrate");
QN_SIGNATURE(kDeviceInfoNew, "__new__", "DeviceInfo", 3, "sku_type", "serial_number", "firmware_version");
QN_SIGNATURE(kMotorStatusDataNew, "__new__", "MotorStatusData", 4, "positions", "speeds", "currents", "states");
// 13 names for the 13 parameters of make_touch_sensor_status.
QN_SIGNATURE(kTouchSensorStatusNew, "__new__", "TouchSensorStatus", 13, "normal_force1", "normal_force2",
             "normal_force3", "tangential_force1", "tangential_force2", "tangential_force3",
             "tangential_direction1", "tangential_direction2", "tangential_direction3", "self_close1",
             "self_close2", "mutual_close", "status");
QN_SIGNATURE(kLedInfoNew, "__new__", "LedInfo", 2, "color", "mode");
QN_SIGNATURE(kButtonPressEventNew, "__new__", "ButtonPressEvent", 3, "timestamp", "button_id", "press_state");
QN_SIGNATURE(kActionSequenceItemNew, "__new__", "ActionSequenceItem", 5, "index", "duration", "positions", "speeds",
             "strengths");
QN_SIGNATURE(kActionSequenceNew, "__new__", "ActionSequence", 2, "action_id", "data");
QN_SIGNATURE(kTurboConfigNew, "__new__", "TurboConfig", 2, "interval", "duration");

// ---- desc($self) --------------------------------------------------------------------------

template <typename Record>
std::string desc(const Record& v) {
    // desc() and the `description` getter both call hand::description, so the two give the same
    // text for a record.
    return hand::description(v);
}

// No parameter names and both counts zero: desc takes nothing but self.
inline constexpr CallSignature kDeviceInfoDesc{"desc", "DeviceInfo", nullptr, 0, 0};
inline constexpr CallSignature kMotorStatusDataDesc{"desc", "MotorStatusData", nullptr, 0, 0};
inline constexpr CallSignature kTouchSensorStatusDesc{"desc", "TouchSensorStatus", nullptr, 0, 0};
inline constexpr CallSignature kActionSequenceItemDesc{"desc", "ActionSequenceItem", nullptr, 0, 0};
// One doc string is shared by all four desc registrations.
constexpr const char* kDescDoc = QN_METHOD_DOC("desc", "($self)");

template <typename C>
void add_description(ClassBuilder<C>& b) {
    // The getter reads C::Value, so one template serves every value class whose struct defines
    // Value.
    b.getter("description", [](const typename C::Value& v) { return hand::description(v); });
}

}  // namespace

void SerialPortCfgClass::describe(ClassBuilder<SerialPortCfgClass>& b) {
    using V = Value;
    // The ranges in this doc string are not enforced here: make_serial_port_cfg stores slave_id as
    // given.
    b.getter("slave_id", [](const V& v) { return v.slave_id; },
             "Slave ID for the protocol\n"
             "- For Protobuf protocol: range 10~254, default is 10, 254 is the broadcast address\n"
             "- For Modbus protocol: range 0~254, default is 1, 0 is the broadcast address (broadcast is only for "
             "control commands)");
    b.getter("baudrate", [](const V& v) { return v.baudrate; }, "Baud rate for the serial communication");
    // The constructor is bound to make_serial_port_cfg through kSerialPortCfgNew, so keyword names
    // come from that signature.
    b.constructor<&make_serial_port_cfg, kSerialPortCfgNew>();
    add_description(b);
}

void DeviceInfoClass::describe(ClassBuilder<DeviceInfoClass>& b) {
    using V = Value;
    b.getter("sku_type", [](const V& v) { return v.sku_type; }, "Hand SKU");
    b.getter("serial_number", [](const V& v) { return v.serial_number; }, "Serial number");
    b.getter("firmware_version", [](const V& v) { return v.firmware_version; }, "Firmware version");
    b.constructor<&make_device_info, kDeviceInfoNew>();
    b.method<&desc<V>, kDeviceInfoDesc>(kDescDoc);
    add_description(b);
}

void MotorStatusDataClass::describe(ClassBuilder<MotorStatusDataClass>& b) {
    using V = Value;
    // The positions are a byte string; the other lists are lists of int.
    b.getter("positions", [](const V& v) { return v.positions; }, "Motor positions, [u8; 6]");
    b.getter("speeds", [](const V& v) { return v.speeds; }, "Motor speed");
    b.getter("currents", [](const V& v) { return v.currents; }, "Motor current");
    // The list holds the converted motor states that make_motor_status_data built from the raw
    // bytes.
    b.getter("states", [](const V& v) { return v.states; }, "Motor PWM\nMotor state");
    b.constructor<&make_motor_status_data, kMotorStatusDataNew>();
    // is_idle, is_opened and is_closed are computed by the record on each access; they are not
    // stored fields, so the constructor does not take them.
    b.getter("is_idle", [](const V& v) { return v.is_idle(); });
    b.getter("is_opened", [](const V& v) { return v.is_opened(); });
    b.getter("is_closed", [](const V& v) { return v.is_closed(); });
    b.method<&desc<V>, kMotorStatusDataDesc>(kDescDoc);
    add_description(b);
}

void TouchSensorStatusClass::describe(ClassBuilder<TouchSensorStatusClass>& b) {
    using V = Value;
    b.getter("normal_force1", [](const V& v) { return v.normal_force1; });
    b.getter("normal_force2", [](const V& v) { return v.normal_force2; });
    b.getter("normal_force3", [](const V& v) { return v.normal_force3; });
    b.getter("tangential_force1", [](const V& v) { return v.tangential_force1; });
    b.getter("tangential_force2", [](const V& v) { return v.tangential_force2; });
    b.getter("tangential_force3", [](const V& v) { return v.tangential_force3; });
    b.getter("tangential_direction1", [](const V& v) { return v.tangential_direction1; });
    b.getter("tangential_direction2", [](const V& v) { return v.tangential_direction2; });
    b.getter("tangential_direction3", [](const V& v) { return v.tangential_direction3; });
    b.getter("self_close1", [](const V& v) { return v.self_close1; });
    b.getter("self_close2", [](const V& v) { return v.self_close2; });
    b.getter("mutual_close", [](const V& v) { return v.mutual_close; });
    b.getter("status", [](const V& v) { return v.status; });
    b.constructor<&make_touch_sensor_status, kTouchSensorStatusNew>();
    // Like the motor flags, is_normal and is_abnormal are derived on access and are not
    // constructor arguments.
    b.getter("is_normal", [](const V& v) { return v.is_normal(); });
    b.getter("is_abnormal", [](const V& v) { return v.is_abnormal(); });
    add_description(b);
    b.method<&desc<V>, kTouchSensorStatusDesc>(kDescDoc);
}

void LedInfoClass::describe(ClassBuilder<LedInfoClass>& b) {
    using V = Value;
    // LedInfo gets only the `description` property; it has no desc() method.
    b.getter("color", [](const V& v) { return v.color; });
    b.getter("mode", [](const V& v) { return v.mode; });
    b.constructor<&make_led_info, kLedInfoNew>();
    add_description(b);
}

void ButtonPressEventClass::describe(ClassBuilder<ButtonPressEventClass>& b) {
    using V = Value;
    b.getter("timestamp", [](const V& v) { return v.timestamp; });
    b.getter("button_id", [](const V& v) { return v.button_id; });
    b.getter("press_state", [](const V& v) { return v.press_state; });
    b.constructor<&make_button_press_event, kButtonPressEventNew>();
    add_description(b);
}

void ActionSequenceItemClass::describe(ClassBuilder<ActionSequenceItemClass>& b) {
    using V = Value;
    b.getter("index", [](const V& v) { return v.index; });
    b.getter("duration", [](const V& v) { return v.duration; });
    b.getter("positions", [](const V& v) { return v.positions; });
    b.getter("speeds", [](const V& v) { return v.speeds; });
    b.getter("strengths", [](const V& v) { return v.strengths; });
    b.constructor<&make_action_sequence_item, kActionSequenceItemNew>();
    add_description(b);
    b.method<&desc<V>, kActionSequenceItemDesc>(kDescDoc);
}

void ActionSequenceClass::describe(ClassBuilder<ActionSequenceClass>& b) {
    using V = Value;
    b.getter("action_id", [](const V& v) { return v.action_id; });
    // Returns the whole item list held by the sequence.
    b.getter("data", [](const V& v) { return v.data; });
    b.constructor<&make_action_sequence, kActionSequenceNew>();
    add_description(b);
}

void TurboConfigClass::describe(ClassBuilder<TurboConfigClass>& b) {
    using V = Value;
    // TurboConfig, like LedInfo, gets no desc() method.
    b.getter("interval", [](const V& v) { return v.interval; });
    b.getter("duration", [](const V& v) { return v.duration; });
    b.constructor<&make_turbo_config, kTurboConfigNew>();
    add_description(b);
}

}  // namespace qn::py::hand
