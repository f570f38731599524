"""The pattern every enumeration class follows, tested once over the catalogue of all of them:
members and values, repr, construction and its refusals, comparison, and what the classes do not
define (hash, ordering, index, subclassing). What is particular to a class stays in its own file.

Constructors accept exactly a member's value; every other integer in the signed 32-bit range is
refused with ValueError "{value} is not a valid {Class}". Comparisons take integers of the class's
value width (8 bits, 16 for RegisterAddress) and members of the same class only."""
import operator

import pytest

import qn_device_sdk
from enumerations import BY_MODULE, WIDE

OVERFLOW_TEXT = "out of range integral type conversion attempted"


def module_of(module_name):
    return qn_device_sdk if module_name is None else getattr(qn_device_sdk, module_name)


def _table():
    rows = []
    for module_name, classes in BY_MODULE.items():
        for name, members in classes.items():
            rows.append(pytest.param(module_name, name, members, 8, id=f"{module_name or 'qn_device_sdk'}.{name}"))
    for (module_name, name), members in WIDE.items():
        rows.append(pytest.param(module_name, name, members, 16, id=f"{module_name}.{name}"))
    return rows


ALL = _table()
# The classes with a constructor (all but RegisterAddress).
CONSTRUCTED = [row for row in ALL if row.values[3] == 8]


class Index:
    """An integer in disguise: an object with __index__ only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def classes_with_value(value, besides):
    """A member of value `value` from every other class that has one."""
    out = []
    for module_name, classes in BY_MODULE.items():
        for name, members in classes.items():
            cls = getattr(module_of(module_name), name)
            if cls is besides:
                continue
            out += [getattr(cls, m) for m, v in members if v == value]
    return out


def first_members(besides):
    """The first member of every class but `besides`."""
    out = []
    for row in ALL:
        cls = getattr(module_of(row.values[0]), row.values[1])
        if cls is not besides:
            out.append(getattr(cls, row.values[2][0][0]))
    return out


def test_the_catalogue_names_every_enumeration_class():
    found = set()
    for module_name in BY_MODULE:
        module = module_of(module_name)
        for attr in dir(module):
            obj = getattr(module, attr)
            if isinstance(obj, type) and any(isinstance(v, obj) for v in vars(obj).values()):
                found.add((module_name, attr))
    listed = {(row.values[0], row.values[1]) for row in ALL}
    assert found == listed
    assert len(listed) == 32


@pytest.mark.parametrize("module_name, name, members, width", ALL)
def test_members_in_declaration_order_with_their_values_and_reprs(module_name, name, members, width):
    cls = getattr(module_of(module_name), name)
    assert [(k, int(v)) for k, v in vars(cls).items() if isinstance(v, cls)] == members
    assert len({v for _, v in members}) == len(members)
    for member, value in members:
        attr = getattr(cls, member)
        assert type(attr) is cls
        assert getattr(cls, member) is attr  # one object per class attribute
        assert int(attr) == value
        assert repr(attr) == str(attr) == f"{name}.{member}"
        assert bool(attr) is True  # no truth test of its own, value 0 included
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == name
    assert str(cls) == f"<class 'builtins.{name}'>"


@pytest.mark.parametrize("module_name, name, members, width", CONSTRUCTED)
def test_int_value_is_a_read_only_getter(module_name, name, members, width):
    cls = getattr(module_of(module_name), name)
    for member, value in members:
        attr = getattr(cls, member)
        assert attr.int_value == value and type(attr.int_value) is int
        with pytest.raises(AttributeError):
            attr.int_value = value
    assert cls.__doc__ == ""
    assert cls.__text_signature__ == "(value)"


@pytest.mark.parametrize("module_name, name, members, width", CONSTRUCTED)
def test_construction_takes_exactly_a_members_value(module_name, name, members, width):
    cls = getattr(module_of(module_name), name)
    for member, value in members:
        attr = getattr(cls, member)
        for made in (cls(value), cls(value=value)):
            assert type(made) is cls
            assert made == attr and not (made != attr)
            assert made is not attr  # a new object, never the class attribute
            assert made.int_value == value
            assert repr(made) == f"{name}.{member}"
        assert cls(value) is not cls(value)
        # bool is an int: True and False stand for 1 and 0.
        if value in (0, 1):
            assert cls(bool(value)) == attr
    assert getattr(cls, members[0][0]) is getattr(cls, members[0][0])


@pytest.mark.parametrize("module_name, name, members, width", CONSTRUCTED)
def test_every_other_value_is_refused(module_name, name, members, width):
    cls = getattr(module_of(module_name), name)
    values = {v for _, v in members}
    # Every value around the byte range, the low-byte and 16-bit aliases of each member (no
    # selection by the low byte), and the ends of the signed 32-bit range.
    probes = set(range(-300, 600)) | {v + k for v in values for k in (256, 512, 65536, -256)}
    probes |= {2**31 - 1, -(2**31), 2**16, 2**16 - 1, 2**24}
    wrong = []
    for bad in sorted(probes - values):
        try:
            made = cls(bad)
        except ValueError as e:
            if str(e) != f"{bad} is not a valid {name}":
                wrong.append((bad, str(e)))
        except Exception as e:  # noqa: BLE001  (any other exception is a wrong answer too)
            wrong.append((bad, repr(e)))
        else:
            wrong.append((bad, f"made {made!r}"))
    assert wrong == []


@pytest.mark.parametrize("module_name, name, members, width", CONSTRUCTED)
def test_constructor_argument_errors(module_name, name, members, width):
    cls = getattr(module_of(module_name), name)
    for big in (2**31, -(2**31) - 1, 2**40, -(2**40), 2**62):
        with pytest.raises(OverflowError) as info:
            cls(big)
        assert str(info.value) == OVERFLOW_TEXT, big
    for huge in (2**64, -(2**64), 2**100):
        with pytest.raises(OverflowError):
            cls(huge)
    other = classes_with_value(members[0][1], cls)[0]
    for bad, type_name in [(1.0, "float"), (float(members[-1][1]), "float"), ("1", "str"), (b"1", "bytes"),
                           (None, "NoneType"), (other, f"builtins.{type(other).__name__}")]:
        with pytest.raises(TypeError) as info:
            cls(bad)
        assert str(info.value) == f"argument 'value': '{type_name}' object cannot be interpreted as an integer"
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == f"{name}.__new__() missing 1 required positional argument: 'value'"
    with pytest.raises(TypeError) as info:
        cls(members[0][1], members[0][1])
    assert str(info.value) == f"{name}.__new__() takes 1 positional arguments but 2 were given"
    with pytest.raises(TypeError) as info:
        cls(valu=members[0][1])
    assert str(info.value) == f"{name}.__new__() got an unexpected keyword argument 'valu'"


def equality(left, right, expected, where):
    """Both operators, both operand orders."""
    got = [left == right, right == left, left != right, right != left]
    assert got == [expected, expected, not expected, not expected], where


@pytest.mark.parametrize("module_name, name, members, width", ALL)
def test_equality_with_members_integers_and_everything_else(module_name, name, members, width):
    cls = getattr(module_of(module_name), name)
    wrap = 1 << width
    for member, value in members:
        attr = getattr(cls, member)
        for other_member, other_value in members:
            equality(attr, getattr(cls, other_member), other_value == value, (member, other_member))
        equality(attr, value, True, (member, "its value"))
        equality(attr, Index(value), True, (member, "an __index__ object"))
        equality(attr, True, value == 1, (member, True))
        equality(attr, False, value == 0, (member, False))
        for number in (value - 1, value + 1, value + wrap, value - wrap, value + 2 * wrap, -1, wrap, 2**40):
            equality(attr, number, False, (member, number))
        equality(attr, Index(value + wrap), False, (member, "an __index__ object beyond the width"))
        for unlike in (float(value), str(value), None, [value], object()):
            equality(attr, unlike, False, (member, unlike))
        # A member of another class never equals, even with the same value.
        for foreign in classes_with_value(value, cls) + first_members(besides=cls):
            equality(attr, foreign, False, (member, foreign))


@pytest.mark.parametrize("module_name, name, members, width", ALL)
def test_no_ordering_hash_index_or_subclass(module_name, name, members, width):
    cls = getattr(module_of(module_name), name)
    attr = getattr(cls, members[0][0])
    for op in (operator.lt, operator.le, operator.gt, operator.ge):
        for other in (attr, members[0][1], getattr(cls, members[-1][0])):
            with pytest.raises(TypeError):
                op(attr, other)
    with pytest.raises(TypeError):
        hash(attr)
    with pytest.raises(TypeError):
        {attr: 1}
    with pytest.raises(TypeError):
        {attr}
    with pytest.raises(TypeError):
        operator.index(attr)
    with pytest.raises(TypeError):
        [0, 1][attr]
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
