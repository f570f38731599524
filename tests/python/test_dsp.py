"""Signal processing as Python sees it: the Butterworth filter classes, the process-wide filter
banks, downsampling and the amplitude spectrum.

numpy and scipy serve as independent oracles; the coefficient formulas and recurrences are also
re-derived here in plain Python floats, which must agree with the module bit for bit.
"""

import array
import math
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
import scipy.signal

import qn_device_sdk
from qn_device_sdk import (
    BandPassFilter,
    BandStopFilter,
    DownsamplingOperations,
    HighPassFilter,
    LowPassFilter,
    NoiseTypes,
    apply_downsampling,
    remove_env_noise,
    set_env_noise_filter_cfg,
)

eeg_cap = qn_device_sdk.eeg_cap

BAND_ORDER_ERROR = "ERROR: Lower half-power frequency is smaller than higher half-power frequency"
R = 0.7071067811865475


def panic_message(fn, *args, **kwargs):
    """Runs a call that must fail with the native-fault exception; returns its text."""
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)
    assert type(info.value).__name__ == "PanicException", repr(info.value)
    assert not isinstance(info.value, Exception)
    return str(info.value)


def random_samples(n, seed):
    return np.random.default_rng(seed).standard_normal(n).tolist()


def same_floats(got, expected):
    """Bit-for-bit equality of two float lists (NaN equal to NaN, -0.0 distinct from 0.0)."""
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert type(g) is float
        assert math.copysign(1.0, g) == math.copysign(1.0, e)
        assert g == e or (math.isnan(g) and math.isnan(e)), (g, e)


# --------------------------------------------------------------------------------------------
# Filter classes: coefficients and recurrences re-derived in Python floats


def second_order(fs, f, high):
    c = math.tan((f * math.pi) / fs)
    c2 = c * c
    t = (c + c) * R
    e = (c2 + t) + 1.0
    a = 1.0 / e if high else c2 / e
    return {"a": a, "d1": ((1.0 - c2) + (1.0 - c2)) / e, "d2": -((c2 - t) + 1.0) / e}


def band(fs, fl, fu, stop):
    q = math.cos(((fl + fu) * math.pi) / fs) / math.cos(((fu - fl) * math.pi) / fs)
    b = math.tan(((fu - fl) * math.pi) / fs)
    b2, q2, br = b * b, q * q, b * R
    s_ = (b2 + (b + b) * R) + 1.0
    q4 = q * 4.0
    out = {
        "a": 1.0 / s_ if stop else b2 / s_,
        "d1": ((br + 1.0) * q4) / s_,
        "d2": (((b2 - (q2 + q2)) - 1.0) * 2.0) / s_,
        "d3": (q4 * (1.0 - br)) / s_,
        "d4": -((b2 - (b + b) * R) + 1.0) / s_,
    }
    if stop:
        out["r"] = q4
        out["s"] = (q2 * 4.0) + 2.0
    return out


def reference_run(kind, c, xs):
    """The per-sample recurrences in the grouping the sections use."""
    w = [0.0] * 5
    ys = []
    for x in xs:
        if kind in ("low", "high"):
            w0 = x + (c["d1"] * w[1] + c["d2"] * w[2])
            if kind == "low":
                y = c["a"] * (w[2] + ((w[1] + w[1]) + w0))
            else:
                y = c["a"] * (w[2] + (w0 - (w[1] + w[1])))
            w = [w0, w0, w[1], 0.0, 0.0]
        else:
            w0 = x + (((c["d1"] * w[1] + c["d2"] * w[2]) + c["d3"] * w[3]) + c["d4"] * w[4])
            if kind == "pass":
                y = c["a"] * (w[4] + (w0 - (w[2] + w[2])))
            else:
                y = c["a"] * (w[4] + (((w0 - c["r"] * w[1]) + c["s"] * w[2]) - c["r"] * w[3]))
            w = [w0, w0, w[1], w[2], w[3]]
        ys.append(y)
    return ys


FILTER_CASES = [
    # (class, constructor args, kind, coefficients, scipy design)
    (LowPassFilter, (250.0, 10.0), "low", second_order(250.0, 10.0, False), (10.0, "lowpass")),
    (LowPassFilter, (1000.0, 123.4), "low", second_order(1000.0, 123.4, False), (123.4, "lowpass")),
    (HighPassFilter, (250.0, 10.0), "high", second_order(250.0, 10.0, True), (10.0, "highpass")),
    (HighPassFilter, (500.0, 0.5), "high", second_order(500.0, 0.5, True), (0.5, "highpass")),
    (BandPassFilter, (250.0, 30.0, 32.0), "pass", band(250.0, 30.0, 32.0, False), ([30.0, 32.0], "bandpass")),
    (BandPassFilter, (1000.0, 8.0, 13.0), "pass", band(1000.0, 8.0, 13.0, False), ([8.0, 13.0], "bandpass")),
    (BandStopFilter, (250.0, 49.0, 51.0), "stop", band(250.0, 49.0, 51.0, True), ([49.0, 51.0], "bandstop")),
    (BandStopFilter, (500.0, 59.0, 61.0), "stop", band(500.0, 59.0, 61.0, True), ([59.0, 61.0], "bandstop")),
]
FILTER_IDS = [f"{c[0].__name__}{c[1]}" for c in FILTER_CASES]

FIELDS = {
    LowPassFilter: ["a", "d1", "d2", "w0", "w1", "w2"],
    HighPassFilter: ["a", "d1", "d2", "w0", "w1", "w2"],
    BandPassFilter: ["a", "d1", "d2", "d3", "d4", "w0", "w1", "w2", "w3", "w4"],
    BandStopFilter: ["a", "d1", "d2", "d3", "d4", "w0", "w1", "w2", "w3", "w4", "r", "s"],
}


def state(f):
    return [getattr(f, n) for n in FIELDS[type(f)]]


@pytest.mark.parametrize("cls,args,kind,coeffs,design", FILTER_CASES, ids=FILTER_IDS)
def test_coefficients_and_outputs_bit_exact(cls, args, kind, coeffs, design):
    f = cls(*args)
    for name, value in coeffs.items():
        assert getattr(f, name) == value, name
    assert all(getattr(f, n) == 0.0 for n in FIELDS[cls] if n.startswith("w"))
    xs = random_samples(300, seed=7)
    same_floats(f.filter(xs), reference_run(kind, coeffs, xs))
    x = 1.7
    assert cls(*args).filter([x]) == [coeffs["a"] * x]  # zero state: the first output is a*x


@pytest.mark.parametrize("cls,args,kind,coeffs,design", FILTER_CASES, ids=FILTER_IDS)
def test_agrees_with_scipy_whole_and_in_blocks(cls, args, kind, coeffs, design):
    wn, btype = design
    b, a = scipy.signal.butter(2, wn, btype, fs=args[0])
    xs = random_samples(4000, seed=11)
    expected = scipy.signal.lfilter(b, a, np.asarray(xs))
    whole = cls(*args).filter(xs)
    np.testing.assert_allclose(whole, expected, rtol=0, atol=1e-9)
    f = cls(*args)
    pieces = []
    for lo, hi in [(0, 1), (1, 1), (1, 999), (999, 2500), (2500, 4000)]:
        pieces += f.filter(xs[lo:hi])
    same_floats(pieces, whole)  # blocks continue one another exactly


def test_low_and_high_pass_examples():
    lp = LowPassFilter(250, 10)
    assert lp.a == pytest.approx(0.0133592000278565, rel=1e-14)
    assert lp.d1 == pytest.approx(1.64745998107698, rel=1e-14)
    assert lp.d2 == pytest.approx(-0.700896781188403, rel=1e-14)
    expected = [0.013359200027856503, 0.06208634750866553, 0.14635815270441407,
                0.25103987847173304, 0.3644329954168293]
    np.testing.assert_allclose(lp.filter([1.0] * 5), expected, rtol=1e-15, atol=0)
    # The step response settles at the input level.
    assert lp.filter([1.0] * 2000)[-1] == pytest.approx(1.0, abs=1e-12)

    hp = HighPassFilter(250, 10)
    assert (hp.d1, hp.d2) == (lp.d1, lp.d2)
    assert hp.a == pytest.approx(0.837089190566345, rel=1e-14)

    fresh = LowPassFilter(250, 10)
    fresh.filter([1.0])
    assert (fresh.w0, fresh.w1, fresh.w2) == (1.0, 1.0, 0.0)


def test_band_filters_match_bank_defaults():
    notch50 = [0.965080986344734, 1.214493479318978, -2.2978033419137995, 1.1720716293477162,
               -0.9313816821269026, 1.2364584643335808, 2.382207383505539]
    notch60 = [0.965080986344734, 0.2467782611297855, -1.9441717846913507, 0.2381583792217435,
               -0.9313816821269026, 0.25124142285106943, 2.0157805631390575]
    impedance = [0.0006098547187172994, 2.796465747851274, -3.8845937646265196,
                 2.698786137029781, -0.9313816821269026]
    coeff_names = ["a", "d1", "d2", "d3", "d4", "r", "s"]
    f50, f60 = BandStopFilter(250, 49, 51), BandStopFilter(250, 59, 61)
    assert [getattr(f50, n) for n in coeff_names] == notch50
    assert [getattr(f60, n) for n in coeff_names] == notch60
    bp = BandPassFilter(250, 30, 32)
    np.testing.assert_allclose([getattr(bp, n) for n in coeff_names[:5]], impedance, rtol=4e-16 * 8, atol=0)


@pytest.mark.parametrize(
    "cls,args",
    [(BandPassFilter, (250, 30, 30)), (BandStopFilter, (250, 32, 30)), (BandPassFilter, (250, 31, -1))],
)
def test_band_order_refused(cls, args):
    assert panic_message(cls, *args) == BAND_ORDER_ERROR


def test_band_with_nan_frequency_is_made_with_nan_coefficients():
    f = BandStopFilter(250, math.nan, 51)
    assert math.isnan(f.a) and math.isnan(f.r)
    assert math.isnan(f.filter([1.0])[0])


@pytest.mark.parametrize("cls", [LowPassFilter, HighPassFilter, BandPassFilter, BandStopFilter])
def test_filter_empty_and_input_kinds(cls):
    args = (250.0, 20.0) if cls in (LowPassFilter, HighPassFilter) else (250.0, 20.0, 40.0)
    f = cls(*args)
    f.filter([0.5, -1.0, 2.0])
    before = state(f)
    assert f.filter([]) == [] and f.filter(()) == []
    assert state(f) == before

    class FloatLike:
        def __float__(self):
            return 2.5

    class IndexLike:
        def __index__(self):
            return 3

    class FloatSub(float):
        pass

    values = [1, 2.5, True, np.float64(-4.0), FloatLike(), IndexLike(), FloatSub(0.25), 1.5]
    as_floats = [1.0, 2.5, 1.0, -4.0, 2.5, 3.0, 0.25, 1.5]
    expected = cls(*args).filter(as_floats)
    kept = list(values)
    for source in [values, tuple(values), iter_as_sequence(values)]:
        same_floats(cls(*args).filter(source), expected)
    assert values == kept  # the caller's list is untouched
    for source in [range(5), array.array("d", [1.0, 2.0]), np.arange(6.0), [np.int32(4)]]:
        same_floats(cls(*args).filter(source), cls(*args).filter([float(v) for v in source]))


class UnreadableItems(array.array):
    """A buffer of doubles whose items cannot be taken one by one."""

    def __iter__(self):
        raise AssertionError("items read one by one")

    def __getitem__(self, i):
        raise AssertionError("items read one by one")


def double_buffers(values):
    """The same doubles in every kind of buffer the functions read from memory."""
    arr = np.array(values, dtype=np.float64)
    twice = np.repeat(arr, 2)
    backwards = np.array(values[::-1], dtype=np.float64)
    return {
        "ndarray": arr,
        "ndarray view with a step": twice[::2],
        "reversed ndarray view": backwards[::-1],
        "read-only ndarray": np.frombuffer(arr.tobytes(), dtype=np.float64),
        "explicit little-endian dtype": arr.astype("<f8"),
        "array('d')": array.array("d", values),
        "memoryview": memoryview(array.array("d", values)),
        "buffer whose items cannot be read one by one": UnreadableItems("d", values),
    }


@pytest.mark.parametrize("cls", [LowPassFilter, HighPassFilter, BandPassFilter, BandStopFilter])
def test_filters_read_double_buffers_from_memory(cls):
    args = (250.0, 20.0) if cls in (LowPassFilter, HighPassFilter) else (250.0, 20.0, 40.0)
    values = random_samples(300, seed=3) + [math.inf, -0.0, math.nan, 5e-324]
    expected = cls(*args).filter(values)
    for name, source in double_buffers(values).items():
        result = cls(*args).filter(source)
        assert type(result) is list, name
        same_floats(result, expected)


def test_bank_functions_fft_and_downsampling_read_double_buffers():
    values = random_samples(500, seed=4)
    set_env_noise_filter_cfg(NoiseTypes.FIFTY_AND_SIXTY, 250.0)
    expected_noise = remove_env_noise(values, 5)
    expected_band = eeg_cap.apply_impendance_filter(values, 6)
    expected_fft = eeg_cap.calculate_fft_data(values, 250.0)
    expected_mean = apply_downsampling(values, 10, DownsamplingOperations.Mean)
    for name, source in double_buffers(values).items():
        set_env_noise_filter_cfg(NoiseTypes.FIFTY_AND_SIXTY, 250.0)  # fresh bank state
        same_floats(remove_env_noise(source, 5), expected_noise)
        same_floats(eeg_cap.apply_impendance_filter(source, 6), expected_band)
        freqs, amps = eeg_cap.calculate_fft_data(source, 250.0)
        same_floats(freqs, expected_fft[0])
        same_floats(amps, expected_fft[1])
        same_floats(apply_downsampling(source, 10, DownsamplingOperations.Mean), expected_mean)


@pytest.mark.parametrize(
    "source",
    [
        np.arange(6, dtype=np.float32) / 3,
        np.arange(6, dtype=np.int64),
        np.arange(6.0).astype(">f8"),
        array.array("f", [0.1, 0.2]),
        array.array("q", [1, -2]),
        b"\x01\x02",
        bytearray(b"\x03"),
    ],
    ids=["float32", "int64", "big-endian float64", "array('f')", "array('q')", "bytes", "bytearray"],
)
def test_other_buffers_convert_item_by_item(source):
    # Not native doubles: each item goes through Python's float protocol, as for any sequence.
    same_floats(LowPassFilter(250.0, 20.0).filter(source),
                LowPassFilter(250.0, 20.0).filter([float(v) for v in source]))


def test_two_dimensional_array_is_refused_as_its_rows_are():
    f = BandStopFilter(250, 49, 51)
    f.filter([1.0, 2.0])
    before = state(f)
    rows = np.zeros((2, 3))
    with pytest.raises(TypeError) as as_rows:
        f.filter(list(rows))
    with pytest.raises(TypeError) as info:
        f.filter(rows)
    assert str(info.value) == str(as_rows.value)
    assert str(info.value).startswith("argument 'iter': ")
    assert state(f) == before


def iter_as_sequence(values):
    class Seq:
        def __len__(self):
            return len(values)

        def __getitem__(self, i):
            return values[i]

    return Seq()


@pytest.mark.parametrize(
    "iterable,text",
    [
        ("1.0", "argument 'iter': 'str' object cannot be taken as a list"),
        (5, "argument 'iter': 'int' object cannot be converted to 'Sequence'"),
        (None, "argument 'iter': 'NoneType' object cannot be converted to 'Sequence'"),
        ({1.0, 2.0}, "argument 'iter': 'set' object cannot be converted to 'Sequence'"),
        ([1.0, 2.0, "x"], "argument 'iter': must be real number, not str"),
        ((1.0, None), "argument 'iter': must be real number, not NoneType"),
    ],
)
def test_filter_argument_errors_leave_state(iterable, text):
    f = BandStopFilter(250, 49, 51)
    f.filter([1.0, 2.0])
    before = state(f)
    with pytest.raises(TypeError) as info:
        f.filter(iterable)
    assert str(info.value) == text
    assert state(f) == before


@pytest.mark.parametrize(
    "call,exc,text",
    [
        (lambda: LowPassFilter("250", 10), TypeError, "argument 'fs': must be real number, not str"),
        (lambda: HighPassFilter(250, None), TypeError, "argument 'fu': must be real number, not NoneType"),
        (lambda: BandPassFilter(250, 30, [32]), TypeError, "argument 'fu': must be real number, not list"),
        (lambda: BandStopFilter(250, fl=49), TypeError,
         "BandStopFilter.__new__() missing 1 required positional argument: 'fu'"),
        (lambda: LowPassFilter(250, 10, 3), TypeError,
         "LowPassFilter.__new__() takes 2 positional arguments but 3 were given"),
        (lambda: LowPassFilter(250, 10).filter(), TypeError,
         "LowPassFilter.filter() missing 1 required positional argument: 'iter'"),
        (lambda: LowPassFilter(250, 10).filter(iter=[1.0], x=1), TypeError,
         "LowPassFilter.filter() got an unexpected keyword argument 'x'"),
        (lambda: LowPassFilter(2**1100, 10), OverflowError, None),
    ],
)
def test_constructor_and_method_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert str(info.value) == text


def test_fields_are_read_only_and_in_record_order():
    for cls, names in FIELDS.items():
        getters = [k for k, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"]
        assert getters == names
    f = BandStopFilter(250, 49, 51)
    with pytest.raises(AttributeError):
        f.a = 1.0
    with pytest.raises(AttributeError):
        f.w0 = 1.0


class CallsBack:
    """A sequence whose iteration runs `action` when the second item is produced."""

    def __init__(self, action):
        self.action = action

    def __len__(self):
        return 3

    def __getitem__(self, i):
        return float(i)

    def __iter__(self):
        self.i = 0
        return self

    def __next__(self):
        if self.i >= 3:
            raise StopIteration
        self.i += 1
        if self.i == 2:
            self.action()
        return float(self.i)


class CallsBackOnFloat:
    def __init__(self, action):
        self.action = action

    def __float__(self):
        self.action()
        return 1.0


@pytest.mark.parametrize("wrap", [CallsBack, lambda act: [0.5, CallsBackOnFloat(act), 2.0]], ids=["iterator", "list-item"])
@pytest.mark.parametrize(
    "action,text",
    [
        (lambda f: f.filter([1.0]), "Already borrowed"),
        (lambda f: f.w0, "Already mutably borrowed"),
    ],
    ids=["filter", "getter"],
)
def test_reentrant_use_during_filter(wrap, action, text):
    f = LowPassFilter(250, 10)
    f.filter([3.0])
    before = state(f)
    with pytest.raises(RuntimeError) as info:
        f.filter(wrap(lambda: action(f)))
    assert str(info.value) == text
    assert state(f) == before
    # The borrow is released: the object works again and continues from the same state.
    ref = LowPassFilter(250, 10)
    ref.filter([3.0])
    assert f.filter([1.0, 2.0]) == ref.filter([1.0, 2.0])


def test_list_shrinking_during_conversion():
    # An item's __float__ empties the list being read: the conversion stops where iterating the
    # list would stop, without reading freed items.
    data = []

    class Shrinks:
        def __float__(self):
            data.clear()
            return 2.0

    data.extend([1.0, Shrinks(), 3.0, 4.0])
    out = LowPassFilter(250, 10).filter(data)
    assert out == LowPassFilter(250, 10).filter([1.0, 2.0])


# --------------------------------------------------------------------------------------------
# Process-wide filter banks


def test_fresh_process_banks_apply_fifty_then_sixty():
    script = textwrap.dedent(
        """
        import numpy as np
        import qn_device_sdk as q
        xs = np.random.default_rng(3).standard_normal(600).tolist()
        f50, f60 = q.BandStopFilter(250, 49, 51), q.BandStopFilter(250, 59, 61)
        expected = f60.filter(f50.filter(xs))
        got = q.remove_env_noise(xs[:250], 4) + q.remove_env_noise(xs[250:], 4)
        assert got == expected, "mains removal differs from chained band-stops"
        other = q.remove_env_noise(xs[:10], 5)
        assert other == expected[:10], "channels share state"
        band = q.eeg_cap.apply_impendance_filter(xs, 31)
        ref = q.BandPassFilter(250, 30, 32).filter(xs)
        assert np.max(np.abs(np.subtract(band, ref))) < 1e-9, "impedance band defaults"
        print("ok")
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def test_fifty_only_matches_new_band_stop():
    set_env_noise_filter_cfg(NoiseTypes.FIFTY, 250.0)
    xs = random_samples(500, seed=21)
    ref = BandStopFilter(250, 49, 51)
    expected = ref.filter(xs)
    got = remove_env_noise(xs[:123], 0) + remove_env_noise(xs[123:], 0)
    assert got == expected


def test_sixty_at_500_every_channel_reset_to_new_filters():
    set_env_noise_filter_cfg(NoiseTypes.FIFTY_AND_SIXTY, 250.0)
    for channel in range(32):
        remove_env_noise([1.0, -2.0, 3.0], channel)
        eeg_cap.apply_impendance_filter([1.0, -2.0, 3.0], channel)
    set_env_noise_filter_cfg(NoiseTypes.SIXTY, fs=500.0)
    xs = random_samples(64, seed=5)
    notch = BandStopFilter(500, 59, 61).filter(xs)
    band = BandPassFilter(500, 30, 32).filter(xs)
    for channel in range(32):
        assert remove_env_noise(xs, channel) == notch
        assert eeg_cap.apply_impendance_filter(xs, channel) == band


def test_reconfiguring_with_same_rate_restarts_state():
    set_env_noise_filter_cfg(NoiseTypes.FIFTY_AND_SIXTY, 250.0)
    xs = random_samples(100, seed=8)
    first = remove_env_noise(xs, 9)
    assert remove_env_noise(xs, 9) != first  # the state carried over
    set_env_noise_filter_cfg(NoiseTypes.FIFTY_AND_SIXTY, 250.0)
    assert remove_env_noise(xs, 9) == first


@pytest.mark.parametrize("fn", [remove_env_noise, eeg_cap.apply_impendance_filter], ids=["notch", "impedance"])
def test_channel_out_of_range_faults_and_banks_stay_usable(fn):
    set_env_noise_filter_cfg(NoiseTypes.FIFTY_AND_SIXTY, 250.0)
    xs = random_samples(40, seed=13)
    head = fn(xs[:20], 0)
    assert "32" in panic_message(fn, xs, 32)
    panic_message(fn, [], 32)
    panic_message(fn, [], 2**63)
    fn(xs, 31)  # the last channel exists
    # Channel 0 continues exactly where it was: the faulting calls changed nothing.
    set_env_noise_filter_cfg(NoiseTypes.FIFTY_AND_SIXTY, 250.0)
    whole = fn(xs, 0)
    set_env_noise_filter_cfg(NoiseTypes.FIFTY_AND_SIXTY, 250.0)
    assert fn(xs[:20], 0) == head == whole[:20]
    panic_message(fn, xs, 40)
    assert fn(xs[20:], 0) == whole[20:]


def test_empty_data_changes_no_state():
    set_env_noise_filter_cfg(NoiseTypes.FIFTY_AND_SIXTY, 250.0)
    xs = random_samples(30, seed=2)
    expected = remove_env_noise(xs, 3)
    set_env_noise_filter_cfg(NoiseTypes.FIFTY_AND_SIXTY, 250.0)
    assert remove_env_noise(xs[:10], 3) == expected[:10]
    assert remove_env_noise([], 3) == []
    assert eeg_cap.apply_impendance_filter((), 3) == []
    assert remove_env_noise(xs[10:], 3) == expected[10:]


@pytest.mark.parametrize(
    "call,exc,text",
    [
        (lambda: set_env_noise_filter_cfg(0, 250.0), TypeError,
         "argument 'noise_type': 'int' object cannot be converted to 'NoiseTypes'"),
        (lambda: set_env_noise_filter_cfg(DownsamplingOperations.Mean, 250.0), TypeError,
         "argument 'noise_type': 'DownsamplingOperations' object cannot be converted to 'NoiseTypes'"),
        (lambda: set_env_noise_filter_cfg(NoiseTypes.FIFTY, "250"), TypeError,
         "argument 'fs': must be real number, not str"),
        (lambda: remove_env_noise("abc", 0), TypeError, "argument 'data': 'str' object cannot be taken as a list"),
        (lambda: remove_env_noise([1.0], 0.0), TypeError,
         "argument 'channel': 'float' object cannot be interpreted as an integer"),
        (lambda: remove_env_noise([1.0], -1), OverflowError, "can't convert negative int to unsigned"),
        (lambda: eeg_cap.apply_impendance_filter([1.0, "x"], 0), TypeError,
         "argument 'data': must be real number, not str"),
        (lambda: eeg_cap.apply_impendance_filter(data=[1.0]), TypeError,
         "apply_impendance_filter() missing 1 required positional argument: 'channel'"),
    ],
)
def test_bank_argument_errors_change_nothing(call, exc, text):
    set_env_noise_filter_cfg(NoiseTypes.FIFTY, 250.0)
    xs = random_samples(20, seed=4)
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc and str(info.value) == text
    # Still FIFTY at 250 Hz with zero state: the failed call changed nothing.
    assert remove_env_noise(xs, 0) == BandStopFilter(250, 49, 51).filter(xs)
    assert eeg_cap.apply_impendance_filter(xs, 0) == BandPassFilter(250, 30, 32).filter(xs)


# --------------------------------------------------------------------------------------------
# Downsampling

Op = DownsamplingOperations


@pytest.mark.parametrize(
    "data,window,op,expected",
    [
        ([1, 2, 3, 4, 5, 6, 7], 3, Op.Mean, [2.0, 5.0]),
        ([1, 2, 3], 4, Op.Mean, []),
        ([], 1, Op.Sum, []),
        ([3, 1, 2, 4], 4, Op.Median, [2.5]),
        ([3, 1, 2, 4, 9, 7], 3, Op.Median, [2.0, 7.0]),
        ([3.5, -1.0, math.nan], 1, Op.Median, [3.5, -1.0, math.nan]),
        ([1, 5, 3, 2], 2, Op.Extremes, [1.0, 5.0, 2.0, 3.0]),
        ([-0.0, -0.0], 2, Op.Sum, [-0.0]),
        ([-0.0, -0.0], 2, Op.Mean, [0.0]),
        ([0.0, -0.0], 2, Op.Max, [-0.0]),
        ([0.0, -0.0], 2, Op.Min, [0.0]),
        ([1.0, math.nan], 1, Op.Max, [1.0, math.nan]),
        ([1, 2, 3, 4, 5, 6], 3, Op.First, [1.0, 4.0]),
        ([1, 2, 3, 4, 5, 6], 3, Op.Last, [3.0, 6.0]),
        ([1.0, math.inf, 2.0, 3.0], 2, Op.Mean, [math.inf, 2.5]),
    ],
)
def test_downsampling_examples(data, window, op, expected):
    same_floats(apply_downsampling(data, window, op), expected)


def test_downsampling_against_oracles():
    xs = random_samples(1003, seed=17)
    for w in (1, 2, 5, 8):
        windows = [xs[i * w:(i + 1) * w] for i in range(len(xs) // w)]
        same_floats(apply_downsampling(xs, w, Op.Mean), [sum(win) / w for win in windows])
        same_floats(apply_downsampling(xs, w, Op.Sum), [sum(win, -0.0) for win in windows])
        same_floats(apply_downsampling(xs, w, Op.Median), [float(np.median(win)) for win in windows])
        same_floats(apply_downsampling(xs, w, Op.Max), [max(win) for win in windows])
        same_floats(apply_downsampling(xs, w, Op.Min), [min(win) for win in windows])
        same_floats(apply_downsampling(xs, w, Op.Extremes),
                    [v for win in windows for v in (min(win), max(win))])
    # Medians with repeated values
    data = [2.0, 2.0, 1.0, 2.0, 5.0, 5.0, 5.0, 1.0]
    assert apply_downsampling(data, 4, Op.Median) == [2.0, 5.0]


def selection_median(win):
    """The median by the selection procedure itself: partition around the middle element, the
    equal and the unordered (NaN) joining neither side. It settles what the value alone does not:
    a NaN's effect, and which zero comes out."""
    def rank(xs, k):
        while len(xs) > 1:
            p = xs[len(xs) // 2]
            lows, highs = [v for v in xs if v < p], [v for v in xs if v > p]
            if k < len(lows):
                xs = lows
            elif k < len(xs) - len(highs):
                return p
            else:
                k, xs = k - (len(xs) - len(highs)), highs
        return xs[0]
    w = len(win)
    return rank(win, w // 2) if w % 2 else (rank(win, w // 2 - 1) + rank(win, w // 2)) * 0.5


def test_median_with_nan_and_signed_zeros_follows_the_selection():
    rng = np.random.default_rng(104)
    pool = [math.nan, -0.0, 0.0, -1.0, 1.0, 2.0, -0.0, 0.0]
    for w in range(2, 33):
        xs = [pool[i] for i in rng.integers(0, len(pool), 40 * w)]
        same_floats(apply_downsampling(xs, w, Op.Median),
                    [selection_median(xs[i:i + w]) for i in range(0, len(xs), w)])


def middle_pivot_killer(n):
    """A window on which partitioning around the middle element removes one element per round."""
    window = [0.0] * n
    c = n // 2
    for t in range(n):
        out = (t + 1) // 2
        right = (n % 2 == 0) == (t % 2 == 0)
        window[c + out if right else c - out] = float(n - 1 - t // 2 if t % 2 == 0 else t // 2)
    return window


def with_nan(window, at=0):
    return window[:at] + [math.nan] + window[at + 1:]


def with_both_zeros(window):
    middle = len(window) // 2
    return [-0.0 if v == middle - 1 else v - middle for v in window]


def with_both_zeros_and_nan(window):
    window = with_both_zeros(window)
    return with_nan(window, window.index(min(window)))


@pytest.mark.parametrize("shape", [with_nan, with_both_zeros, with_both_zeros_and_nan],
                         ids=["one NaN", "zeros of both signs", "both"])
def test_median_of_crafted_windows_with_nan_or_both_zeros(shape):
    # Small enough for the procedure: its result, bit for bit.
    for n in (64, 65, 1000, 1001):
        window = shape(middle_pivot_killer(n))
        if shape is not with_nan:  # both zeros there, at the middle ranks by value
            assert sorted(math.copysign(1, v) for v in window if v == 0) == [-1, 1]
        same_floats(apply_downsampling(window, n, Op.Median), [selection_median(window)])
    # 100,000 samples: without the quadratic selection (seconds), and the value sorting gives
    # among what the first round keeps (its pivot is the largest sample; a NaN leaves with it).
    # The call runs on this thread: its cost is this thread's CPU time, which other processes
    # on the machine do not stretch as they stretch the time that passes.
    for n in (100_000, 99_999):
        window = shape(middle_pivot_killer(n))
        started = time.thread_time()
        got = apply_downsampling(window, n, Op.Median)
        took = time.thread_time() - started
        assert took < 1.0, f"{n} samples took {took:.2f} s of CPU time"
        has_nan = any(math.isnan(v) for v in window)
        rest = sorted(v for v in window if v < window[n // 2]) if has_nan else sorted(window)
        assert got == [rest[n // 2] if n % 2 else (rest[n // 2 - 1] + rest[n // 2]) * 0.5]


@pytest.mark.parametrize(
    "data,window,op",
    [([], 0, Op.Mean), ([1.0, 2.0], 0, Op.First), ([1.0, math.nan], 2, Op.Max),
     ([math.nan, 1.0], 2, Op.Min), ([2.0, 1.0, 0.5, math.nan], 2, Op.Extremes)],
)
def test_downsampling_faults(data, window, op):
    panic_message(apply_downsampling, data, window, op)
    assert apply_downsampling([1.0, 2.0], 2, Op.Sum) == [3.0]  # nothing left broken


@pytest.mark.parametrize(
    "args,exc,text",
    [
        (("1234", 2, Op.Mean), TypeError, "argument 'data': 'str' object cannot be taken as a list"),
        (([1.0], -1, Op.Mean), OverflowError, "can't convert negative int to unsigned"),
        (([1.0], 2.0, Op.Mean), TypeError, "argument 'window_size': 'float' object cannot be interpreted as an integer"),
        (([1.0], 1, 0), TypeError, "argument 'operation': 'int' object cannot be converted to 'DownsamplingOperations'"),
        (([1.0], 1, NoiseTypes.FIFTY), TypeError,
         "argument 'operation': 'NoiseTypes' object cannot be converted to 'DownsamplingOperations'"),
    ],
)
def test_downsampling_argument_errors(args, exc, text):
    with pytest.raises(exc) as info:
        apply_downsampling(*args)
    assert type(info.value) is exc and str(info.value) == text


# --------------------------------------------------------------------------------------------
# Amplitude spectrum


def test_fft_sine_examples():
    fs = 250.0
    sine = [math.sin(2 * math.pi * 10 * n / fs) for n in range(250)]
    freqs, amps = eeg_cap.calculate_fft_data(sine, fs)
    assert freqs == [float(k) for k in range(1, 80)]
    assert len(amps) == 79 and amps[9] == pytest.approx(1.0, abs=1e-12)

    sine = [math.sin(2 * math.pi * 10 * n / fs) for n in range(500)]
    freqs, amps = eeg_cap.calculate_fft_data(sine, fs)
    assert freqs == [k * 0.5 for k in range(1, 160)]
    assert amps[freqs.index(10.0)] == pytest.approx(2.0, abs=1e-9)


@pytest.mark.parametrize(
    "n,fs",
    # The last two have large prime factors (100,003 is prime, 200,006 is twice it): long blocks
    # that a mixed-radix transform alone would take minutes over.
    [(256, 250.0), (1000, 500.0), (101, 100.0), (37, 1000.0), (2, 3.0), (999, 160.0), (100003, 250.0),
     (200006, 500.0)],
)
def test_fft_agrees_with_numpy(n, fs):
    xs = random_samples(n, seed=n)
    result = eeg_cap.calculate_fft_data(xs, fs)
    assert type(result) is tuple and len(result) == 2
    freqs, amps = result
    all_freqs = np.fft.fftfreq(n, 1.0 / fs)
    keep = (all_freqs > 0) & (all_freqs < 80)
    assert freqs == all_freqs[keep].tolist()  # exact
    expected = np.abs(np.fft.fft(xs))[keep] / (fs * 0.5)
    np.testing.assert_allclose(amps, expected, rtol=1e-10, atol=0)


def test_fft_repeated_and_interleaved_lengths_give_the_same_spectra():
    # Transform plans are kept per length: a length met again, after others, must give the same
    # bits as the first time, for even, odd and large-prime lengths and a negative rate.
    cases = [(256, 250.0), (1000, 500.0), (101, 100.0), (100003, 250.0), (4096, 250.0), (250, -250.0)]
    first = {c: eeg_cap.calculate_fft_data(random_samples(c[0], seed=c[0]), c[1]) for c in cases}
    for c in cases[::-1] + cases:
        again = eeg_cap.calculate_fft_data(random_samples(c[0], seed=c[0]), c[1])
        same_floats(again[0], first[c][0])
        same_floats(again[1], first[c][1])


def test_fft_negative_rate_keeps_the_upper_bins():
    # fs < 0 makes the upper half of the bins the positive frequencies (numpy's numbering).
    n, fs = 250, -250.0
    xs = random_samples(n, seed=9)
    freqs, amps = eeg_cap.calculate_fft_data(xs, fs)
    all_freqs = np.fft.fftfreq(n, 1.0 / fs)
    keep = (all_freqs > 0) & (all_freqs < 80)
    assert freqs == all_freqs[keep].tolist()
    np.testing.assert_allclose(amps, np.abs(np.fft.fft(xs))[keep] / (fs * 0.5), rtol=1e-10, atol=0)


def test_fft_odd_length_keeps_highest_positive_bin():
    freqs, amps = eeg_cap.calculate_fft_data(random_samples(101, seed=1), 100.0)
    assert len(freqs) == len(amps) == 50
    assert freqs[-1] == 50 * (1.0 / ((1.0 / 100.0) * 101))  # about 49.5 Hz, kept
    assert all(f > 0 for f in freqs)


@pytest.mark.parametrize("data,fs", [([], 250.0), ([1.0], 250.0), ([1.0, 2.0, 3.0], 0.0), ([1.0, 2.0], math.nan)])
def test_fft_empty_results(data, fs):
    assert eeg_cap.calculate_fft_data(data, fs) == ([], [])


@pytest.mark.parametrize(
    "args,text",
    [
        (("abc", 250.0), "argument 'data': 'str' object cannot be taken as a list"),
        (([1.0], "250"), "argument 'fs': must be real number, not str"),
    ],
)
def test_fft_argument_errors(args, text):
    with pytest.raises(TypeError) as info:
        eeg_cap.calculate_fft_data(*args)
    assert str(info.value) == text


# --------------------------------------------------------------------------------------------
# Registration and signatures

TOP_ORDER = [
    "MsgType", "NoiseTypes", "DownsamplingOperations", "MessageParser", "MessageStream",
    "PyTcpClient", "PyTcpStream", "PySerialStream", "LowPassFilter", "HighPassFilter",
    "BandPassFilter", "BandStopFilter", "get_bytes", "apply_downsampling",
    "set_env_noise_filter_cfg", "remove_env_noise", "available_usb_ports", "ble", "eeg_cap",
    "edu", "armband", "corvane",
]
DSP_TOP = ["NoiseTypes", "DownsamplingOperations", "LowPassFilter", "HighPassFilter", "BandPassFilter",
           "BandStopFilter", "apply_downsampling", "set_env_noise_filter_cfg", "remove_env_noise"]


def test_all_order():
    names = qn_device_sdk.__all__
    assert set(DSP_TOP) <= set(names)
    assert len(names) == len(set(names))
    assert [n for n in names if n in TOP_ORDER] == [n for n in TOP_ORDER if n in names]
    assert set(names) <= set(TOP_ORDER)
    cap = eeg_cap.__all__
    assert cap.index("calculate_fft_data") < cap.index("apply_impendance_filter")
    assert [n for n in cap if n in ("calculate_fft_data", "apply_impendance_filter")] == [
        "calculate_fft_data", "apply_impendance_filter"]


@pytest.mark.parametrize(
    "module,name,signature",
    [
        (qn_device_sdk, "apply_downsampling", "(data, window_size, operation)"),
        (qn_device_sdk, "set_env_noise_filter_cfg", "(noise_type, fs)"),
        (qn_device_sdk, "remove_env_noise", "(data, channel)"),
        (eeg_cap, "apply_impendance_filter", "(data, channel)"),
        (eeg_cap, "calculate_fft_data", "(data, fs)"),
    ],
)
def test_function_signatures(module, name, signature):
    fn = getattr(module, name)
    assert fn.__name__ == name
    assert fn.__text_signature__ == signature
    assert fn.__doc__ is None
    assert fn.__module__ == module.__name__


@pytest.mark.parametrize(
    "cls,signature",
    [(NoiseTypes, "(value)"), (DownsamplingOperations, "(value)"), (LowPassFilter, "(fs, fl)"),
     (HighPassFilter, "(fs, fu)"), (BandPassFilter, "(fs, fl, fu)"), (BandStopFilter, "(fs, fl, fu)")],
)
def test_class_signatures(cls, signature):
    assert cls.__text_signature__ == signature
    assert cls.__module__ == "builtins"
    assert cls.__doc__ == ""
    if "filter" in vars(cls):
        assert cls.filter.__text_signature__ == "($self, iter)"
        assert cls.filter.__doc__ is None
        extra = [k for k, v in vars(cls).items() if callable(v) and not k.startswith("__")]
        assert extra == ["filter"]  # no other methods
