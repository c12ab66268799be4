"""The native codec against python3-protobuf, through tests/tools/proto_codec_tool.

Seeded random messages of each top-level type, built and serialised by python3-protobuf, must
decode and re-encode to the very same bytes, and their JSON must match protobuf's printer
(float-free messages; our float text differs by design). Inputs in non-canonical order, with
repeated sub-messages and unknown fields, must decode to what protobuf decodes.
"""
import json
import os
import pathlib
import random
import struct
import subprocess

import pytest
from google.protobuf import json_format
from google.protobuf.descriptor import FieldDescriptor as FD

from proto import frames
from proto.ref import pb

BUILD_DIR = pathlib.Path(os.environ.get("VX_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
TOOL = BUILD_DIR / "tools" / "proto_codec_tool"
TOP_LEVEL = ["AppMain", "MainApp", "AppBle", "BleApp"]
SANITIZED = bool(os.environ.get("VX_SANITIZED"))
COUNT = 300 if SANITIZED else 2000

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="proto_codec_tool not built")


def run_tool(mode, text, *args):
    out = subprocess.run([str(TOOL), mode, *args], input=text, capture_output=True, text=True,
                         timeout=300, check=True)
    return out.stdout.splitlines()


def random_text(rng):
    alphabet = "abcXYZ019 _-\"\\/\n\t\b\f\r\x01\x1f\x7féü中😀"
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 12)))


def fill(msg, rng, depth=0, floats=True, named_enums=True):
    """Sets a random subset of msg's fields; sub-messages are set (sometimes empty) at random."""
    for field in msg.DESCRIPTOR.fields:
        if rng.random() < 0.45:
            continue
        t = field.type
        if t == FD.TYPE_MESSAGE:
            sub = getattr(msg, field.name)
            sub.SetInParent()
            if rng.random() < 0.85:
                fill(sub, rng, depth + 1, floats, named_enums)
        elif t == FD.TYPE_UINT32:
            setattr(msg, field.name, rng.choice([1, 127, 128, 300, 2**31, 2**32 - 1, rng.randrange(2**32)]))
        elif t == FD.TYPE_BOOL:
            setattr(msg, field.name, True)
        elif t == FD.TYPE_FLOAT:
            if floats:
                value = struct.unpack("<f", struct.pack("<f", rng.choice(
                    [0.1, 1.0, -2.5, 1e-7, 3.4e38, 1e13, rng.uniform(-1e6, 1e6)])))[0]
                setattr(msg, field.name, value)
        elif t == FD.TYPE_ENUM:
            count = len(field.enum_type.values)
            if named_enums:
                setattr(msg, field.name, rng.randrange(count))
            else:
                setattr(msg, field.name, rng.choice([count, 9, -1, -(2**31), 2**31 - 1, rng.randrange(count)]))
        elif t == FD.TYPE_STRING:
            setattr(msg, field.name, random_text(rng))
        elif t == FD.TYPE_BYTES:
            setattr(msg, field.name, bytes(rng.randrange(256) for _ in range(rng.choice([1, 2, 3, 6, 108]))))
        else:
            raise AssertionError(field.name)
    return msg


def random_messages(seed, **kw):
    rng = random.Random(seed)
    for i in range(COUNT):
        name = TOP_LEVEL[i % 4]
        yield name, fill(getattr(pb, name)(), rng, **kw)


def check_round_trips(cases):
    lines = [f"{name} {m.SerializeToString().hex() or '-'}" for name, m in cases]
    results = run_tool("codec", "\n".join(lines) + "\n")
    assert len(results) == len(cases)
    return results


def test_python_encoded_messages_decode_and_reencode_to_the_same_bytes():
    cases = list(random_messages(1, named_enums=False))
    for (name, m), result in zip(cases, check_round_trips(cases)):
        status, hexed, _ = result.split(" ", 2)
        assert status == "ok", (name, m, result)
        assert hexed == (m.SerializeToString().hex() or "-"), (name, m)


def test_json_matches_protobuf_printer_for_float_free_messages():
    cases = list(random_messages(2, floats=False))
    for (name, m), result in zip(cases, check_round_trips(cases)):
        _, _, text = result.split(" ", 2)
        expected = json.dumps(json_format.MessageToDict(m), separators=(",", ":"), ensure_ascii=False)
        assert text == expected, (name, m)


def test_unnamed_enumerations_fail_json():
    m = pb.MainApp(msg_id=1)
    m.eeg.mode = 9
    (result,) = check_round_trips([("MainApp", m)])
    assert result.endswith(" !Invalid variant 9")


def shuffled_encoding(msg, rng):
    """The fields of msg in random order, a sub-message sometimes sent as two pieces that each
    carry part of its fields (a decoder must merge them), with unknown fields of every wire type
    mixed in."""
    parts = []
    for field, value in msg.ListFields():
        if field.type == FD.TYPE_MESSAGE:
            pieces = [value]
            if rng.random() < 0.3:
                first, second = type(value)(), type(value)()
                first.CopyFrom(value)
                second.CopyFrom(value)
                for f, _ in value.ListFields():
                    (second if rng.random() < 0.5 else first).ClearField(f.name)
                pieces = [first, second]
            for piece in pieces:
                body = shuffled_encoding(piece, rng)
                parts.append(key(field.number, 2) + varint(len(body)) + body)
        else:
            single = type(msg)()
            setattr(single, field.name, value)
            parts.append(single.SerializeToString())
    for _ in range(rng.randint(0, 2)):
        number = rng.choice([20, 99, 1000])
        parts.append(rng.choice([
            key(number, 0) + varint(rng.randrange(2**64)),
            key(number, 1) + bytes(8),
            key(number, 2) + b"\x03abc",
            key(number, 3) + key(1, 0) + b"\x05" + key(number, 4),
            key(number, 5) + bytes(4),
        ]))
    rng.shuffle(parts)
    return b"".join(parts)


def key(number, wire_type):
    return varint(number << 3 | wire_type)


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def test_any_field_order_repeats_and_unknown_fields_decode_like_protobuf():
    rng = random.Random(3)
    cases, inputs = [], []
    for name, m in random_messages(4, named_enums=False):
        data = shuffled_encoding(m, rng)
        ref = getattr(pb, name).FromString(data)
        ref.DiscardUnknownFields()  # protobuf keeps them to write again; we skip them
        cases.append((name, ref))
        inputs.append(f"{name} {data.hex() or '-'}")
    results = run_tool("codec", "\n".join(inputs) + "\n")
    for (name, ref), result in zip(cases, results):
        status, hexed, _ = result.split(" ", 2)
        assert status == "ok", (name, result)
        assert hexed == (ref.SerializeToString().hex() or "-"), name


def test_negative_zero_is_left_out_where_protobuf_writes_it():
    # A documented difference: a float that equals 0.0 is never written.
    m = pb.MainApp()
    m.imu.data.acc_coefficient = -0.0
    (result,) = check_round_trips([("MainApp", m)])
    assert m.SerializeToString().hex() == "220712052d00000080"
    assert result.split(" ")[1] == "22021200"


def test_frames_from_the_python_codec_are_parsed():
    rng = random.Random(5)
    chunks, expected = bytearray(), []
    for name, m in random_messages(6):
        if len(expected) == 200:
            break
        chunks += frames.frame_message(m)
        if rng.random() < 0.2:
            chunks += bytes(rng.randrange(256) for _ in range(rng.randint(1, 5)))
        expected.append((name, m.SerializeToString().hex() or "-"))
    # Fed in random chunk sizes.
    lines, at = [], 0
    while at < len(chunks):
        n = rng.randint(1, 300)
        lines.append(chunks[at:at + n].hex())
        at += n
    results = run_tool("frames", "\n".join(lines) + "\n")
    direction = {"AppMain": "App2Mcu", "MainApp": "Mcu2App", "AppBle": "App2Ble", "BleApp": "Ble2App"}
    assert results == [f"{direction[n]} {h}" for n, h in expected]


def json_float_reference(bits):
    """The JSON text of a float32 from NumPy's shortest round-trip digits."""
    import numpy as np
    value = np.frombuffer(struct.pack("<I", bits), dtype=np.float32)[0]
    if not np.isfinite(value):
        return "null"
    sci = np.format_float_scientific(value, unique=True, trim="-")  # "-1.2345e+20"
    sign = "-" if sci.startswith("-") else ""
    mantissa, exponent = sci.lstrip("-").split("e")
    digits, exponent = mantissa.replace(".", ""), int(exponent)
    if digits == "0":
        return sign + "0.0"
    if -6 <= exponent < 13:
        if exponent >= 0:
            whole = (digits + "0" * exponent)[:exponent + 1]
            return f"{sign}{whole}.{digits[exponent + 1:] or '0'}"
        return f"{sign}0.{'0' * (-exponent - 1)}{digits}"
    return f"{sign}{digits[0]}{'.' + digits[1:] if len(digits) > 1 else ''}e{exponent}"


def test_float_text_is_the_shortest_round_trip_form():
    rng = random.Random(8)
    patterns = [rng.getrandbits(32) for _ in range(20000)]
    # Powers of ten and their neighbours sit on the plain/exponent boundaries.
    for p in range(-45, 39):
        (bits,) = struct.unpack("<I", struct.pack("<f", float(f"1e{p}")))
        patterns += [bits - 1, bits, bits + 1, bits | 0x80000000]
    results = run_tool("floats", "\n".join(f"{b:08x}" for b in patterns) + "\n")
    for bits, text in zip(patterns, results):
        assert text == json_float_reference(bits), hex(bits)
        if text != "null":
            assert struct.pack("<f", float(text)) == struct.pack("<I", bits) or float(text) == 0.0


def test_seeded_mutations_never_crash_the_parser_or_decoder():
    # Under the ASan+UBSan build this is the memory-safety check of both.
    (line,) = run_tool("fuzz", "", "7", "200000" if SANITIZED else "100000")
    assert line.startswith("delivered ")
