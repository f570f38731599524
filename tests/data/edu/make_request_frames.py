#!/usr/bin/env python3
"""Writes request_frames.txt: kit request frames whose payloads Python protobuf encoded (an
encoder independent of ours) and whose framing and CRC are computed in Python (tests/sim/frames.py).

Each line is "<case name> <hex frame>"; the native builder tests build the same message with
the SDK's kit builders and compare the frames byte for byte. A Python test checks that the file
is what this script writes.

Run from the build tree so the generated module is found:
    PYTHONPATH=<build>/generated python3 tests/data/edu/make_request_frames.py
"""
import os
import sys

import edu_proto_pb2 as edu

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))
from frames import frame_v2  # noqa: E402  (framing and CRC written apart from the SDK)

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "request_frames.txt")
APP, DONGLE, SENSOR = 1, 2, 3


def frame(message, destination: int) -> bytes:
    return frame_v2("Kesto", message.SerializeToString(), APP, destination)


def acc_gyro(rate):
    return edu.ImuConfig(imu_mode=edu.ImuModeScope.ACC_GYRO, imu_sr=rate)


def cases():
    D, C, A, I = edu.DongleMsgTypeScope, edu.MsgCmdScope, edu.AfeSampleRateScope, edu.ImuSampleRateScope
    return [
        ("dongle_config_get_1", frame(edu.AppDongle(msg_id=1, msg_type=D.CONFIG_GET), DONGLE)),
        ("dongle_pair_stat_300", frame(edu.AppDongle(msg_id=300, msg_type=D.PAIR_STAT), DONGLE)),
        ("dongle_pair_get_max_id", frame(edu.AppDongle(msg_id=2**32 - 1, msg_type=D.PAIR_GET), DONGLE)),
        ("sensor_device_info_7", frame(edu.AppSensor(msg_id=7, msg_cmd=C.GET_DEVICE_INFO), SENSOR)),
        ("sensor_port_stat_128", frame(edu.AppSensor(msg_id=128, msg_cmd=C.GET_PORT_STAT), SENSOR)),
        ("sensor_stop_stream_2", frame(edu.AppSensor(msg_id=2, msg_cmd=C.STOP_DATA_STREAM), SENSOR)),
        ("sensor_afe_250_255", frame(edu.AppSensor(msg_id=2, afe_config=edu.AfeConfig(sample_rate=A.AFE_SR_250, channel_bits=255)), SENSOR)),
        ("sensor_afe_invalid_0", frame(edu.AppSensor(msg_id=3, afe_config=edu.AfeConfig()), SENSOR)),
        ("sensor_afe_2000_all_bits", frame(edu.AppSensor(msg_id=16384, afe_config=edu.AfeConfig(sample_rate=A.AFE_SR_2000, channel_bits=2**32 - 1)), SENSOR)),
        ("sensor_imu_100", frame(edu.AppSensor(msg_id=4, imu_config=acc_gyro(I.IMU_SR_100)), SENSOR)),
        ("sensor_imu_unused", frame(edu.AppSensor(msg_id=5, imu_config=acc_gyro(I.IMU_SR_UNUSED)), SENSOR)),
        ("sensor_all_default", frame(edu.AppSensor(), SENSOR)),
        ("ctrlbox_start_stream_9", frame(edu.AppToControlBox(msg_id=9, msg_cmd=C.START_DATA_STREAM), SENSOR)),
        ("ctrlbox_afe_500_3", frame(edu.AppToControlBox(msg_id=10, afe_config=edu.AfeConfig(sample_rate=A.AFE_SR_500, channel_bits=3)), SENSOR)),
    ]


def text():
    return "".join(f"{name} {data.hex()}\n" for name, data in cases())


if __name__ == "__main__":
    with open(OUT, "w") as f:
        f.write(text())
