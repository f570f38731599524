"""The module entry, the module body and the module's shape as Python sees it."""
import sys

import pytest

import qn_device_sdk
from support import run_python, run_captured

TOP_ORDER = [
    "MsgType", "NoiseTypes", "DownsamplingOperations", "MessageParser", "MessageStream",
    "PyTcpClient", "PyTcpStream", "PySerialStream", "LowPassFilter", "HighPassFilter",
    "BandPassFilter", "BandStopFilter", "get_bytes", "apply_downsampling",
    "set_env_noise_filter_cfg", "remove_env_noise", "available_usb_ports",
    "ble", "eeg_cap", "edu", "armband", "corvane",
]
CHILDREN = ["ble", "eeg_cap", "edu", "armband", "corvane"]


def is_in_order(names, reference):
    positions = [reference.index(n) for n in names]
    return positions == sorted(positions)


def test_top_all_lists_built_rows_in_table_order():
    names = qn_device_sdk.__all__
    assert isinstance(names, list)
    assert set(names) <= set(TOP_ORDER)
    assert is_in_order(names, TOP_ORDER)
    # Rows that exist from the start.
    for required in ["MsgType", "get_bytes", "available_usb_ports", *CHILDREN]:
        assert required in names
    for name in names:
        assert hasattr(qn_device_sdk, name)
    assert qn_device_sdk.__doc__ == ""


@pytest.mark.parametrize("child", CHILDREN)
def test_children_are_attributes_not_sys_modules(child):
    module = getattr(qn_device_sdk, child)
    assert module.__name__ == child
    assert f"qn_device_sdk.{child}" not in sys.modules
    with pytest.raises(ImportError):
        __import__(f"qn_device_sdk.{child}")


def test_from_import_of_child_works_and_armband_is_empty():
    from qn_device_sdk import ble, armband  # noqa: F401

    assert not hasattr(armband, "__all__")
    assert set(vars(armband)) == {"__name__", "__doc__", "__package__", "__loader__", "__spec__"}


@pytest.mark.parametrize("name,signature", [("get_bytes", "()"), ("available_usb_ports", "(vid, pid)")])
def test_function_metadata(name, signature):
    fn = getattr(qn_device_sdk, name)
    assert fn.__module__ == "qn_device_sdk"
    assert fn.__doc__ is None
    assert fn.__text_signature__ == signature
    assert fn.__name__ == name


def test_get_bytes():
    assert qn_device_sdk.get_bytes() == "hello_python"
    with pytest.raises(TypeError):
        qn_device_sdk.get_bytes(1)


def test_version_line_once_with_debug_logging_and_reimport_returns_same_module():
    records, value = run_captured(
        """
        logging.basicConfig(level=logging.DEBUG, handlers=[_Capture()])
        import qn_device_sdk as first
        del sys.modules["qn_device_sdk"]
        import qn_device_sdk as second
        dump(first is second)
        """
    )
    assert value is True
    version = [r for r in records if r[4] == "qn_device_sdk version: 0.1.0"]
    assert len(version) == 1
    name, levelno, pathname, lineno, _ = version[0]
    assert name == "qn_device_sdk.python.py_mod"
    assert levelno == 20
    assert pathname.endswith("py_mod.cpp")
    assert lineno > 0


def test_default_logging_drops_version_line_and_target_stays_at_warn():
    records, _ = run_captured(
        """
        import qn_device_sdk
        logging.basicConfig(level=logging.DEBUG, handlers=[_Capture()])
        qn_device_sdk.get_bytes()
        dump()
        """
    )
    # The target cached Warn at import time: neither the version line nor "data len" arrives.
    assert [r for r in records if r[0] == "qn_device_sdk.python.py_mod"] == []


def test_get_bytes_logs_data_len():
    records, value = run_captured(
        """
        logging.basicConfig(level=logging.DEBUG, handlers=[_Capture()])
        import qn_device_sdk
        dump(qn_device_sdk.get_bytes())
        """
    )
    assert value == "hello_python"
    assert ["qn_device_sdk.python.py_mod", 20, "data len: 108"] in [[r[0], r[1], r[4]] for r in records]


def test_second_interpreter_gets_import_error_and_process_survives():
    proc = run_python(
        """
        import qn_device_sdk
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            import _interpreters as interpreters
        interp = interpreters.create()
        code = (
            "try:\\n"
            "    import qn_device_sdk\\n"
            "    print('imported')\\n"
            "except ImportError as e:\\n"
            "    print('ImportError:', e)\\n"
        )
        interpreters.run_string(interp, code)
        interpreters.destroy(interp)
        print("survived", qn_device_sdk.get_bytes())
        """
    )
    assert "ImportError: " in proc.stdout
    assert "sub-interpreters" in proc.stdout
    assert "survived hello_python" in proc.stdout


def test_only_two_symbols_exported():
    import subprocess

    out = subprocess.run(["nm", "-D", "--defined-only", qn_device_sdk.__file__], capture_output=True, text=True, check=True).stdout
    symbols = sorted(line.split()[-1] for line in out.splitlines() if line.split()[1] in "TDBRV")
    assert symbols == ["PyInit_qn_device_sdk", "disconnect_ble"]


def test_import_without_logging_fails_with_panic_and_a_later_import_succeeds():
    proc = run_python(
        """
import sys
sys.modules["logging"] = None  # makes `import logging` fail
try:
    import qn_device_sdk
except BaseException as e:
    print("first:", type(e).__name__, type(e).__bases__[0].__name__, e)
assert "qn_device_sdk" not in sys.modules
del sys.modules["logging"]
import qn_device_sdk
print("second:", qn_device_sdk.get_bytes(), qn_device_sdk.__all__[0])
"""
    )
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("first: PanicException BaseException Failed to initialize python logging")
    assert "logging" in lines[0][len("first: PanicException BaseException Failed to initialize python logging"):]
    # No sink was installed by the failed attempt, so the next one builds the module.
    assert lines[1] == "second: hello_python MsgType"
