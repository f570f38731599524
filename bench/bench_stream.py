"""An EEG-cap stream over loopback TCP through the SDK against a plain asyncio + python-protobuf
consumer, in alternating rounds of one run, and the highest frame rate the SDK takes in without
loss.

The stream: 32 channels at 2,000 samples/s, four samples per data frame, so 500 frames/s (each
a MainApp in a version-2 frame, built with python protobuf and an independent framer). Each
consumer runs in a process of its own with a sender of its own in another process, so that the
CPU time a consumer reports (time.process_time: every thread of its process) is its own alone.

    sdk:     PyTcpClient(addr, port).connect(parser), parser.start_message_stream(); every 20 ms
             eeg_cap.get_eeg_buffer(...) takes the rows (timestamp and 32 channels in uV)
    python:  an asyncio Protocol that splits the frames, checks their CRC-16 (table-driven),
             decodes them with python protobuf and converts the same rows (int.from_bytes per
             channel, scaled by the gain the cap reported); every 20 ms the rows are taken
    python-nocrc: the same without the CRC check (for a reader who trusts TCP's checksum)

Per round and consumer: CPU seconds per second of stream. The ratios sdk / python are taken
within each round and printed as min / median / max over the rounds. Every consumer checks that
it got every row, in sequence.

--caps N streams from N caps at once, each on a connection of its own into a parser of its own
(all into the process-wide sample buffer; each cap's timestamps start 2^24 apart, so that the
rows of each are checked for continuity apart). The SDK's check of the buffer's sequence numbers
then finds a gap at nearly every frame, as it does for any program that streams from several
caps, and logs it: its records are part of what the sides cost.

Then the rate sweep (SDK only): the sender sends as fast as asked, in batches every millisecond,
for --sweep-seconds per step; a step is lossless when the SDK logged neither "Message dispatch
fell behind its parser" nor a dropped buffer entry, and every row arrived in sequence.

Run after `pip install .` (the generated protobuf modules come from the native test build,
build/test or QN_TEST_BUILD_DIR):
    python3 bench/bench_stream.py [--rounds 7] [--seconds 3] [--sweep 500,...,100000,0] [--workers 1,8]
                                  [--caps 4] [--baseline DIR]
"""
import argparse
import asyncio
import logging
import os
import socket
import struct
import sys
import time

import paired

CHANNELS = 32
SAMPLES_PER_FRAME = 4
SAMPLE_BYTES = 108
FIRST_TIMESTAMP = 1 << 21  # every timestamp up to 2^28 takes a 4-byte varint: frames of one size
HEADER = b"QVLT\x02\x0b"
UV_PER_COUNT = {1: 0.5364418029785156}  # GAIN_1 (9 / 2^24 volts, in microvolts)
for _code, _gain in ((2, 2), (3, 4), (4, 6), (5, 8), (6, 12), (7, 24)):
    UV_PER_COUNT[_code] = UV_PER_COUNT[1] / _gain
DRAIN_PERIOD = 0.02
BIG_BUFFER = 50_000_000  # the SDK's buffer limit in the benchmark: drains, not the limit, keep up
UNPACED_FRAMES_PER_SECOND = 100_000  # frames prepared per second of an unpaced sweep step
CAP_TIMESTAMP_SPACING = 1 << 24  # between the first timestamps of two caps of --caps


def crc_table():
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        table.append(crc)
    return table


CRC_TABLE = crc_table()


# ---- frames -----------------------------------------------------------------------------------


class FrameMaker:
    """Data frames with consecutive timestamps, built many at a time with numpy: the payload is
    encoded once by python protobuf with marker timestamps, the markers' 4-byte varints are
    replaced per frame, and the frame's CRC-16 (Modbus) is computed column by column."""

    def __init__(self, first_timestamp=FIRST_TIMESTAMP):
        import numpy as np
        import eeg_cap_proto_pb2 as pb

        self.np = np
        counts = [(i * 104729) % (1 << 23) - (1 << 22) for i in range(CHANNELS)]
        data = bytearray()
        for block in range(4):
            data += bytes(3)
            for c in counts[8 * block:8 * block + 8]:
                data += (c & 0xFFFFFF).to_bytes(3, "big")
        markers = [FIRST_TIMESTAMP + 0x0ABCDE + 0x10101 * i for i in range(SAMPLES_PER_FRAME)]
        d = pb.EegData()
        for i, ts in enumerate(markers):
            getattr(d, f"sample_{i + 1}").CopyFrom(pb.EegSample(timestamp=ts, data=bytes(data)))
        payload = pb.MainApp(eeg=pb.EegAcqResponse(data=d)).SerializeToString()
        head = HEADER + struct.pack("<H", len(payload)) + bytes([0, 2, 0])
        template = head + payload
        self.offsets = []
        for ts in markers:
            at = template.find(self.varint4(ts))
            if at < 0 or template.find(self.varint4(ts), at + 1) >= 0:
                raise RuntimeError("cannot place the timestamps in the frame template")
            self.offsets.append(at)
        self.template = np.frombuffer(template, dtype=np.uint8)
        self.frame_len = len(template) + 2
        self.table = np.array(CRC_TABLE, dtype=np.uint16)
        self.next_timestamp = FIRST_TIMESTAMP
        # Checked once against python protobuf and the plain framer of tests/sim.
        first = self.make(1)
        self.next_timestamp = FIRST_TIMESTAMP
        paired.add_paths(sim=True)
        from frames import frame_v2

        expected = pb.MainApp()
        expected.ParseFromString(first[11:-2])
        assert [getattr(expected.eeg.data, f"sample_{i + 1}").timestamp for i in range(4)] == list(
            range(FIRST_TIMESTAMP, FIRST_TIMESTAMP + 4))
        assert first == frame_v2("Sondral", first[11:-2], source=0, destination=2)
        self.next_timestamp = first_timestamp

    @staticmethod
    def varint4(value):
        return bytes([(value & 0x7F) | 0x80, ((value >> 7) & 0x7F) | 0x80, ((value >> 14) & 0x7F) | 0x80,
                      (value >> 21) & 0x7F])

    def make(self, n):
        """n frames (bytes), continuing the timestamps of the previous call."""
        np = self.np
        rows = np.tile(self.template, (n, 1))
        ts0 = self.next_timestamp + SAMPLES_PER_FRAME * np.arange(n, dtype=np.uint32)
        for i, at in enumerate(self.offsets):
            ts = ts0 + i
            rows[:, at] = (ts & 0x7F) | 0x80
            rows[:, at + 1] = ((ts >> 7) & 0x7F) | 0x80
            rows[:, at + 2] = ((ts >> 14) & 0x7F) | 0x80
            rows[:, at + 3] = (ts >> 21) & 0x7F
        crc = np.full(n, 0xFFFF, dtype=np.uint16)
        for j in range(rows.shape[1]):
            crc = (crc >> 8) ^ self.table[(crc ^ rows[:, j]) & 0xFF]
        out = np.empty((n, self.frame_len), dtype=np.uint8)
        out[:, :-2] = rows
        out[:, -2] = crc & 0xFF
        out[:, -1] = crc >> 8
        if self.next_timestamp + SAMPLES_PER_FRAME * n >= 1 << 28:
            raise RuntimeError("timestamps would outgrow their 4-byte varint")
        self.next_timestamp += SAMPLES_PER_FRAME * n
        return out.tobytes()


def config_frame(gain_code):
    import eeg_cap_proto_pb2 as pb

    paired.add_paths(sim=True)
    from frames import frame_v2

    msg = pb.MainApp(eeg=pb.EegAcqResponse(config=pb.EegConfig(freq=4, gain=gain_code, source=1)))
    return frame_v2("Sondral", msg.SerializeToString(), source=0, destination=2)


# ---- the sender ---------------------------------------------------------------------------------


def run_sender():
    paired.add_paths(test_build=True)
    makers = []
    server = socket.create_server(("127.0.0.1", 0))
    state = {"conns": [], "blobs": [], "frames": 0}

    def handle(command):
        cmd = command["cmd"]
        if cmd == "accept":
            server.settimeout(30)
            for cap in range(command["caps"]):
                conn, _ = server.accept()
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                conn.sendall(config_frame(1))
                state["conns"].append(conn)
                makers.append(FrameMaker(FIRST_TIMESTAMP + cap * CAP_TIMESTAMP_SPACING))
            return {}
        if cmd == "prepare":
            state["frames"] = int((command["rate"] or UNPACED_FRAMES_PER_SECOND) * command["seconds"])
            state["blobs"] = [maker.make(state["frames"]) for maker in makers]
            return {"frames": state["frames"]}
        if cmd == "stream":
            return stream(state["conns"], state["blobs"], makers[0].frame_len, command["rate"])
        raise ValueError(f"unknown command {cmd}")

    paired.serve({"port": server.getsockname()[1]}, handle)


def stream(conns, blobs, frame_len, rate):
    """Sends the prepared frames paced at `rate` frames/s on every connection (its own blob
    each): one frame at a time when frames are at least 1 ms apart, else every millisecond the
    frames due by then. Rate 0: all at once, as fast as the connections take them."""
    total = len(blobs[0]) // frame_len
    if not rate:
        start = time.perf_counter()
        for conn, blob in zip(conns, blobs):
            conn.sendall(blob)
        return {"sent": total, "elapsed": time.perf_counter() - start}
    tick = max(1.0 / rate, 0.001)
    views = [memoryview(blob) for blob in blobs]
    start = time.perf_counter()
    sent = 0
    while sent < total:
        due = min(total, int((time.perf_counter() - start) * rate) + 1)
        if due > sent:
            for conn, view in zip(conns, views):
                conn.sendall(view[sent * frame_len:due * frame_len])
            sent = due
        next_at = start + (sent / rate) if tick >= 0.001 else time.perf_counter() + tick
        delay = next_at - time.perf_counter()
        if delay > 0:
            time.sleep(min(delay, tick))
    elapsed = time.perf_counter() - start
    return {"sent": total, "elapsed": elapsed}


# ---- the consumers ------------------------------------------------------------------------------


class Rows:
    """What a consumer took: rows counted, each cap's timestamps checked for continuity."""

    def __init__(self):
        self.count = 0
        self.gaps = 0
        self.last = {}  # the last timestamp of each cap

    def take(self, rows):
        last = self.last
        for row in rows:
            ts = int(row[0])
            cap = (ts - FIRST_TIMESTAMP) // CAP_TIMESTAMP_SPACING
            before = last.get(cap)
            if before is not None and ts != before + 1:
                self.gaps += 1
            last[cap] = ts
        self.count += len(rows)


class LossRecords(logging.Handler):
    """Counts the SDK's records of loss."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.lagged = 0
        self.dropped = 0

    def emit(self, record):
        text = record.getMessage()
        if "fell behind its parser" in text:
            self.lagged += 1
        elif "were dropped" in text:
            self.dropped += 1


def runtime_worker_cpu():
    """CPU seconds of each runtime worker thread of this process (qn-runtime-N), by thread id."""
    out = {}
    tick = os.sysconf("SC_CLK_TCK")
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                name = f.read().strip()
            if not (name.startswith("qn-runtime-") and name[11:].isdigit()):
                continue
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[tid] = (int(fields[11]) + int(fields[12])) / tick  # utime + stime
        except (FileNotFoundError, ProcessLookupError):
            pass
    return out


def run_consumer(kind, port, caps):
    losses = LossRecords()
    # Records go to the counter alone: at high rates the SDK warns of every large read.
    logging.getLogger().setLevel(logging.WARNING)
    logging.getLogger().addHandler(losses)
    paired.add_paths(test_build=True)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    rows = Rows()

    if kind == "sdk":
        import qn_device_sdk as qn

        ec = qn.eeg_cap
        ec.set_eeg_buffer_cfg(BIG_BUFFER)
        parsers = [qn.MessageParser(f"cap-{cap}", qn.MsgType.Sondral) for cap in range(caps)]
        clients = [qn.PyTcpClient("127.0.0.1", port) for _ in range(caps)]

        async def start():
            for client, parser in zip(clients, parsers):
                await client.connect(parser)
                await parser.start_message_stream()

        def drain():
            rows.take(ec.get_eeg_buffer(BIG_BUFFER, True))
    else:
        consumers = [PlainConsumer(check_crc=(kind == "python")) for _ in range(caps)]

        async def start():
            for consumer in consumers:
                await loop.create_connection(lambda: consumer, "127.0.0.1", port)

        def drain():
            for consumer in consumers:
                taken, consumer.rows = consumer.rows, []
                rows.take(taken)

    async def drain_forever():
        while True:
            await asyncio.sleep(DRAIN_PERIOD)
            drain()

    window = {}

    async def handle_async(command):
        cmd = command["cmd"]
        if cmd == "connect":
            await start()
            return {}
        if cmd == "begin":
            window.update(cpu=paired.cpu_seconds(), rows=rows.count, gaps=rows.gaps,
                          lagged=losses.lagged, dropped=losses.dropped, workers=runtime_worker_cpu())
            return {}
        if cmd == "end":
            expected = window["rows"] + command["frames"] * SAMPLES_PER_FRAME * caps
            deadline = time.monotonic() + command["wait"]
            while rows.count < expected and time.monotonic() < deadline:
                await asyncio.sleep(DRAIN_PERIOD)
            workers = runtime_worker_cpu()
            by_worker = sorted((cpu - window["workers"].get(tid, 0.0) for tid, cpu in workers.items()), reverse=True)
            return {
                "cpu": paired.cpu_seconds() - window["cpu"],
                # The worker that did the most, and all the others together.
                "busiest_worker": by_worker[0] if by_worker else 0.0,
                "other_workers": sum(by_worker[1:]),
                "rows": rows.count - window["rows"],
                "expected": expected - window["rows"],
                "gaps": rows.gaps - window["gaps"],
                "lagged": losses.lagged - window["lagged"],
                "dropped": losses.dropped - window["dropped"],
            }
        raise ValueError(f"unknown command {cmd}")

    async def run():
        drainer = asyncio.ensure_future(drain_forever())
        await paired.serve_async({"kind": kind}, handle_async)
        drainer.cancel()

    loop.run_until_complete(run())


class PlainConsumer(asyncio.Protocol):
    """The plain-Python consumer: frames, CRC, python protobuf, rows."""

    def __init__(self, check_crc):
        import eeg_cap_proto_pb2 as pb

        self.pb = pb
        self.check_crc = check_crc
        self.buffer = bytearray()
        self.rows = []
        self.scale = UV_PER_COUNT[1]
        self.bad = 0
        self.offsets = [27 * block + 3 + 3 * c for block in range(4) for c in range(8)]

    def data_received(self, data):
        buf = self.buffer
        buf += data
        at = 0
        pb = self.pb
        while len(buf) - at >= 13:
            if buf[at:at + 6] != HEADER:
                at += 1  # resynchronise on the next header
                continue
            n = buf[at + 6] | (buf[at + 7] << 8)
            end = at + 13 + n
            if end > len(buf):
                break
            if self.check_crc:
                crc = 0xFFFF
                for byte in buf[at:end - 2]:
                    crc = (crc >> 8) ^ CRC_TABLE[(crc ^ byte) & 0xFF]
                if crc != buf[end - 2] | (buf[end - 1] << 8):
                    self.bad += 1
                    at += 1
                    continue
            msg = pb.MainApp()
            msg.ParseFromString(bytes(buf[at + 11:end - 2]))
            at = end
            if not msg.HasField("eeg"):
                continue
            eeg = msg.eeg
            if eeg.HasField("config"):
                self.scale = UV_PER_COUNT.get(eeg.config.gain, UV_PER_COUNT[1])
            if eeg.HasField("data"):
                self.add_rows(eeg.data)
        del buf[:at]

    def add_rows(self, data):
        scale, offsets, from_bytes = self.scale, self.offsets, int.from_bytes
        for field in ("sample_1", "sample_2", "sample_3", "sample_4"):
            if not data.HasField(field):
                continue
            sample = getattr(data, field)
            raw = sample.data
            if len(raw) != SAMPLE_BYTES:
                continue
            row = [float(sample.timestamp)]
            row += [from_bytes(raw[o:o + 3], "big", signed=True) * scale for o in offsets]
            self.rows.append(row)


# ---- the parent ---------------------------------------------------------------------------------


class Pair:
    """A consumer process and its sender process, connected."""

    def __init__(self, side, script, caps):
        kind, env = paired.sdk_variant(side)
        self.sender = paired.Worker(f"sender for {side}", [script, "--sender"])
        self.consumer = paired.Worker(side, [script, "--consumer", kind, str(self.sender.hello["port"]), str(caps)],
                                      env=env)
        self.consumer.proc.stdin.write('{"cmd": "connect"}\n')
        self.consumer.proc.stdin.flush()
        self.sender.call(cmd="accept", caps=caps)
        self.consumer._read(30, "connect")

    def run(self, rate, seconds, timeout=None):
        frames = self.sender.call(cmd="prepare", rate=rate, seconds=seconds, timeout=300)["frames"]
        self.consumer.call(cmd="begin")
        sent = self.sender.call(cmd="stream", rate=rate, timeout=seconds * 20 + 60)
        wait = timeout or max(5.0, seconds * 2)
        result = self.consumer.call(cmd="end", frames=frames, wait=wait, timeout=wait + 60)
        result["elapsed"] = sent["elapsed"]
        result["frames"] = frames
        return result

    def close(self):
        self.consumer.close()
        self.sender.close()


def lossless(r):
    return r["rows"] == r["expected"] and r["gaps"] == 0 and r["lagged"] == 0 and r["dropped"] == 0


def sweep(pair, rates, seconds):
    """Raises the rate until the SDK loses data. A consumer that cannot keep up may also slow
    the sender down through TCP's flow control, as the plain consumer does: that is no loss, and
    the rate it sustained is the rate the sender reached."""
    print(f"SDK frame-rate sweep, {seconds:g} s per step:")
    best = None
    lost_at = None
    for rate in rates:
        r = pair.run(rate, seconds, timeout=30)
        achieved = r["frames"] / r["elapsed"]
        ok = lossless(r)
        asked = f"{rate:>7} frames/s asked" if rate else "  unpaced (all at once)"
        print(f"  {asked}, {achieved:>9.0f} sent/s: {r['rows']}/{r['expected']} rows, "
              f"{r['gaps']} gaps, {r['lagged']} fell-behind records, {r['dropped']} drop records"
              f" -> {'no loss' if ok else 'LOSS'}")
        if not ok:
            lost_at = f"{rate} frames/s asked" if rate else "unpaced sending"
            break
        best = max(best or 0, achieved)
    if best is not None:
        print(f"  highest rate sustained without loss: {best:.0f} frames/s"
              f" ({'loss from ' + lost_at if lost_at else 'no loss at any rate asked'})")
    if best is None or best < 50000:
        print("  (goal: no loss up to at least 50000 frames/s: NOT shown)")
    else:
        print("  (goal: no loss up to at least 50000 frames/s: met)")


def main(args):
    script = os.path.abspath(__file__)
    kinds = ["sdk", "python", "python-nocrc"] + paired.variant_sides(args)
    pairs = {}
    try:
        for kind in kinds:
            pairs[kind] = Pair(kind, script, args.caps)
        for pair in pairs.values():  # warm up
            pair.run(500, 1.0)
        results = {kind: [] for kind in kinds}
        for order in paired.round_orders(args.rounds, kinds):
            for kind in order:
                r = pairs[kind].run(500, args.seconds)
                if not lossless(r):
                    raise RuntimeError(f"{kind} lost data at 500 frames/s: {r}")
                results[kind].append(r)
        caps = f"{args.caps} caps, each " if args.caps > 1 else ""
        print(f"EEG-cap stream, {caps}500 frames/s (2 kHz x 32 channels) over loopback TCP, {args.rounds} rounds "
              f"of {args.seconds:g} s (min / median / max)")
        for kind in kinds:
            print(f"  {kind:<13} CPU {paired.fmt_spread([r['cpu'] / r['elapsed'] for r in results[kind]], 1e3, 1)}"
                  f" ms per second of stream")
        for kind in kinds:
            if not kind.startswith(("sdk", "base")):
                continue
            busiest = [r["busiest_worker"] / r["elapsed"] for r in results[kind]]
            others = [r["other_workers"] / r["elapsed"] for r in results[kind]]
            print(f"  {kind:<13} runtime workers: the busiest {paired.fmt_spread(busiest, 1e3, 1)}, the others "
                  f"{paired.fmt_spread(others, 1e3, 1)} ms per second of stream")
        print("ratios within each round (min / median / max):")
        for base, goal in (("python", 0.5), ("python-nocrc", None)):
            ratios = [a["cpu"] / b["cpu"] for a, b in zip(results["sdk"], results[base])]
            paired.report_ratio(f"CPU: sdk / {base}", ratios, goal)
        for variant in kinds[3:]:
            for base in ("python", "sdk"):
                ratios = [a["cpu"] / b["cpu"] for a, b in zip(results[variant], results[base])]
                paired.report_ratio(f"CPU: {variant} / {base}", ratios)

        if args.sweep:
            sweep(pairs["sdk"], args.sweep, args.sweep_seconds)
    finally:
        for pair in pairs.values():
            pair.close()


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--seconds", type=float, default=3.0, help="length of a round at 500 frames/s")
    ap.add_argument("--sweep", type=lambda s: [int(x) for x in s.split(",") if x] if s else [],
                    default=[500, 2000, 5000, 10000, 20000, 50000, 75000, 100000, 0],
                    help="frame rates of the sweep, comma-separated; 0 sends everything at once"
                         " (empty: no sweep)")
    ap.add_argument("--sweep-seconds", type=float, default=2.0)
    paired.add_workers_option(ap)
    ap.add_argument("--caps", type=int, default=1, help="caps streaming at once, each on a connection of its own")
    ap.add_argument("--sender", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--consumer", nargs=3, metavar=("KIND", "PORT", "CAPS"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.sender:
        run_sender()
    elif args.consumer:
        run_consumer(args.consumer[0], int(args.consumer[1]), int(args.consumer[2]))
    else:
        main(args)
    sys.exit(0)
