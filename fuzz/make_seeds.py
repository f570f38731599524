#!/usr/bin/env python3
"""Writes the generated seed inputs of the fuzz targets into fuzz/seeds/<target>/.

    python3 fuzz/make_seeds.py

Deterministic: running it again rewrites the same files. It builds frames and payloads by hand
(protobuf wire format, the frame layouts and checksums), with nothing from the SDK.

- msg_parser: streams of several frames of one family, with frames up to the longest a frame can
  be (a 65,535-byte payload), streams longer than the parser's buffer, a long frame with a bad
  checksum followed by good ones; msg_parser.options raises libFuzzer's input length limit so
  that such streams are kept and mutated.
- fast_decoder: sequences of payloads of one type for one message to decode in turn, cut by the
  separator that fast_decoder.dict names (the single-payload seeds beside them are older).
- wire_decoder: the single-payload fast_decoder seeds, whose layout it shares.
- family_decoders: the same payloads behind the module pair that selects their type.
- modbus_reply: the replies to each kind of request, alone, after noise, after a reply from
  another slave or to another function, and exception replies.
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

KESTO, SONDRAL, CORVANE, PALLOWEN = 0, 1, 2, 3  # msg_parser's family selectors
FIX_CHECKSUMS, TRACE = 1, 2  # msg_parser's flags


def msg_parser_seeds(rng: random.Random) -> dict:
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
        rest of `stream` at once while more than the buffer holds is left (fuzz/msg_parser.cpp)."""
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


def write(target: str, seeds: dict) -> None:
    folder = SEEDS / target
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


def main() -> None:
    rng = random.Random(20240611)
    write("msg_parser", msg_parser_seeds(rng))
    singles = single_payload_seeds()
    write("fast_decoder", fast_decoder_seeds(singles))
    write("wire_decoder", {name: bytes([index]) + payload for name, (index, payload) in singles.items()})
    write("family_decoders", family_decoder_seeds(singles))
    write("modbus_reply", modbus_reply_seeds(rng))


if __name__ == "__main__":
    main()
