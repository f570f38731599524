"""Python protobuf baseline for bench/bench_parsed.cpp: messages per second on one core for
ParseFromString + json_format.MessageToJson of the same two payloads,

    eeg: an EEG-cap MainApp with four samples of 108 bytes each;
    afe: a kit SensorApp with AFE data, 8 channels of 24 bytes each,

built with the same contents as the native benchmark. With --native, the native benchmark is run
in the same session and the ratios (native messages per second / Python messages per second,
above 1.0: native is faster) are printed.

Usage (generated modules from a build dir, native benchmark built as its header says):
    PYTHONPATH=<build>/generated python3 bench/bench_parsed_baseline.py --native /tmp/bench_parsed
"""

import argparse
import subprocess
import time

import edu_proto_pb2 as kit
import eeg_cap_proto_pb2 as eeg
from google.protobuf import json_format
from google.protobuf.internal import api_implementation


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


def rate(fn, rounds=5, min_time=0.2):
    """Best of `rounds` rounds, in calls per second."""
    n = 200
    best = 0.0
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        s = time.perf_counter() - t0
        best = max(best, n / s)
        if s < min_time:
            n = int(n * 0.25 / max(s, 1e-6))
    return best


def python_rates():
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
            "decode": rate(decode),
            "json": rate(lambda msg=msg: json_format.MessageToJson(msg, indent=None)),
            "decode+json": rate(both),
        }
        print(f"python ({api_implementation.Type()}) {name:4s} payload {len(payload):4d} B: "
              f"decode {out[name]['decode']:9.0f}/s, json {out[name]['json']:9.0f}/s, "
              f"decode+json {out[name]['decode+json']:9.0f} msg/s")
    return out


def native_rates(binary):
    text = subprocess.run([binary], check=True, capture_output=True, text=True).stdout
    out = {}
    for line in text.splitlines():
        if line.startswith("RESULT "):
            _, name, stage, value = line.split()
            out.setdefault(name, {})[stage] = float(value)
        else:
            print("native", line)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--native", help="path of the built bench_parsed program")
    args = parser.parse_args()
    py = python_rates()
    if args.native:
        nat = native_rates(args.native)
        for name in py:
            ratios = ", ".join(f"{stage} {nat[name][stage] / py[name][stage]:.1f}x"
                               for stage in ("decode", "json", "decode+json"))
            print(f"ratio {name:4s} (native / python): {ratios}")


if __name__ == "__main__":
    main()
