"""EDF recording from Python: the four functions, their errors, the files they leave (read back by
MNE and by EDFlib through tests/tools/edf_read_tool, checked against a SciPy reference), and the
waits that must not hold the interpreter lock.

Batches reach the recording either through the EEG pipeline (frames from the simulated cap fed to
a MessageParser) or, where the test is about the recording itself, through the companion's
`edf_offer_rows`, which try-sends into the EDF queue exactly as the pipeline does."""
import datetime
import errno
import json
import math
import os
import shutil
import socket
import subprocess
import textwrap
import threading
import time
import warnings
from pathlib import Path

import numpy as np
import pytest
from scipy import signal

import _vx_testhooks as hooks
from conftest import BUILD_DIR, python_env
from sim import SimCap
from sim.signals import dc_and_sines, decode_rows

LABELS = [
    "EEG P8", "EEG P7", "EEG T8", "EEG T7", "EEG F8", "EEG F7", "EEG O2", "EEG O1",
    "EEG P4", "EEG P3", "EEG C4", "EEG C3", "EEG F4", "EEG F3", "EEG Fp2", "EEG Fp1",
    "EEG TP10", "EEG TP9", "EEG FT10", "EEG FT9", "EEG CP6", "EEG CP5", "EEG FC6", "EEG FC5",
    "EEG CP2", "EEG CP1", "EEG FC2", "EEG FC1", "EOG IO", "EEG Pz", "EEG Cz", "EEG Fz",
]
LSB_UV = 10000.0 / 65535.0
# The recorder's direct form II and SciPy's transposed form round differently; far below an LSB.
TOLERANCE_UV = LSB_UV / 2 + 1e-4
PATIENT = ("P001", "M", "01-JAN-1990", "TestPatient")


def needs_pipeline(sdk):
    if not hasattr(sdk, "set_eeg_data_callback"):
        pytest.skip("needs the EEG pipeline")


@pytest.fixture
def rec(sdk, tmp_path, monkeypatch):
    """A clean recording state in a fresh current directory; any recording left is stopped."""
    monkeypatch.chdir(tmp_path)
    hooks.edf_set_settings(250, 50)
    yield sdk
    if sdk.is_edf_recording():
        sdk.stop_edf_recording()
    hooks.edf_set_settings(250, 250)
    sdk.set_cfg(250, 100, 250)


def wait_for(predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.005)
    return predicate()


def read_edflib(path, data=True):
    tool = BUILD_DIR / "tools" / "edf_read_tool"
    if not tool.exists():
        pytest.skip(f"{tool} is not built")
    run = subprocess.run([str(tool), str(path)] + ([] if data else ["--no-data"]), capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def read_mne(path):
    mne = pytest.importorskip("mne")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the anonymised 1985 start date
        return mne.io.read_raw_edf(str(path), preload=True, verbose="error")


def reference(rows, rate):
    """What the file must hold: each channel high-passed from rest (0.16 Hz, 2nd-order
    Butterworth) and clipped to ±5000 µV."""
    sos = signal.butter(2, 0.16, "highpass", fs=rate, output="sos")
    return np.clip(signal.sosfilt(sos, rows.astype(np.float64), axis=0), -5000.0, 5000.0).T


def offer(rows, batch):
    for i in range(0, len(rows), batch):
        assert hooks.edf_offer_rows(rows[i:i + batch].tolist())


ANNOTATIONS = [(0.05 + 0.1 * k, None, f"tick {k}") for k in range(8)]  # many in one second
ANNOTATIONS += [(0.5, 2.5, "Reiz ä ö ü 刺激"), (1.25, 0.0, "zero length"), (2.75, 0.125, "late")]


def check_file(path, rows, rate, annotations, records=None):
    """The file read by EDFlib and MNE: labels, rate, whole records, units, prefilter, the
    annotations and the data against the SciPy reference."""
    records = len(rows) // rate if records is None else records
    want = reference(rows[:records * rate], rate)

    lib = read_edflib(path)
    assert lib["filetype"] == 1  # EDF+C
    assert lib["records"] == records
    assert lib["labels"] == LABELS
    assert lib["dimensions"] == ["uV"] * 32
    assert lib["prefilters"] == ["HP:0.16Hz"] * 32
    assert lib["samples_per_record"] == [rate] * 32
    np.testing.assert_allclose(np.array(lib["data"]), want, rtol=0, atol=TOLERANCE_UV)
    got = sorted((t, o, d) for o, d, t in lib["annotations"])
    expect = sorted((t, o, d) for o, d, t in annotations)
    assert [g[0] for g in got] == [e[0] for e in expect]
    for g, e in zip(got, expect):
        assert g[1] == pytest.approx(e[1], abs=1e-7)
        assert (g[2] is None) == (e[2] is None) and (e[2] is None or g[2] == pytest.approx(e[2], abs=1e-7))

    raw = read_mne(path)
    assert raw.ch_names == LABELS
    assert raw.info["sfreq"] == rate
    assert raw.n_times == records * rate
    assert raw.info["highpass"] == pytest.approx(0.16)
    assert set(raw._orig_units.values()) == {"µV"} or set(raw._orig_units.values()) == {"uV"}
    np.testing.assert_allclose(raw.get_data() * 1e6, want, rtol=0, atol=TOLERANCE_UV)
    assert sorted(raw.annotations.description) == sorted(t for _, _, t in annotations)


# ---- the functions' faces ------------------------------------------------------------------------

def test_docstrings_and_signatures(sdk):
    assert sdk.start_edf_recording.__text_signature__ == "(output_dir, code, sex, birthdate, name)"
    assert sdk.start_edf_recording.__doc__ == textwrap.dedent("""\
        开始 EDF+ 录制

        # Arguments
        * `code` - 患者代码
        * `sex` - 性别 ("M", "F", "X")
        * `birthdate` - 出生日期 (格式: "dd-MMM-yyyy")
        * `name` - 患者姓名

        # Example
        ```python
        from vx_dodo_sdk import start_edf_recording

        start_edf_recording("P001", "M", "01-JAN-1990", "TestPatient")
        ```""")
    assert sdk.stop_edf_recording.__doc__ == textwrap.dedent("""\
        停止 EDF+ 录制

        # Example
        ```python
        from vx_dodo_sdk import stop_edf_recording

        stop_edf_recording()
        ```""")
    assert sdk.is_edf_recording.__text_signature__ == "()"
    assert not sdk.is_edf_recording.__doc__
    assert sdk.add_edf_annotation.__doc__ == textwrap.dedent("""\
        Add annotation to EDF recording

        Adds a time-stamped annotation (marker/event) to the currently active EDF recording.
        Annotations are saved as EDF+ TAL (Time-stamped Annotations Lists) format.

        Args:
          onset_seconds: Time of annotation in seconds (relative to recording start)
          duration_seconds: Duration of annotation in seconds (optional, for event intervals)
          description: Annotation text/marker description

        Returns: None

        Example:
          ```python
          # Add instantaneous marker at 5.5 seconds
          add_edf_annotation(5.5, None, "stimulus_onset")

          # Add event marker with 2.5 second duration at 10.2 seconds
          add_edf_annotation(10.2, 2.5, "task_block")
          ```""")


@pytest.mark.parametrize("call, exc, text", [
    (lambda s: s.start_edf_recording(1, *PATIENT), TypeError, "argument 'output_dir': "),
    (lambda s: s.start_edf_recording(None, "P", 2, "X", "N"), TypeError, "argument 'sex': "),
    (lambda s: s.start_edf_recording(None, "P", "M", "X"), TypeError, "name"),
    (lambda s: s.add_edf_annotation("1", None, "x"), TypeError, "argument 'onset_seconds': "),
    (lambda s: s.add_edf_annotation(1.0, "2", "x"), TypeError, "argument 'duration_seconds': "),
    (lambda s: s.add_edf_annotation(1.0, None, b"x"), TypeError, "argument 'description': "),
    (lambda s: s.add_edf_annotation(1.0, "x"), TypeError, "description"),
    (lambda s: s.stop_edf_recording(), RuntimeError, "EDF recording is not running"),
    (lambda s: s.add_edf_annotation(1.0, None, "x"), RuntimeError, "EDF recording is not active"),
])
def test_errors_without_a_recording(rec, call, exc, text):
    with pytest.raises(exc) as info:
        call(rec)
    assert text in str(info.value)
    assert not rec.is_edf_recording()


@pytest.mark.parametrize("args, text", [
    ((-1.0, None, "x"), "Invalid file format: Annotation onset cannot be negative"),
    ((1.0, None, ""), "Invalid file format: Annotation description cannot be empty"),
    ((math.nan, None, "x"), "Invalid file format: Annotation onset must be a finite number"),
    ((1.0, math.inf, "x"), "Invalid file format: Annotation duration must be a finite number"),
])
def test_annotation_errors_during_a_recording(rec, args, text):
    rec.start_edf_recording(None, *PATIENT)
    with pytest.raises(RuntimeError) as info:
        rec.add_edf_annotation(*args)
    assert str(info.value) == text
    assert rec.is_edf_recording()


def test_second_start_and_second_stop(rec):
    rec.start_edf_recording(None, *PATIENT)
    with pytest.raises(RuntimeError, match="^EDF recording is already running$"):
        rec.start_edf_recording(None, *PATIENT)
    rec.stop_edf_recording()
    with pytest.raises(RuntimeError, match="^EDF recording is not running$"):
        rec.stop_edf_recording()


@pytest.mark.parametrize("batch, ok", [(100, False), (0, True), (50, True), (125, True)])
def test_rate_must_be_a_multiple_of_the_batch_length(rec, batch, ok):
    hooks.edf_set_settings(250, batch)
    if ok:
        rec.start_edf_recording(None, *PATIENT)
        assert rec.is_edf_recording()
    else:
        with pytest.raises(RuntimeError) as info:
            rec.start_edf_recording(None, *PATIENT)
        assert str(info.value) == (
            "Sample rate (250) must be a multiple of batch_size (100). Either change sample rate or call "
            "subscribe_eeg_data() with a compatible batch_size.")


def test_output_dir_naming_a_regular_file(rec, tmp_path):
    (tmp_path / "plain").write_bytes(b"x")
    with pytest.raises(RuntimeError, match=r"^File exists \(os error 17\)$"):
        rec.start_edf_recording(str(tmp_path / "plain"), *PATIENT)
    assert not rec.is_edf_recording()


def test_an_output_dir_with_a_nul_byte_creates_nothing(rec, tmp_path):
    # Cut at the NUL the directory would be "out": neither it nor a file may appear.
    with pytest.raises(ValueError, match="^embedded null byte$"):
        rec.start_edf_recording(str(tmp_path / "out") + "\0junk", *PATIENT)
    assert sorted(p.name for p in tmp_path.iterdir()) == []
    assert not rec.is_edf_recording()


def test_paths_flag_and_existing_files(rec, tmp_path):
    assert rec.is_edf_recording() is False
    # The file is named after the C library's time(), which reads the kernel's coarse clock: a few
    # milliseconds behind datetime.now(), it may still show the second before.
    second = datetime.timedelta(seconds=1)
    before = datetime.datetime.now().replace(microsecond=0) - second
    path = rec.start_edf_recording(None, *PATIENT)
    after = datetime.datetime.now()
    assert rec.is_edf_recording() is True
    assert path.startswith("edf_recording/streaming_EEG_") and path.endswith(".edf")
    stamp = datetime.datetime.strptime(path[len("edf_recording/streaming_EEG_"):-4], "%Y%m%d_%H%M%S")
    assert before <= stamp <= after
    rec.stop_edf_recording()
    assert rec.is_edf_recording() is False

    # Files already at this second's names (and the one before and the next ones') keep their bytes.
    now = datetime.datetime.now()
    for s in range(-1, 3):
        name = (now + s * second).strftime("streaming_EEG_%Y%m%d_%H%M%S.edf")
        (tmp_path / "edf_recording" / name).write_bytes(b"earlier")
    taken = rec.start_edf_recording(None, *PATIENT)
    assert taken.endswith("_1.edf")
    assert Path(taken[:-len("_1.edf")] + ".edf").read_bytes() == b"earlier"
    rec.stop_edf_recording()

    here = rec.start_edf_recording("", *PATIENT)
    assert here.startswith("./streaming_EEG_") and (tmp_path / here[2:]).exists()
    rec.stop_edf_recording()


# ---- what the file holds -------------------------------------------------------------------------

@pytest.mark.parametrize("rate, batch", [(250, 50), (2000, 5)])
def test_recorded_file_against_references(rec, rate, batch):
    hooks.edf_set_settings(rate, batch)
    codes = dc_and_sines(rate)
    rows = decode_rows(codes, range(int(3.4 * rate)), undecodable={rate + 3})
    path = rec.start_edf_recording(None, *PATIENT)
    for onset, duration, text in ANNOTATIONS:
        rec.add_edf_annotation(onset, duration, text)
    offer(rows, batch)
    rec.stop_edf_recording()
    check_file(path, rows, rate, ANNOTATIONS)


def test_recording_through_the_pipeline_ble_road(rec):
    """Frames from the simulated cap, read from its socket by a Python thread and fed to a
    MessageParser; the recording starts before the stream."""
    needs_pipeline(rec)
    rate, batch = 250, 50
    hooks.edf_set_settings(rate, batch)
    rec.set_cfg(batch, 100, 250)
    rec.clear_eeg_buffer()  # what an earlier stream left unbatched would lead this one
    undecodable = {37}
    codes = dc_and_sines(rate)
    path = rec.start_edf_recording(None, *PATIENT)
    with SimCap(eeg_rate=rate) as cap:
        cap.eeg_codes = codes
        cap.short_frames = undecodable
        parser = rec.MessageParser("ble-road", rec.MsgType.EEGCap)
        sock = socket.create_connection(("127.0.0.1", cap.port))
        assert cap.wait_for_connection()
        got = bytearray()
        total = cap.burst(230)  # 920 samples
        sock.settimeout(10)

        def feed():
            while len(got) < total:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                got.extend(chunk)
                parser.receive_data(chunk)

        reader = threading.Thread(target=feed)
        reader.start()
        reader.join(30)
        sock.close()
    rec.stop_edf_recording()
    rows = decode_rows(codes, range(900), undecodable=undecodable)  # 18 whole batches were cut
    check_file(path, rows, rate, [])


@pytest.mark.parametrize("rate, fs, gain_name, gain", [(250, "SR_250Hz", "GAIN_6", 6),
                                                       (2000, "SR_2000Hz", "GAIN_24", 24)])
def test_recording_through_a_client_tcp_road(rec, rate, fs, gain_name, gain):
    """A configured DOdoClient streams from the simulated cap; the recording starts before the
    stream, at the rate the configuration set."""
    needs_pipeline(rec)
    if not hasattr(rec, "DOdoClient"):
        pytest.skip("needs the device clients")
    import asyncio
    batch = 50
    rec.set_cfg(batch, 100, 250)
    undecodable = {37}
    codes = dc_and_sines(rate, gain=gain)

    answers, samples = [], [0]

    def on_message(device_id, text):
        answers.append(json.loads(text).get("Mcu2App", {}).get("msgId"))

    def on_eeg(batch):
        samples[0] += batch["rows"]

    async def scenario(cap):
        client = rec.DOdoClient("127.0.0.1", cap.port)
        parser = rec.MessageParser("tcp-road", rec.MsgType.EEGCap)
        await client.start_data_stream(parser)
        rec.set_msg_resp_callback(on_message)
        msg_id = await client.set_eeg_config(getattr(rec.EegSampleRate, fs), getattr(rec.EegSignalGain, gain_name),
                                             rec.EegSignalSource.NORMAL)
        # The cap's answer brings the gain that decoding uses; the message callback hears of it after.
        assert await asyncio.to_thread(wait_for, lambda: msg_id in answers)
        # An unchanged configuration keeps the queue: what an earlier stream left would lead this one.
        rec.clear_eeg_buffer()
        path = rec.start_edf_recording(None, *PATIENT)
        rec.set_eeg_data_callback(on_eeg)  # counts what each cut also offered the recording
        await client.start_eeg_stream()
        # Two whole records and a batch, however slowly a busy machine brings them.
        assert await asyncio.to_thread(wait_for, lambda: samples[0] >= 2 * rate + batch)
        await client.stop_eeg_stream()
        await asyncio.sleep(0.3)
        rec.stop_edf_recording()
        await client.disconnect_tcp()
        return path

    with SimCap(eeg_rate=250) as cap:
        cap.eeg_codes = codes
        cap.short_frames = undecodable
        try:
            path = asyncio.run(scenario(cap))
        finally:
            rec.set_msg_resp_callback(None)
            rec.set_eeg_data_callback(None)
    records = read_edflib(path, data=False)["records"]
    assert records >= 2
    rows = decode_rows(codes, range(records * rate), gain=gain, undecodable=undecodable)
    check_file(path, rows, rate, [], records=records)


# ---- waits and process exit ----------------------------------------------------------------------

def test_waits_release_the_interpreter(rec):
    """While a native thread holds the writer, an annotation and a stop wait for it without the
    interpreter lock: another Python thread keeps running meanwhile."""
    rec.start_edf_recording(None, *PATIENT)
    offer(decode_rows(dc_and_sines(250), range(300)), 50)  # the recorder will need the writer
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.005)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        for call in (lambda: rec.add_edf_annotation(0.1, None, "held"), rec.stop_edf_recording):
            before_hold = time.monotonic()
            hooks.edf_hold_writer_lock(0.5)
            started = time.monotonic()
            call()
            ended = time.monotonic()
            # The lock was taken after before_hold and kept half a second: the call waited for it.
            assert ended - before_hold >= 0.5
            # An interpreter lock held through the wait would let the ticker in at most twice, on
            # either side of the call; a busy machine thins the ticks but leaves many more.
            assert sum(started < x < ended for x in ticks) >= 4
    finally:
        done.set()
        t.join()


DEADLOCK_GUARD = r"""
import faulthandler, logging, sys, threading, time
faulthandler.dump_traceback_later(120, exit=True)
sys.setswitchinterval(1e-4)  # the poller spins holding the interpreter: let the feeder in often

class SlowHandler(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.gate = threading.Lock()
    def emit(self, record):
        with self.gate:
            time.sleep(0.0005)

handler = SlowHandler()
for name in ("vx_dodo_sdk.edf", "vx_dodo_sdk.edf.writer", "vx_dodo_sdk.eeg_cap.data"):
    logger = logging.getLogger(name)
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)

import vx_dodo_sdk._vx_dodo_sdk as sdk
import _vx_testhooks as hooks
hooks.edf_set_settings(2000, 5)
stop = threading.Event()
row = [float(c) for c in range(32)]
offered = [0]

if sys.argv[2] == "sim":
    # Frames of the simulated cap through a parser fed by this thread, as on the BLE road.
    import socket
    from sim import SimCap
    sdk.set_cfg(5, 100, 250)
    cap = SimCap(eeg_rate=2000).start()
    sock = socket.create_connection(("127.0.0.1", cap.port))
    sock.settimeout(0.2)
    cap.wait_for_connection()
    parser = sdk.MessageParser("guard", sdk.MsgType.EEGCap)
    received, sent = [0], [0]

    def feeder():
        while not stop.is_set():
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                break
            parser.receive_data(chunk)
            received[0] += len(chunk)

    def supply():  # a little over one record's worth of the stream, at once
        sent[0] += cap.burst(560)
        while received[0] < sent[0]:
            time.sleep(0.005)
else:
    def feeder():
        # About ten times real time, so every recording of the cycle holds a whole record.
        while not stop.is_set():
            for _ in range(10):
                if hooks.edf_offer_rows([row] * 5):
                    offered[0] += 5
            time.sleep(0.002)

    def supply():
        start = offered[0]
        while offered[0] - start < 2200:
            time.sleep(0.005)

def annotate():
    while not stop.is_set():
        try:
            sdk.add_edf_annotation(0.5, None, "mark")
        except RuntimeError:
            pass

def poll():
    while not stop.is_set():
        sdk.is_edf_recording()

paths = []
def cycle():
    for _ in range(20):
        paths.append(sdk.start_edf_recording(sys.argv[1], "P", "M", "X", "N"))
        supply()
        try:
            sdk.stop_edf_recording()
        except RuntimeError as e:  # an overflow stopped it first
            print("stopped by overflow:", e, file=sys.stderr)
    stop.set()

threads = [threading.Thread(target=f) for f in (feeder, annotate, annotate, poll, cycle)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("\n".join(paths))
"""


@pytest.mark.parametrize("feed", ["queue", "sim"])
def test_no_deadlock_with_slow_logging_handlers(sdk, tmp_path, feed):
    """DEBUG on the recording's loggers through a handler that locks and sleeps; annotations in a
    tight loop on two threads, a poller, a feed, and 20 start/stop cycles: everything ends and
    every file opens."""
    if feed == "sim":
        needs_pipeline(sdk)
    script = tmp_path / "guard.py"
    script.write_text(DEADLOCK_GUARD)
    from conftest import python_env
    run = subprocess.run([os.sys.executable, str(script), str(tmp_path / "out"), feed], env=python_env(),
                         capture_output=True, text=True, timeout=150)
    assert run.returncode == 0, run.stderr[-4000:]
    paths = run.stdout.split()
    assert len(paths) == 20 and len(set(paths)) == 20
    for p in paths:
        lib = read_edflib(p, data=False)
        assert "error" not in lib, p


EXIT_SCRIPT = """
import atexit, sys, time
import vx_dodo_sdk._vx_dodo_sdk as sdk
import _vx_testhooks as hooks
hooks.edf_set_settings(250, 50)
print(sdk.start_edf_recording(sys.argv[1], "P", "M", "X", "N"))
row = [100.0] * 32
for _ in range(19):  # 3.8 s
    hooks.edf_offer_rows([row] * 50)
time.sleep(0.5)
sdk.add_edf_annotation(0.25, None, "before exit")
if sys.argv[2] == "run-hooks":
    atexit._run_exitfuncs()
    print(sdk.is_edf_recording())
"""


@pytest.mark.parametrize("how", ["exit", "run-hooks"])
def test_exit_while_recording_leaves_a_readable_file(tmp_path, how):
    from conftest import exit_faults, python_env
    script = tmp_path / "exit.py"
    script.write_text(EXIT_SCRIPT)
    out = subprocess.run([os.sys.executable, str(script), str(tmp_path), how], env=python_env(),
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and not exit_faults(out.stderr), out.stderr
    lines = out.stdout.split()
    lib = read_edflib(lines[0], data=False)
    assert lib.get("records") == 3, lib
    if how == "run-hooks":
        assert lines[1] == "False"  # the exit hook closed the recording


FULL_DISK_SCRIPT = """
import resource, shutil, signal, subprocess, sys
import numpy as np
import vx_dodo_sdk._vx_dodo_sdk as sdk
import _vx_testhooks as hooks
how, disk, rows_file, kept = sys.argv[1:5]
rows = np.load(rows_file)
if how == "tmpfs":
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", disk], check=True)
else:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit then fails with EFBIG
    resource.setrlimit(resource.RLIMIT_FSIZE, (65536, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
hooks.edf_set_settings(250, 50)
path = sdk.start_edf_recording(disk, "P001", "M", "01-JAN-1990", "TestPatient")
for i in range(0, len(rows), 50):
    assert hooks.edf_offer_rows(rows[i:i + 50].tolist())
try:
    sdk.stop_edf_recording()
    print("stopped without an error")
except RuntimeError as e:
    print(e)
print(sdk.is_edf_recording())
shutil.copyfile(path, kept)  # the private mount goes with this process
"""


def private_mounts():
    """The command prefix of a private mount namespace, or None where none may be made here."""
    prefix = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
    try:
        probe = subprocess.run(prefix + ["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", "/mnt"],
                               capture_output=True, timeout=30)
    except (OSError, subprocess.SubprocessError):
        return None
    return prefix if probe.returncode == 0 else None


@pytest.mark.parametrize("how, errno_name", [("tmpfs", "ENOSPC"), ("file-size-limit", "EFBIG")])
def test_a_disk_that_fills_loses_records_and_the_stop_says_so(tmp_path, how, errno_name):
    """64 KiB hold the header and three of the ten records: each later record fails. The stop
    still finalises the file (it reads as those three records) and then raises."""
    prefix = []
    if how == "tmpfs":
        prefix = private_mounts()
        if prefix is None:
            pytest.skip("no private mount namespace may be made here")
    rows = decode_rows(dc_and_sines(250), range(10 * 250))
    np.save(tmp_path / "rows.npy", rows)
    (tmp_path / "disk").mkdir()
    script = tmp_path / "full.py"
    script.write_text(FULL_DISK_SCRIPT)
    out = subprocess.run(prefix + [os.sys.executable, str(script), how, str(tmp_path / "disk"),
                                   str(tmp_path / "rows.npy"), str(tmp_path / "kept.edf")],
                         env=python_env(), capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-4000:]
    code = getattr(errno, errno_name)
    assert out.stdout.splitlines() == [
        f"EDF recording lost 7 of 10 data records; first error: IO error: {os.strerror(code)} (os error {code})",
        "False"]
    check_file(tmp_path / "kept.edf", rows, 250, [], records=3)


@pytest.mark.parametrize("how", ["remove the directory", "unlink the file", "move the file"])
def test_a_recording_whose_file_is_deleted_fails_its_stop(rec, tmp_path, how):
    """Removed mid-recording, the file takes its records with it: the stop finalises what it can
    and fails like a stop that lost records, naming the file. A file moved away keeps them."""
    rows = decode_rows(dc_and_sines(250), range(3 * 250))
    out = tmp_path / "out"
    path = rec.start_edf_recording(str(out), *PATIENT)
    offer(rows[:500], 50)
    if how == "remove the directory":
        shutil.rmtree(out)
    elif how == "unlink the file":
        os.unlink(path)
    else:
        os.rename(path, tmp_path / "moved.edf")
    offer(rows[500:], 50)
    if how == "move the file":
        rec.stop_edf_recording()
        check_file(tmp_path / "moved.edf", rows, 250, [], records=3)
    else:
        with pytest.raises(RuntimeError) as info:
            rec.stop_edf_recording()
        assert str(info.value) == (
            f"EDF recording lost 3 of 3 data records; first error: {path} was deleted while recording")
    assert not rec.is_edf_recording()
    # Nothing of it is left behind: the next recording starts and stops as usual.
    rec.start_edf_recording(str(tmp_path / "next"), *PATIENT)
    rec.stop_edf_recording()
