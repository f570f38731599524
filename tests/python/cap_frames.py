"""EEG-cap messages built with python protobuf and fed to a parser, as a cap would send them."""
import itertools
import json
import struct
import threading

import eeg_cap_proto_pb2 as eeg
from frames import frame_v2
from support import wait_until


def mcu_frame(message) -> bytes:
    """A frame from the cap's main controller (module 0) to this system (module 2)."""
    return frame_v2("Sondral", message.SerializeToString(), source=0, destination=2)


def raw_frame(counts) -> bytes:
    """A 108-byte EEG frame: four blocks of a zero status word and 8 signed 24-bit counts."""
    out = bytearray()
    for block in range(4):
        out += bytes(3)
        for c in counts[8 * block:8 * block + 8]:
            out += (c & 0xFFFFFF).to_bytes(3, "big")
    return bytes(out)


ZERO_FRAME = bytes(108)


def eeg_data(first, count, frame=ZERO_FRAME, chip=0):
    d = eeg.EegData(lead_off_chip=chip)
    for i in range(count):
        getattr(d, f"sample_{i + 1}").CopyFrom(eeg.EegSample(timestamp=(first + i) & 0xFFFFFFFF, data=frame))
    return eeg.MainApp(eeg=eeg.EegAcqResponse(data=d))


def config_reply(freq, gain, source, msg_id=0):
    return eeg.MainApp(msg_id=msg_id, eeg=eeg.EegAcqResponse(config=eeg.EegConfig(freq=freq, gain=gain, source=source)))


def imu_record(timestamp, accel=None, gyro=None, mag=None):
    data = eeg.ImuData(timestamp=timestamp)
    for name, v in (("accel", accel), ("gyro", gyro), ("mag", mag)):
        if v is not None:
            getattr(data, name).CopyFrom(eeg.ImuValue(cord_x=v[0], cord_y=v[1], cord_z=v[2]))
    return eeg.MainApp(imu=eeg.ImuAcqResponse(data=data))


def split_frames(data: bytes):
    """The payloads and destinations of consecutive version-2 frames."""
    out = []
    while data:
        n = struct.unpack("<H", data[6:8])[0]
        out.append((data[9], data[11:11 + n]))
        data = data[13 + n:]
    return out


def app_frames(data: bytes):
    """The (destination, payload) of each whole frame that this system sent, and the bytes after
    the last whole one. Every frame must come from the app (module 2) with header version 2 and
    project id 11, and carry the CRC that the independent framer gives its payload."""
    out = []
    while len(data) >= 8:
        assert data[:6] == b"QVLT\x02\x0b"
        n = struct.unpack("<H", data[6:8])[0]
        if len(data) < 13 + n:
            break
        frame, data = data[:13 + n], data[13 + n:]
        assert frame == frame_v2("Sondral", frame[11:11 + n], source=2, destination=frame[9])
        out.append((frame[9], frame[11:11 + n]))
    return out, data


class Cap:
    """A parser of the EEG-cap family with a running dispatch task, fed as a cap would feed it.

    `module` holds MessageParser and MsgType, `functions` the eeg_cap functions. The reply
    callable records every reply; `sync()` sends a reply-only message and waits for it, so that
    everything sent before has been handled (the dispatch task handles messages in order).
    """

    FENCE_BASE = 4_000_000_000
    _fences = itertools.count(FENCE_BASE)

    def __init__(self, module, functions):
        self.functions = functions
        self.parser = module.MessageParser("cap", module.MsgType.Sondral)
        self.replies = []
        self.reply_threads = set()
        self.fences_seen = set()

    def on_reply(self, text):
        self.reply_threads.add(threading.get_ident())
        reply = json.loads(text)
        msg_id = reply.get("Mcu2App", {}).get("msgId", 0)
        if msg_id >= self.FENCE_BASE:
            self.fences_seen.add(msg_id)
        else:
            self.replies.append(reply)

    async def start(self):
        self.functions.set_msg_resp_callback(self.on_reply)
        assert await self.parser.start_message_stream() == ()
        return self

    def send(self, *messages):
        for m in messages:
            self.parser.receive_data(mcu_frame(m))

    async def sync(self):
        fence = next(self._fences)
        self.send(eeg.MainApp(msg_id=fence))
        await wait_until(lambda: fence in self.fences_seen, f"the dispatch task to reach the fence {fence}")
