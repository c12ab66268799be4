"""The simulated cap, checked with plain sockets and the independent codec of tests/proto."""
import socket
import subprocess
import sys
import threading
import time

import pytest

from proto import frames
from proto.ref import pb
from sim import SimCap
from sim.fixtures import sim_cap  # noqa: F401  (fixture)
from conftest import python_env


def connect(port, host="127.0.0.1"):
    s = socket.create_connection((host, port), timeout=5)
    s.settimeout(5)
    return s


def read_until(s, done, timeout=20.0):
    """What the cap sends until done(everything so far) holds: a busy cap may take its time, so
    the deadline is only there to end a broken run."""
    out = bytearray()
    deadline = time.monotonic() + timeout
    while not done(bytes(out)) and time.monotonic() < deadline:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        out += chunk
    return bytes(out)


def read_for(s, seconds):
    """Everything the cap sends within `seconds` (stops early at the end of the stream)."""
    return read_until(s, lambda _: False, seconds)


def answered(msg_id, then=lambda after: True):
    """A read_until condition: the answer to msg_id came (streamed messages carry id 0), and `then`
    holds for the messages after it."""
    def done(stream):
        apps = main_apps(stream)
        at = next((i for i, m in enumerate(apps) if m.msg_id == msg_id), None)
        return at is not None and then(apps[at + 1:])
    return done


def eeg_data(apps):
    return [m.eeg.data for m in apps if m.HasField("eeg") and m.eeg.HasField("data")]


def main_apps(stream):
    return [pb.MainApp.FromString(p) for src, dst, p in frames.split_frames(stream) if (src, dst) == (frames.MCU, frames.APP)]


def enable_eeg(s, msg_id, on=True):
    req = pb.AppMain(msg_id=msg_id)
    req.eeg.enable.value = on
    s.sendall(frames.frame_message(req))


def test_answers_records_and_streams_eeg(sim_cap):
    s = connect(sim_cap.port)
    enable_eeg(s, 41)
    got = main_apps(read_until(s, lambda stream: len(eeg_data(main_apps(stream))) >= 10))
    assert got[0].msg_id == 41 and got[0].err == 0
    host = sim_cap.wait_for_frames(1)
    assert host[0].direction == "App2Mcu" and host[0].message.msg_id == 41 and host[0].message.eeg.enable.value

    eeg = eeg_data(got)
    assert len(eeg) >= 10
    counters = []
    for data in eeg:
        samples = [data.sample_1, data.sample_2, data.sample_3, data.sample_4]
        assert all(len(x.data) == 108 for x in samples)
        counters += [x.timestamp for x in samples]
    assert counters == list(range(counters[0], counters[0] + len(counters)))

    enable_eeg(s, 42, on=False)
    read_until(s, answered(42))  # the stream ends before the answer
    assert main_apps(read_for(s, 0.2)) == []

    # Lead-off mode: the stream carries the chip under test.
    req = pb.AppMain(msg_id=43)
    req.eeg.lead_off.chip = 2
    req.eeg.mode = 2
    req.eeg.enable.value = True
    s.sendall(frames.frame_message(req))
    got = main_apps(read_until(s, answered(43, lambda after: len(eeg_data(after)) >= 5)))
    assert {d.lead_off_chip for d in eeg_data(got)} == {2}
    s.close()


@pytest.mark.parametrize("fault, check", [
    ({"split": True}, lambda n_frames, n_sent: n_frames == n_sent),
    ({"junk": True}, lambda n_frames, n_sent: n_frames == n_sent),
    ({"bad_crc_every": 2}, lambda n_frames, n_sent: n_frames == n_sent - n_sent // 2),
])
def test_write_faults(sim_cap, fault, check):
    s = connect(sim_cap.port)
    assert sim_cap.wait_for_connection()
    sim_cap.inject(**fault)
    for i in range(20):
        sim_cap.send_message(pb.MainApp(msg_id=i + 1))
    stream = read_until(s, lambda got: check(len(frames.split_frames(got)), 20))
    stream += read_for(s, 0.2)  # and nothing more
    assert check(len(frames.split_frames(stream)), 20)
    s.close()


def test_silence_close_reset_burst_and_not_reading(sim_cap):
    s = connect(sim_cap.port)
    assert sim_cap.wait_for_connection()
    sim_cap.inject(silent=True)
    enable_eeg(s, 1)
    assert read_for(s, 0.3) == b""
    sim_cap.inject(silent=False)

    sim_cap.stop_eeg()
    size = sim_cap.burst(500)
    assert len(read_until(s, lambda got: len(got) >= size)) >= size

    sim_cap.close_connections()
    assert read_for(s, 1.0) == b""  # end of stream
    s.close()

    s = connect(sim_cap.port)
    assert sim_cap.wait_for_connection()
    sim_cap.reset_connections()
    with pytest.raises(ConnectionResetError):
        s.recv(10)  # the reset was sent before reset_connections returned
    s.close()

    s = connect(sim_cap.port)
    assert sim_cap.wait_for_connection()
    sim_cap.stop_reading()
    s.setblocking(False)
    sent = 0
    with pytest.raises(BlockingIOError):
        for _ in range(10000):
            sent += s.send(b"\0" * 65536)
    assert sent > 0
    s.close()


def test_a_busy_loop_never_shortens_a_pause_between_host_frames(sim_cap):
    """The host pauses between two frames while the cap's loop is busy as the first arrives: that
    frame is read late, but the bounds of the two frames still hold the whole pause."""
    s = connect(sim_cap.port)
    assert sim_cap.wait_for_connection()
    busy = threading.Event()

    def hog():  # on the cap's loop: nothing is read meanwhile
        busy.set()
        time.sleep(0.12)

    sim_cap._loop.call_soon_threadsafe(hog)
    assert busy.wait(10)
    enable_eeg(s, 1, on=False)
    time.sleep(0.15)  # the pause
    enable_eeg(s, 2, on=False)
    a, b = sim_cap.wait_for_frames(2)
    assert a.after <= a.at and b.after <= b.at
    assert b.at - a.after >= 0.145
    s.close()


def test_ipv6_loopback():
    cap = SimCap("::1")
    try:
        cap.start()
    except OSError:
        pytest.skip("no IPv6 loopback")
    try:
        s = connect(cap.port, "::1")
        enable_eeg(s, 5)
        assert main_apps(read_until(s, answered(5)))[0].msg_id == 5
        s.close()
    finally:
        cap.stop()


def test_runs_as_a_standalone_process():
    proc = subprocess.Popen([sys.executable, "-m", "sim", "--stream", "--until-stdin-closes"], env=python_env(),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("port ")
        s = connect(int(line.split()[1]))
        assert eeg_data(main_apps(read_until(s, lambda got: eeg_data(main_apps(got)))))
        s.close()
    finally:
        proc.stdin.close()
        assert proc.wait(10) == 0


def test_drives_a_firmware_transfer(sim_cap):
    s = connect(sim_cap.port)
    image = bytes(range(256)) * 10

    def answers(stream):
        return [m.ota_resp for m in main_apps(stream) if m.HasField("ota_resp")]

    def resp():
        # An answer; DOWNLOAD_FINISHED always comes with REBOOTING behind it.
        return answers(read_until(s, lambda got: answers(got) and answers(got)[-1].state != 2))

    start = pb.AppMain(msg_id=1)
    start.ota_cfg.cmd = 1  # OTA_START
    start.ota_cfg.file_size = len(image)
    start.ota_cfg.ota_data.data = image[:40]
    s.sendall(frames.frame_message(start))
    states = []
    offsets = []
    msg_id = 2
    for msg_id in range(2, 100):
        got = resp()
        states += [r.state for r in got]
        if got[-1].state != 1:  # no longer DOWNLOADING: the cap has everything
            break
        offset = got[-1].offset
        offsets.append(offset)
        chunk = pb.AppMain(msg_id=msg_id)
        chunk.ota_cfg.ota_data.offset = offset
        chunk.ota_cfg.ota_data.data = image[offset:offset + 512]
        chunk.ota_cfg.ota_data.finished = offset + 512 >= len(image)
        s.sendall(frames.frame_message(chunk))
    assert offsets == [0, 512, 1024, 1536, 2048]
    assert states[-2:] == [2, 3]  # DOWNLOAD_FINISHED, REBOOTING
    reboot = pb.AppMain(msg_id=msg_id + 1)
    reboot.ota_cfg.cmd = 2  # OTA_REBOOT
    s.sendall(frames.frame_message(reboot))
    assert [r.state for r in resp()] == [4]  # REBOOTED only after the reboot command
    assert bytes(sim_cap.dfu.image) == image and sim_cap.dfu.violations == []
    s.close()


@pytest.mark.parametrize("fault, expected", [
    ("repeat", [0, 512, 512, 2048, 1536, 1024]),
    ("end-offset", [0, 512, 1024, 1536, 2048, 2560]),
])
def test_firmware_faults_change_what_the_cap_asks_for(fault, expected):
    from sim import DfuResponder
    r = DfuResponder("MainApp", [fault])
    image = bytes(range(256)) * 10
    (_, ask), = r.on_command(1, pb.OtaConfig(cmd=1, file_size=len(image), ota_data=pb.OtaData(data=image[:40])))
    msg_id = 2
    while ask.ota_resp.state == 1 and ask.ota_resp.offset < len(image):
        off = ask.ota_resp.offset
        data = image[off:off + 512]
        answers = r.on_command(msg_id, pb.OtaConfig(ota_data=pb.OtaData(offset=off, data=data,
                                                                       finished=off + len(data) >= len(image))))
        ask = answers[0][1]
        msg_id += 1
    assert r.offsets_asked == expected and r.violations == []


def test_the_firmware_responder_finds_a_faulty_host():
    from sim import DfuResponder
    r = DfuResponder("BleApp")
    r.on_command(5, pb.OtaConfig(cmd=1, file_size=400, file_md5="ABC", ota_data=pb.OtaData(data=b"x")))
    r.on_command(5, pb.OtaConfig(ota_data=pb.OtaData(offset=180, data=b"y" * 100)))
    r.on_command(6, pb.OtaConfig(cmd=2))
    assert r.violations == [
        "data in a radio-module start",
        "file_md5 'ABC' is not 32 lowercase hex digits",
        "file_sha256 '' is not 64 lowercase hex digits",
        "msg_id 5 after 5",
        "chunk at 180, asked for 0",
        "chunk of 100 bytes at 180",
        "reboot before the whole image",
    ]
