#!/usr/bin/env python3
"""Writes json_vectors.txt: messages of every type of the three schemas, filled with
pseudo-random values, with the JSON text that Python protobuf's json_format gives them.

Each line is "<message name> <hex payload> <json>". The native tests decode every payload with our
decoder, write it with our JSON writer and compare the texts. The values are drawn from the
ground where json_format and our rules coincide: listed enumeration values only (json_format
writes an unlisted number where we fail), floats between 1e-4 and 1e6 and never -0.0, NaN or
infinite (json_format switches to exponents at other magnitudes and writes "NaN"). json_format
orders members by field number; they are put back into declaration order here, and the text is
made compact, as our writer makes it.

Run from the build tree so the generated modules are found:
    PYTHONPATH=<build>/generated python3 tests/data/parsed/make_json_vectors.py
"""
import json
import os
import random
import struct

import corvane_proto_pb2
import edu_proto_pb2
import eeg_cap_proto_pb2
from google.protobuf import descriptor as d
from google.protobuf import json_format

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "json_vectors.txt")
PREFIX = "qn_device_sdk.generated."
rng = random.Random(20240612)

TEXTS = ["", "a", "h\u00e9llo", "\u6d4b\u8bd5", "quote\"back\\slash/", "tab\tnl\ncr\r",
         "ctl\x01\x1f\x7f\b\f", "\U0001f600"]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def a_float():
    choice = rng.randrange(4)
    if choice == 0:
        return rng.choice([0.0, 1.0, 3.0, 250.0, 12.5, -0.5, 0.1, 0.00125, 100000.0])
    mag = 10 ** rng.uniform(-4, 6)
    return f32(rng.choice([1, -1]) * mag)


def scalar(field):
    t = field.type
    if t == d.FieldDescriptor.TYPE_UINT32:
        return rng.choice([0, 1, 127, 300, 2**32 - 1, rng.randrange(2**32)])
    if t == d.FieldDescriptor.TYPE_INT32:
        return rng.choice([0, 1, -1, -150, 2**31 - 1, -(2**31), rng.randrange(-(2**31), 2**31)])
    if t == d.FieldDescriptor.TYPE_UINT64:
        return rng.choice([0, 12, 2**32, 2**64 - 1, rng.randrange(2**64)])
    if t == d.FieldDescriptor.TYPE_BOOL:
        return rng.choice([False, True])
    if t == d.FieldDescriptor.TYPE_FLOAT:
        v = a_float()
        return v if v != 0 or rng.random() < 0.5 else 0.0
    if t == d.FieldDescriptor.TYPE_STRING:
        return rng.choice(TEXTS)
    if t == d.FieldDescriptor.TYPE_BYTES:
        return bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 2, 3, 20])))
    if t == d.FieldDescriptor.TYPE_ENUM:
        return rng.choice([v.number for v in field.enum_type.values])
    raise ValueError(field.full_name)


def fill(msg, depth):
    desc = msg.DESCRIPTOR
    oneofs_done = set()
    for field in desc.fields:
        if field.containing_oneof is not None:
            if field.containing_oneof.name in oneofs_done or rng.random() < 0.4:
                continue
            oneofs_done.add(field.containing_oneof.name)
            if field.type != d.FieldDescriptor.TYPE_MESSAGE and rng.random() < 0.3:
                # a set member holding its default value is still written
                setattr(msg, field.name, [v.number for v in field.enum_type.values][0]
                        if field.type == d.FieldDescriptor.TYPE_ENUM else type(scalar(field))())
                continue
        if field.type == d.FieldDescriptor.TYPE_MESSAGE:
            if depth >= 4 or rng.random() < 0.4:
                continue
            if field.label == d.FieldDescriptor.LABEL_REPEATED:
                for _ in range(rng.randrange(3)):
                    fill(getattr(msg, field.name).add(), depth + 1)
            else:
                sub = getattr(msg, field.name)
                sub.SetInParent()
                if rng.random() < 0.8:
                    fill(sub, depth + 1)
        elif field.label == d.FieldDescriptor.LABEL_REPEATED:
            getattr(msg, field.name).extend(scalar(field) for _ in range(rng.randrange(4)))
        elif rng.random() < 0.8:
            setattr(msg, field.name, scalar(field))


def in_declaration_order(desc, obj):
    """json_format's dict, members reordered to the message's field declaration order."""
    out = {}
    for field in desc.fields:
        if field.json_name not in obj:
            continue
        value = obj[field.json_name]
        if field.type == d.FieldDescriptor.TYPE_MESSAGE:
            if field.label == d.FieldDescriptor.LABEL_REPEATED:
                value = [in_declaration_order(field.message_type, v) for v in value]
            else:
                value = in_declaration_order(field.message_type, value)
        out[field.json_name] = value
    assert len(out) == len(obj), (desc.full_name, obj)
    return out


def main():
    lines = []
    for module in (corvane_proto_pb2, eeg_cap_proto_pb2, edu_proto_pb2):
        for name, desc in module.DESCRIPTOR.message_types_by_name.items():
            if name.endswith("Scope"):
                continue  # holders of enumerations only
            cls = getattr(module, name)
            for _ in range(3 if desc.fields else 1):
                msg = cls()
                fill(msg, 0)
                obj = in_declaration_order(desc, json_format.MessageToDict(msg))
                text = json.dumps(obj, ensure_ascii=False, separators=(",", ":"))
                lines.append(f"{desc.full_name[len(PREFIX):]} {msg.SerializeToString().hex()} {text}")
    with open(OUT, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print(f"wrote {len(lines)} vectors to {OUT}")


if __name__ == "__main__":
    main()
