// The hand's register map and the enumerations of its settings and readings.
//
// Each enumeration has a member table in declaration order (the order of the Python class
// attributes) with the bare member name that log lines, descriptions and JSON texts print.
// Values are explicit and may have gaps (CorvaneError, ActionSequenceId).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace qn::corvane {

// One row of a member table: the enumerator paired with its own identifier as text, both filled by
// QN_HAND_MEMBER so the two cannot drift apart.
template <typename E>
struct EnumMember {
    // Views the string literal made by stringizing the enumerator, which has static storage, so
    // the view stays valid for the whole program and name_of can return it.
    std::string_view name;
    E value;
};

// The member table of an enumeration; specialised below for every hand enumeration.
template <typename E>
struct EnumTable;

// True only for types with an EnumTable specialisation: the primary template is declared but never
// defined, so for any other type the requirement is simply unmet, and name_of, from_value,
// value_of and the fmt formatter below stay out of overload resolution for it.
template <typename E>
concept HandEnum = requires { EnumTable<E>::kMembers; };

// The bare member name ("Baud115200"); "?" for a value that is no member's (none can be made).
template <HandEnum E>
constexpr std::string_view name_of(E value) {
    // A linear scan in table order, at most 102 steps for RegisterAddress; the first entry with an
    // equal value wins, so two members sharing a value would both print the first one's name.
    for (const auto& m : EnumTable<E>::kMembers) {
        if (m.value == value) return m.name;
    }
    // Reached for a value cast from a number no member holds, e.g. CorvaneError 8, which lies in
    // the gap between OperationFailed (7) and SystemIsBusy (11).
    return "?";
}

// The member holding exactly this value, if any.
template <HandEnum E>
constexpr std::optional<E> from_value(std::underlying_type_t<E> value) {
    // Turns a raw byte or register number read from the hand into a member; unlike static_cast, it
    // refuses values that no table row holds.
    for (const auto& m : EnumTable<E>::kMembers) {
        // Compares in the underlying type so the caller passes the raw number:
        // from_value<SkuType>(3) gives SmallRight, while from_value<SkuType>(0) gives nullopt
        // because SkuType starts at 1.
        if (static_cast<std::underlying_type_t<E>>(m.value) == value) return m.value;
    }
    // Also the result for a member left out of its table, since only table rows are searched.
    return std::nullopt;
}

// The raw number to send for a member; for any member m in the table, from_value<E>(value_of(m))
// gives m back.
template <HandEnum E>
constexpr std::underlying_type_t<E> value_of(E e) {
    return static_cast<std::underlying_type_t<E>>(e);
}

// ---- the register map --------------------------------------------------------------------
// Holding registers are read with 0x03 and written with 0x06/0x10, input registers read with
// 0x04. Blocks of several registers start at their member's address.

enum class RegisterAddress : std::uint16_t {
    // Each enumerator's identifier is also its printed name through the table below, so renaming
    // one changes the log, description and JSON text.
    SetOta = 900,
    SkuType = 901,
    SetFactoryKey = 910,
    SetSn = 920,
    // Addresses from here to StallCurrentFull step by six (936, 942, ..., 972), so each block can
    // span at most six registers before reaching the next member.
    StallDuration = 936,
    PwmSmall = 942,
    PwmNormal = 948,
    PwmFull = 954,
    StallCurrentSmall = 960,
    StallCurrentNormal = 966,
    StallCurrentFull = 972,
    // DeviceId (1000) and Baudrate (1001) are adjacent, so each is a single register; Force at
    // 1002 leaves 1003 to 1008 unnamed before SetReboot.
    DeviceId = 1000,
    Baudrate = 1001,
    Force = 1002,
    SetReboot = 1009,
    // Position and Speed, like the GetNow blocks below (2000, 2006, 2012, 2018), start six apart.
    Position = 1010,
    Speed = 1016,
    Led = 1022,
    Current = 1023,
    Turbo = 1030,
    TurboInterval = 1031,
    TurboDuration = 1032,
    AutoCalibration = 1033,
    ManualCalibration = 1034,
    // ActionCmd, ActionNum and ActionData sit at 1098, 1099 and 1100; ActionData is the last
    // member below 2000, so its block runs from 1100 with no named register after it until
    // GetNowPosition.
    ActionCmd = 1098,
    ActionNum = 1099,
    ActionData = 1100,
    GetNowPosition = 2000,
    GetNowSpeed = 2006,
    GetNowCurrent = 2012,
    GetMotorState = 2018,
    GetVoltage = 2024,
    GetButtonStatus = 2025,
    GetFwVersion = 3000,
    GetSn = 3010,
    // First register of the block that kTouchSensorBlockLength covers (4000 to 4068); every member
    // from here up to GetPinkyStatus falls inside that one read.
    GetThumbNormalForce1 = 4000,
    GetThumbTangentialForce1 = 4001,
    GetThumbTangentialDirection1 = 4002,
    GetThumbNormalForce2 = 4003,
    GetThumbTangentialForce2 = 4004,
    GetThumbTangentialDirection2 = 4005,
    // SelfClose and MutualClose members step by two (4006 to 4008, 4018 to 4020 to 4022), leaving
    // the address between them without a member, so from_value<RegisterAddress>(4007) gives
    // nullopt.
    GetThumbSelfClose1 = 4006,
    GetThumbStatus = 4008,
    GetIndexNormalForce1 = 4009,
    GetIndexTangentialForce1 = 4010,
    GetIndexTangentialDirection1 = 4011,
    GetIndexNormalForce2 = 4012,
    GetIndexTangentialForce2 = 4013,
    GetIndexTangentialDirection2 = 4014,
    GetIndexNormalForce3 = 4015,
    GetIndexTangentialForce3 = 4016,
    GetIndexTangentialDirection3 = 4017,
    GetIndexSelfClose1 = 4018,
    GetIndexSelfClose2 = 4020,
    GetIndexMutualClose = 4022,
    GetIndexStatus = 4024,
    GetMiddleNormalForce1 = 4025,
    GetMiddleTangentialForce1 = 4026,
    GetMiddleTangentialDirection1 = 4027,
    GetMiddleNormalForce2 = 4028,
    GetMiddleTangentialForce2 = 4029,
    GetMiddleTangentialDirection2 = 4030,
    GetMiddleNormalForce3 = 4031,
    GetMiddleTangentialForce3 = 4032,
    GetMiddleTangentialDirection3 = 4033,
    GetMiddleSelfClose1 = 4034,
    GetMiddleSelfClose2 = 4036,
    GetMiddleMutualClose = 4038,
    GetMiddleStatus = 4040,
    GetRingNormalForce1 = 4041,
    GetRingTangentialForce1 = 4042,
    GetRingTangentialDirection1 = 4043,
    GetRingNormalForce2 = 4044,
    GetRingTangentialForce2 = 4045,
    GetRingTangentialDirection2 = 4046,
    GetRingNormalForce3 = 4047,
    GetRingTangentialForce3 = 4048,
    GetRingTangentialDirection3 = 4049,
    GetRingSelfClose1 = 4050,
    GetRingSelfClose2 = 4052,
    GetRingMutualClose = 4054,
    GetRingStatus = 4056,
    GetPinkyNormalForce1 = 4057,
    GetPinkyTangentialForce1 = 4058,
    GetPinkyTangentialDirection1 = 4059,
    GetPinkyNormalForce2 = 4060,
    GetPinkyTangentialForce2 = 4061,
    GetPinkyTangentialDirection2 = 4062,
    GetPinkySelfClose1 = 4063,
    GetPinkyMutualClose1 = 4065,
    // At 4067, with the block ending at 4068, the block's last register has no member.
    GetPinkyStatus = 4067,
    // One reset register per finger name, 4100 to 4104, followed by the calibration registers 4105
    // to 4109 in the same finger order.
    SetThumbReset = 4100,
    SetIndexReset = 4101,
    SetMiddleReset = 4102,
    SetRingReset = 4103,
    SetPinkyReset = 4104,
    SetThumbCalibration = 4105,
    SetIndexCalibration = 4106,
    SetMiddleCalibration = 4107,
    SetRingCalibration = 4108,
    SetPinkyCalibration = 4109,
    // Lies outside the touch-sensor block, which ends at 4068, so it is not part of that block
    // read.
    GetTouchFwVersion = 4200,
};

// The register address as a number, for the Modbus requests.
constexpr std::uint16_t address(RegisterAddress r) { return static_cast<std::uint16_t>(r); }

// Registers of one touch-sensor block read (4000 to 4068); GetPinkyStatus, the last member, is
// 4067, but the hand answers the block as 69 registers.
inline constexpr std::uint16_t kTouchSensorBlockLength = 69;

// ---- the other enumerations (8-bit values) ----------------------------------------------------

enum class Baudrate : std::uint8_t { Baud115200 = 0, Baud57600 = 1, Baud19200 = 2, Baud460800 = 3 };

// Values jump from 7 to 11, so a reported code of 8, 9 or 10 has no member: from_value gives
// nullopt and name_of prints "?".
enum class CorvaneError : std::uint8_t {
    None = 0,
    Unknown = 1,
    InvalidParams = 2,
    InvalidData = 3,
    ParseFailed = 4,
    AllocFailed = 5,
    ReadFailed = 6,
    OperationFailed = 7,
    SystemIsBusy = 11,
};

// No member is 0, so a zero read back converts to nullopt rather than to a size.
enum class SkuType : std::uint8_t { MediumRight = 1, MediumLeft = 2, SmallRight = 3, SmallLeft = 4 };

// Numbering starts at 1 and ThumbAux takes 2, so Index is 3, not 2.
enum class FingerId : std::uint8_t { Thumb = 1, ThumbAux = 2, Index = 3, Middle = 4, Ring = 5, Pinky = 6 };

enum class MotorState : std::uint8_t { Idle = 0, Running = 1, Stall = 2 };

enum class LedMode : std::uint8_t {
    None = 0,
    Shutdown = 1,
    Keep = 2,
    Blink = 3,
    OneShot = 4,
    Blink0_5Hz = 5,
    Blink2Hz = 6,
};

// Each combined colour is the bitwise OR of its letters: R 1, G 2, B 4, so RG is 1|2 = 3, GB is
// 2|4 = 6 and RGB is 7; Unchanged (0) sets no bit.
enum class LedColor : std::uint8_t { Unchanged = 0, R = 1, G = 2, RG = 3, B = 4, RB = 5, GB = 6, RGB = 7 };

enum class ForceLevel : std::uint8_t { Small = 1, Normal = 2, Full = 3 };

enum class PressState : std::uint8_t { None = 0, Down = 1, Up = 2 };

// The default gestures take 1 to 6 and the custom ones 10 to 15, so 7, 8 and 9 convert to nullopt.
enum class ActionSequenceId : std::uint8_t {
    DefaultGestureOpen = 1,
    DefaultGestureFist = 2,
    DefaultGesturePinchTwo = 3,
    DefaultGesturePinchThree = 4,
    DefaultGesturePinchSide = 5,
    DefaultGesturePoint = 6,
    CustomGesture1 = 10,
    CustomGesture2 = 11,
    CustomGesture3 = 12,
    CustomGesture4 = 13,
    CustomGesture5 = 14,
    CustomGesture6 = 15,
};

enum class ActionCmd : std::uint8_t { SetStart = 1, SetFinish = 2, ReadStart = 3, ReadFinish = 4, Save = 5, Run = 6 };

enum class ActionStatus : std::uint8_t { Idle = 0, Running = 1, Completed = 2, Error = 3 };

enum class DfuState : std::uint8_t { Idle = 0, Starting = 1, Started = 2, Transfer = 3, Completed = 4, Aborted = 5 };

// ---- member tables --------------------------------------------------------------------------

#define QN_HAND_MEMBER(E, NAME) EnumMember<E>{#NAME, E::NAME}

template <>
struct EnumTable<RegisterAddress> {
    using R = RegisterAddress;
    // The bound must equal the entry count, here 102, one per enumerator: a bound below the count
    // fails to compile, while one above it adds value-initialised rows whose value 0
    // from_value<RegisterAddress>(0) would then accept.
    static constexpr std::array<EnumMember<R>, 102> kMembers{{
        QN_HAND_MEMBER(R, SetOta), QN_HAND_MEMBER(R, SkuType), QN_HAND_MEMBER(R, SetFactoryKey),
        QN_HAND_MEMBER(R, SetSn), QN_HAND_MEMBER(R, StallDuration), QN_HAND_MEMBER(R, PwmSmall),
        QN_HAND_MEMBER(R, PwmNormal), QN_HAND_MEMBER(R, PwmFull), QN_HAND_MEMBER(R, StallCurrentSmall),
        QN_HAND_MEMBER(R, StallCurrentNormal), QN_HAND_MEMBER(R, StallCurrentFull), QN_HAND_MEMBER(R, DeviceId),
        QN_HAND_MEMBER(R, Baudrate), QN_HAND_MEMBER(R, Force), QN_HAND_MEMBER(R, SetReboot),
        QN_HAND_MEMBER(R, Position), QN_HAND_MEMBER(R, Speed), QN_HAND_MEMBER(R, Led),
        QN_HAND_MEMBER(R, Current), QN_HAND_MEMBER(R, Turbo), QN_HAND_MEMBER(R, TurboInterval),
        QN_HAND_MEMBER(R, TurboDuration), QN_HAND_MEMBER(R, AutoCalibration), QN_HAND_MEMBER(R, ManualCalibration),
        QN_HAND_MEMBER(R, ActionCmd), QN_HAND_MEMBER(R, ActionNum), QN_HAND_MEMBER(R, ActionData),
        QN_HAND_MEMBER(R, GetNowPosition), QN_HAND_MEMBER(R, GetNowSpeed), QN_HAND_MEMBER(R, GetNowCurrent),
        QN_HAND_MEMBER(R, GetMotorState), QN_HAND_MEMBER(R, GetVoltage), QN_HAND_MEMBER(R, GetButtonStatus),
        QN_HAND_MEMBER(R, GetFwVersion), QN_HAND_MEMBER(R, GetSn),
        QN_HAND_MEMBER(R, GetThumbNormalForce1), QN_HAND_MEMBER(R, GetThumbTangentialForce1),
        QN_HAND_MEMBER(R, GetThumbTangentialDirection1), QN_HAND_MEMBER(R, GetThumbNormalForce2),
        QN_HAND_MEMBER(R, GetThumbTangentialForce2), QN_HAND_MEMBER(R, GetThumbTangentialDirection2),
        QN_HAND_MEMBER(R, GetThumbSelfClose1), QN_HAND_MEMBER(R, GetThumbStatus),
        QN_HAND_MEMBER(R, GetIndexNormalForce1), QN_HAND_MEMBER(R, GetIndexTangentialForce1),
        QN_HAND_MEMBER(R, GetIndexTangentialDirection1), QN_HAND_MEMBER(R, GetIndexNormalForce2),
        QN_HAND_MEMBER(R, GetIndexTangentialForce2), QN_HAND_MEMBER(R, GetIndexTangentialDirection2),
        QN_HAND_MEMBER(R, GetIndexNormalForce3), QN_HAND_MEMBER(R, GetIndexTangentialForce3),
        QN_HAND_MEMBER(R, GetIndexTangentialDirection3), QN_HAND_MEMBER(R, GetIndexSelfClose1),
        QN_HAND_MEMBER(R, GetIndexSelfClose2), QN_HAND_MEMBER(R, GetIndexMutualClose),
        QN_HAND_MEMBER(R, GetIndexStatus),
        QN_HAND_MEMBER(R, GetMiddleNormalForce1), QN_HAND_MEMBER(R, GetMiddleTangentialForce1),
        QN_HAND_MEMBER(R, GetMiddleTangentialDirection1), QN_HAND_MEMBER(R, GetMiddleNormalForce2),
        QN_HAND_MEMBER(R, GetMiddleTangentialForce2), QN_HAND_MEMBER(R, GetMiddleTangentialDirection2),
        QN_HAND_MEMBER(R, GetMiddleNormalForce3), QN_HAND_MEMBER(R, GetMiddleTangentialForce3),
        QN_HAND_MEMBER(R, GetMiddleTangentialDirection3), QN_HAND_MEMBER(R, GetMiddleSelfClose1),
        QN_HAND_MEMBER(R, GetMiddleSelfClose2), QN_HAND_MEMBER(R, GetMiddleMutualClose),
        QN_HAND_MEMBER(R, GetMiddleStatus),
        QN_HAND_MEMBER(R, GetRingNormalForce1), QN_HAND_MEMBER(R, GetRingTangentialForce1),
        QN_HAND_MEMBER(R, GetRingTangentialDirection1), QN_HAND_MEMBER(R, GetRingNormalForce2),
        QN_HAND_MEMBER(R, GetRingTangentialForce2), QN_HAND_MEMBER(R, GetRingTangentialDirection2),
        QN_HAND_MEMBER(R, GetRingNormalForce3), QN_HAND_MEMBER(R, GetRingTangentialForce3),
        QN_HAND_MEMBER(R, GetRingTangentialDirection3), QN_HAND_MEMBER(R, GetRingSelfClose1),
        QN_HAND_MEMBER(R, GetRingSelfClose2), QN_HAND_MEMBER(R, GetRingMutualClose),
        QN_HAND_MEMBER(R, GetRingStatus),
        QN_HAND_MEMBER(R, GetPinkyNormalForce1), QN_HAND_MEMBER(R, GetPinkyTangentialForce1),
        QN_HAND_MEMBER(R, GetPinkyTangentialDirection1), QN_HAND_MEMBER(R, GetPinkyNormalForce2),
        QN_HAND_MEMBER(R, GetPinkyTangentialForce2), QN_HAND_MEMBER(R, GetPinkyTangentialDirection2),
        QN_HAND_MEMBER(R, GetPinkySelfClose1), QN_HAND_MEMBER(R, GetPinkyMutualClose1),
        QN_HAND_MEMBER(R, GetPinkyStatus),
        QN_HAND_MEMBER(R, SetThumbReset), QN_HAND_MEMBER(R, SetIndexReset), QN_HAND_MEMBER(R, SetMiddleReset),
        QN_HAND_MEMBER(R, SetRingReset), QN_HAND_MEMBER(R, SetPinkyReset),
        QN_HAND_MEMBER(R, SetThumbCalibration), QN_HAND_MEMBER(R, SetIndexCalibration),
        QN_HAND_MEMBER(R, SetMiddleCalibration), QN_HAND_MEMBER(R, SetRingCalibration),
        QN_HAND_MEMBER(R, SetPinkyCalibration), QN_HAND_MEMBER(R, GetTouchFwVersion),
    }};
};

template <>
struct EnumTable<Baudrate> {
    // Declaration order here matches ascending values 0 to 3; lookups do not rely on it, since
    // both scans compare values.
    static constexpr std::array<EnumMember<Baudrate>, 4> kMembers{{
        QN_HAND_MEMBER(Baudrate, Baud115200), QN_HAND_MEMBER(Baudrate, Baud57600),
        QN_HAND_MEMBER(Baudrate, Baud19200), QN_HAND_MEMBER(Baudrate, Baud460800),
    }};
};

template <>
struct EnumTable<CorvaneError> {
    using E = CorvaneError;
    // Nine entries, one per CorvaneError member; a member added to the enumeration but not here
    // would print as "?" and be rejected by from_value.
    static constexpr std::array<EnumMember<E>, 9> kMembers{{
        QN_HAND_MEMBER(E, None), QN_HAND_MEMBER(E, Unknown), QN_HAND_MEMBER(E, InvalidParams),
        QN_HAND_MEMBER(E, InvalidData), QN_HAND_MEMBER(E, ParseFailed), QN_HAND_MEMBER(E, AllocFailed),
        QN_HAND_MEMBER(E, ReadFailed), QN_HAND_MEMBER(E, OperationFailed), QN_HAND_MEMBER(E, SystemIsBusy),
    }};
};

template <>
struct EnumTable<SkuType> {
    using E = SkuType;
    static constexpr std::array<EnumMember<E>, 4> kMembers{{
        QN_HAND_MEMBER(E, MediumRight), QN_HAND_MEMBER(E, MediumLeft), QN_HAND_MEMBER(E, SmallRight),
        QN_HAND_MEMBER(E, SmallLeft),
    }};
};

template <>
struct EnumTable<FingerId> {
    using E = FingerId;
    static constexpr std::array<EnumMember<E>, 6> kMembers{{
        QN_HAND_MEMBER(E, Thumb), QN_HAND_MEMBER(E, ThumbAux), QN_HAND_MEMBER(E, Index),
        QN_HAND_MEMBER(E, Middle), QN_HAND_MEMBER(E, Ring), QN_HAND_MEMBER(E, Pinky),
    }};
};

template <>
struct EnumTable<MotorState> {
    using E = MotorState;
    static constexpr std::array<EnumMember<E>, 3> kMembers{{
        QN_HAND_MEMBER(E, Idle), QN_HAND_MEMBER(E, Running), QN_HAND_MEMBER(E, Stall),
    }};
};

template <>
struct EnumTable<LedMode> {
    using E = LedMode;
    // Seven entries for the gapless values 0 to 6, so any LedMode byte above 6 converts to
    // nullopt.
    static constexpr std::array<EnumMember<E>, 7> kMembers{{
        QN_HAND_MEMBER(E, None), QN_HAND_MEMBER(E, Shutdown), QN_HAND_MEMBER(E, Keep), QN_HAND_MEMBER(E, Blink),
        QN_HAND_MEMBER(E, OneShot), QN_HAND_MEMBER(E, Blink0_5Hz), QN_HAND_MEMBER(E, Blink2Hz),
    }};
};

template <>
struct EnumTable<LedColor> {
    using E = LedColor;
    // Eight entries covering every value 0 to 7, so from_value<LedColor> accepts any three-bit
    // combination.
    static constexpr std::array<EnumMember<E>, 8> kMembers{{
        QN_HAND_MEMBER(E, Unchanged), QN_HAND_MEMBER(E, R), QN_HAND_MEMBER(E, G), QN_HAND_MEMBER(E, RG),
        QN_HAND_MEMBER(E, B), QN_HAND_MEMBER(E, RB), QN_HAND_MEMBER(E, GB), QN_HAND_MEMBER(E, RGB),
    }};
};

template <>
struct EnumTable<ForceLevel> {
    using E = ForceLevel;
    static constexpr std::array<EnumMember<E>, 3> kMembers{{
        QN_HAND_MEMBER(E, Small), QN_HAND_MEMBER(E, Normal), QN_HAND_MEMBER(E, Full),
    }};
};

template <>
struct EnumTable<PressState> {
    using E = PressState;
    static constexpr std::array<EnumMember<E>, 3> kMembers{{
        QN_HAND_MEMBER(E, None), QN_HAND_MEMBER(E, Down), QN_HAND_MEMBER(E, Up),
    }};
};

template <>
struct EnumTable<ActionSequenceId> {
    using E = ActionSequenceId;
    // Twelve entries, the six defaults and six customs on either side of the 7 to 9 gap.
    static constexpr std::array<EnumMember<E>, 12> kMembers{{
        QN_HAND_MEMBER(E, DefaultGestureOpen), QN_HAND_MEMBER(E, DefaultGestureFist),
        QN_HAND_MEMBER(E, DefaultGesturePinchTwo), QN_HAND_MEMBER(E, DefaultGesturePinchThree),
        QN_HAND_MEMBER(E, DefaultGesturePinchSide), QN_HAND_MEMBER(E, DefaultGesturePoint),
        QN_HAND_MEMBER(E, CustomGesture1), QN_HAND_MEMBER(E, CustomGesture2), QN_HAND_MEMBER(E, CustomGesture3),
        QN_HAND_MEMBER(E, CustomGesture4), QN_HAND_MEMBER(E, CustomGesture5), QN_HAND_MEMBER(E, CustomGesture6),
    }};
};

template <>
struct EnumTable<ActionCmd> {
    using E = ActionCmd;
    static constexpr std::array<EnumMember<E>, 6> kMembers{{
        QN_HAND_MEMBER(E, SetStart), QN_HAND_MEMBER(E, SetFinish), QN_HAND_MEMBER(E, ReadStart),
        QN_HAND_MEMBER(E, ReadFinish), QN_HAND_MEMBER(E, Save), QN_HAND_MEMBER(E, Run),
    }};
};

template <>
struct EnumTable<ActionStatus> {
    using E = ActionStatus;
    static constexpr std::array<EnumMember<E>, 4> kMembers{{
        QN_HAND_MEMBER(E, Idle), QN_HAND_MEMBER(E, Running), QN_HAND_MEMBER(E, Completed), QN_HAND_MEMBER(E, Error),
    }};
};

template <>
struct EnumTable<DfuState> {
    using E = DfuState;
    static constexpr std::array<EnumMember<E>, 6> kMembers{{
        QN_HAND_MEMBER(E, Idle), QN_HAND_MEMBER(E, Starting), QN_HAND_MEMBER(E, Started),
        QN_HAND_MEMBER(E, Transfer), QN_HAND_MEMBER(E, Completed), QN_HAND_MEMBER(E, Aborted),
    }};
};

#undef QN_HAND_MEMBER

}  // namespace qn::corvane

// Log lines and description texts print a member as its bare name: {} of Baudrate::Baud115200
// gives "Baud115200".
template <qn::corvane::HandEnum E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
    // Inherits the string_view formatter's parse, so format specs such as {:>12} pad and align the
    // bare name as they would any text.
    template <typename FormatContext>
    auto format(E value, FormatContext& ctx) const {
        // Goes through name_of, so a value with no member prints "?" instead of a number.
        return fmt::formatter<std::string_view>::format(qn::corvane::name_of(value), ctx);
    }
};
