#!/usr/bin/python3
"""The device client's two speeds, each against a reference measured in the same run.

Usage: PYTHONPATH=$BUILD/python:tests /usr/bin/python3 bench/client_bench.py [exchanges]

1. Round trip: get_battery_level() to the entry of the message callback with its answer, p50 and
   p99 over 2000 exchanges (one at a time), beside a raw-socket Python client doing the same
   exchange with the same simulated cap (the tests' codec: python3-protobuf and a Python CRC).
   Target: our p50 at most 1.5x the raw client's.
2. Burst: a pre-built burst of 200000 samples (50000 EEG messages, framed before the host
   connects and written at once when it does) into a Python EEG callback: samples per second as
   a multiple of the 2000 Hz wire rate, and batches lost. Target: at least 50x, none lost.

The simulated cap (round trip) and the burst server run in processes of their own, so the clients
share nothing with them but the loopback socket."""
import asyncio
import os
import pathlib
import socket
import subprocess
import sys
import threading
import time

import logging

# Before the import: the SDK's log bridge keeps each logger's level from its first record, and the
# burst's large reads and lag reports are not what this measures.
logging.getLogger("vx_dodo_sdk").setLevel(logging.ERROR)

import vx_dodo_sdk as sdk  # noqa: E402
from proto import frames
from proto.ref import pb

ROOT = pathlib.Path(__file__).resolve().parents[1]
BURST_MESSAGES = 50000
SAMPLES = BURST_MESSAGES * 4


def start_sim(*args):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(ROOT / "tests"), env.get("PYTHONPATH")) if p)
    proc = subprocess.Popen([sys.executable, "-m", "sim", "--port", "0", "--until-stdin-closes", *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
    return proc, int(proc.stdout.readline().split()[1])


# Frames the burst with the tests' message classes and a table-driven CRC-16/MODBUS (the bitwise
# reference takes minutes for 23 MB), then serves it to one connection.
BURST_SERVER = r"""
import socket, sys
from proto import frames
from proto.ref import pb
from sim import afe_frame
table = []
for i in range(256):
    c = i
    for _ in range(8):
        c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
    table.append(c)
def crc(data):
    c = 0xFFFF
    for b in data:
        c = (c >> 8) ^ table[(c ^ b) & 0xFF]
    return c
assert crc(b"123456789") == frames.crc16_modbus(b"123456789")
n = int(sys.argv[1])
afe = afe_frame(0)
out = []
for m in range(n):
    data = pb.EegData()
    for k in range(4):
        s = getattr(data, "sample_%d" % (k + 1))
        s.timestamp = m * 4 + k
        s.data = afe
    payload = pb.MainApp(eeg=pb.EegAcqResponse(data=data)).SerializeToString()
    head = frames.PREFIX + len(payload).to_bytes(2, "little") + bytes([frames.MCU, frames.APP, 0])
    body = head + payload
    out.append(body + crc(body).to_bytes(2, "little"))
blob = b"".join(out)
srv = socket.create_server(("127.0.0.1", 0))
print("port", srv.getsockname()[1], flush=True)
conn, _ = srv.accept()
conn.sendall(blob)
sys.stdin.read()
"""


def start_burst_server(messages):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(ROOT / "tests"), env.get("PYTHONPATH")) if p)
    proc = subprocess.Popen([sys.executable, "-c", BURST_SERVER, str(messages)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, env=env, text=True)
    return proc, int(proc.stdout.readline().split()[1])


def stop_sim(proc):
    proc.stdin.close()
    proc.wait(10)


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


async def ours(port, n):
    answered = threading.Event()
    state = {}

    def on_message(device, text):
        if "hwInfo" in text or "hw_info" in text:
            state["t"] = time.perf_counter()
            answered.set()

    sdk.set_msg_resp_callback(on_message)
    c = sdk.DOdoClient("127.0.0.1", port)
    await c.start_data_stream(sdk.MessageParser("bench", sdk.MsgType.EEGCap))
    loop = asyncio.get_running_loop()
    times = []
    for _ in range(n):
        answered.clear()
        t0 = time.perf_counter()
        await c.get_battery_level()
        await loop.run_in_executor(None, answered.wait, 5)
        times.append(state["t"] - t0)
    await c.disconnect_tcp()
    sdk.set_msg_resp_callback(None)
    return times


def raw(port, n):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = b""
    times = []
    for i in range(n):
        t0 = time.perf_counter()
        s.sendall(frames.frame_message(pb.AppMain(msg_id=i + 1, hw_info_req=pb.BoolValue(value=True))))
        done = False
        while not done:
            buf += s.recv(65536)
            for _, _, payload in frames.split_frames(buf):
                if pb.MainApp.FromString(payload).HasField("hw_info"):
                    done = True
            if done or len(buf) > 1 << 20:
                buf = b""
        times.append(time.perf_counter() - t0)
    s.close()
    return times


async def burst(port):
    state = {"samples": 0, "batches": 0, "last": None}
    lock = threading.Lock()

    def on_eeg(batch):
        with lock:
            state["samples"] += len(batch["sequence_numbers"])
            state["batches"] += 1
            state["last"] = time.perf_counter()

    sdk.set_eeg_data_callback(on_eeg)
    c = sdk.DOdoClient("127.0.0.1", port)
    t0 = time.perf_counter()
    await c.start_data_stream(sdk.MessageParser("burst", sdk.MsgType.EEGCap))
    # Done when every batch is in, or once nothing more has come for a second.
    while True:
        await asyncio.sleep(0.05)
        with lock:
            last, samples = state["last"], state["samples"]
        now = time.perf_counter()
        if samples >= SAMPLES or (last and now - last > 1.0) or now - t0 > 60:
            break
    await c.disconnect_tcp()
    sdk.set_eeg_data_callback(None)
    with lock:
        return state["samples"], state["batches"], (state["last"] or time.perf_counter()) - t0


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    proc, port = start_sim()
    try:
        ref = raw(port, n)
        mine = asyncio.run(ours(port, n))
    finally:
        stop_sim(proc)
    r50, r99, o50, o99 = pct(ref, .5), pct(ref, .99), pct(mine, .5), pct(mine, .99)
    print(f"round trip over {n} exchanges:")
    print(f"  raw-socket client  p50 {r50 * 1e6:8.1f} us  p99 {r99 * 1e6:8.1f} us")
    print(f"  DOdoClient         p50 {o50 * 1e6:8.1f} us  p99 {o99 * 1e6:8.1f} us")
    print(f"  ratio p50 {o50 / r50:.2f} (target <= 1.5), p99 {o99 / r99:.2f}")

    proc, port = start_burst_server(BURST_MESSAGES)
    try:
        got, batches, elapsed = asyncio.run(burst(port))
    finally:
        stop_sim(proc)
    expected_batches = SAMPLES // 250
    rate = got / elapsed
    print(f"burst of {SAMPLES} samples into a Python EEG callback:")
    print(f"  {got} samples in {elapsed:.3f} s = {rate:,.0f} samples/s = {rate / 2000:.1f}x the 2000 Hz wire rate"
          f" (target >= 50x)")
    print(f"  batches delivered {batches} of {expected_batches}, lost {expected_batches - batches} (target 0)")


if __name__ == "__main__":
    main()
