"""The hand's enumerations: the register map RegisterAddress and the thirteen 8-bit classes."""
import operator

import pytest

from qn_device_sdk import corvane

ENUMS = {
    "Baudrate": [("Baud115200", 0), ("Baud57600", 1), ("Baud19200", 2), ("Baud460800", 3)],
    "CorvaneError": [("None", 0), ("Unknown", 1), ("InvalidParams", 2), ("InvalidData", 3), ("ParseFailed", 4),
                     ("AllocFailed", 5), ("ReadFailed", 6), ("OperationFailed", 7), ("SystemIsBusy", 11)],
    "SkuType": [("MediumRight", 1), ("MediumLeft", 2), ("SmallRight", 3), ("SmallLeft", 4)],
    "FingerId": [("Thumb", 1), ("ThumbAux", 2), ("Index", 3), ("Middle", 4), ("Ring", 5), ("Pinky", 6)],
    "MotorState": [("Idle", 0), ("Running", 1), ("Stall", 2)],
    "LedMode": [("None", 0), ("Shutdown", 1), ("Keep", 2), ("Blink", 3), ("OneShot", 4), ("Blink0_5Hz", 5),
                ("Blink2Hz", 6)],
    "LedColor": [("Unchanged", 0), ("R", 1), ("G", 2), ("RG", 3), ("B", 4), ("RB", 5), ("GB", 6), ("RGB", 7)],
    "ForceLevel": [("Small", 1), ("Normal", 2), ("Full", 3)],
    "PressState": [("None", 0), ("Down", 1), ("Up", 2)],
    "ActionSequenceId": [("DefaultGestureOpen", 1), ("DefaultGestureFist", 2), ("DefaultGesturePinchTwo", 3),
                         ("DefaultGesturePinchThree", 4), ("DefaultGesturePinchSide", 5), ("DefaultGesturePoint", 6),
                         ("CustomGesture1", 10), ("CustomGesture2", 11), ("CustomGesture3", 12),
                         ("CustomGesture4", 13), ("CustomGesture5", 14), ("CustomGesture6", 15)],
    "ActionCmd": [("SetStart", 1), ("SetFinish", 2), ("ReadStart", 3), ("ReadFinish", 4), ("Save", 5), ("Run", 6)],
    "ActionStatus": [("Idle", 0), ("Running", 1), ("Completed", 2), ("Error", 3)],
    "DfuState": [("Idle", 0), ("Starting", 1), ("Started", 2), ("Transfer", 3), ("Completed", 4), ("Aborted", 5)],
}

REGISTERS = [
    ("SetOta", 900), ("SkuType", 901), ("SetFactoryKey", 910), ("SetSn", 920), ("StallDuration", 936),
    ("PwmSmall", 942), ("PwmNormal", 948), ("PwmFull", 954), ("StallCurrentSmall", 960),
    ("StallCurrentNormal", 966), ("StallCurrentFull", 972), ("DeviceId", 1000), ("Baudrate", 1001),
    ("Force", 1002), ("SetReboot", 1009), ("Position", 1010), ("Speed", 1016), ("Led", 1022), ("Current", 1023),
    ("Turbo", 1030), ("TurboInterval", 1031), ("TurboDuration", 1032), ("AutoCalibration", 1033),
    ("ManualCalibration", 1034), ("ActionCmd", 1098), ("ActionNum", 1099), ("ActionData", 1100),
    ("GetNowPosition", 2000), ("GetNowSpeed", 2006), ("GetNowCurrent", 2012), ("GetMotorState", 2018),
    ("GetVoltage", 2024), ("GetButtonStatus", 2025), ("GetFwVersion", 3000), ("GetSn", 3010),
    ("GetThumbNormalForce1", 4000), ("GetThumbTangentialForce1", 4001), ("GetThumbTangentialDirection1", 4002),
    ("GetThumbNormalForce2", 4003), ("GetThumbTangentialForce2", 4004), ("GetThumbTangentialDirection2", 4005),
    ("GetThumbSelfClose1", 4006), ("GetThumbStatus", 4008),
    ("GetIndexNormalForce1", 4009), ("GetIndexTangentialForce1", 4010), ("GetIndexTangentialDirection1", 4011),
    ("GetIndexNormalForce2", 4012), ("GetIndexTangentialForce2", 4013), ("GetIndexTangentialDirection2", 4014),
    ("GetIndexNormalForce3", 4015), ("GetIndexTangentialForce3", 4016), ("GetIndexTangentialDirection3", 4017),
    ("GetIndexSelfClose1", 4018), ("GetIndexSelfClose2", 4020), ("GetIndexMutualClose", 4022),
    ("GetIndexStatus", 4024),
    ("GetMiddleNormalForce1", 4025), ("GetMiddleTangentialForce1", 4026), ("GetMiddleTangentialDirection1", 4027),
    ("GetMiddleNormalForce2", 4028), ("GetMiddleTangentialForce2", 4029), ("GetMiddleTangentialDirection2", 4030),
    ("GetMiddleNormalForce3", 4031), ("GetMiddleTangentialForce3", 4032), ("GetMiddleTangentialDirection3", 4033),
    ("GetMiddleSelfClose1", 4034), ("GetMiddleSelfClose2", 4036), ("GetMiddleMutualClose", 4038),
    ("GetMiddleStatus", 4040),
    ("GetRingNormalForce1", 4041), ("GetRingTangentialForce1", 4042), ("GetRingTangentialDirection1", 4043),
    ("GetRingNormalForce2", 4044), ("GetRingTangentialForce2", 4045), ("GetRingTangentialDirection2", 4046),
    ("GetRingNormalForce3", 4047), ("GetRingTangentialForce3", 4048), ("GetRingTangentialDirection3", 4049),
    ("GetRingSelfClose1", 4050), ("GetRingSelfClose2", 4052), ("GetRingMutualClose", 4054), ("GetRingStatus", 4056),
    ("GetPinkyNormalForce1", 4057), ("GetPinkyTangentialForce1", 4058), ("GetPinkyTangentialDirection1", 4059),
    ("GetPinkyNormalForce2", 4060), ("GetPinkyTangentialForce2", 4061), ("GetPinkyTangentialDirection2", 4062),
    ("GetPinkySelfClose1", 4063), ("GetPinkyMutualClose1", 4065), ("GetPinkyStatus", 4067),
    ("SetThumbReset", 4100), ("SetIndexReset", 4101), ("SetMiddleReset", 4102), ("SetRingReset", 4103),
    ("SetPinkyReset", 4104), ("SetThumbCalibration", 4105), ("SetIndexCalibration", 4106),
    ("SetMiddleCalibration", 4107), ("SetRingCalibration", 4108), ("SetPinkyCalibration", 4109),
    ("GetTouchFwVersion", 4200),
]

RA = corvane.RegisterAddress


def members(cls):
    return [(name, int(value)) for name, value in vars(cls).items() if isinstance(value, cls)]


@pytest.mark.parametrize("name", list(ENUMS) + ["RegisterAddress"])
def test_members_in_declaration_order_with_their_values(name):
    cls = getattr(corvane, name)
    expected = REGISTERS if name == "RegisterAddress" else ENUMS[name]
    assert members(cls) == expected
    for member, value in expected:
        attr = getattr(cls, member)
        assert repr(attr) == str(attr) == f"{name}.{member}"
        assert attr == value and value == attr
        assert getattr(cls, member) is attr  # one object per class attribute
    assert cls.__module__ == "builtins" and cls.__name__ == name


def test_register_map_is_102_distinct_addresses():
    assert len(REGISTERS) == 102
    assert len({a for _, a in REGISTERS}) == 102


def test_register_address_has_no_constructor_int_value_index_or_hash():
    for args in [(), (1010,)]:
        with pytest.raises(TypeError, match="^No constructor defined for RegisterAddress$"):
            RA(*args)
    assert not hasattr(RA.Position, "int_value")
    assert RA.__text_signature__ is None and RA.__doc__ is None
    with pytest.raises(TypeError):
        operator.index(RA.SetOta)
    with pytest.raises(TypeError):
        [0, 1][RA.SetOta]
    with pytest.raises(TypeError):
        hash(RA.Led)
    with pytest.raises(TypeError):
        {RA.Led: 1}
    with pytest.raises(TypeError):
        RA.Position < RA.Speed
    with pytest.raises(TypeError):
        class Sub(RA):  # noqa: F841
            pass


@pytest.mark.parametrize(
    "member, other, equal",
    [
        (RA.Position, 1010, True),
        (RA.Position, 1010 + 65536, False),
        (RA.SetOta, -1, False),
        (RA.Position, 1010.0, False),
        (RA.Position, "1010", False),
        (RA.Position, None, False),
        (RA.DeviceId, RA.DeviceId, True),
        (RA.DeviceId, RA.Baudrate, False),
        (RA.Baudrate, corvane.Baudrate.Baud57600, False),
        (RA.GetTouchFwVersion, 4200, True),
        (RA.SetOta, True, False),
    ],
)
def test_register_address_equality(member, other, equal):
    assert (member == other) is equal and (other == member) is equal
    assert (member != other) is (not equal) and (other != member) is (not equal)


def test_construction_takes_exactly_a_members_value():
    b = corvane.Baudrate(0)
    assert b == corvane.Baudrate.Baud115200 and b is not corvane.Baudrate.Baud115200
    assert corvane.Baudrate(value=2) == corvane.Baudrate.Baud19200
    assert corvane.Baudrate(True) == corvane.Baudrate.Baud57600
    assert corvane.CorvaneError(11) == corvane.CorvaneError.SystemIsBusy
    assert corvane.ActionSequenceId(15) == corvane.ActionSequenceId.CustomGesture6
    for cls_name, members_ in ENUMS.items():
        cls = getattr(corvane, cls_name)
        assert cls.__text_signature__ == "(value)"
        for name, value in members_:
            made = cls(value)
            assert made == getattr(cls, name) and made.int_value == value and int(made) == value


@pytest.mark.parametrize(
    "cls, value",
    [
        (corvane.Baudrate, 4), (corvane.Baudrate, 256), (corvane.Baudrate, 257), (corvane.Baudrate, -1),
        (corvane.Baudrate, -255), (corvane.CorvaneError, 8), (corvane.CorvaneError, 10),
        (corvane.ActionSequenceId, 7), (corvane.ActionSequenceId, 0), (corvane.SkuType, 0),
        (corvane.ForceLevel, 0), (corvane.FingerId, 0), (corvane.ActionCmd, 0), (corvane.DfuState, 6),
    ],
)
def test_no_member_value_raises_value_error(cls, value):
    with pytest.raises(ValueError, match=f"^{value} is not a valid {cls.__name__}$"):
        cls(value)


def test_constructor_argument_errors():
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        corvane.Baudrate(2147483648)
    for bad in [1.0, "1", None]:
        with pytest.raises(TypeError, match="^argument 'value': "):
            corvane.Baudrate(bad)
    with pytest.raises(TypeError):
        corvane.Baudrate()
    with pytest.raises(TypeError):
        corvane.Baudrate(1, 2)


def test_eight_bit_comparisons_and_protocol():
    assert corvane.LedColor.RGB == 7 and corvane.LedColor.RGB != 263
    assert corvane.ForceLevel.Normal != corvane.SkuType.MediumLeft
    assert not (corvane.ForceLevel.Normal == corvane.SkuType.MediumLeft)
    assert corvane.Baudrate.Baud57600 != 257
    none = getattr(corvane.PressState, "None")
    assert none != None and repr(none) == "PressState.None"  # noqa: E711
    assert repr(getattr(corvane.LedMode, "None")) == "LedMode.None"
    assert repr(corvane.LedMode.Blink0_5Hz) == "LedMode.Blink0_5Hz"
    assert repr(corvane.CorvaneError.SystemIsBusy) == "CorvaneError.SystemIsBusy"
    stall = corvane.MotorState.Stall
    assert stall.int_value == 2 and int(stall) == 2
    with pytest.raises(AttributeError):
        stall.int_value = 3
    assert bool(corvane.MotorState.Idle)  # no truth rule of its own
    with pytest.raises(TypeError):
        hash(corvane.SkuType.SmallLeft)
    with pytest.raises(TypeError):
        corvane.LedMode.Keep < corvane.LedMode.Blink
    with pytest.raises(TypeError):
        operator.index(corvane.Baudrate.Baud57600)
