// The fourteen enumeration classes of the corvane module: the register map RegisterAddress
// (16-bit, no constructor, no int_value) and the thirteen 8-bit hand enumerations.
#pragma once

#include "proto/corvane/enums.hpp"
#include "python/binding/enum_class.hpp"

namespace qn::py::hand {

// Defines the descriptor DEF for the enumeration NATIVE of qn::corvane. #NATIVE makes the Python
// class name the same text as the C++ enum's name, so Baudrate gives "Baudrate". The members come
// from the EnumTable specialisation for that enum.
#define QN_HAND_ENUM_DEF(DEF, NATIVE, HAS_CONSTRUCTOR)                                   \
    struct DEF {                                                                       \
        using Native = ::qn::corvane::NATIVE;                                          \
        static constexpr const char* kName = #NATIVE;                                  \
        static constexpr bool kHasConstructor = HAS_CONSTRUCTOR;                       \
        static constexpr auto& kMembers = ::qn::corvane::EnumTable<Native>::kMembers;  \
    }

// Every enumeration but the last passes true for HAS_CONSTRUCTOR.
QN_HAND_ENUM_DEF(BaudrateEnum, Baudrate, true);
QN_HAND_ENUM_DEF(CorvaneErrorEnum, CorvaneError, true);
QN_HAND_ENUM_DEF(SkuTypeEnum, SkuType, true);
QN_HAND_ENUM_DEF(FingerIdEnum, FingerId, true);
QN_HAND_ENUM_DEF(MotorStateEnum, MotorState, true);
QN_HAND_ENUM_DEF(LedModeEnum, LedMode, true);
QN_HAND_ENUM_DEF(LedColorEnum, LedColor, true);
QN_HAND_ENUM_DEF(ForceLevelEnum, ForceLevel, true);
QN_HAND_ENUM_DEF(PressStateEnum, PressState, true);
QN_HAND_ENUM_DEF(ActionSequenceIdEnum, ActionSequenceId, true);
QN_HAND_ENUM_DEF(ActionCmdEnum, ActionCmd, true);
QN_HAND_ENUM_DEF(ActionStatusEnum, ActionStatus, true);
QN_HAND_ENUM_DEF(DfuStateEnum, DfuState, true);
// RegisterAddress alone passes false, the one place the constructor flag differs.
QN_HAND_ENUM_DEF(RegisterAddressEnum, RegisterAddress, false);

#undef QN_HAND_ENUM_DEF

}  // namespace qn::py::hand

// Each descriptor is handed to QN_PY_ENUM after the namespace closes, so it is named in full, in
// the same order as the definitions above.
QN_PY_ENUM(qn::py::hand::BaudrateEnum);
QN_PY_ENUM(qn::py::hand::CorvaneErrorEnum);
QN_PY_ENUM(qn::py::hand::SkuTypeEnum);
QN_PY_ENUM(qn::py::hand::FingerIdEnum);
QN_PY_ENUM(qn::py::hand::MotorStateEnum);
QN_PY_ENUM(qn::py::hand::LedModeEnum);
QN_PY_ENUM(qn::py::hand::LedColorEnum);
QN_PY_ENUM(qn::py::hand::ForceLevelEnum);
QN_PY_ENUM(qn::py::hand::PressStateEnum);
QN_PY_ENUM(qn::py::hand::ActionSequenceIdEnum);
QN_PY_ENUM(qn::py::hand::ActionCmdEnum);
QN_PY_ENUM(qn::py::hand::ActionStatusEnum);
QN_PY_ENUM(qn::py::hand::DfuStateEnum);
QN_PY_ENUM(qn::py::hand::RegisterAddressEnum);
