"""eeg_cap.calculate_fft_data against numpy doing the same work, measured in the same run.

The work, from a Python list of n samples to two Python lists:

    ours:  eeg_cap.calculate_fft_data(samples, fs)
    numpy: x = np.asarray(samples); X = np.fft.rfft(x); f = np.fft.rfftfreq(n, 1 / fs);
           keep = (f > 0) & (f < 80); f[keep].tolist(), (np.abs(X[keep]) / (fs / 2)).tolist()

Rounds alternate (ours, numpy, ours, numpy, ...) and are timed in CPU time of this process, so
that a busy machine moves both sides of a pair alike; each pair gives the ratio of our time per
call to numpy's (below 1.0: faster than numpy), and min / median / max over the pairs are
printed per length. Lengths include primes, which both sides transform with Bluestein's
algorithm.

With --baseline DIR, each length is also timed against another build of the module installed
in DIR (for example the previous version, `pip install --target DIR <checkout>`): a child
process imports it from there and times the same calls when asked, its rounds alternating with
ours; the ratio is our time over that build's.

Usage: python3 bench/bench_fft.py [--rounds N] [--lengths 256,4096,...] [--baseline DIR]
"""
import argparse
import os
import statistics
import subprocess
import sys

import numpy as np

from paired import cpu_seconds_of

FS = 250.0


def samples(n):
    return np.random.default_rng(n).standard_normal(n).tolist()


def numpy_spectrum(data, fs):
    x = np.asarray(data)
    spectrum = np.fft.rfft(x)
    freqs = np.fft.rfftfreq(len(x), 1.0 / fs)
    keep = (freqs > 0) & (freqs < 80)
    return freqs[keep].tolist(), (np.abs(spectrum[keep]) / (fs * 0.5)).tolist()


def worker():
    """Child process: times calculate_fft_data of the module on its path when asked."""
    from qn_device_sdk import eeg_cap

    for line in sys.stdin:
        n, reps = (int(v) for v in line.split())
        data = samples(n)
        eeg_cap.calculate_fft_data(data, FS)
        print(cpu_seconds_of(lambda: eeg_cap.calculate_fft_data(data, FS), reps), flush=True)


class Baseline:
    def __init__(self, directory):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([directory, os.environ.get("PYTHONPATH", "")]))
        self.proc = subprocess.Popen([sys.executable, __file__, "--worker"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)

    def time(self, n, reps):
        self.proc.stdin.write(f"{n} {reps}\n")
        self.proc.stdin.flush()
        return float(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def spread(values):
    return "min %.2f  median %.2f  max %.2f" % (min(values), statistics.median(values), max(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9, help="pairs of rounds (at least 5)")
    parser.add_argument("--lengths", default="256,1000,4096,65536,65537,100003")
    parser.add_argument("--baseline", help="directory holding another build of qn_device_sdk")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker()
        return
    from qn_device_sdk import eeg_cap

    rounds = max(5, args.rounds)
    baseline = Baseline(args.baseline) if args.baseline else None
    print(f"fs {FS}; ratio = our CPU time per call / the other's, per pair of rounds")
    for n in (int(v) for v in args.lengths.split(",")):
        data = samples(n)
        ours = lambda: eeg_cap.calculate_fft_data(data, FS)  # noqa: E731
        theirs = lambda: numpy_spectrum(data, FS)  # noqa: E731
        ours()
        theirs()
        # About 50 ms of our work per round.
        once = max(cpu_seconds_of(ours, 3) / 3, 1e-6)
        reps = max(1, int(0.05 / once))
        vs_numpy, vs_base, per_call = [], [], []
        for _ in range(rounds):
            a = cpu_seconds_of(ours, reps)
            b = cpu_seconds_of(theirs, reps)
            vs_numpy.append(a / b)
            per_call.append(a / reps)
            if baseline is not None:
                c = baseline.time(n, reps)
                vs_base.append(cpu_seconds_of(ours, reps) / c)
        line = f"n {n:7d}: {statistics.median(per_call) * 1e6:10.1f} us/call; vs numpy {spread(vs_numpy)}"
        if baseline is not None:
            line += f"; vs baseline build {spread(vs_base)}"
        print(line, flush=True)
    if baseline is not None:
        baseline.close()


if __name__ == "__main__":
    main()
