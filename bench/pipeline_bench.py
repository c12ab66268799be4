#!/usr/bin/python3
"""The EEG pipeline's speed: 2000 Hz x 32 channel frames from a sender process through the native TCP
link on loopback into Python, each figure beside a reference measured in the same run.

Usage: PYTHONPATH=$BUILD/python:tests /usr/bin/python3 bench/pipeline_bench.py [--quick]

1. Throughput: a pre-built stream (4 samples per message) written as fast as the link reads it,
   eeg_buffer_len 250 and 1000, into a counting EEG callback (DOdoClient.start_data_stream with a
   MessageParser; the main thread idles in its event loop). Samples/s beside the wire rate (2000/s)
   and beside a pure-Python decode of the same bytes (python3-protobuf, a table CRC, NumPy, the
   same dicts). Then the same bytes read by a Python socket and fed to MessageParser.receive_data,
   with its lag: batches the callback worker skipped, and how long deliveries ran on after the
   last bytes were fed. Target: >= 250,000 samples/s, no lag.
2. Latency, paced at 2000 Hz: the sender's time.monotonic() after the last byte of a batch's last
   frame to the callback's entry (both CLOCK_MONOTONIC), p50/p99/max at eeg_buffer_len 250 and 4.
   Target: p99 <= 1 ms.
3. Slow callbacks (100 ms each), paced EEG at eeg_buffer_len 4 with one IMU record per message
   (imu_buffer_len 1): batches delivered + batches reported lagged = batches cut; IMU records
   dropped = "dispatcher is full" warnings; RSS flat while the callbacks fall behind.

The sender is a separate process running this file with --sender; it shares nothing with the
SDK but the loopback socket."""
import argparse
import asyncio
import json
import logging
import os
import pathlib
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from proto import frames  # noqa: E402
from proto.ref import pb  # noqa: E402

WIRE_RATE = 2000
PER_MESSAGE = 4
MESSAGE_PERIOD = PER_MESSAGE / WIRE_RATE

# ---- the independent codec: a table-driven CRC-16/MODBUS and the frame around a payload -----------
CRC_TABLE = []
for _i in range(256):
    _c = _i
    for _ in range(8):
        _c = (_c >> 1) ^ 0xA001 if _c & 1 else _c >> 1
    CRC_TABLE.append(_c)


def crc16(data, crc=0xFFFF):
    table = CRC_TABLE
    for b in data:
        crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF]
    return crc


def frame(payload, source=frames.MCU, destination=frames.APP):
    body = frames.PREFIX + struct.pack("<H", len(payload)) + bytes([source, destination, 0]) + payload
    return body + struct.pack("<H", crc16(body))


_AFE_CACHE = {}


def afe(counter):
    # 500 distinct frames (a quarter second of the simulated cap's sines) keep building fast.
    key = counter % 500
    if key not in _AFE_CACHE:
        from sim import afe_frame
        _AFE_CACHE[key] = afe_frame(key)
    return _AFE_CACHE[key]


def eeg_frame(first):
    data = pb.EegData(lead_off_chip=0, freq=4)
    for i in range(PER_MESSAGE):
        s = getattr(data, f"sample_{i + 1}")
        s.timestamp = first + i
        s.data = afe(first + i)
    return frame(pb.MainApp(eeg=pb.EegAcqResponse(data=data)).SerializeToString())


def imu_frame(t):
    v = pb.ImuValue(cord_x=0.5, cord_y=-0.25, cord_z=1.0)
    return frame(pb.MainApp(imu=pb.ImuAcqResponse(data=pb.ImuData(timestamp=t, accel=v, gyro=v, mag=v)))
                 .SerializeToString())


def build_stream(samples):
    return b"".join(eeg_frame(i) for i in range(0, samples, PER_MESSAGE))


# ---- the sender process ----------------------------------------------------------------------------
def sender(argv):
    """One connection: `burst PATH` writes the file's bytes as fast as the peer reads; `paced N IMU`
    writes N EEG messages (each followed by an IMU message when IMU is 1) at 2000 samples/s and
    prints the monotonic time after each EEG message's last byte."""
    mode = argv[0]
    if mode == "burst":
        blob = pathlib.Path(argv[1]).read_bytes()
    else:
        count, with_imu = int(argv[1]), argv[2] == "1"
        msgs = [(eeg_frame(i * PER_MESSAGE), imu_frame(i) if with_imu else b"") for i in range(count)]
    listener = socket.create_server(("127.0.0.1", 0))
    print(f"port {listener.getsockname()[1]}", flush=True)
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if mode == "burst":
        print(f"start {time.monotonic()!r}", flush=True)
        conn.sendall(blob)
        print(f"end {time.monotonic()!r}", flush=True)
    else:
        times = []
        start = time.monotonic() + 0.05
        for i, (eeg, imu) in enumerate(msgs):
            delay = start + i * MESSAGE_PERIOD - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            conn.sendall(eeg)
            times.append(time.monotonic())
            if imu:
                conn.sendall(imu)
        print("times " + json.dumps(times), flush=True)
    conn.shutdown(socket.SHUT_WR)
    while conn.recv(65536):
        pass
    conn.close()


class Sender:
    def __init__(self, *args):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (str(ROOT / "tests"), env.get("PYTHONPATH")) if p)
        self.proc = subprocess.Popen([sys.executable, __file__, "--sender", *map(str, args)],
                                     stdout=subprocess.PIPE, env=env, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])

    def line(self, tag):
        while True:
            text = self.proc.stdout.readline()
            if not text:
                raise RuntimeError(f"sender ended before {tag!r}")
            if text.startswith(tag + " "):
                return json.loads(text.split(" ", 1)[1])

    def close(self):
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


if __name__ == "__main__" and sys.argv[1:2] == ["--sender"]:
    sender(sys.argv[2:])  # the sender never loads the SDK
    sys.exit(0)

# ---- the SDK side ----------------------------------------------------------------------------------
# Warnings and errors only, as an application with default logging sees them (set before the bridge
# first caches the level).
logging.getLogger("vx_dodo_sdk").setLevel(logging.WARNING)
import vx_dodo_sdk as sdk  # noqa: E402
from proc_stats import rss_mb  # noqa: E402


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.messages = []
        logging.getLogger("vx_dodo_sdk").addHandler(self)

    def emit(self, record):  # under the handler's own lock
        self.messages.append(record.getMessage())

    def take(self):
        self.acquire()
        try:
            out, self.messages = self.messages, []
        finally:
            self.release()
        return out


RECORDS = Records()
LAGGED = re.compile(r"AFE/EEG user callback worker lagged by (\d+) batches")
LINK_LAG = re.compile(r"Error receiving tcp data: Lagged\((\d+)\)")


def lag_of(messages):
    """(batches the EEG worker skipped, their warnings, byte chunks the link's receive task lost)."""
    eeg = [int(m.group(1)) for m in map(LAGGED.search, messages) if m]
    link = [int(m.group(1)) for m in map(LINK_LAG.search, messages) if m]
    return sum(eeg), len(eeg), sum(link)


class Counter:
    """A counting EEG callback: samples, gaps in the counters, entry times of every batch."""

    def __init__(self, expected_samples=None, expected_batches=None, keep_first=False):
        self.samples = self.batches = self.gaps = 0
        self.last = None
        self.first_batch = None
        self.keep_first = keep_first
        self.entries = []  # (last counter of the batch, monotonic entry time)
        self.arrivals = []  # arrival time the pipeline stamped on the batch's last sample
        self.expected_samples, self.expected_batches = expected_samples, expected_batches
        self.done = threading.Event()

    def __call__(self, batch):
        t = time.monotonic()
        seqs = batch["sequence_numbers"]
        if self.keep_first and self.first_batch is None:
            self.first_batch = batch
        if self.last is not None and seqs[0] != self.last + 1:
            self.gaps += 1
        self.last = seqs[-1]
        self.samples += len(seqs)
        self.batches += 1
        self.entries.append((self.last, t))
        self.arrivals.append(batch["lsl_timestamps"][-1])
        if (self.expected_samples and self.samples >= self.expected_samples) or \
                (self.expected_batches and self.batches >= self.expected_batches):
            self.done.set()

    def wait(self, timeout, idle=1.0):
        """Until every expected sample arrived, or nothing came for `idle` seconds after a first
        batch (batches lost to lag never come), or the timeout."""
        deadline = time.monotonic() + timeout
        while not self.done.wait(0.05):
            now = time.monotonic()
            if now > deadline or (self.entries and now - self.entries[-1][1] > idle):
                return False
        return True


def prepare(eeg_buffer_len, imu_buffer_len=1):
    sdk.set_cfg(eeg_buffer_len, imu_buffer_len, 250)
    sdk.clear_eeg_buffer()
    sdk.clear_imu_buffer()
    RECORDS.take()


async def through_native_link(port, wait, timeout):
    client = sdk.DOdoClient("127.0.0.1", port)
    await client.start_data_stream(sdk.MessageParser("bench", sdk.MsgType.EEGCap))
    await asyncio.get_running_loop().run_in_executor(None, wait, timeout)
    await client.disconnect_tcp()


# ---- the pure-Python reference decoder --------------------------------------------------------------
OFFSETS = np.array([27 * c + 3 + 3 * j for c in range(4) for j in range(8)])
SCALE_GAIN_6 = (9.0 / 6) * 2.0 ** -24 * 1_000_000


def decode_rows(datas):
    arr = np.frombuffer(b"".join(datas), np.uint8).reshape(-1, 108)
    raw = (arr[:, OFFSETS].astype(np.int32) << 16) | (arr[:, OFFSETS + 1].astype(np.int32) << 8) | arr[:, OFFSETS + 2]
    raw -= (raw >= 1 << 23) * (1 << 24)
    return (raw * SCALE_GAIN_6).astype(np.float32)


def python_decode(stream, eeg_buffer_len, callback, chunk=65536):
    """What the SDK does, written in Python: split frames from socket-sized chunks, check CRCs,
    decode protobuf, queue samples, cut batches, decode AFE frames with NumPy, build the dicts."""
    buf = bytearray()
    queue = []  # (counter, afe frame, arrival time)
    prefix, head = frames.PREFIX, frames.HEADER_LEN
    for at in range(0, len(stream), chunk):
        buf += stream[at:at + chunk]
        i = 0
        while True:
            i = buf.find(prefix, i)
            if i < 0 or i + head > len(buf):
                break
            (length,) = struct.unpack_from("<H", buf, i + 6)
            end = i + head + length + 2
            if end > len(buf):
                break
            (crc,) = struct.unpack_from("<H", buf, end - 2)
            if crc != crc16(memoryview(buf)[i:end - 2]):
                i += 1
                continue
            msg = pb.MainApp.FromString(bytes(buf[i + head:end - 2]))
            i = end
            if not msg.HasField("eeg") or not msg.eeg.HasField("data"):
                continue
            t = time.monotonic()
            d = msg.eeg.data
            for k in range(1, PER_MESSAGE + 1):
                if d.HasField(f"sample_{k}"):
                    s = getattr(d, f"sample_{k}")
                    queue.append((s.timestamp, s.data, t))
            while len(queue) >= eeg_buffer_len:
                cut, queue = queue[:eeg_buffer_len], queue[eeg_buffer_len:]
                rows = decode_rows([q[1] for q in cut])
                callback({"sequence_numbers": [q[0] for q in cut], "lsl_timestamps": [q[2] for q in cut],
                          "channels": rows.astype(np.float64).ravel().tolist(), "rows": len(cut),
                          "cols": rows.shape[1]})
        del buf[:i if i >= 0 else max(0, len(buf) - len(prefix) + 1)]


# ---- the three measurements -------------------------------------------------------------------------
def throughput(stream_path, stream, samples):
    print(f"1. throughput: {samples:,} samples ({len(stream) / 1e6:.1f} MB) written as fast as read")
    ref_samples = min(samples, 40_000)
    ref_bytes = stream[:len(eeg_frame(0)) * (ref_samples // PER_MESSAGE)]  # every frame has one size
    for n in (250, 1000):
        # Native link into a counting callback.
        prepare(n)
        count = Counter(expected_samples=samples, keep_first=True)
        sdk.set_eeg_data_callback(count)
        snd = Sender("burst", stream_path)
        asyncio.run(through_native_link(snd.port, count.wait, 120))
        start = snd.line("start")
        snd.close()
        sdk.set_eeg_data_callback(None)
        lagged, warns, link_lost = lag_of(RECORDS.take())
        native = count.samples / (count.entries[-1][1] - start)
        # The broadcast drops the oldest batches when the worker lags, so the last one always
        # arrives: its arrival stamp says how fast the link and parser took the stream in.
        parsed = samples / (count.arrivals[-1] - start)
        native_ok = count.samples == samples and count.gaps == 0

        # The same bytes through Python: the reference decoder, checked against the native dicts.
        ref = Counter(keep_first=True)
        t0 = time.perf_counter()
        python_decode(ref_bytes, n, ref)
        py_rate = ref.samples / (time.perf_counter() - t0)
        same = (ref.first_batch["sequence_numbers"] == count.first_batch["sequence_numbers"]
                and ref.first_batch["channels"] == count.first_batch["channels"]
                and list(ref.first_batch) == list(count.first_batch))

        # The same bytes read by a Python socket and fed to MessageParser.receive_data.
        prepare(n)
        fed = Counter(expected_samples=samples)
        sdk.set_eeg_data_callback(fed)
        snd = Sender("burst", stream_path)
        parser = sdk.MessageParser("bench", sdk.MsgType.EEGCap)
        with socket.create_connection(("127.0.0.1", snd.port)) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            while data := s.recv(1 << 18):
                parser.receive_data(data)
            t_fed = time.monotonic()
            fed.wait(30)
        start = snd.line("start")
        snd.close()
        sdk.set_eeg_data_callback(None)
        rd_lagged, rd_warns, _ = lag_of(RECORDS.take())
        rd_rate = fed.samples / (fed.entries[-1][1] - start) if fed.entries else 0.0
        drain = (fed.entries[-1][1] - t_fed) * 1e3 if fed.entries else float("nan")

        print(f"  eeg_buffer_len {n}:")
        print(f"    native link -> callback  {native:12,.0f} samples/s = {native / WIRE_RATE:6.1f}x wire"
              f" = {native / py_rate:5.1f}x pure Python; {count.samples:,}/{samples:,} samples,"
              f" counter gaps {count.gaps}, worker lagged {lagged} batches ({warns} warnings),"
              f" link lost {link_lost} reads; parsed at {parsed:,.0f} samples/s  [target >= 250,000/s, no lag: {'met' if native >= 250_000 and native_ok and not lagged and not link_lost else 'MISSED'}]")
        print(f"    pure-Python decode       {py_rate:12,.0f} samples/s = {py_rate / WIRE_RATE:6.1f}x wire"
              f" ({ref.samples:,} samples; first dict equal to ours: {same})")
        print(f"    receive_data -> callback {rd_rate:12,.0f} samples/s = {rd_rate / WIRE_RATE:6.1f}x wire"
              f"; {fed.samples:,}/{samples:,} samples, counter gaps {fed.gaps}, lag: worker skipped {rd_lagged}"
              f" batches ({rd_warns} warnings), deliveries ended {drain:.1f} ms after the last bytes were fed")


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def latency(seconds_250, seconds_4):
    print("2. latency, paced at 2000 Hz: sender's last byte of a batch's last frame -> callback entry")
    for n, seconds in ((250, seconds_250), (4, seconds_4)):
        messages = int(seconds * WIRE_RATE / PER_MESSAGE)
        batches = messages * PER_MESSAGE // n
        prepare(n)
        count = Counter(expected_batches=batches)
        sdk.set_eeg_data_callback(count)
        snd = Sender("paced", messages, 0)
        cpu0, wall0 = time.process_time(), time.monotonic()
        asyncio.run(through_native_link(snd.port, count.wait, seconds + 30))
        cpu = (time.process_time() - cpu0) / (time.monotonic() - wall0)
        sent = snd.line("times")
        snd.close()
        sdk.set_eeg_data_callback(None)
        sent_at = [sent[last // PER_MESSAGE] for last, _ in count.entries]
        lat = [t - s for (_, t), s in zip(count.entries, sent_at)]
        # The arrival time stamped as the parser hands the message on splits the path in two.
        wire = [a - s for a, s in zip(count.arrivals, sent_at)]
        deliver = [t - a for (_, t), a in zip(count.entries, count.arrivals)]
        lagged, _, _ = lag_of(RECORDS.take())
        p50, p99, mx = pct(lat, .5), pct(lat, .99), max(lat)
        print(f"  eeg_buffer_len {n:4}: {len(lat)}/{batches} batches  p50 {p50 * 1e6:5.0f} us  p99 {p99 * 1e6:5.0f} us"
              f"  max {mx * 1e6:6.0f} us  (lagged {lagged}; this process used {cpu:.0%} of a core)  [target p99 <= 1 ms: {'met' if p99 <= 1e-3 else 'MISSED'}]")
        print(f"    of which last byte -> parsed p50 {pct(wire, .5) * 1e6:5.0f} us  p99 {pct(wire, .99) * 1e6:5.0f} us;"
              f" parsed -> callback entry p50 {pct(deliver, .5) * 1e6:5.0f} us  p99 {pct(deliver, .99) * 1e6:5.0f} us")


def slow_callbacks(seconds):
    print("3. slow callbacks (100 ms each), 2000 Hz paced, eeg_buffer_len 4, one IMU record per message")
    messages = int(seconds * WIRE_RATE / PER_MESSAGE)
    prepare(4, 1)
    slow = threading.Event()
    slow.set()
    eeg = Counter()
    imu_count = [0]
    imu_lock = threading.Lock()

    def on_eeg(batch):
        eeg(batch)
        if slow.is_set():
            time.sleep(0.1)

    def on_imu(rows):
        with imu_lock:
            imu_count[0] += len(rows)
        if slow.is_set():
            time.sleep(0.1)

    rss = []
    sampling = threading.Event()

    def sample_rss():
        while not sampling.wait(0.25):
            rss.append(rss_mb())

    sampler = threading.Thread(target=sample_rss, daemon=True)
    sdk.set_eeg_data_callback(on_eeg)
    sdk.set_imu_data_callback(on_imu)
    sampler.start()
    snd = Sender("paced", messages, 1)

    def settle(timeout):
        snd.line("times")  # the sender is done: let the callbacks catch up
        slow.clear()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lagged, _, _ = lag_of(list(RECORDS.messages))
            if eeg.batches + lagged >= messages and imu_count[0] + sum(
                    "IMU callback dispatcher is full" in m for m in RECORDS.messages) >= messages:
                break
            time.sleep(0.05)
        time.sleep(0.3)

    asyncio.run(through_native_link(snd.port, settle, 60))
    snd.close()
    sampling.set()
    sampler.join()
    sdk.set_eeg_data_callback(None)
    sdk.set_imu_data_callback(None)
    msgs = RECORDS.take()
    lagged, warns, _ = lag_of(msgs)
    imu_warns = sum("IMU callback dispatcher is full" in m for m in msgs)
    imu_dropped = messages - imu_count[0]
    steady = rss[len(rss) // 4:] or rss
    print(f"  EEG: cut {messages}, delivered {eeg.batches}, lagged {lagged} in {warns} warnings:"
          f" delivered + lagged = cut: {eeg.batches + lagged == messages}")
    print(f"  IMU: sent {messages}, delivered {imu_count[0]}, dropped {imu_dropped}, warnings {imu_warns}:"
          f" drops = warnings: {imu_dropped == imu_warns}")
    print(f"  RSS: {rss[0]:.1f} MB at start, {min(steady):.1f}..{max(steady):.1f} MB after the first quarter,"
          f" {rss[-1]:.1f} MB at the end, growth {rss[-1] - steady[0]:+.1f} MB ({len(rss)} samples)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="smaller stream and shorter paced runs")
    args = ap.parse_args()
    samples = 100_000 if args.quick else 400_000
    t0 = time.perf_counter()
    stream = build_stream(samples)
    assert frame(pb.MainApp(msg_id=7).SerializeToString(), frames.APP, frames.MCU) == \
        frames.frame_message(pb.MainApp(msg_id=7), frames.MCU, frames.APP)
    print(f"(stream built in {time.perf_counter() - t0:.1f} s; {os.cpu_count()} CPUs,"
          f" load average {os.getloadavg()[0]:.1f})")
    with tempfile.NamedTemporaryFile(prefix="vx_pipeline_bench_", suffix=".bin") as f:
        f.write(stream)
        f.flush()
        throughput(f.name, stream, samples)
    del stream
    latency(*((4, 2) if args.quick else (15, 5)))
    slow_callbacks(3 if args.quick else 8)


if __name__ == "__main__":
    main()
