"""Frames through MessageParser.receive_data against python protobuf decoding the payloads alone.

The same EEG-cap data frames (MainApp from module 0 to 2, four samples of 108 bytes) and hand
frames (UMtrToApp from module 2 to 3) as bench/bench_parser.cpp, fed in 1,024-byte chunks to a
new parser each round (framing, checksum, decode, publish). The baseline, measured in the same
run, is python protobuf's (upb) ParseFromString of the same payloads, one message each: decoding
only, no framing, checksums or JSON.

Rounds alternate (ours, theirs, ours, theirs, ...) and are timed in CPU time of this process, so
that a machine busy with other work moves both sides of a pair alike; the ratio of each pair is
our time per frame over theirs (below 1.0: receive_data is faster than the decoding alone), and
min / median / max over the pairs are printed. The link figure is the rate against the raw rate
of the fastest link, 32 channels x 24 bits x 2,000 Hz = 192,000 bytes/s.

Run after `pip install .`, with the generated python modules on the path:
    PYTHONPATH=build/test/generated python3 bench/bench_parser.py [--rounds N] [--frames N]
"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "sim"))

import corvane_proto_pb2 as hand  # noqa: E402
import eeg_cap_proto_pb2 as eeg  # noqa: E402
import qn_device_sdk as qn  # noqa: E402
from frames import frame_hand, frame_v2  # noqa: E402

LINK = 32 * 3 * 2000


def eeg_payload():
    m = eeg.MainApp()
    data = m.eeg.data
    for i, sample in enumerate((data.sample_1, data.sample_2, data.sample_3, data.sample_4)):
        sample.timestamp = 1000 + i
        sample.data = bytes((k * 7 + i) & 0xFF for k in range(108))
    return m.SerializeToString()


def hand_payload():
    m = hand.UMtrToApp()
    m.hand_info_resp.SetInParent()
    m.sys_log.SetInParent()
    return m.SerializeToString()


def cpu_seconds(fn):
    start = time.process_time()
    fn()
    return time.process_time() - start


def spread(values):
    return min(values), statistics.median(values), max(values)


def bench(name, msg_type, frame, payload, cls, frames, rounds):
    stream = frame * frames
    chunks = [stream[i:i + 1024] for i in range(0, len(stream), 1024)]

    def feed():
        p = qn.MessageParser("bench", msg_type)
        for chunk in chunks:
            p.receive_data(chunk)

    def decode():
        for _ in range(frames):
            cls().ParseFromString(payload)

    feed()
    decode()
    ours, theirs, ratios = [], [], []
    for _ in range(rounds):
        a = cpu_seconds(feed)
        b = cpu_seconds(decode)
        ours.append(a)
        theirs.append(b)
        ratios.append(a / b)
    rate = frames / statistics.median(ours)
    print(f"{name:4s} {len(frame):4d}-byte frames: receive_data {rate:10.0f} frames/s "
          f"({len(stream) / statistics.median(ours) / LINK:6.0f}x the link), "
          f"python protobuf decode alone {frames / statistics.median(theirs):10.0f}/s")
    print("     ratio receive_data / ParseFromString per frame: min %.2f  median %.2f  max %.2f  (%d pairs)"
          % (*spread(ratios), rounds))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=11, help="pairs of rounds (at least 5)")
    parser.add_argument("--frames", type=int, default=20000, help="frames per round")
    args = parser.parse_args()
    rounds = max(5, args.rounds)
    bench("eeg", qn.MsgType.Sondral, frame_v2("Sondral", eeg_payload(), 0, 2), eeg_payload(), eeg.MainApp,
          args.frames, rounds)
    bench("hand", qn.MsgType.Corvane, frame_hand(hand_payload(), 2, 3), hand_payload(), hand.UMtrToApp,
          args.frames, rounds)


if __name__ == "__main__":
    main()
