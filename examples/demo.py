"""A first look at qn_device_sdk: logging, USB serial ports, the stream parser, signal processing.

Runs without any device attached.
"""
import asyncio
import json
import logging
import math

# Configure logging before the import: each log target's level is fixed at its first record.
logging.basicConfig(level=logging.DEBUG, format="%(levelname)-7s %(name)s: %(message)s")

import qn_device_sdk as qn  # noqa: E402


def crc16_modbus(data: bytes) -> int:
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def kit_frame(payload: bytes, source: int, destination: int) -> bytes:
    """A frame of the education kit (header version 2): magic, version, project id, length,
    modules, payload version, payload, CRC-16/MODBUS."""
    body = b"QVLT\x02\x0c" + len(payload).to_bytes(2, "little") + bytes([source, destination, 0]) + payload
    return body + crc16_modbus(body).to_bytes(2, "little")


async def parser_demo():
    parser = qn.MessageParser("kit-demo", qn.MsgType.Kesto)
    await parser.start_message_stream()
    # A dongle reply (msg_id = 7, protobuf field 1) after three bytes of line noise, then a frame
    # from an unknown module pair: both outcomes appear in the log.
    parser.receive_data(b"\x01\x02\x03" + kit_frame(b"\x08\x07", source=2, destination=1))
    parser.receive_data(kit_frame(b"", source=4, destination=7))
    await asyncio.sleep(0.2)  # let the dispatch task log the reply


def main():
    print("top-level names:", ", ".join(qn.__all__))
    print("get_bytes() ->", qn.get_bytes())

    # The hand's USB serial adapter (FTDI 0x0403:0x6001); an empty list when none is plugged in.
    ports = json.loads(qn.available_usb_ports(0x0403, 0x6001))
    print("hand adapters:", [p["port_name"] for p in ports] or "none found")

    asyncio.run(parser_demo())

    # 50 Hz mains hum on a 10 Hz signal, sampled at 250 Hz, removed by the channel-0 band-stops.
    fs = 250.0
    signal = [math.sin(2 * math.pi * 10 * n / fs) + 0.5 * math.sin(2 * math.pi * 50 * n / fs) for n in range(500)]
    qn.set_env_noise_filter_cfg(qn.NoiseTypes.FIFTY, fs)
    clean = qn.remove_env_noise(signal, 0)
    freqs, amps = qn.eeg_cap.calculate_fft_data(clean[250:], fs)
    peak = max(range(len(amps)), key=amps.__getitem__)
    print(f"after mains removal the strongest component is {freqs[peak]:.1f} Hz")
    print("low-pass 30 Hz:", [round(v, 4) for v in qn.LowPassFilter(fs, 30.0).filter([1.0] * 5)])


if __name__ == "__main__":
    main()
