"""The value classes of the corvane module: constructors, read-only fields, descriptions."""
import pytest

from qn_device_sdk import corvane as c

F = "\n          \t "  # the start of a field line in the multi-line descriptions
END = "\n      }"

SIGNATURES = {
    "SerialPortCfg": "(slave_id, baudrate)",
    "DeviceInfo": "(sku_type, serial_number, firmware_version)",
    "MotorStatusData": "(positions, speeds, currents, states)",
    "TouchSensorStatus": "(normal_force1, normal_force2, normal_force3, tangential_force1, tangential_force2, "
    "tangential_force3, tangential_direction1, tangential_direction2, tangential_direction3, self_close1, "
    "self_close2, mutual_close, status)",
    "LedInfo": "(color, mode)",
    "ButtonPressEvent": "(timestamp, button_id, press_state)",
    "ActionSequenceItem": "(index, duration, positions, speeds, strengths)",
    "ActionSequence": "(action_id, data)",
    "TurboConfig": "(interval, duration)",
}

FIELD_DOCS = {
    ("DeviceInfo", "sku_type"): "Hand SKU",
    ("DeviceInfo", "serial_number"): "Serial number",
    ("DeviceInfo", "firmware_version"): "Firmware version",
    ("MotorStatusData", "positions"): "Motor positions, [u8; 6]",
    ("MotorStatusData", "speeds"): "Motor speed",
    ("MotorStatusData", "currents"): "Motor current",
    ("MotorStatusData", "states"): "Motor PWM\nMotor state",
    ("SerialPortCfg", "slave_id"): "Slave ID for the protocol\n"
    "- For Protobuf protocol: range 10~254, default is 10, 254 is the broadcast address\n"
    "- For Modbus protocol: range 0~254, default is 1, 0 is the broadcast address (broadcast is only for control "
    "commands)",
    ("SerialPortCfg", "baudrate"): "Baud rate for the serial communication",
}


def item(index=1, duration=2, positions=(3,), speeds=(-4,), strengths=(5,)):
    return c.ActionSequenceItem(index, duration, positions, speeds, strengths)


def samples():
    return {
        "SerialPortCfg": c.SerialPortCfg(1, c.Baudrate.Baud115200),
        "DeviceInfo": c.DeviceInfo(c.SkuType.MediumRight, "SN1", "1.0"),
        "MotorStatusData": c.MotorStatusData([0] * 6, [0] * 6, [0] * 6, [0] * 6),
        "TouchSensorStatus": c.TouchSensorStatus(*range(13)),
        "LedInfo": c.LedInfo(c.LedColor.G, c.LedMode.Blink),
        "ButtonPressEvent": c.ButtonPressEvent(0, 0, c.PressState.Down),
        "ActionSequenceItem": item(),
        "ActionSequence": c.ActionSequence(c.ActionSequenceId.CustomGesture1, []),
        "TurboConfig": c.TurboConfig(3, 500),
    }


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_class_shape_and_read_only_fields(name):
    cls = getattr(c, name)
    obj = samples()[name]
    assert cls.__text_signature__ == SIGNATURES[name] and cls.__doc__ == ""
    fields = SIGNATURES[name][1:-1].split(", ")
    for field in fields + ["description"]:
        with pytest.raises(AttributeError):
            setattr(obj, field, getattr(obj, field))
        assert getattr(cls, field).__doc__ == FIELD_DOCS.get((name, field))
    if hasattr(cls, "desc"):
        assert obj.desc() == obj.description
        assert cls.desc.__text_signature__ == "($self)" and cls.desc.__doc__ is None
    # Identity semantics: no comparison or hash of their own.
    assert obj != samples()[name] and obj == obj
    hash(obj)
    with pytest.raises(TypeError):
        class Sub(cls):  # noqa: F841
            pass


def test_description_texts():
    cases = [
        (c.TurboConfig(3, 500), "TurboConfig { interval: 3, duration: 500 }"),
        (c.LedInfo(c.LedColor(2), c.LedMode(3)), "LedInfo { color: G, mode: Blink }"),
        (c.LedInfo(c.LedColor.RGB, c.LedMode.Blink0_5Hz), "LedInfo { color: RGB, mode: Blink0_5Hz }"),
        (c.ButtonPressEvent(0, 0, c.PressState(1)), "ButtonPressEvent { timestamp: 0, button_id: 0, press_state: Down }"),
        (c.ButtonPressEvent(-1, 7, getattr(c.PressState, "None")),
         "ButtonPressEvent { timestamp: -1, button_id: 7, press_state: None }"),
        (c.SerialPortCfg(1, c.Baudrate(0)), "SerialPortCfg { slave_id: 1, baudrate: Baud115200 }"),
        (c.DeviceInfo(c.SkuType.SmallLeft, "", "v1 \"x\""),
         'DeviceInfo { sku_type: SmallLeft, serial_number: , firmware_version: v1 "x" }'),
        (c.ActionSequence(c.ActionSequenceId(10), []), f"ActionSequence {{{F}action_id: CustomGesture1,{F}data: []{END}"),
        (item(7, 300, [1, 2], [-1, 32767], []),
         f"ActionSequenceItem {{{F}index: 7,{F}duration: 300,{F}positions: [1, 2],{F}speeds: [-1, 32767],"
         f"{F}strengths: []{END}"),
        (c.TouchSensorStatus(1, 2, 3, 4, 5, 6, 7, 8, 9, 4294967295, 11, 12, 1),
         f"TouchSensorStatus {{{F}normal_force1: 1, normal_force2: 2, normal_force3: 3,"
         f"{F}tangential_force1: 4, tangential_force2: 5, tangential_force3: 6,"
         f"{F}tangential_direction1: 7, tangential_direction2: 8, tangential_direction3: 9,"
         f"{F}self_close1: 4294967295, self_close2: 11, mutual_close: 12,{F}status: 1{END}"),
        (c.MotorStatusData([0, 55], [-128, 127], [1, -1, 0], [0, 1, 2, 3]),
         f"MotorStatusData {{{F}positions: [0, 55],{F}speeds: [-128, 127],{F}currents: [1, -1, 0],"
         f"{F}states: [Idle, Running, Stall, Idle],{END}"),
    ]
    for obj, text in cases:
        assert obj.description == text


def test_action_sequence_lists_its_items_descriptions():
    a, b = item(1), item(2, positions=[], speeds=[], strengths=[9, 9])
    seq = c.ActionSequence(c.ActionSequenceId.DefaultGestureFist, [a, b])
    assert seq.description == (
        f"ActionSequence {{{F}action_id: DefaultGestureFist,{F}data: [{a.description}, {b.description}]{END}"
    )
    first, second = seq.data, seq.data
    assert first is not second and first[0] is not second[0]
    assert [x.description for x in first] == [x.description for x in second]
    first.append(item())
    assert len(seq.data) == 2
    assert seq.action_id == c.ActionSequenceId.DefaultGestureFist and seq.action_id is not seq.action_id


def test_motor_status_fields_and_classification():
    m = c.MotorStatusData(bytes([0, 55]), (1, -2), [3], [0, 1, 2, 3, 255])
    assert m.positions == b"\x00\x37" and isinstance(m.positions, bytes)
    assert m.speeds == [1, -2] and m.currents == [3]
    assert m.states == [c.MotorState.Idle, c.MotorState.Running, c.MotorState.Stall, c.MotorState.Idle,
                        c.MotorState.Idle]
    assert all(type(s) is c.MotorState for s in m.states)

    zeros = [0] * 6
    assert c.MotorStatusData(zeros, zeros, zeros, zeros).is_idle
    assert not c.MotorStatusData(zeros, zeros, [0] * 5, zeros).is_idle
    assert not c.MotorStatusData(zeros, zeros, zeros, [0] * 7).is_idle
    assert c.MotorStatusData(zeros, [9] * 6, zeros, zeros).is_idle
    assert not c.MotorStatusData(zeros, zeros, zeros, [0, 0, 1, 0, 0, 0]).is_idle
    assert c.MotorStatusData(zeros, zeros, zeros, [3] * 6).is_idle  # 3 reads as Idle

    def positions(p):
        m = c.MotorStatusData(p, [], [], [])
        return m.is_opened, m.is_closed

    assert positions([55, 55, 99, 99, 99, 95]) == (False, True)
    assert positions([54, 55, 99, 99, 99, 95]) == (False, False)
    assert positions([55, 55, 99, 99, 99, 94]) == (False, False)
    assert positions([55, 55]) == (False, True)
    assert positions(zeros) == (True, False)
    assert positions([]) == (True, True)
    assert positions([0, 0, 0, 0, 0, 0, 7]) == (True, False)
    assert positions([255, 255, 255, 255, 255, 255, 0]) == (False, True)


def test_touch_sensor_status_classification():
    def status(s):
        t = c.TouchSensorStatus(*([0] * 12), s)
        return t.is_normal, t.is_abnormal

    assert status(0) == (True, False)
    assert status(1) == (False, True)
    assert status(2) == (False, False)


@pytest.mark.parametrize(
    "make, exc, argument",
    [
        (lambda: c.LedInfo(2, 3), TypeError, "color"),
        (lambda: c.LedInfo(c.LedColor.G, c.LedColor.G), TypeError, "mode"),
        (lambda: c.SerialPortCfg(256, c.Baudrate.Baud115200), OverflowError, None),
        (lambda: c.SerialPortCfg(1, 0), TypeError, "baudrate"),
        (lambda: c.ActionSequence(c.ActionSequenceId(10), [1]), TypeError, "data"),
        (lambda: c.ActionSequence(10, []), TypeError, "action_id"),
        (lambda: c.ActionSequenceItem(1, 2, "123", [], []), TypeError, "positions"),
        (lambda: c.ActionSequenceItem(256, 2, [], [], []), OverflowError, None),
        (lambda: c.ActionSequenceItem(1, 2, [], [40000], []), OverflowError, None),
        (lambda: c.MotorStatusData([], [128], [], []), OverflowError, None),
        (lambda: c.MotorStatusData([], [], [], [256]), OverflowError, None),
        (lambda: c.MotorStatusData([], [], [], ["0"]), TypeError, "states"),
        (lambda: c.TurboConfig(65536, 0), OverflowError, None),
        (lambda: c.TurboConfig(1.5, 0), TypeError, "interval"),
        (lambda: c.DeviceInfo(c.SkuType.MediumLeft, b"sn", ""), TypeError, "serial_number"),
        (lambda: c.ButtonPressEvent(2**31, 0, c.PressState.Up), OverflowError, None),
        (lambda: c.TouchSensorStatus(*([0] * 9), 2**32, 0, 0, 0), OverflowError, None),
        (lambda: c.TurboConfig(1), TypeError, None),
    ],
)
def test_constructor_errors(make, exc, argument):
    with pytest.raises(exc) as info:
        make()
    if argument is not None:
        assert str(info.value).startswith(f"argument '{argument}'")
    if exc is OverflowError:
        assert str(info.value) == "out of range integral type conversion attempted"


def test_keywords_tuples_and_empty_lists():
    i = c.ActionSequenceItem(strengths=(), speeds=(1,), positions=[], duration=65535, index=255)
    assert (i.index, i.duration, i.positions, i.speeds, i.strengths) == (255, 65535, [], [1], [])
    e = c.ButtonPressEvent(-2147483648, 2147483647, c.PressState.Up)
    assert (e.timestamp, e.button_id, e.press_state) == (-2147483648, 2147483647, c.PressState.Up)
    t = c.TurboConfig(duration=2, interval=1)
    assert (t.interval, t.duration) == (1, 2)
    cfg = c.SerialPortCfg(254, c.Baudrate.Baud460800)
    assert cfg.slave_id == 254 and cfg.baudrate == c.Baudrate.Baud460800 and type(cfg.baudrate) is c.Baudrate
