"""Impedances of the lead-off check from Python: values against a SciPy reference (Butterworth
band-stops and band-pass run with `lfilter`, their states carried from window to window), the
records in `logging`, the impedance callback and the chip cycle, `clear_imp_eeg_buffers`, and
lead-off frames reaching the check through `MessageParser.receive_data`.

Samples reach the check through the companion's `lead_off_feed` (one EegData, as the message
handler hands it on) unless the test is about the routing."""
import faulthandler
import logging
import math

import numpy as np
import pytest
from scipy import signal

import _vx_testhooks as hooks
from proto import frames
from proto.ref import pb

DATA_LOGGER = "vx_dodo_sdk.eeg_cap.data"
FS = 250.0
UV_PER_COUNT_GAIN_1 = 9.0 / 1 / 2 ** 24 * 1_000_000
CURRENT_UA = {0: 0.006, 1: 0.006, 2: 0.024, 3: 6.0, 4: 24.0}

# Set before the target first logs: the bridge caches each logger's level at first use.
logging.getLogger(DATA_LOGGER).setLevel(logging.DEBUG)


def frame(counts):
    """One AFE frame: per chip three status bytes, then eight 24-bit big-endian samples."""
    out = bytearray()
    for chip in range(4):
        out += b"\xc0\x00\x00"
        for c in counts[chip * 8:chip * 8 + 8]:
            out += (int(c) & 0xFFFFFF).to_bytes(3, "big")
    return bytes(out)


def counts_at(n):
    """Channel counts of sample n: a 31.2 Hz excitation of a size per channel, mains hum, offset."""
    t = n / FS
    c = np.arange(32)
    return np.rint(3000.0 * (c + 1) * np.sin(2 * np.pi * 31.2 * t + 0.1 * c)
                   + 800.0 * np.sin(2 * np.pi * 50.0 * t) + 400.0 * np.sin(2 * np.pi * 60.0 * t + c)
                   + 250.0 * c - 4000.0).astype(np.int64)


def feed(chip, first, count, frame_of=lambda n: frame(counts_at(n))):
    """`count` samples from counter `first`, four to a message."""
    for start in range(first, first + count, 4):
        hooks.lead_off_feed(chip, [(n, frame_of(n)) for n in range(start, min(start + 4, first + count))])


class Reference:
    """The check's filtering of the chip's channels, by SciPy: 49-51 Hz and 59-61 Hz band-stops,
    then the 30-32 Hz band-pass, each a second-order Butterworth design run by lfilter with its
    state carried on."""

    def __init__(self):
        self.stages = [signal.butter(2, band, btype, fs=FS)
                       for band, btype in (([49, 51], "bandstop"), ([59, 61], "bandstop"), ([30, 32], "bandpass"))]
        self.states = {}

    def impedances(self, channel, series_uv, current):
        y = np.asarray(series_uv, dtype=np.float32).astype(np.float64)
        for i, (b, a) in enumerate(self.stages):
            zi = self.states.get((channel, i), np.zeros(max(len(a), len(b)) - 1))
            y, self.states[(channel, i)] = signal.lfilter(b, a, y, zi=zi)
        rms = math.sqrt(float(np.sum(y * y)) / len(y))
        return float(np.float32(rms * 1.4142135623730951 / CURRENT_UA[current] / 1000.0 - 10.0))


def uv(n, channel):
    return np.float32(counts_at(n)[channel] * UV_PER_COUNT_GAIN_1)


@pytest.fixture
def lead_off(sdk):
    sdk.set_env_noise_cfg(sdk.NoiseTypes.FIFTY_AND_SIXTY, 250)  # zeroes the filters' delay lines
    hooks.lead_off_set_win_len(250)
    hooks.lead_off_record_switches()
    hooks.lead_off_begin(False, 3, 1)
    faulthandler.dump_traceback_later(60, exit=True)  # a deadlock ends the run with its stacks
    yield sdk
    faulthandler.cancel_dump_traceback_later()
    if hasattr(sdk, "set_imp_data_callback"):
        sdk.set_imp_data_callback(None)
    hooks.lead_off_set_win_len(250)
    hooks.lead_off_begin(False, 3, 1)


@pytest.mark.parametrize("current", [1, 3])
def test_impedances_match_scipy_over_two_windows(lead_off, current):
    hooks.lead_off_set_win_len(100)
    hooks.lead_off_begin(False, 3, current)
    ref = Reference()
    for window in range(2):
        samples = range(window * 100, window * 100 + 100)
        feed(1, samples.start, 100)
        got = hooks.lead_off_state()["impedance_values"]
        want = [ref.impedances(c, [uv(n, c) for n in samples], current) for c in range(8)]
        np.testing.assert_allclose(got[:8], want, rtol=1e-6)
        assert got[8:] == [0.0] * 24
        assert all(v > -10.0 for v in got[:8])


def test_records_on_the_way_and_at_the_252nd_sample(lead_off, caplog):
    caplog.set_level(logging.DEBUG, logger=DATA_LOGGER)
    feed(1, 0, 248)
    assert [r.getMessage() for r in caplog.records if r.name == DATA_LOGGER] == ["Chip1, len: 100", "Chip1, len: 200"]
    caplog.clear()
    feed(1, 248, 4)
    state = hooks.lead_off_state()
    assert state["window_lengths"] == [0, 0, 0, 0]
    # The two oldest samples are dropped: the newest 250 are measured.
    ref = Reference()
    want = [ref.impedances(c, [uv(n, c) for n in range(2, 252)], 1) for c in range(8)]
    np.testing.assert_allclose(state["impedance_values"][:8], want, rtol=1e-6)
    texts = ", ".join(f'"{v:.2f}"' for v in state["impedance_values"][:8])
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == DATA_LOGGER] == [
        ("DEBUG", "Chip1, offset:0, len: 250, seqNum from 2 to 251"),
        ("INFO", f"run_impedance_callback, [{texts}]"),
    ]


def test_zero_signal_gives_minus_ten(lead_off, caplog):
    caplog.set_level(logging.INFO, logger=DATA_LOGGER)
    hooks.lead_off_set_win_len(8)
    feed(1, 0, 8, frame_of=lambda n: bytes(108))
    assert hooks.lead_off_state()["impedance_values"] == [-10.0] * 8 + [0.0] * 24
    assert caplog.records[-1].getMessage() == "run_impedance_callback, [" + ", ".join(['"-10.00"'] * 8) + "]"


def test_clear_imp_eeg_buffers_empties_the_windows_only(lead_off):
    hooks.lead_off_set_win_len(8)
    hooks.lead_off_begin(True, 2, 4)
    feed(1, 0, 8)
    hooks.lead_off_feed(1, [(100, frame(counts_at(0))), (101, frame(counts_at(1)))])
    hooks.lead_off_feed(1, [(50, frame(counts_at(2)))])  # older than the window: it restarts, allowance used
    before = hooks.lead_off_state()
    assert before["window_lengths"] == [1, 0, 0, 0] and before["discard_count"] == 0
    assert lead_off.clear_imp_eeg_buffers() is None
    after = hooks.lead_off_state()
    assert after["window_lengths"] == [0, 0, 0, 0]
    assert {k: v for k, v in after.items() if k != "window_lengths"} == \
        {k: v for k, v in before.items() if k != "window_lengths"}


def test_other_chips_are_ignored(lead_off):
    for chip in (0, 2, 3, 4, 5, 0x105):
        feed(chip, 0, 4)
    assert hooks.lead_off_state()["window_lengths"] == [0, 0, 0, 0]
    feed(1, 0, 4)
    assert hooks.lead_off_state()["window_lengths"] == [4, 0, 0, 0]


def test_callback_gets_all_values_and_the_loop_visits_every_chip(lead_off):
    calls = []
    lead_off.set_imp_data_callback(lambda chip, values: calls.append((chip, values)))
    hooks.lead_off_set_win_len(8)
    hooks.lead_off_begin(True, 3, 2)
    for chip in (1, 2, 3, 4, 1):
        assert hooks.lead_off_state()["chip"] == chip
        feed(chip, 0, 8)
        feed(chip, 8, 4)  # no longer current: ignored
    assert [c for c, _ in calls] == [1, 2, 3, 4, 1]
    assert all(type(c) is int and type(v) is list and len(v) == 32 for c, v in calls)
    assert all(type(x) is float for x in calls[0][1])
    assert hooks.lead_off_switches() == [(2, 3, 2), (3, 3, 2), (4, 3, 2), (1, 3, 2), (2, 3, 2)]
    # After chip 2: its values in 8-15, chip 1's kept, zeros elsewhere.
    second = calls[1][1]
    assert second[:8] == calls[0][1][:8]
    assert all(v > -10.0 for v in second[8:16]) and second[16:] == [0.0] * 16
    assert calls[-1][1] == hooks.lead_off_state()["impedance_values"]


def test_raising_callback_is_silent_and_the_check_goes_on(lead_off, caplog):
    caplog.set_level(logging.DEBUG)
    seen = []

    def callback(chip, values):
        seen.append(chip)
        raise RuntimeError("boom")

    lead_off.set_imp_data_callback(callback)
    hooks.lead_off_set_win_len(8)
    hooks.lead_off_begin(True, 3, 1)
    feed(1, 0, 8)
    feed(2, 8, 8)
    assert seen == [1, 2]
    assert not [r for r in caplog.records if "boom" in r.getMessage() or r.levelno >= logging.WARNING]
    assert hooks.lead_off_switches() == [(2, 3, 1), (3, 3, 1)]


def test_callback_may_clear_and_restart_the_check(lead_off):
    calls = []

    def callback(chip, values):
        calls.append(chip)
        lead_off.clear_imp_eeg_buffers()
        if len(calls) == 2:
            hooks.lead_off_begin(True, 1, 1)

    lead_off.set_imp_data_callback(callback)
    hooks.lead_off_set_win_len(4)
    hooks.lead_off_begin(True, 3, 1)
    feed(1, 0, 4)
    feed(2, 4, 4)
    state = hooks.lead_off_state()
    assert calls == [1, 2]
    assert state["chip"] == 1 and state["freq"] == 1  # the new check is not moved on
    assert hooks.lead_off_switches() == [(2, 3, 1)]


def test_without_a_callback_the_loop_measures_the_same_chip_again(lead_off):
    hooks.lead_off_set_win_len(4)
    hooks.lead_off_begin(True, 3, 1)
    feed(1, 0, 12)
    assert hooks.lead_off_state()["chip"] == 1
    assert hooks.lead_off_switches() == []


def lead_off_frame(chip, first):
    data = pb.EegData(lead_off_chip=chip)
    for i, field in enumerate(("sample_1", "sample_2", "sample_3", "sample_4")):
        getattr(data, field).CopyFrom(pb.EegSample(timestamp=first + i, data=frame(counts_at(first + i))))
    return frames.frame_message(pb.MainApp(eeg=pb.EegAcqResponse(data=data)))


def test_lead_off_frames_reach_the_check_through_the_parser(lead_off):
    parser = lead_off.MessageParser("cap", lead_off.MsgType.EEGCap)
    parser.receive_data(lead_off_frame(1, 0) + lead_off_frame(2, 4) + lead_off_frame(0x101, 8))
    assert hooks.lead_off_state()["window_lengths"] == [8, 0, 0, 0]
