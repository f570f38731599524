"""What is particular to the hand's register map RegisterAddress: 102 addresses of 16 bits, and no
constructor. The pattern all enumeration classes share, the hand's thirteen 8-bit classes and
RegisterAddress included, is tested in test_enumerations.py."""
import pytest

from enumerations import REGISTERS
from qn_device_sdk import corvane

RA = corvane.RegisterAddress


def test_register_map_is_102_distinct_addresses():
    assert len(REGISTERS) == 102
    assert len({a for _, a in REGISTERS}) == 102


def test_register_address_has_no_constructor_and_no_int_value():
    for args in [(), (1010,)]:
        with pytest.raises(TypeError, match="^No constructor defined for RegisterAddress$"):
            RA(*args)
    assert not hasattr(RA.Position, "int_value")
    assert RA.__text_signature__ is None and RA.__doc__ is None


def test_register_address_compares_with_sixteen_bit_integers():
    assert RA.GetTouchFwVersion == 4200 and RA.SetOta == 900
    assert RA.GetTouchFwVersion != 4200 + 65536 and RA.GetTouchFwVersion != 4200 - 65536
    assert RA.Baudrate != corvane.Baudrate.Baud57600
