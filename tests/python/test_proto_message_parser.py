"""MessageParser from Python: arguments, accepted byte sequences, records in `logging`, the
exclusive borrow, and frames reaching the device-message handler (through the companion, which
carries the same face over its own copy of the core)."""
import logging

import numpy as np
import pytest

import _vx_testhooks as hooks
from proto import frames
from proto.ref import pb

PARSER_LOGGER = "vx_dodo_sdk.proto.msg_parser"


def battery_frame(msg_id, level=50):
    return frames.frame_message(pb.MainApp(msg_id=msg_id, hw_info=pb.HardwareInfo(bat_level=level)))


@pytest.mark.parametrize("args, exc, text", [
    ((1, "MsgType.EEGCap"), TypeError, "argument 'device_id': "),
    (("cap", 11), TypeError, "argument 'msg_type': 'int' object is not an instance of 'MsgType'"),
    (("cap", None), TypeError, "argument 'msg_type': 'None' is not an instance of 'MsgType'"),
    (("cap", "LeadOffChip.Chip1"), TypeError,
     "argument 'msg_type': 'LeadOffChip' object is not an instance of 'MsgType'"),
    (("cap",), TypeError, "MessageParser.__new__"),
])
def test_constructor_errors(sdk, args, exc, text):
    def resolve(a):
        if isinstance(a, str) and "." in a:
            cls, row = a.split(".")
            return getattr(getattr(sdk, cls), row)
        return a
    with pytest.raises(exc) as info:
        sdk.MessageParser(*[resolve(a) for a in args])
    assert text in str(info.value)


@pytest.mark.parametrize("data, exc, text", [
    ("abc", TypeError, "argument 'data': Can't extract `str` to `Vec`"),
    ([1, 256], OverflowError, ""),
    ([1, "a"], TypeError, ""),
    (3, TypeError, ""),
])
def test_receive_data_refuses(sdk, caplog, data, exc, text):
    parser = sdk.MessageParser("cap", sdk.MsgType.EEGCap)
    with pytest.raises(exc) as info:
        parser.receive_data(data)
    assert text in str(info.value)
    with pytest.raises(TypeError):
        sdk.MessageParser.receive_data(object(), b"x")
    with pytest.raises(TypeError):
        parser.receive_data()


def test_accepted_sequences_and_records_in_logging(sdk, caplog):
    frame = battery_frame(1)
    bad = bytearray(frame)
    bad[-1] ^= 0xFF
    caplog.set_level(logging.DEBUG, logger=PARSER_LOGGER)
    parser = sdk.MessageParser("cap", sdk.MsgType.EEGCap)
    for data in (frame, bytearray(frame), list(frame), np.frombuffer(frame, dtype=np.uint8)):
        assert parser.receive_data(data) is None
    parser.receive_data(bytes(bad))
    parser.receive_data(b"")
    records = [(r.name, r.levelname, r.getMessage()) for r in caplog.records if r.name == PARSER_LOGGER]
    errors = [m for _, level, m in records if level == "ERROR"]
    assert errors[0].startswith("CRC16 verification failed, expected: ")
    assert errors[1:] == ["CRC verification failed", "Data should not be empty"]


def test_reentrant_receive_data_is_refused(sdk):
    parser = sdk.MessageParser("cap", sdk.MsgType.EEGCap)
    seen = []

    class Reenter(logging.Handler):
        def emit(self, record):
            try:
                parser.receive_data(b"\x00")
            except RuntimeError as e:
                seen.append(str(e))

    logger = logging.getLogger(PARSER_LOGGER)
    handler = Reenter(level=logging.ERROR)
    logger.addHandler(handler)
    try:
        parser.receive_data(b"")  # its Error record runs the handler inside receive_data
    finally:
        logger.removeHandler(handler)
    assert seen == ["Already borrowed"]
    parser.receive_data(battery_frame(2))  # and the parser is fine afterwards


def test_frames_fed_from_python_reach_the_handler(sdk):
    hooks.proto_record_handler()
    parser = sdk.MessageParser("dev-7", sdk.MsgType.EEGCap)
    stream = battery_frame(1, 85) + b"\x01\x02" + battery_frame(2) + frames.build_frame(b"", frames.BLE)
    for i in range(0, len(stream), 5):
        parser.receive_data(stream[i:i + 5])
    assert hooks.proto_handler_calls() == [
        ("dev-7", "Mcu2App", '{"Mcu2App":{"msgId":1,"hwInfo":{"batLevel":85}}}'),
        ("dev-7", "Mcu2App", '{"Mcu2App":{"msgId":2,"hwInfo":{"batLevel":50}}}'),
        ("dev-7", "App2Ble", '{"App2Ble":{}}'),
    ]


def test_chunk_larger_than_the_buffer_from_python_loses_no_frame(sdk):
    hooks.proto_record_handler()
    parser = sdk.MessageParser("big", sdk.MsgType.EEGCap)
    one = battery_frame(3) + bytes(40)
    count = 200000 // len(one) + 1
    parser.receive_data(one * count)
    assert len(hooks.proto_handler_calls()) == count
