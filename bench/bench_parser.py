"""Frames per second through MessageParser.receive_data, against python protobuf decoding alone.

The same EEG-cap data frames (MainApp from module 0 to 2, four samples of 108 bytes) and hand
frames (UMtrToApp from module 2 to 3) as bench/bench_parser.cpp, fed in 1,024-byte chunks.
Baselines measured in the same run:
  - python protobuf (upb) ParseFromString of the same payloads, one message each (decoding only:
    no framing, checksums or JSON);
  - the raw rate of the fastest link, 32 channels x 24 bits x 2,000 Hz = 192,000 bytes/s.

Run after `pip install .`, with the generated python modules on the path:
    PYTHONPATH=build/test/generated python3 bench/bench_parser.py
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "sim"))

import corvane_proto_pb2 as hand  # noqa: E402
import eeg_cap_proto_pb2 as eeg  # noqa: E402
import qn_device_sdk as qn  # noqa: E402
from frames import frame_hand, frame_v2  # noqa: E402

LINK = 32 * 3 * 2000
FRAMES = 20000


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


def best_of(fn, rounds=5):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def bench(name, msg_type, frame, payload, cls):
    stream = frame * FRAMES
    chunks = [stream[i:i + 1024] for i in range(0, len(stream), 1024)]

    def feed():
        p = qn.MessageParser("bench", msg_type)
        for chunk in chunks:
            p.receive_data(chunk)

    def decode():
        for _ in range(FRAMES):
            cls().ParseFromString(payload)

    ours = best_of(feed)
    theirs = best_of(decode)
    print(f"{name:5s} {len(frame):4d}-byte frames: receive_data {FRAMES / ours:10.0f} frames/s "
          f"({len(stream) / ours / 1e6:6.1f} MB/s, {len(stream) / ours / LINK:6.0f}x the link); "
          f"python protobuf decode alone {FRAMES / theirs:10.0f}/s; ratio {theirs / ours:5.2f}x")


bench("eeg", qn.MsgType.Sondral, frame_v2("Sondral", eeg_payload(), 0, 2), eeg_payload(), eeg.MainApp)
bench("hand", qn.MsgType.Corvane, frame_hand(hand_payload(), 2, 3), hand_payload(), hand.UMtrToApp)
