"""Median downsampling of one window of 100,000 samples, from Python, against numpy.median.

Two windows:
  random       standard normal samples;
  adversarial  a permutation crafted against partitioning around the middle element: the element
               in the middle of what is left is always the largest or the smallest remaining
               value, alternately. Taking the middle element out again and again takes the
               positions outward from the centre, one to each side in turn, so the window is
               built by giving those positions the largest, smallest, next largest, ... value.
               A selection that pivots on the middle element removes one element per round on
               it: quadratic time.
  adversarial+NaN  the adversarial window with a NaN at its first position;
  adversarial±0    the adversarial window shifted so that the value of the middle rank is 0.0,
               with the value below it (the other middle rank of an even window) made -0.0.
               In these two the value alone does not settle the result (a NaN joins neither
               side of a partition; which zero comes out depends on the pivots), so the result is
               checked against the value sorting gives once the first pivot and the NaN are out.

Each call holds the interpreter lock for its whole length. Times are per call, over `ROUNDS`
calls: min / median / max (the max shows the machine's noise as much as the call). The verdict
compares the median time with the 10 ms limit. Ratio = our median time / numpy's median time.

Usage: python3 bench/bench_median.py [ROUNDS]   (with qn_device_sdk installed)
"""

import math
import statistics
import sys
import time

import numpy as np

import qn_device_sdk as q

N = 100_000
ROUNDS = 25
LIMIT = 0.010  # seconds per call


def adversarial(n):
    window = np.empty(n)
    c = n // 2
    for t in range(n):
        out = (t + 1) // 2
        right = (n % 2 == 0) == (t % 2 == 0)
        window[c + out if right else c - out] = n - 1 - t // 2 if t % 2 == 0 else t // 2
    return window.tolist()


def with_nan(window):
    window = list(window)
    window[0] = math.nan
    return window


def with_both_zeros(window):
    middle = len(window) // 2
    return [-0.0 if v == middle - 1 else v - middle for v in window]


def expected(window):
    """The median by sorting; with a NaN in the window, among the samples the first round keeps
    (the crafted window's first pivot is its largest sample, so that is all but it and the NaN)."""
    if any(math.isnan(v) for v in window):
        pivot = window[len(window) // 2]
        assert pivot == max(v for v in window if not math.isnan(v))
        rest = sorted(v for v in window if v < pivot)
        k = len(window) // 2
        return rest[k] if len(window) % 2 else (rest[k - 1] + rest[k]) * 0.5
    return float(np.median(window))


def times(fn):
    fn()
    out = []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t0)
    return out


def ms(seconds):
    return f"{seconds * 1e3:8.3f}"


def main():
    global ROUNDS
    if len(sys.argv) > 1:
        ROUNDS = int(sys.argv[1])
    crafted = adversarial(N)
    windows = {
        "random": np.random.default_rng(0).standard_normal(N).tolist(),
        "adversarial": crafted,
        "adversarial+NaN": with_nan(crafted),
        "adversarial±0": with_both_zeros(crafted),
    }
    median = q.DownsamplingOperations.Median
    print(f"window of {N} samples, {ROUNDS} calls each; times in ms per call")
    print(f"{'window':<16} {'ours min':>9} {'median':>9} {'max':>9}   {'numpy med':>9}   ratio  median under {LIMIT * 1e3:g} ms")
    for name, window in windows.items():
        got = q.apply_downsampling(window, N, median)
        assert got == [expected(window)], (name, got)
        ours = times(lambda: q.apply_downsampling(window, N, median))
        theirs = times(lambda: np.median(window))
        mid = statistics.median(ours)
        print(f"{name:<16} {ms(min(ours))} {ms(mid)} {ms(max(ours))}   {ms(statistics.median(theirs))}"
              f"   {mid / statistics.median(theirs):5.2f}  {'yes' if mid < LIMIT else 'NO'}")


if __name__ == "__main__":
    main()
