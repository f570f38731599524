// The nine value classes of the corvane module: immutable records that the hand operations
// return (LedInfo and TurboConfig are also taken as arguments). Each has a constructor over its
// fields, one read-only property per field and the property `description`.
#pragma once

#include "corvane/types.hpp"
#include "python/binding/value_class.hpp"
#include "python/corvane/enums.hpp"

namespace qn::py::hand {

// Generates one binding struct per record: Value names the corvane record type, kName stringizes
// the record's name so the Python class shares it, and kTextSignature is the constructor's text
// signature. describe is defined in value_classes.cpp.
#define QN_HAND_VALUE_CLASS(CLASS, RECORD, SIGNATURE)              \
    struct CLASS {                                                 \
        using Value = ::qn::corvane::RECORD;                       \
        static constexpr const char* kName = #RECORD;              \
        static constexpr const char* kTextSignature = SIGNATURE;   \
        static void describe(ClassBuilder<CLASS>& b);              \
    }

// The text signature repeats the parameter names of kSerialPortCfgNew; a renamed parameter has to
// change in both places.
QN_HAND_VALUE_CLASS(SerialPortCfgClass, SerialPortCfg, "(slave_id, baudrate)");
QN_HAND_VALUE_CLASS(DeviceInfoClass, DeviceInfo, "(sku_type, serial_number, firmware_version)");
QN_HAND_VALUE_CLASS(MotorStatusDataClass, MotorStatusData, "(positions, speeds, currents, states)");
QN_HAND_VALUE_CLASS(TouchSensorStatusClass, TouchSensorStatus,
                    "(normal_force1, normal_force2, normal_force3, tangential_force1, tangential_force2, "
                    "tangential_force3, tangential_direction1, tangential_direction2, tangential_direction3, "
                    "self_close1, self_close2, mutual_close, status)");
QN_HAND_VALUE_CLASS(LedInfoClass, LedInfo, "(color, mode)");
QN_HAND_VALUE_CLASS(ButtonPressEventClass, ButtonPressEvent, "(timestamp, button_id, press_state)");
QN_HAND_VALUE_CLASS(ActionSequenceItemClass, ActionSequenceItem, "(index, duration, positions, speeds, strengths)");
QN_HAND_VALUE_CLASS(ActionSequenceClass, ActionSequence, "(action_id, data)");
QN_HAND_VALUE_CLASS(TurboConfigClass, TurboConfig, "(interval, duration)");

#undef QN_HAND_VALUE_CLASS

}  // namespace qn::py::hand

// Ties each native record type to its binding struct; these sit outside the namespace and after
// every struct is complete.
QN_PY_VALUE_CLASS(qn::corvane::SerialPortCfg, qn::py::hand::SerialPortCfgClass);
QN_PY_VALUE_CLASS(qn::corvane::DeviceInfo, qn::py::hand::DeviceInfoClass);
QN_PY_VALUE_CLASS(qn::corvane::MotorStatusData, qn::py::hand::MotorStatusDataClass);
QN_PY_VALUE_CLASS(qn::corvane::TouchSensorStatus, qn::py::hand::TouchSensorStatusClass);
QN_PY_VALUE_CLASS(qn::corvane::LedInfo, qn::py::hand::LedInfoClass);
QN_PY_VALUE_CLASS(qn::corvane::ButtonPressEvent, qn::py::hand::ButtonPressEventClass);
QN_PY_VALUE_CLASS(qn::corvane::ActionSequenceItem, qn::py::hand::ActionSequenceItemClass);
QN_PY_VALUE_CLASS(qn::corvane::ActionSequence, qn::py::hand::ActionSequenceClass);
QN_PY_VALUE_CLASS(qn::corvane::TurboConfig, qn::py::hand::TurboConfigClass);
