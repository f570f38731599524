"""MsgType as every enumeration class behaves."""
import pytest

from qn_device_sdk import MsgType

MEMBERS = [
    ("Fendrel", 0), ("Pallowen", 1), ("Trevalin", 3), ("TrevalinV1_5", 4), ("Ostrell", 5),
    ("OstrellV2", 6), ("Quendar", 2), ("Vesk", 7), ("JUX", 8), ("Mirrel", 9), ("Corvane", 10),
    ("Sondral", 11), ("Kesto", 12), ("Ambrel", 13), ("Lirrow", 15), ("Zephal", 16),
]


def test_members_in_declaration_order_with_values():
    names = [k for k in vars(MsgType) if not k.startswith("_") and k != "int_value"]
    assert names == [n for n, _ in MEMBERS]
    for name, value in MEMBERS:
        member = getattr(MsgType, name)
        assert member.int_value == value and int(member) == value
        assert repr(member) == str(member) == f"MsgType.{name}"
        assert MsgType(value) == member and MsgType(value=value) == member


def test_identity_rules():
    assert MsgType.Sondral is MsgType.Sondral
    assert MsgType(11) == MsgType.Sondral and MsgType(11) is not MsgType.Sondral
    assert MsgType(11) is not MsgType(11)


@pytest.mark.parametrize(
    "left,right,equal",
    [
        (MsgType.Kesto, 12, True), (MsgType.Kesto, 13, False), (MsgType.Pallowen, True, True),
        (MsgType.Kesto, 300, False), (MsgType.Kesto, -1, False), (MsgType.Kesto, 12.0, False),
        (MsgType.Kesto, "12", False), (MsgType.Kesto, MsgType.Sondral, False),
    ],
)
def test_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


@pytest.mark.parametrize("value", [14, -1, 17, 255, 267, 2**31 - 1])
def test_constructor_refuses_non_members(value):
    with pytest.raises(ValueError, match=f"^{value} is not a valid MsgType$"):
        MsgType(value)


def test_constructor_argument_errors():
    with pytest.raises(TypeError, match="^argument 'value': "):
        MsgType(11.0)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        MsgType(2**40)
    with pytest.raises(TypeError, match=r"^MsgType.__new__\(\) missing 1 required positional argument: 'value'$"):
        MsgType()


def test_no_hash_no_ordering_no_subclass_and_truthy():
    with pytest.raises(TypeError):
        hash(MsgType.Kesto)
    with pytest.raises(TypeError):
        {MsgType.Kesto: 1}
    with pytest.raises(TypeError):
        MsgType.Kesto < 13
    with pytest.raises(TypeError):
        type("Sub", (MsgType,), {})
    assert bool(MsgType.Fendrel) is True
    with pytest.raises(TypeError):
        [0, 1][MsgType.Pallowen]


def test_type_metadata():
    assert MsgType.__module__ == "builtins"
    assert MsgType.__name__ == MsgType.__qualname__ == "MsgType"
    assert MsgType.__text_signature__ == "(value)"
    assert MsgType.__doc__ == ""
    with pytest.raises(AttributeError):
        MsgType.Kesto.int_value = 3
