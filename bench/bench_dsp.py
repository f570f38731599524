"""Filter throughput from Python against scipy.signal.lfilter, measured in the same run.

The user's data is a Python list of floats and the user wants a list back, so the scipy
baseline includes both conversions:

    np.asarray(samples) -> scipy.signal.lfilter(b, a, x, zi=state) -> y.tolist()

with the filter state carried from call to call through `zi` (as our objects carry theirs), and
(b, a) from scipy.signal.butter(2, ...) for the same band. For remove_env_noise the baseline runs
the 50 Hz and the 60 Hz band-stop one after the other, per channel, each with its own carried
state, again from a list to a list.

Ratio = our time per call / scipy's time per call (below 1.0: we are faster).

Usage: PYTHONPATH=<build dir> python3 bench/bench_dsp.py
"""

import time

import numpy as np
import scipy.signal

import qn_device_sdk as q


def per_call(fn, min_time=0.3, repeat=5):
    """Best of `repeat` rounds, in seconds per call; the rounds together last about `min_time`."""
    fn()
    n = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        elapsed = time.perf_counter() - t0
        if elapsed >= min_time / 10:
            break
        n *= 2
    n = max(1, int(n * (min_time / repeat) / elapsed))
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - t0) / n)
    return best


def scipy_stateful(b, a):
    zi = [np.zeros(max(len(a), len(b)) - 1)]

    def run(samples):
        y, zi[0] = scipy.signal.lfilter(b, a, np.asarray(samples), zi=zi[0])
        return y.tolist()

    return run


def fmt_time(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:9.2f} us"
    return f"{seconds * 1e3:9.3f} ms"


def row(label, ours, theirs):
    print(f"{label:<48} {fmt_time(ours)} {fmt_time(theirs)}   {ours / theirs:5.2f}x")


def main():
    rng = np.random.default_rng(0)
    print("baseline: np.asarray(list) + scipy.signal.lfilter(zi carried) + .tolist()")
    print(f"{'case':<48} {'ours':>12} {'scipy':>12}   ratio (ours/scipy)")

    designs = [
        ("LowPassFilter(250, 10).filter", lambda: q.LowPassFilter(250.0, 10.0),
         scipy.signal.butter(2, 10.0, "lowpass", fs=250.0)),
        ("BandStopFilter(250, 49, 51).filter", lambda: q.BandStopFilter(250.0, 49.0, 51.0),
         scipy.signal.butter(2, [49.0, 51.0], "bandstop", fs=250.0)),
    ]
    for n in (1_000, 100_000):
        samples = rng.standard_normal(n).tolist()
        for label, make, (b, a) in designs:
            ours = make()
            theirs = scipy_stateful(b, a)
            row(f"{label} list[{n}]", per_call(lambda: ours.filter(samples)), per_call(lambda: theirs(samples)))

    # 32 channels x 250 samples: one second of EEG at 250 Hz through the mains removal.
    q.set_env_noise_filter_cfg(q.NoiseTypes.FIFTY_AND_SIXTY, 250.0)
    channels = [rng.standard_normal(250).tolist() for _ in range(32)]
    b50, a50 = scipy.signal.butter(2, [49.0, 51.0], "bandstop", fs=250.0)
    b60, a60 = scipy.signal.butter(2, [59.0, 61.0], "bandstop", fs=250.0)
    z50 = [np.zeros(4) for _ in range(32)]
    z60 = [np.zeros(4) for _ in range(32)]

    def ours_all():
        for c, data in enumerate(channels):
            q.remove_env_noise(data, c)

    def theirs_all():
        for c, data in enumerate(channels):
            y, z50[c] = scipy.signal.lfilter(b50, a50, np.asarray(data), zi=z50[c])
            y, z60[c] = scipy.signal.lfilter(b60, a60, y, zi=z60[c])
            y.tolist()

    row("remove_env_noise 32 ch x 250 (all channels)", per_call(ours_all), per_call(theirs_all))


if __name__ == "__main__":
    main()
