#!/usr/bin/env python3
"""Writes python_vectors.txt: payloads encoded by Python protobuf (an encoder independent of
ours) for every message type of the three schemas, filled with pseudo-random values.

Each line is "<message name> <hex payload>"; the native tests decode every payload with our
decoder and compare the result with libprotobuf's own parse of the same bytes, and re-encode it.

Run from the build tree so the generated modules are found:
    PYTHONPATH=<build>/generated python3 tests/data/proto/make_vectors.py
"""
import os
import random
import struct

import corvane_proto_pb2
import edu_proto_pb2
import eeg_cap_proto_pb2
from google.protobuf import descriptor as d

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "python_vectors.txt")
PREFIX = "qn_device_sdk.generated."
rng = random.Random(20240611)

TEXTS = ["", "a", "h\u00e9llo", "\u6d4b\u8bd5", "quote\"back\\slash", "tab\tnl\n", "\U0001f600"]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def scalar(field):
    t = field.type
    if t == d.FieldDescriptor.TYPE_UINT32:
        return rng.choice([0, 1, 127, 128, 300, 2**31, 2**32 - 1, rng.randrange(2**32)])
    if t == d.FieldDescriptor.TYPE_INT32:
        return rng.choice([0, 1, -1, 150, -150, 2**31 - 1, -(2**31), rng.randrange(-(2**31), 2**31)])
    if t == d.FieldDescriptor.TYPE_UINT64:
        return rng.choice([0, 1, 2**63, 2**64 - 1, rng.randrange(2**64)])
    if t == d.FieldDescriptor.TYPE_BOOL:
        return rng.choice([False, True])
    if t == d.FieldDescriptor.TYPE_FLOAT:
        return f32(rng.choice([0.0, 1.0, -2.5, 0.1, 3.4e38, 1e-40, float("inf"), rng.uniform(-1e6, 1e6)]))
    if t == d.FieldDescriptor.TYPE_STRING:
        return rng.choice(TEXTS)
    if t == d.FieldDescriptor.TYPE_BYTES:
        return bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 3, 20])))
    if t == d.FieldDescriptor.TYPE_ENUM:
        named = [v.number for v in field.enum_type.values]
        return rng.choice(named + [rng.randrange(-5, 300)])
    raise ValueError(field.full_name)


def fill(msg, depth):
    desc = msg.DESCRIPTOR
    oneofs_done = set()
    for field in desc.fields:
        if field.containing_oneof is not None:
            if field.containing_oneof.name in oneofs_done or rng.random() < 0.4:
                continue
            oneofs_done.add(field.containing_oneof.name)
        if field.type == d.FieldDescriptor.TYPE_MESSAGE:
            if depth >= 6 or rng.random() < 0.35:
                continue
            if field.label == d.FieldDescriptor.LABEL_REPEATED:
                for _ in range(rng.randrange(3)):
                    fill(getattr(msg, field.name).add(), depth + 1)
            else:
                sub = getattr(msg, field.name)
                sub.SetInParent()
                fill(sub, depth + 1)
        elif field.label == d.FieldDescriptor.LABEL_REPEATED:
            getattr(msg, field.name).extend(scalar(field) for _ in range(rng.randrange(4)))
        elif rng.random() < 0.8:
            setattr(msg, field.name, scalar(field))


def main():
    lines = []
    for module in (corvane_proto_pb2, eeg_cap_proto_pb2, edu_proto_pb2):
        for name, desc in module.DESCRIPTOR.message_types_by_name.items():
            if name.endswith("Scope"):
                continue  # holders of enumerations only
            cls = getattr(module, name)
            for _ in range(4 if desc.fields else 1):
                msg = cls()
                fill(msg, 0)
                lines.append(f"{desc.full_name[len(PREFIX):]} {msg.SerializeToString().hex()}")
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"wrote {len(lines)} vectors to {OUT}")


if __name__ == "__main__":
    main()
