"""Argument extraction, conversion and fault handling, through real functions."""
import pytest

import qn_device_sdk as qn
from support import run_python

t = pytest.importorskip("_qn_testmod")


@pytest.mark.parametrize(
    "call,exc,text",
    [
        (lambda: qn.available_usb_ports(1), TypeError, "available_usb_ports() missing 1 required positional argument: 'pid'"),
        (lambda: qn.available_usb_ports(), TypeError, "available_usb_ports() missing 2 required positional arguments: 'vid' and 'pid'"),
        (lambda: qn.available_usb_ports(1, 2, 3), TypeError, "available_usb_ports() takes 2 positional arguments but 3 were given"),
        (lambda: qn.available_usb_ports(1, vid=2), TypeError, "available_usb_ports() got multiple values for argument 'vid'"),
        (lambda: qn.available_usb_ports(1, pud=2), TypeError, "available_usb_ports() got an unexpected keyword argument 'pud'"),
        (lambda: qn.available_usb_ports(-1, 2), OverflowError, "out of range integral type conversion attempted"),
        (lambda: qn.available_usb_ports(65536, 2), OverflowError, "out of range integral type conversion attempted"),
        (lambda: qn.available_usb_ports(2.0, 2), TypeError, "argument 'vid': 'float' object cannot be interpreted as an integer"),
        (lambda: qn.available_usb_ports("1", 2), TypeError, "argument 'vid': 'str' object cannot be interpreted as an integer"),
        (lambda: t.takes_three(), TypeError, "takes_three() missing 3 required positional arguments: 'a', 'b', and 'c'"),
        (lambda: t.takes_three(1, c=2), TypeError, "takes_three() missing 1 required positional argument: 'b'"),
        (lambda: t.takes_three(1, 2, 3, 4), TypeError, "takes_three() takes 3 positional arguments but 4 were given"),
        (lambda: t.takes_str(1, 2), TypeError, "takes_str() takes 1 positional arguments but 2 were given"),
        (lambda: t.takes_optional(1, 2), TypeError, "takes_optional() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: t.takes_three(1, 128, 3), OverflowError, "out of range integral type conversion attempted"),
        (lambda: t.takes_bool(1), TypeError, "argument 'flag': 'int' object cannot be converted to 'PyBool'"),
        (lambda: t.takes_str(b"x"), TypeError, "argument 'text': 'bytes' object cannot be converted to 'PyString'"),
        (lambda: t.takes_bytes(bytearray(b"x")), TypeError, "argument 'data': 'bytearray' object cannot be converted to 'PyBytes'"),
        (lambda: t.takes_u8_list("abc"), TypeError, "argument 'values': 'str' object cannot be taken as a list"),
        (lambda: t.takes_u8_list(5), TypeError, "argument 'values': 'int' object cannot be converted to 'Sequence'"),
        (lambda: t.takes_u8_list([1, 256]), OverflowError, "out of range integral type conversion attempted"),
        (lambda: t.takes_u8_list([1, "x"]), TypeError, "argument 'values': 'str' object cannot be interpreted as an integer"),
        (lambda: t.takes_u64(-1), OverflowError, None),
        (lambda: t.takes_counter(5), TypeError, "argument 'counter': 'int' object cannot be converted to 'Counter'"),
    ],
)
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text


def test_accepted_conversions():
    assert qn.available_usb_ports(vid=1027, pid=24577) == b"[]" or qn.available_usb_ports(vid=1027, pid=24577).startswith(b"[{")
    assert t.takes_bool(True) == "true" and t.takes_bool(False) == "false"
    assert t.takes_str("gr\u00fc\u00df") == "gr\u00fc\u00df"
    assert t.takes_bytes(b"") == 0 and t.takes_bytes(b"abc") == 3
    assert t.takes_u8_list((1, 2, 255)) == b"\x01\x02\xff"
    assert t.takes_u8_list(b"\x05\x06") == b"\x05\x06"
    assert t.takes_three(True, -128, 2**32 - 1) == 1 - 128 + 2**32 - 1
    assert t.takes_u64(2**64 - 1) == 2**64 - 1
    assert t.takes_optional() == "absent" and t.takes_optional(None) == "absent"
    assert t.takes_optional(["a", "b"]) == "a;b;"
    assert t.takes_optional(names=("x",)) == "x;"
    assert t.takes_tuple_result("10.0.0.2", 80) == ("10.0.0.2", 80)
    assert t.unit_result(1) is None


def test_a_lying_length_is_only_a_hint():
    # A sequence may claim any length; the items that iteration yields are what counts.
    class ClaimsHuge(list):
        def __len__(self):
            return 2**62

    class IndexedClaimsHuge:
        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            if i < 2:
                return f"n{i}"
            raise IndexError(i)

    assert t.takes_u8_list(ClaimsHuge([1, 2, 3])) == b"\x01\x02\x03"
    assert t.takes_optional(IndexedClaimsHuge()) == "n0;n1;"


# Python daemon threads inside a call of ours when the main thread exits: the interpreter ends
# each of them with a forced unwind as soon as it wants the interpreter lock back (here in a
# callback or a logging handler that released it), and the process must still exit normally.
_DAEMON_CALLS = {
    "callback": """
        def work():
            counter = t.Counter(0)
            while True:
                started.set()
                counter.call_back(lambda: time.sleep(0.0005))
    """,
    "logging handler": """
        class Slow(logging.Handler):
            def emit(self, record):
                time.sleep(0.0005)
        logging.getLogger().addHandler(Slow())
        def work():
            while True:
                started.set()
                t.log(1, "from a daemon thread")
    """,
}


@pytest.mark.parametrize("kind", sorted(_DAEMON_CALLS))
def test_daemon_threads_inside_calls_do_not_stop_the_exit(kind):
    code = """
        import logging, threading, time
        logging.basicConfig(level=logging.DEBUG, handlers=[logging.NullHandler()])
        import _qn_testmod as t
        started = threading.Event()
    """ + _DAEMON_CALLS[kind] + """
        for _ in range(4):
            threading.Thread(target=work, daemon=True).start()
        started.wait()
        time.sleep(0.05)
        print("exiting", flush=True)
    """
    for _ in range(3):
        proc = run_python(code, check=False)
        assert (proc.returncode, proc.stdout) == (0, "exiting\n"), proc.stderr
        assert "not rethrown" not in proc.stderr and "faulted" not in proc.stderr, proc.stderr


def test_numpy_bool_is_accepted():
    np = pytest.importorskip("numpy")
    assert t.takes_bool(np.bool_(True)) == "true"


def test_invalid_utf8_text_raises_the_interpreters_error():
    with pytest.raises(UnicodeEncodeError):
        t.takes_str("\ud800")


def test_type_error_cause_is_kept():
    class Index:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as inner:
                raise TypeError("bad index") from inner

    with pytest.raises(TypeError) as info:
        t.takes_u8_list([Index()])
    assert str(info.value) == "argument 'values': bad index"
    assert isinstance(info.value.__cause__, KeyError)


def test_fault_in_plain_call_raises_panic_exception_and_process_goes_on():
    with pytest.raises(BaseException) as info:
        t.fault()
    err = info.value
    assert type(err).__name__ == "PanicException"
    assert type(err).__bases__ == (BaseException,)
    assert not isinstance(err, Exception)
    assert "index out of bounds" in str(err)
    with pytest.raises(BaseException) as info:
        t.fault_without_text()
    assert type(info.value).__name__ == "PanicException"
    assert str(info.value)
    assert t.takes_str("still alive") == "still alive"


def test_borrow_conflicts():
    c = t.Counter(5)
    assert c.value == 5 and c.peek() == 5
    errors = []

    def reenter_exclusive():
        try:
            c.call_back(lambda: None)
        except RuntimeError as e:
            errors.append(str(e))

    def read_shared():
        try:
            c.peek()
        except RuntimeError as e:
            errors.append(str(e))
        try:
            t.takes_counter(c)
        except RuntimeError as e:
            errors.append(str(e))

    c.call_back(reenter_exclusive)
    c.call_back(read_shared)
    assert errors == ["Already borrowed", "Already mutably borrowed", "Already mutably borrowed"]
    # Every borrow was released: both kinds work again.
    assert c.call_back(lambda: 9) == 9
    assert c.peek() == 8


def test_class_metadata_and_no_constructor():
    assert t.Counter.__module__ == "builtins"
    assert t.Counter.__text_signature__ == "(start)"
    assert t.Counter.__doc__ == ""
    assert t.Counter.call_back.__text_signature__ == "($self, callback)"
    assert t.Counter.call_back.__doc__ is None
    sealed = t.make_sealed()
    assert type(sealed).__name__ == "Sealed"
    assert type(sealed).__doc__ is None
    with pytest.raises(TypeError, match="^No constructor defined for Sealed$"):
        type(sealed)()
    with pytest.raises(TypeError):
        type("Sub", (t.Counter,), {})
    with pytest.raises(AttributeError):
        t.Counter(1).value = 3
    with pytest.raises(AttributeError):
        t.Counter(1).anything = 3


def test_sixteen_bit_enumeration_without_constructor():
    Register = t.Register
    assert [k for k in vars(Register) if not k.startswith("_")] == ["None", "SetOta", "Position", "Last"]
    none = getattr(Register, "None")
    assert repr(none) == str(none) == "Register.None"
    assert repr(Register.Last) == "Register.Last" and int(Register.Last) == 65535
    assert not hasattr(Register, "int_value")
    assert Register.__doc__ is None
    with pytest.raises(TypeError, match="^No constructor defined for Register$"):
        Register(1010)
    made = t.register_of(1010)
    assert made == Register.Position and made is not Register.Position
    assert made is not t.register_of(1010)
    # Integers compare across the whole 16-bit width; anything else is simply unequal.
    for other, equal in [(1010, True), (1011, False), (1010 + 65536, False), (-1, False), (1010.0, False),
                         (Register.SetOta, False), (Register.Position, True)]:
        assert (made == other) is equal, other
        assert (made != other) is (not equal), other
    assert Register.Last == 65535 and Register.Last != 65536
    with pytest.raises(TypeError):
        hash(made)
    with pytest.raises(TypeError):
        made < 2000
