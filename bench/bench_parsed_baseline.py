"""Decoding + JSON: the native per-message work of bench/bench_parsed.cpp against python protobuf's
ParseFromString + json_format.MessageToJson of the same two payloads, measured in the same run,

    eeg: an EEG-cap MainApp with four samples of 108 bytes each;
    afe: a kit SensorApp with AFE data, 8 channels of 24 bytes each,

built with the same contents as the native benchmark. Rounds alternate: a Python round, then
the native program (started once with --serve) times the same number of calls; both in CPU
time. The ratio of a pair is Python's time over the native time (above 1.0: native is faster),
printed as min / median / max over the pairs for each stage (decode, json, decode+json). Without
--native only the Python rates are printed.

Usage (generated modules from a build dir, native benchmark built with the others in bench/):
    PYTHONPATH=<build>/generated python3 bench/bench_parsed_baseline.py --native build/bench/bench_parsed
"""

import argparse
import statistics
import subprocess

import edu_proto_pb2 as kit
import eeg_cap_proto_pb2 as eeg
from google.protobuf import json_format
from google.protobuf.internal import api_implementation

from paired import cpu_seconds_of


def pattern(n, seed):
    return bytes(((i * 7 + seed * 13) & 0xFF) for i in range(n))


def eeg_payload():
    m = eeg.MainApp()
    m.msg_id = 4242
    data = m.eeg.data
    for i, sample in enumerate((data.sample_1, data.sample_2, data.sample_3, data.sample_4)):
        sample.timestamp = 100000 + i
        sample.data = pattern(108, i)
    data.freq = eeg.EegSampleRateScope.EEG_SR_2000Hz
    data.gain = eeg.EegSignalGainScope.EEG_GAIN_24
    return eeg.MainApp, m.SerializeToString()


def afe_payload():
    m = kit.SensorApp()
    m.msg_id = 77
    m.afe_data.seq_num = 123456
    m.afe_data.lead_off_bits = 5
    for c in range(8):
        m.afe_data.channel_adc_value.append(pattern(24, c))
    return kit.SensorApp, m.SerializeToString()


def python_stages():
    """For each case, the Python callables of the three stages."""
    out = {}
    for name, (cls, payload) in (("eeg", eeg_payload()), ("afe", afe_payload())):
        def decode(cls=cls, payload=payload):
            m = cls()
            m.ParseFromString(payload)
            return m

        msg = decode()

        def both(cls=cls, payload=payload):
            m = cls()
            m.ParseFromString(payload)
            return json_format.MessageToJson(m, indent=None)

        out[name] = {
            "decode": decode,
            "json": lambda msg=msg: json_format.MessageToJson(msg, indent=None),
            "decode+json": both,
        }
    return out


class Native:
    def __init__(self, binary):
        self.proc = subprocess.Popen([binary, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def time(self, name, stage, calls):
        self.proc.stdin.write(f"{name} {stage} {calls}\n")
        self.proc.stdin.flush()
        return float(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--native", help="path of the built bench_parsed program")
    parser.add_argument("--rounds", type=int, default=9, help="pairs of rounds (at least 5)")
    args = parser.parse_args()
    rounds = max(5, args.rounds)
    native = Native(args.native) if args.native else None
    print(f"python protobuf: {api_implementation.Type()}")
    for name, stages in python_stages().items():
        for stage, fn in stages.items():
            fn()
            calls = max(1, int(0.05 / max(cpu_seconds_of(fn, 20) / 20, 1e-7)))
            py_times, ratios = [], []
            for _ in range(rounds):
                a = cpu_seconds_of(fn, calls)
                py_times.append(a)
                if native is not None:
                    ratios.append(a / native.time(name, stage, calls))
            line = f"{name:4s} {stage:12s} python {calls / statistics.median(py_times):10.0f} msg/s"
            if ratios:
                line += (f"; native / python speed: min {min(ratios):5.1f}x  median "
                         f"{statistics.median(ratios):5.1f}x  max {max(ratios):5.1f}x")
            print(line, flush=True)
    if native is not None:
        native.close()


if __name__ == "__main__":
    main()
