"""A tour of qn_device_sdk: the hand, the education kit and the EEG cap, then signal processing.

Each device is played by a simulator of the test suite (a Modbus hand on a pseudo-terminal, a kit
on a pseudo-terminal, an EEG cap on a loopback TCP server), so the demo runs anywhere, with or
without devices attached. `scripts/demo` builds the module, generates the protobuf modules the
simulators need and runs this file.
"""
import asyncio
import json
import logging
import math
import os
import sys

# The log records go to stderr, which is written at once; stdout piped to a file or another
# program would be written in blocks, all after the records. Line by line, as on a terminal, the
# sections and the records of each come out in the order they happen.
sys.stdout.reconfigure(line_buffering=True)

# Configure logging before the import: each log target's level is fixed at its first record.
logging.basicConfig(level=logging.INFO, format="%(levelname)-7s %(name)s: %(message)s")

import qn_device_sdk as qn  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "sim"), os.path.join(HERE, "..", "tests", "python")]

from cap_frames import config_reply, eeg_data, mcu_frame, raw_frame  # noqa: E402
from fake_eeg_cap import FakeEegCap  # noqa: E402
from hand_sim import HandSim  # noqa: E402
from kit_sim import KitSimulator  # noqa: E402

corvane, edu, eeg_cap = qn.corvane, qn.edu, qn.eeg_cap


def title(text):
    # The blank line and the title in one write, so that no log record comes between them.
    print(f"\n=== {text}\n", end="")


async def hand_demo():
    title("Robotic hand over Modbus RTU (simulated)")
    ports = json.loads(corvane.list_corvane_usb_ports())
    print("hand adapters plugged in:", [p["port_name"] for p in ports] or "none")
    sim = HandSim(slave_id=1).start()
    try:
        client = await corvane.modbus_open(sim.port, 1, corvane.Baudrate.Baud115200)
        await client.set_finger_speeds([500] * 6)
        await client.set_finger_positions([0, 100, 200, 300, 400, 500])
        sim.set_input(2000, [0, 100, 200, 300, 400, 500])  # what the hand's encoders report
        print("finger positions:", await client.get_finger_positions())
        await client.set_led_info(corvane.LedInfo(corvane.LedColor.G, corvane.LedMode.Blink))
        print("LED:", (await client.get_led_info()).description)
        await client.set_force_level(corvane.ForceLevel.Normal)
        print("force level:", await client.get_force_level())
        try:
            await client.get_sku_type()  # the simulated hand was never given a SKU
        except RuntimeError as error:
            print("a failing hand operation raises RuntimeError:", error)
        await corvane.modbus_close(client)
        print("requests the hand received:", len(sim.requests))
    finally:
        sim.stop()


async def kit_demo():
    title("Education kit on a serial port (simulated)")
    with KitSimulator(afe_count=40, imu_count=20) as sim:
        device = edu.PyEduDevice(sim.port, 921600)
        parser = qn.MessageParser("kit", qn.MsgType.Kesto)
        await device.start_data_stream(parser)
        await device.get_device_info()
        await device.set_afe_config(edu.AfeSampleRate.AFE_SR_250, 0x0F)
        await device.start_sensor_data_stream()
        # Taking rows removes them from the buffer.
        afe, imu = [], []
        for _ in range(250):
            afe += edu.get_afe_buffer(1000, False)
            imu += edu.get_imu_buffer(1000, False)
            if len(afe) >= 40 and len(imu) >= 20:
                break
            await asyncio.sleep(0.02)
        print(f"{len(afe)} AFE rows [seq, lead-off bits, microvolts...], the first three:")
        for row in afe[:3]:
            print("  ", [round(v, 3) for v in row])
        print(f"{len(imu)} IMU rows [seq, accelerometer xyz, gyroscope xyz], the first:", imu[:1])
        await device.stop_sensor_data_stream()


async def eeg_cap_demo():
    title("EEG cap over TCP (simulated)")
    replies = []
    eeg_cap.set_msg_resp_callback(replies.append)
    with FakeEegCap() as cap:
        parser = qn.MessageParser("cap", qn.MsgType.Sondral)
        await parser.start_message_stream()
        client = qn.PyTcpClient("127.0.0.1", cap.port)
        await client.connect(parser)
        # The connection is made once the kernel has it; the cap's thread takes it in a moment later.
        if not await asyncio.to_thread(cap.wait_connections, 1):
            raise RuntimeError("the simulated cap did not take the connection in")
        msg_id = await client.set_eeg_config(eeg_cap.EegSampleRate.SR_250Hz, eeg_cap.EegSignalGain.GAIN_24,
                                             eeg_cap.EegSignalSource.NORMAL)
        print("configuration request sent with message id", msg_id)
        await client.start_eeg_stream()
        # The cap answers with its configuration (250 Hz, gain 24, normal input) and streams 252
        # frames: a 10 Hz sine on every channel.
        cap.send(mcu_frame(config_reply(freq=1, gain=7, source=1, msg_id=msg_id)))
        counts = [[int(2000 * math.sin(2 * math.pi * 10 * (t / 250.0)))] * 32 for t in range(252)]
        for first in range(0, 252, 4):
            frames = eeg_data(first, 4, frame=raw_frame(counts[first]))
            cap.send(mcu_frame(frames))
        rows = []
        for _ in range(250):
            rows += eeg_cap.get_eeg_buffer(1000, False)
            if len(rows) >= 250:
                break
            await asyncio.sleep(0.02)
        print(f"EEG rows: {len(rows)} of [timestamp, 32 channels in microvolts]")
        if rows:
            channel0 = [row[1] for row in rows[:250]]
            freqs, amps = eeg_cap.calculate_fft_data(channel0, 250.0)
            peak = max(range(1, len(amps)), key=amps.__getitem__)
            print(f"strongest component of channel 0: {freqs[peak]:.1f} Hz")
        print("replies through the response callback:", len(replies))
    eeg_cap.set_msg_resp_callback(None)


def signal_demo():
    title("Signal processing")
    fs = 250.0
    t = [i / fs for i in range(500)]
    signal = [math.sin(2 * math.pi * 10 * x) + 0.5 * math.sin(2 * math.pi * 50 * x) for x in t]
    qn.set_env_noise_filter_cfg(qn.NoiseTypes.FIFTY, fs)
    clean = qn.remove_env_noise(signal, 0)
    rms = lambda xs: math.sqrt(sum(x * x for x in xs) / len(xs))  # noqa: E731
    print(f"RMS with 50 Hz hum: {rms(signal[250:]):.3f}, after mains removal: {rms(clean[250:]):.3f}")
    low = qn.LowPassFilter(fs, 20.0).filter(signal)
    print(f"after a 20 Hz low-pass: {rms(low[250:]):.3f}")
    peaks = qn.apply_downsampling(signal[:100], 25, qn.DownsamplingOperations.Max)
    print("maximum of each window of 25 samples:", [round(v, 3) for v in peaks])


async def main():
    print("qn_device_sdk:", ", ".join(qn.__all__))
    print("get_bytes() ->", qn.get_bytes())
    await hand_demo()
    await kit_demo()
    await eeg_cap_demo()
    signal_demo()


if __name__ == "__main__":
    asyncio.run(main())
