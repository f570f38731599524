"""Filter throughput from Python against scipy.signal.lfilter, measured in the same run.

Each case compares our call with scipy doing the same filtering, (b, a) from
scipy.signal.butter(2, ...) for the same band and the filter state carried from call to call
through `zi` (as our objects carry theirs):

  list input (the user's data is a list and a list comes back):
      ours:  filter(samples)
      scipy: np.asarray(samples) -> lfilter(b, a, x, zi=state) -> y.tolist()
  array input (a numpy float64 array; ours still returns a list, as the module's functions do):
      ours:  filter(array)
      scipy, raw:          lfilter(b, a, array, zi=state)           (an array comes back)
      scipy, list result:  lfilter(b, a, array, zi=state).tolist()  (the same result type)
  remove_env_noise runs the 50 Hz and the 60 Hz band-stop one after the other, so its scipy
  side runs both lfilter calls, each with its own carried state.

Rounds alternate (ours, scipy, ours, scipy, ...) and are timed in CPU time, so a busy machine
moves both sides of a pair alike. Ratio = our time per call / scipy's (below 1.0: we are faster);
min / median / max over the pairs are printed.

Usage: PYTHONPATH=<build dir> python3 bench/bench_dsp.py [--rounds N]
"""

import argparse
import statistics

import numpy as np
import scipy.signal

import qn_device_sdk as q
from paired import cpu_seconds_of


def paired(ours, theirs, rounds):
    """Per-call time of ours and the ratios ours / theirs over `rounds` alternating pairs."""
    ours()
    theirs()
    once = max(cpu_seconds_of(ours, 3) / 3, 1e-7)
    reps = max(1, int(0.03 / once))
    ratios, times = [], []
    for _ in range(rounds):
        a = cpu_seconds_of(ours, reps)
        b = cpu_seconds_of(theirs, reps)
        ratios.append(a / b)
        times.append(a / reps)
    return statistics.median(times), ratios


def stateful(b, a, as_list):
    zi = [np.zeros(max(len(a), len(b)) - 1)]

    def run(x):
        y, zi[0] = scipy.signal.lfilter(b, a, np.asarray(x), zi=zi[0])
        return y.tolist() if as_list else y

    return run


def fmt_time(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:9.2f} us"
    return f"{seconds * 1e3:9.3f} ms"


def row(label, result):
    per_call, ratios = result
    print(f"{label:<58} {fmt_time(per_call)}   ratio min {min(ratios):5.2f}  median "
          f"{statistics.median(ratios):5.2f}  max {max(ratios):5.2f}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9, help="pairs of rounds (at least 5)")
    rounds = max(5, parser.parse_args().rounds)
    rng = np.random.default_rng(0)
    print(f"{'case':<58} {'ours/call':>12}   ratio ours/scipy over {rounds} pairs")

    designs = [
        ("LowPassFilter(250, 10).filter", lambda: q.LowPassFilter(250.0, 10.0),
         scipy.signal.butter(2, 10.0, "lowpass", fs=250.0)),
        ("BandStopFilter(250, 49, 51).filter", lambda: q.BandStopFilter(250.0, 49.0, 51.0),
         scipy.signal.butter(2, [49.0, 51.0], "bandstop", fs=250.0)),
    ]
    for n in (1_000, 100_000):
        samples = rng.standard_normal(n).tolist()
        for label, make, (b, a) in designs:
            ours, theirs = make(), stateful(b, a, True)
            row(f"{label} list[{n}] vs list->list",
                paired(lambda: ours.filter(samples), lambda: theirs(samples), rounds))

    n = 100_000
    array = rng.standard_normal(n)
    for label, make, (b, a) in designs:
        ours, raw, listed = make(), stateful(b, a, False), stateful(b, a, True)
        row(f"{label} array[{n}] vs array->array",
            paired(lambda: ours.filter(array), lambda: raw(array), rounds))
        row(f"{label} array[{n}] vs array->list",
            paired(lambda: ours.filter(array), lambda: listed(array), rounds))

    q.set_env_noise_filter_cfg(q.NoiseTypes.FIFTY_AND_SIXTY, 250.0)
    b50, a50 = scipy.signal.butter(2, [49.0, 51.0], "bandstop", fs=250.0)
    b60, a60 = scipy.signal.butter(2, [59.0, 61.0], "bandstop", fs=250.0)

    def mains(as_list):
        z = [np.zeros(4), np.zeros(4)]

        def run(x):
            y, z[0] = scipy.signal.lfilter(b50, a50, np.asarray(x), zi=z[0])
            y, z[1] = scipy.signal.lfilter(b60, a60, y, zi=z[1])
            return y.tolist() if as_list else y

        return run

    raw, listed = mains(False), mains(True)
    row(f"remove_env_noise array[{n}] vs array->array",
        paired(lambda: q.remove_env_noise(array, 0), lambda: raw(array), rounds))
    row(f"remove_env_noise array[{n}] vs array->list",
        paired(lambda: q.remove_env_noise(array, 0), lambda: listed(array), rounds))

    # 32 channels x 250 samples: one second of EEG at 250 Hz through the mains removal.
    channels = [rng.standard_normal(250).tolist() for _ in range(32)]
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

    row("remove_env_noise 32 ch x list[250] vs list->list", paired(ours_all, theirs_all, rounds))


if __name__ == "__main__":
    main()
