#!/usr/bin/env python3
"""Writes the generated seed inputs of the fuzz targets into fuzz/seeds/<target>/.

    python3 fuzz/make_seeds.py

Deterministic: running it again rewrites the same files. It builds frames and payloads by hand
(protobuf wire format, the frame layouts and checksums), with nothing from the SDK.

- msg_parser (short streams, within 4,096 bytes): for each module pair a family decodes, the
  single fast_decoder payloads of its type framed in turn; frames of the families without a
  decoder; frames among noise, a bad checksum, a header cut at the stream's end, an unknown module
  pair, an unfinished frame.
- msg_parser_long: streams of several frames of one family, with frames up to the longest a frame
  can be (a 65,535-byte payload), streams longer than the parser's buffer, a long frame with a bad
  checksum followed by good ones; msg_parser_long.options raises libFuzzer's input length limit so
  that such streams are kept and mutated.
- fast_decoder: sequences of payloads of one type for one message to decode in turn, cut by the
  separator that fast_decoder.dict names (the single-payload seeds beside them are older).
- wire_decoder: the single-payload fast_decoder seeds, whose layout it shares.
- family_decoders: the same payloads behind the module pair that selects their type.
- modbus_reply: the replies to each kind of request, alone, after noise, after a reply from
  another slave or to another function, and exception replies.

It also writes wire_decoder.dict, which wire_decoder.options names: protobuf values that random
mutation seldom builds (the longest and overlong varints, special floats, malformed UTF-8).
"""
import random
import struct
import sys
from pathlib import Path

# The checksums and the frame layouts, as the simulators build them (no SDK code).
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "sim"))
from frames import crc16_modbus, frame_hand, frame_v2  # noqa: E402

SEEDS = Path(__file__).resolve().parent / "seeds"

# ---- frames of the parser's families --------------------------------------------------------


def frame_v1(project: int, payload: bytes) -> bytes:
    body = b"QVLT\x01" + bytes([project]) + struct.pack("<H", len(payload)) + payload
    return body + struct.pack("<H", crc16_modbus(body))


# Version 2 with the seven-byte prefix (QVLT, 2, project, 1): a twelve-byte header.
def frame_v2_long_prefix(project: int, payload: bytes, source: int, destination: int) -> bytes:
    body = b"QVLT\x02" + bytes([project, 1]) + struct.pack("<H", len(payload)) + bytes([source, destination, 0]) + payload
    return body + struct.pack("<H", crc16_modbus(body))


# ---- protobuf wire format -------------------------------------------------------------------


def varint(v: int) -> bytes:
    out = bytearray()
    while True:
        byte = v & 0x7F
        v >>= 7
        if v:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field_varint(number: int, v: int) -> bytes:
    return varint(number << 3) + varint(v)


def field_bytes(number: int, data: bytes) -> bytes:
    return varint(number << 3 | 2) + varint(len(data)) + data


# EEG cap, Mcu2App (source 0, destination 2): MainApp { eeg: EegAcqResponse { data: EegData {
# sample_1..4: EegSample { timestamp, data } } } }
def main_app_eeg(sample_bytes: list, msg_id: int = 1) -> bytes:
    samples = b"".join(field_bytes(i + 1, field_varint(1, 1000 + i) + field_bytes(2, data))
                       for i, data in enumerate(sample_bytes))
    return field_varint(1, msg_id) + field_bytes(3, field_bytes(2, samples))


# EEG cap, Ble2App (source 1, destination 2): BleApp with a message id only.
def ble_app(msg_id: int) -> bytes:
    return field_varint(1, msg_id)


# Kit, Sensor2App (source 3, destination 1): SensorApp { msg_id, afe_data: AfeData { 1: n, 4: samples } }
def sensor_app_afe(samples: bytes, msg_id: int = 1) -> bytes:
    return field_varint(1, msg_id) + field_bytes(20, field_varint(1, 1) + field_bytes(4, samples))


# Hand, motor board to app (source 2, destination 3): UMtrToApp { sys_log: SysLog { time_stamp,
# line_num, file_name, message } }
def mtr_sys_log(message: str, line: int = 7) -> bytes:
    log = field_varint(1, 123456) + field_varint(2, line) + field_bytes(3, b"main.c") + field_bytes(4, message.encode())
    return field_bytes(2, log)


def sized(make, total: int) -> bytes:
    """make(n) for the n that gives a payload of exactly `total` bytes (the overhead is small)."""
    for n in range(total - 32, total + 1):
        payload = make(n)
        if len(payload) == total:
            return payload
    raise ValueError(total)


# ---- the targets' inputs --------------------------------------------------------------------

KESTO, SONDRAL, CORVANE, PALLOWEN, VESK, FENDREL, QUENDAR = range(7)  # msg_parser's family selectors
FIX_CHECKSUMS, TRACE = 1, 2  # msg_parser's flags
SHORT_STREAM_LIMIT = 4096  # msg_parser.options' -max_len: a whole input, selector and flags included


def msg_parser_seed(family: int, flags: int, chunk_seed: int, stream: bytes) -> bytes:
    return bytes([family, flags | chunk_seed << 2]) + stream


def msg_parser_seeds(singles: dict, rng: random.Random) -> dict:
    """Short streams: for each module pair a family decodes, its single payloads framed in turn."""
    def noise(n):
        return bytes(rng.randrange(256) for _ in range(n))

    def by_pair(family):
        out = {}
        for name, (index, payload) in singles.items():
            route = TYPES[index][1]
            # The parser's decoders leave the kit's control-box mode off.
            if route is not None and route[0] == family and route[3] == 0:
                out.setdefault((TYPES[index][0], route[1], route[2]), []).append(payload)
        return out

    seeds = {}
    chunk_seed = 0
    for family, name, frame in ((KESTO, "kesto", lambda p, s, d: frame_v2("Kesto", p, s, d)),
                                (SONDRAL, "sondral", lambda p, s, d: frame_v2("Sondral", p, s, d)),
                                (CORVANE, "corvane", frame_hand)):
        for (type_name, source, destination), payloads in by_pair(family).items():
            chunk_seed += 1
            # Every third at Trace, so that the log lines of each family are formatted too.
            flags = FIX_CHECKSUMS | (TRACE if chunk_seed % 3 == 0 else 0)
            stream = b"".join(frame(p, source, destination) for p in payloads)
            seeds[f"{name}-{type_name}"] = msg_parser_seed(family, flags, chunk_seed, stream)

    kesto = [frame_v2("Kesto", p, 3, 1) for p in by_pair(KESTO)[("SensorApp", 3, 1)]]
    sondral = [frame_v2("Sondral", p, 0, 2) for p in by_pair(SONDRAL)[("MainApp", 0, 2)]]
    hand = [frame_hand(p, 2, 3) for p in by_pair(CORVANE)[("UMtrToApp", 2, 3)]]
    payloads = by_pair(SONDRAL)[("BleApp", 1, 2)] + by_pair(SONDRAL)[("AppMain", 2, 0)]

    bad = bytearray(sondral[1])
    bad[-2] ^= 0x21
    bad_hand = bytearray(hand[1])
    bad_hand[9] ^= 0x40

    seeds.update({
        "kesto-frames-among-noise": msg_parser_seed(
            KESTO, FIX_CHECKSUMS | TRACE, 20, b"".join(f + noise(rng.randrange(1, 40)) for f in kesto)),
        "sondral-bad-checksum-among-good": msg_parser_seed(SONDRAL, TRACE, 21, sondral[0] + bytes(bad) + sondral[2]),
        "sondral-unknown-module-pair": msg_parser_seed(
            SONDRAL, FIX_CHECKSUMS, 22, frame_v2("Sondral", payloads[0], 5, 6) + sondral[0]),
        # A header whose claimed length runs past the stream: the parser holds it to the end.
        "sondral-unfinished-frame": msg_parser_seed(SONDRAL, FIX_CHECKSUMS, 23, sondral[0] + sondral[2][:-9]),
        "corvane-bad-checksum-among-good": msg_parser_seed(CORVANE, TRACE, 24, hand[0] + bytes(bad_hand) + hand[2]),
        # Frames among bytes that begin like a header, and a prefix cut at the end of the stream.
        "kesto-header-cut-at-the-end": msg_parser_seed(
            KESTO, FIX_CHECKSUMS, 25, b"QVLT\x02" + kesto[0] + b"QVL" + kesto[1] + b"QVLT\x02"),
        "pallowen-frames": msg_parser_seed(
            PALLOWEN, FIX_CHECKSUMS | TRACE, 26, b"".join(frame_v1(1, p) for p in payloads[:3] + [b""]) + noise(13)),
        "vesk-frames": msg_parser_seed(
            VESK, FIX_CHECKSUMS, 27, b"".join(frame_v2_long_prefix(7, p, 0, 2) for p in payloads[:3])),
        "quendar-frames": msg_parser_seed(
            QUENDAR, FIX_CHECKSUMS | TRACE, 28, b"".join(frame_v2_long_prefix(2, p, 1, 2) for p in payloads[3:])),
        # No frame format: every chunk is dropped.
        "fendrel-bytes": msg_parser_seed(FENDREL, TRACE, 29, b"QVLT\x00\x00" + noise(60)),
    })
    for name, data in seeds.items():
        assert len(data) <= SHORT_STREAM_LIMIT, (name, len(data))
    return seeds


def msg_parser_long_seeds(rng: random.Random) -> dict:
    def noise(n):
        return bytes(rng.randrange(256) for _ in range(n))

    def filler(n):  # long runs: a pattern, which keeps the committed files small
        return (bytes(range(256)) * (n // 256 + 1))[:n]

    longest_afe = sized(lambda n: sensor_app_afe(filler(n), 9), 65535)
    kesto = b"".join(frame_v2("Kesto", sensor_app_afe(noise(rng.randrange(3, 300)), i), 3, 1) for i in range(20))
    kesto += frame_v2("Kesto", longest_afe, 3, 1)
    kesto += b"".join(frame_v2("Kesto", sensor_app_afe(noise(24), 30 + i), 3, 1) for i in range(6))

    long_eeg = main_app_eeg([filler(15000 + i) for i in range(4)], 2)
    sondral = (frame_v2("Sondral", ble_app(1), 1, 2) + frame_v2("Sondral", long_eeg, 0, 2) + noise(37)
               + frame_v2("Sondral", main_app_eeg([noise(27)] * 4, 3), 0, 2) + frame_v2("Sondral", ble_app(4), 1, 2))

    # A long frame whose checksum is wrong: the parser drops its prefix and resynchronises on the
    # frames inside and after it. (Fed without checksum fixing.)
    bad = bytearray(frame_v2("Sondral", main_app_eeg([filler(12000)] * 4, 5), 0, 2))
    bad[-1] ^= 0x5A
    bad_crc = bytes(bad) + frame_v2("Sondral", ble_app(6), 1, 2) + frame_v2("Sondral", main_app_eeg([noise(9)] * 4, 7), 0, 2)

    hand = (frame_hand(mtr_sys_log("booted"), 2, 3) + frame_hand(mtr_sys_log("x" * 65000, 8), 2, 3)
            + frame_hand(mtr_sys_log("ok", 9), 2, 3) + noise(11) + frame_hand(mtr_sys_log("y" * 3001, 10), 2, 3))

    pallowen = frame_v1(1, filler(65535)) + frame_v1(1, noise(40)) + frame_v1(1, b"")

    # Past the buffer (81,920 bytes): two long frames and short ones, about 130 kB in all, cut
    # into chunks so that the rest goes at once while it is longer than the buffer.
    past = b"".join([frame_v2("Sondral", main_app_eeg([filler(16000)] * 4, 10 + i), 0, 2) + frame_v2("Sondral", ble_app(i), 1, 2)
                     for i in range(2)])
    past += b"".join(frame_v2("Sondral", ble_app(20 + i), 1, 2) for i in range(40))

    def seed(family, flags, stream):
        return bytes([family, flags]) + stream

    def overflowing_chunk_seed(stream):
        """The first seed of the target's chunk sizes (flags bits 2..7) that hands over all the
        rest of `stream` at once while more than the buffer holds is left (fuzz/msg_parser_harness.hpp)."""
        for chunk_seed in range(64):
            rng = (chunk_seed * 2654435761 + 1) & 0xFFFFFFFF
            pos = 0
            while pos < len(stream):
                rng = (rng * 1103515245 + 12345) & 0xFFFFFFFF
                n = 1 + (rng >> 16) % 97
                if (rng >> 8) % 7 == 0:
                    n = 1 + (rng >> 12) % 4096
                if (rng >> 4) % 61 == 0:
                    if len(stream) - pos > 81920 + 4096:
                        return chunk_seed
                    n = len(stream) - pos
                pos += min(n, len(stream) - pos)
        raise ValueError("no chunk seed overflows the buffer")

    return {
        "kesto-longest-frame-among-short-ones": seed(KESTO, FIX_CHECKSUMS, kesto),
        "sondral-long-and-short-frames": seed(SONDRAL, FIX_CHECKSUMS | 3 << 2, sondral),
        "sondral-bad-checksum-of-a-long-frame": seed(SONDRAL, 5 << 2, bad_crc),
        "corvane-long-and-short-frames": seed(CORVANE, FIX_CHECKSUMS | 7 << 2, hand),
        "pallowen-longest-frame": seed(PALLOWEN, FIX_CHECKSUMS, pallowen),
        # At Trace, so that the record of the overflow is formatted too.
        "sondral-past-the-buffer": seed(SONDRAL, FIX_CHECKSUMS | TRACE | overflowing_chunk_seed(past) << 2, past),
    }


SEPARATOR = b"\xFE\xED\xFA\xCE"  # fuzz/fast_decoder.cpp's kSeparator

# Top-level types in the order of fuzz/top_level_messages.hpp, with the module pair that selects
# each in the family decoders ((family selector, source, destination, control-box mode), or None).
TYPES = [
    ("UAppToMtr", (CORVANE, 3, 2, 0)), ("UMtrToApp", (CORVANE, 2, 3, 0)), ("UMainToMtr", (CORVANE, 1, 2, 0)),
    ("UMtrToMain", (CORVANE, 2, 1, 0)), ("UAppToMainStd", (CORVANE, 3, 1, 0)),
    ("UMainToAppStd", (CORVANE, 1, 3, 0)), ("UAppToMainPrem", None), ("UMainToAppPrem", None),
    ("AppBle", (SONDRAL, 2, 1, 0)), ("BleApp", (SONDRAL, 1, 2, 0)), ("AppMain", (SONDRAL, 2, 0, 0)),
    ("MainApp", (SONDRAL, 0, 2, 0)), ("AppDongle", (KESTO, 1, 2, 0)), ("DongleApp", (KESTO, 2, 1, 0)),
    ("AppSensor", (KESTO, 1, 3, 0)), ("SensorApp", (KESTO, 3, 1, 0)), ("AppToControlBox", (KESTO, 1, 3, 1)),
    ("ControlBoxToApp", (KESTO, 3, 1, 1)),
]
INDEX = {name: i for i, (name, _) in enumerate(TYPES)}


def hexbytes(text: str) -> bytes:
    return bytes.fromhex(text)


def single_payload_seeds() -> dict:
    """The committed single-payload fast_decoder seeds: {file name: (type index, payload)}."""
    out = {}
    for path in sorted((SEEDS / "fast_decoder").iterdir()):
        data = path.read_bytes()
        if path.name.startswith("seq-") or not data or SEPARATOR in data:
            continue
        out[path.name] = (data[0] % len(TYPES), data[1:])
    return out


def fast_decoder_seeds(singles: dict) -> dict:
    def sequence(type_name, payloads):
        return bytes([INDEX[type_name]]) + SEPARATOR.join(payloads)

    out = {
        # Sub-messages that come and go, empty ones among them, over more than two payloads: the
        # presence storage swapped between decodes then holds nodes of older payloads.
        "seq-MainApp-empty-sub-messages": sequence("MainApp", [
            hexbytes("1A 16 12 14 0A 08 08 01 12 04 01 02 03 04 12 08 08 02 12 04 05 06 07 08"), b"",
            hexbytes("32 04 0A 02 61 62 1A 0C 12 0A 0A 08 08 01 12 04 09 09 09 09"), hexbytes("1A 00 32 00"),
            hexbytes("1A 02 12 00"), hexbytes("08 05 1A 0C 12 0A 0A 08 08 01 12 04 01 02 03 04")]),
        "seq-UMtrToApp-empty-sub-messages": sequence("UMtrToApp", [
            hexbytes("0A 02 08 02"), hexbytes("12 06 08 01 1A 02 61 62"), hexbytes("0A 00 12 00"),
            hexbytes("2A 04 22 02 08 7F 12 02 08 09"), hexbytes("0A 00 12 00"), hexbytes("0A 07 1A 05 08 E6 07 10 01")]),
        "seq-SensorApp-repeated-sub-messages": sequence("SensorApp", [
            hexbytes("A2 01 07 08 01 22 03 01 02 03 A2 01 07 08 02 22 03 04 05 06"), hexbytes("A2 01 00"),
            hexbytes("A2 01 05 22 03 07 08 09 08 05"), b"", hexbytes("A2 01 07 08 01 22 03 01 02 03")]),
    }
    # Each type's own single seeds in turn, and back to the first.
    by_type = {}
    for name, (index, payload) in singles.items():
        by_type.setdefault(index, []).append(payload)
    for index, payloads in sorted(by_type.items()):
        out[f"seq-{TYPES[index][0]}"] = bytes([index]) + SEPARATOR.join(payloads + payloads[:1])
    return out


def family_decoder_seeds(singles: dict) -> dict:
    out = {}
    for name, (index, payload) in singles.items():
        route = TYPES[index][1]
        if route is None:
            continue
        family, source, destination, control_box = route
        trace = 2 if name.endswith("_0") else 0  # some at Trace, to format every log line
        out[name] = bytes([family, source, destination, control_box | trace]) + payload
    return out


def modbus_reply_seeds(rng: random.Random) -> dict:
    def adu(body: bytes) -> bytes:
        return body + struct.pack("<H", crc16_modbus(body))

    def registers(slave, function, quantity):
        return adu(bytes([slave, function, 2 * quantity]) + bytes(rng.randrange(256) for _ in range(2 * quantity)))

    slave = 12
    read_holding = registers(slave, 0x03, 6)
    read_input = registers(slave, 0x04, 125)
    write_single = adu(bytes([slave, 0x06]) + struct.pack(">HH", 1010, 9))
    write_multiple = adu(bytes([slave, 0x10]) + struct.pack(">HH", 1010, 5))
    noise = bytes(rng.randrange(256) for _ in range(40))

    def seed(selector, quantity, data):
        return bytes([slave, selector, quantity]) + data

    return {
        "read-holding": seed(0, 6, read_holding),
        "read-input-125": seed(1, 125, read_input),
        "write-single": seed(2, 9, write_single),
        "write-multiple": seed(3, 5, write_multiple),
        "exception": seed(0, 6, adu(bytes([slave, 0x83, 0x02]))),
        "after-noise": seed(0, 6, noise + read_holding),
        "after-another-slave": seed(0, 6, registers(slave + 1, 0x03, 6) + read_holding),
        "late-reply-first": seed(2, 9, read_holding + write_single),
        "two-replies": seed(1, 125, read_input + registers(slave, 0x04, 125)),
        "truncated": seed(0, 6, read_holding[:-3]),
    }


# ---- dictionaries ----------------------------------------------------------------------------

# Protobuf values that random mutation seldom builds: varints at and past the 32- and 64-bit
# limits (a negative int32 takes ten bytes) and longer than ten bytes, the largest field number,
# special floats and doubles, and UTF-8 that is valid or malformed in the ways a string check
# must refuse (overlong, a surrogate, past U+10FFFF, cut short).
PROTOBUF_WORDS = {
    "varint_uint32_max": b"\xff\xff\xff\xff\x0f",
    "varint_2_pow_32": b"\x80\x80\x80\x80\x10",
    "varint_minus_one": b"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01",
    "varint_past_64_bits": b"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f",
    "varint_eleven_bytes": b"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01",
    "varint_overlong_zero": b"\x80\x00",
    "tag_largest_field": b"\xf8\xff\xff\xff\x0f",
    "float_nan": struct.pack("<I", 0x7FC00000),
    "float_infinity": struct.pack("<f", float("inf")),
    "float_minus_zero": struct.pack("<f", -0.0),
    "double_nan": struct.pack("<Q", 0x7FF8000000000000),
    "double_minus_infinity": struct.pack("<d", float("-inf")),
    "double_minus_zero": struct.pack("<d", -0.0),
    "utf8_three_bytes": "\u20ac".encode(),
    "utf8_four_bytes": "\U0001F600".encode(),
    "utf8_overlong": b"\xc0\x80",
    "utf8_surrogate": b"\xed\xa0\x80",
    "utf8_past_the_last": b"\xf4\x90\x80\x80",
    "utf8_cut": b"\xe2\x82",
}


def write_dict(target: str, comment: str, words: dict) -> None:
    def quoted(data: bytes) -> str:
        return "".join(chr(b) if 0x20 <= b < 0x7F and b not in b'"\\' else f"\\x{b:02X}" for b in data)

    lines = [f"# {line}" for line in comment.splitlines()] + [f'{name}="{quoted(data)}"' for name, data in words.items()]
    (SEEDS / f"{target}.dict").write_text("\n".join(lines) + "\n")


def write(target: str, seeds: dict) -> None:
    folder = SEEDS / target
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


def main() -> None:
    rng = random.Random(20240611)
    write("msg_parser_long", msg_parser_long_seeds(rng))
    singles = single_payload_seeds()
    write("fast_decoder", fast_decoder_seeds(singles))
    write("wire_decoder", {name: bytes([index]) + payload for name, (index, payload) in singles.items()})
    write("family_decoders", family_decoder_seeds(singles))
    write("modbus_reply", modbus_reply_seeds(rng))
    # A generator of its own, so that the seeds above stay as they were.
    write("msg_parser", msg_parser_seeds(singles, random.Random(20250307)))
    write_dict("wire_decoder", "Written by fuzz/make_seeds.py.\nProtobuf values that random mutation seldom builds.",
               PROTOBUF_WORDS)


if __name__ == "__main__":
    main()
