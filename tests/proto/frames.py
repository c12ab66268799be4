"""An independent frame codec for tests and the simulated cap: CRC-16/MODBUS, frame builder and a
plain frame splitter. Written from the frame layout only, not from the C++ code.

Frame: "VLTR", header version, project id, payload length (u16 LE), source, destination,
reserved, payload, CRC-16/MODBUS (LE) of everything before it.
"""
import struct

MAGIC = b"VLTR"
HEADER_VERSION = 2
EEG_CAP = 11
HEADER_LEN = 11
PREFIX = MAGIC + bytes([HEADER_VERSION, EEG_CAP])
MCU, BLE, APP = 0, 1, 2


def crc16_modbus(data: bytes, crc: int = 0xFFFF) -> int:
    """Bitwise CRC-16/MODBUS (reflected poly 0xA001, init 0xFFFF, no final xor)."""
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def build_frame(payload: bytes, destination: int, source: int = APP, *,
                project: int = EEG_CAP, version: int = HEADER_VERSION,
                reserved: int = 0, magic: bytes = MAGIC) -> bytes:
    """One frame around an encoded payload (default: host to `destination`)."""
    if len(payload) > 0xFFFF:
        raise ValueError("payload longer than 65535 bytes")
    head = magic + bytes([version, project]) + struct.pack("<H", len(payload))
    head += bytes([source, destination, reserved])
    body = head + bytes(payload)
    return body + struct.pack("<H", crc16_modbus(body))


def frame_message(message, destination: int = None, source: int = None) -> bytes:
    """Frame a python3-protobuf message; the modules follow from its type unless given."""
    name = type(message).__name__
    default = {"AppMain": (APP, MCU), "AppBle": (APP, BLE),
               "MainApp": (MCU, APP), "BleApp": (BLE, APP)}[name]
    src = default[0] if source is None else source
    dst = default[1] if destination is None else destination
    return build_frame(message.SerializeToString(), dst, src)


def split_frames(stream: bytes):
    """Every well-formed EEGCap frame in `stream`, as (source, destination, payload) tuples.

    A reference for what a parser should deliver from a clean stream: scans for the prefix,
    skips candidates whose length or CRC does not check, and resumes after each good frame.
    It does not model a streaming parser's handling of junk.
    """
    out = []
    i = 0
    while True:
        i = stream.find(PREFIX, i)
        if i < 0 or i + HEADER_LEN > len(stream):
            return out
        (length,) = struct.unpack_from("<H", stream, i + 6)
        end = i + HEADER_LEN + length + 2
        if end <= len(stream):
            frame = stream[i:end]
            (crc,) = struct.unpack_from("<H", frame, len(frame) - 2)
            if crc == crc16_modbus(frame[:-2]):
                out.append((frame[8], frame[9], frame[HEADER_LEN:-2]))
                i = end
                continue
        i += 1
