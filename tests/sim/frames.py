"""Frames built independently of the SDK, for feeding its parsers in tests."""
import struct

PREFIX_V2 = {"Kesto": b"QVLT\x02\x0c", "Sondral": b"QVLT\x02\x0b"}


def crc16_modbus(data: bytes) -> int:
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def with_crc(body: bytes) -> bytes:
    """A Modbus RTU frame: `body` followed by its CRC, low byte first."""
    return body + struct.pack("<H", crc16_modbus(body))


def crc32_words(data: bytes) -> int:
    """CRC-32 (poly 0x04C11DB7, not reflected) over whole little-endian 32-bit words."""
    crc = 0xFFFFFFFF
    for i in range(0, len(data) - len(data) % 4, 4):
        crc ^= int.from_bytes(data[i:i + 4], "little")
        for _ in range(32):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return crc


def frame_v2(family: str, payload: bytes, source: int, destination: int) -> bytes:
    head = PREFIX_V2[family] + struct.pack("<H", len(payload)) + bytes([source, destination, 0])
    return with_crc(head + payload)


def frame_hand(payload: bytes, source: int, destination: int) -> bytes:
    padding = (4 - len(payload) % 4) % 4
    body = b"QdXP" + bytes([destination, source]) + struct.pack(">H", len(payload)) + payload + bytes(padding)
    return body + struct.pack(">I", crc32_words(body))
