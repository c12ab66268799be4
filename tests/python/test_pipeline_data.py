"""The EEG pipeline's entry from Python: AFE decoding against a NumPy decode, the routing of
frames built by python3-protobuf through MessageParser.receive_data (with its log records), the
EEG and IMU buffers and set_cfg."""
import json
import logging

import numpy as np
import pytest

from proto import frames
from proto.ref import pb

DATA_LOGGER = "vx_dodo_sdk.eeg_cap.data"
AFE_LOGGER = "vx_dodo_sdk.data_handler.afe_handler"
# The bridge keeps the level a logger accepted when its first record came: set it before any.
logging.getLogger(DATA_LOGGER).setLevel(logging.DEBUG)

GAINS = {1: 1, 2: 2, 3: 4, 4: 6, 5: 8, 6: 12, 7: 24}


def ref_decode(frame: bytes, code: int):
    """An independent decode: 36 big-endian 24-bit words, the four status words dropped."""
    words = np.frombuffer(frame, np.uint8).reshape(36, 3).astype(np.int64)
    raw = (words[:, 0] << 16) | (words[:, 1] << 8) | words[:, 2]
    raw = np.where(raw >= 1 << 23, raw - (1 << 24), raw)
    raw = np.delete(raw, [0, 9, 18, 27])
    scale = (9.0 / GAINS.get(code, 6)) * 2.0 ** -24 * 1e6
    return [float(v) for v in (raw.astype(np.float64) * scale).astype(np.float32)]


def afe(codes):
    """A frame of 32 raw codes with random status words."""
    rng = np.random.default_rng(len(codes))
    out = bytearray()
    for chip in range(4):
        out += bytes(rng.integers(0, 256, 3, dtype=np.uint8))
        for c in codes[chip * 8:(chip + 1) * 8]:
            out += (int(c) & 0xFFFFFF).to_bytes(3, "big")
    return bytes(out)


def eeg_frame(first, count=4, chip=0, frame=None):
    data = pb.EegData(lead_off_chip=chip)
    for i in range(count):
        s = getattr(data, f"sample_{i + 1}")
        s.timestamp = (first + i) & 0xFFFFFFFF
        s.data = frame if frame is not None else afe([first + i] * 32)
    return frames.frame_message(pb.MainApp(eeg=pb.EegAcqResponse(data=data)))


def imu_frame(t, accel=True, gyro=True, mag=True):
    v = lambda k: pb.ImuValue(cord_x=k + 0.5, cord_y=k + 0.25, cord_z=k + 0.125)
    data = pb.ImuData(timestamp=t)
    for name, on, k in (("accel", accel, 1), ("gyro", gyro, 2), ("mag", mag, 3)):
        if on:
            getattr(data, name).CopyFrom(v(k))
    return frames.frame_message(pb.MainApp(imu=pb.ImuAcqResponse(data=data)))


def config_frame(freq, gain, source):
    cfg = pb.EegConfig(freq=freq, gain=gain, source=source)
    return frames.frame_message(pb.MainApp(eeg=pb.EegAcqResponse(config=cfg)))


@pytest.fixture
def pipe(sdk):
    """A parser, defaults restored, buffers empty and the stored configuration at (0, 0, 0)."""
    parser = sdk.MessageParser("cap-1", sdk.MsgType.EEGCap)
    parser.receive_data(config_frame(1, 1, 1))
    parser.receive_data(config_frame(0, 0, 0))
    sdk.set_cfg(250, 100, 250)
    sdk.clear_eeg_buffer()
    sdk.clear_imu_buffer()
    yield parser
    sdk.set_cfg(250, 100, 250)
    sdk.clear_eeg_buffer()
    sdk.clear_imu_buffer()


def data_records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == DATA_LOGGER]


# ---- AFE decoding -----------------------------------------------------------------------------

def test_parse_eeg_data_equals_an_independent_decode(sdk):
    rng = np.random.default_rng(7)
    extremes = [-(1 << 23), (1 << 23) - 1, -1, 1, 0, 0x123456] * 6
    frames_ = [afe(extremes[:32]), afe(rng.integers(-(1 << 23), 1 << 23, 32)), bytes(108)]
    rows = [getattr(sdk.EegSignalGain, n) for n in
            ("GAIN_NONE", "GAIN_1", "GAIN_2", "GAIN_4", "GAIN_6", "GAIN_8", "GAIN_12", "GAIN_24")]
    for frame in frames_:
        for row in rows:
            got = sdk.parse_eeg_data(frame, row)
            assert got == ref_decode(frame, int(row)), (frame.hex(), row)
            assert sdk.parse_eeg_data(list(frame), row) == got
            assert sdk.parse_eeg_data(bytearray(frame), row) == got
    # Published digits at gain 24 and 6.
    at24 = sdk.parse_eeg_data(afe([-(1 << 23), (1 << 23) - 1, -1, 1] * 8), sdk.EegSignalGain.GAIN_24)
    assert at24[:4] == [-187500.0, 187499.984375, -0.022351741790771484, 0.022351741790771484]
    assert sdk.parse_eeg_data(afe([0x123456] * 32), sdk.EegSignalGain.GAIN_6)[0] == 106666.625


def test_status_bytes_are_inert_and_each_channel_has_its_bytes(sdk):
    gain = sdk.EegSignalGain.GAIN_1
    base = afe(list(range(100, 132)))
    want = sdk.parse_eeg_data(base, gain)
    for i in list(range(0, 3)) + list(range(27, 30)) + list(range(54, 57)) + list(range(81, 84)):
        damaged = bytearray(base)
        damaged[i] ^= 0xFF
        assert sdk.parse_eeg_data(bytes(damaged), gain) == want
    for i in range(84, 87):
        damaged = bytearray(base)
        damaged[i] ^= 0x01 << (i - 84)
        got = sdk.parse_eeg_data(bytes(damaged), gain)
        assert [k for k in range(32) if got[k] != want[k]] == [24]


@pytest.mark.parametrize("length", [0, 107, 109])
def test_parse_eeg_data_of_a_wrong_length_is_empty_with_one_error(sdk, caplog, length):
    caplog.set_level(logging.ERROR, logger=AFE_LOGGER)
    assert sdk.parse_eeg_data(bytes(length), sdk.EegSignalGain.GAIN_24) == []
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == AFE_LOGGER] == [
        ("ERROR", f"Invalid EEG data length: {length}, expected 108")]


@pytest.mark.parametrize("args, exc, text", [
    (("x" * 108, "GAIN_1"), TypeError, "argument 'data': "),
    ((None, "GAIN_1"), TypeError, "argument 'data': "),
    ((bytes(108), 1), TypeError, "argument 'gain': 'int' object is not an instance of 'EegSignalGain'"),
    ((bytes(108), "MsgType"), TypeError, "argument 'gain': "),
    (([0] * 107 + [256], "GAIN_1"), OverflowError, ""),
])
def test_parse_eeg_data_refuses(sdk, args, exc, text):
    data, gain = args
    gain = {"GAIN_1": sdk.EegSignalGain.GAIN_1, "MsgType": sdk.MsgType.EEGCap}.get(gain, gain)
    with pytest.raises(exc) as info:
        sdk.parse_eeg_data(data, gain)
    assert text in str(info.value)


# ---- routing ------------------------------------------------------------------------------------

def test_routing_table_and_its_records(sdk, pipe, caplog):
    caplog.set_level(logging.DEBUG, logger=DATA_LOGGER)
    cases = [
        (frames.frame_message(pb.AppMain(msg_id=5)), [("DEBUG", "Received message: ", {"App2Mcu": {"msgId": 5}})]),
        # A Wi-Fi password a host sent stays out of the log.
        (frames.frame_message(pb.AppBle(msg_id=6, wifi_config=pb.WiFiConfig(
            wpa_config=pb.WpaConfig(ssid="lab", password="hunter2")))),
         [("DEBUG", "Received message: ",
           {"App2Ble": {"msgId": 6, "wifiConfig": {"wpaConfig": {"ssid": "lab", "password": "***"}}}})]),
        (frames.frame_message(pb.BleApp(msg_id=7)), [("DEBUG", "Ble2App message: ", {"msgId": 7})]),
        (frames.frame_message(pb.BleApp(msg_id=8, ota_resp=pb.OtaConfigResp(state=1))), []),
        (frames.frame_message(pb.MainApp(msg_id=9, ota_resp=pb.OtaConfigResp(offset=4),
                                         eeg=pb.EegAcqResponse(config=pb.EegConfig(freq=2)))), []),
        (frames.frame_message(pb.MainApp(msg_id=10, hw_info=pb.HardwareInfo(bat_level=80))), []),
        (frames.frame_message(pb.MainApp(imu=pb.ImuAcqResponse(config=pb.ImuConfig(freq=1)))),
         [("DEBUG", "ImuAcqResponse, ", {"config": {"freq": "IMU_SR_50Hz"}})]),
        (frames.frame_message(pb.MainApp(eeg=pb.EegAcqResponse(mode=1))),
         [("DEBUG", "EegAcqResponse, ", {"mode": "EEG_MODE_NORMAL"})]),
        (imu_frame(3), []),
        (eeg_frame(0, chip=2), []),
        (eeg_frame(0, chip=0), []),
    ]
    for frame, want in cases:
        caplog.clear()
        pipe.receive_data(frame)
        got = data_records(caplog)
        assert len(got) == len(want), (got, want)
        for (level, message), (want_level, prefix, body) in zip(got, want):
            assert level == want_level and message.startswith(prefix)
            assert json.loads(message[len(prefix):]) == body
    # The OTA reply carried a configuration, ignored with it; the lead-off samples were not queued.
    assert sdk.get_eeg_buffer(0, False) == [[float(c)] + ref_decode(afe([c] * 32), 0) for c in range(4)]
    assert sdk.get_imu_buffer(10, True) == [[3.0, 1.5, 1.25, 1.125, 2.5, 2.25, 2.125, 3.5, 3.25, 3.125]]


def test_a_repeated_configuration_logs_and_clears_once(sdk, pipe, caplog):
    caplog.set_level(logging.DEBUG, logger=DATA_LOGGER)
    pipe.receive_data(config_frame(0, 0, 0))  # equal to the stored one: nothing
    assert data_records(caplog) == [("DEBUG", 'EegAcqResponse, {"config":{}}')]
    queued = lambda: len(sdk.get_eeg_buffer(0, False))
    for cfg, logged in (((2, 7, 1), True), ((2, 7, 1), False), ((2, 7, 4), True)):
        caplog.clear()
        pipe.receive_data(eeg_frame(0))
        pipe.receive_data(config_frame(*cfg))
        infos = [m for level, m in data_records(caplog) if level == "INFO"]
        assert queued() == (0 if logged else 4), cfg
        assert len(infos) == (1 if logged else 0)
        if logged:
            assert infos[0].startswith("Updated eeg config: ")
    assert json.loads(infos[0][len("Updated eeg config: "):]) == {
        "freq": "EEG_SR_500Hz", "gain": "EEG_GAIN_24", "source": "TEST_SIGNAL"}
    # The stored gain decodes what is queued now.
    pipe.receive_data(eeg_frame(40, count=1))
    assert sdk.get_eeg_buffer(0, True) == [[40.0] + ref_decode(afe([40] * 32), 7)]


def test_imu_records_are_handed_off_at_the_buffer_length(sdk, pipe):
    sdk.set_cfg(250, 3, 250)
    for t in range(2):
        pipe.receive_data(imu_frame(t))
    assert [r[0] for r in sdk.get_imu_buffer(10, True)] == [0.0, 1.0]
    for t in range(3):
        pipe.receive_data(imu_frame(t))
    assert sdk.get_imu_buffer(10, True) == []  # the third record handed the three off
    sdk.set_cfg(250, 0, 250)
    for t in range(3):
        pipe.receive_data(imu_frame(t))
    assert sdk.get_imu_buffer(10, True) == []  # 0 acts as 1: each record handed off at once


# ---- buffers and settings -------------------------------------------------------------------------

def test_get_eeg_buffer_takes_oldest_first_and_keeps_counters_exact(sdk, pipe):
    pipe.receive_data(eeg_frame(16777215, count=3))
    rows = sdk.get_eeg_buffer(0, False)
    assert [r[0] for r in rows] == [16777215.0, 16777216.0, 16777217.0]
    assert all(len(r) == 33 for r in rows)
    assert sdk.get_eeg_buffer(2, False) == rows[:2]
    assert sdk.get_eeg_buffer(5, True) == rows
    assert sdk.get_eeg_buffer(0, False) == []
    pipe.receive_data(eeg_frame(7, count=2, frame=bytes(100)))
    assert sdk.get_eeg_buffer(1, True) == [[7.0]]  # undecodable: the counter alone
    assert sdk.get_eeg_buffer(0, True) == [[8.0]]


def test_get_imu_buffer_returns_the_newest_and_keeps_older_ones(sdk, pipe):
    shapes = [(True, False, False), (False, True, False), (False, False, True), (True, True, False),
              (False, False, False)]
    for t, shape in enumerate(shapes, start=1):
        pipe.receive_data(imu_frame(16777216 + t, *shape))
    newest = sdk.get_imu_buffer(2, False)
    assert newest == [[16777220.0, 1.5, 1.25, 1.125, 2.5, 2.25, 2.125], [16777221.0]]
    older = sdk.get_imu_buffer(10, False)
    assert older == [[16777217.0, 1.5, 1.25, 1.125], [16777218.0, 2.5, 2.25, 2.125],
                     [16777219.0, 3.5, 3.25, 3.125]]
    for t in range(3):
        pipe.receive_data(imu_frame(t))
    assert sdk.get_imu_buffer(0, True) == []
    assert sdk.get_imu_buffer(10, True) == []


def test_set_cfg_logs_and_sets_the_batch_length(sdk, pipe, caplog):
    caplog.set_level(logging.INFO, logger=DATA_LOGGER)
    sdk.set_cfg(500, 50, 125)
    assert data_records(caplog) == [("INFO", "Setting buffer config: EEG=500, IMU=50, IMP=125")]
    for m in range(126):
        pipe.receive_data(eeg_frame(4 * m))
    assert len(sdk.get_eeg_buffer(0, False)) == 4  # one batch of 500 cut at the 125th message
    sdk.clear_eeg_buffer()
    sdk.set_cfg(eeg_buffer_len=3, imu_buffer_len=100, imp_win_len=250)
    pipe.receive_data(eeg_frame(0))
    assert len(sdk.get_eeg_buffer(0, False)) == 1  # 4 queued, one batch of 3 cut


@pytest.mark.parametrize("args, exc, text", [
    ((2, 100, -1), OverflowError, ""),
    ((-2, 100, 250), OverflowError, ""),
    ((2, 1 << 64, 250), OverflowError, ""),
    (("2", 100, 250), TypeError, "argument 'eeg_buffer_len': "),
    ((2, 1.0, 250), TypeError, "argument 'imu_buffer_len': "),
    ((2, 100), TypeError, "imp_win_len"),
])
def test_set_cfg_refuses_and_changes_nothing(sdk, pipe, caplog, args, exc, text):
    sdk.set_cfg(3, 100, 250)
    caplog.clear()
    with pytest.raises(exc) as info:
        sdk.set_cfg(*args)
    assert text in str(info.value)
    assert data_records(caplog) == []
    pipe.receive_data(eeg_frame(0))
    assert len(sdk.get_eeg_buffer(0, True)) == 1  # still batches of 3


def test_registration(sdk):
    names = ["set_cfg", "clear_eeg_buffer", "clear_imu_buffer", "get_eeg_buffer", "get_imu_buffer",
             "parse_eeg_data", "calculate_fft_data"]
    order = [n for n in sdk.__all__ if n in names]
    assert order == names
    signatures = {"set_cfg": "(eeg_buffer_len, imu_buffer_len, imp_win_len)", "clear_eeg_buffer": "()",
                  "clear_imu_buffer": "()", "get_eeg_buffer": "(take, clean)", "get_imu_buffer": "(take, clean)",
                  "parse_eeg_data": "(data, gain)"}
    for name, sig in signatures.items():
        fn = getattr(sdk, name)
        assert fn.__text_signature__ == sig and fn.__module__ == sdk.__name__
        assert fn.__doc__ is None or fn.__doc__ == ""
    with pytest.raises(TypeError):
        sdk.clear_eeg_buffer(1)
    assert sdk.clear_imu_buffer() is None and sdk.clear_eeg_buffer() is None
