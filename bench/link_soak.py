#!/usr/bin/python3
"""Soak of the TCP link's failure paths: one DOdoClient against the simulated cap (on loopback, its
loop on a thread of this process) through a few hundred cycles, each connecting, streaming EEG and
IMU at 1000 Hz and ending in one of these ways, in turn:

- stream: a command, then a disconnect;
- reset, close: the cap resets or closes the connection mid-stream; three commands follow;
- stop-reading: the cap stops reading while an 8 MiB command is being written; the disconnect
  interrupts the write;
- cancelled-disconnect: disconnect_tcp() cancelled after 0..5 turns of the event loop, then the
  stream is started again;
- restart: start_stream called three more times on the live connection, each time just after
  the cap wrote a burst of 400 EEG messages at once;
- firmware-silence: tcp_start_dfu to a cap that answers nothing; the run ends at its inactivity
  limit (shortened to 300 ms).
Every other disconnect is the blocking one, called from a thread of its own.

Checks, printed at the end:
- every awaitable resolved or failed within 5 s, every disconnect (awaited or blocking) returned
  within 5 s, every firmware run ended with all its tasks;
- no EEG sample was delivered twice or out of order (the cap numbers its samples across
  connections, so one order holds for the whole run), and every stream started delivered data;
- the thread count and RSS stay flat: their highest values over the last quarter of the cycles
  against those over the warm-up (the first tenth), within 2 threads and 16 MB. Under a
  sanitizer (VX_SANITIZED set) RSS is shown but not judged: its quarantine keeps freed memory.

Usage: PYTHONPATH=$BUILD/python:tests /usr/bin/python3 bench/link_soak.py [--cycles 200] [--seed 1]
Needs a test build: its companion module shortens the firmware run's inactivity limit and counts
the run's tasks. Exits 0 when every check holds, 1 otherwise."""
import argparse
import asyncio
import collections
import logging
import os
import pathlib
import random
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from sim import SimCap  # noqa: E402

# Warnings and errors only, as an application with default logging sees them; counted, not printed
# (the failure paths are meant to log).
logging.getLogger("vx_dodo_sdk").setLevel(logging.WARNING)
import vx_dodo_sdk as sdk  # noqa: E402
import _vx_testhooks as hooks  # noqa: E402
from proc_stats import WarningCounts, rss_mb, threads  # noqa: E402


RECORDS = WarningCounts(60)

DEADLINE = 5.0
SCENARIOS = ["stream", "reset", "close", "stop-reading", "cancelled-disconnect", "restart", "firmware-silence"]
STUCK_COMMAND = 8 << 20  # more than a cap that stopped reading takes in
THREAD_SLACK, RSS_SLACK_MB = 2, 16


class Samples:
    """What the EEG callback received: counts, repeats and steps back."""

    def __init__(self):
        self.lock = threading.Lock()
        self.seen = bytearray()  # one bit per sample counter: a set would grow the RSS we measure
        self.last = -1
        self.count = 0
        self.repeated = 0
        self.backwards = 0

    def on_eeg(self, batch):
        with self.lock:
            for n in batch["sequence_numbers"]:
                byte, bit = divmod(int(n), 8)
                if byte >= len(self.seen):
                    self.seen.extend(bytes(byte + 4096 - len(self.seen)))
                if self.seen[byte] >> bit & 1:
                    self.repeated += 1
                elif n < self.last:
                    self.backwards += 1
                self.seen[byte] |= 1 << bit
                self.last = max(self.last, n)
                self.count += 1

    def delivered(self):
        with self.lock:
            return self.count


async def until(predicate, timeout=DEADLINE):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        await asyncio.sleep(0.005)
    return predicate()


class Soak:
    def __init__(self, cap, samples, firmware, seed):
        self.cap = cap
        self.samples = samples
        self.firmware = firmware
        self.rng = random.Random(seed)
        self.client = sdk.DOdoClient("127.0.0.1", cap.port)
        self.cycle = 0
        self.calls = 0
        self.slowest = 0.0
        self.hung = []              # (cycle, what)
        self.disconnects = collections.Counter()
        self.starved = []           # (cycle, what): a started stream that brought no data
        self.firmware_runs = collections.Counter()
        self.unexpected = []        # (cycle, what, text)

    def parser(self):
        return sdk.MessageParser("soak", sdk.MsgType.EEGCap)

    async def call(self, what, make):
        """One awaitable under the deadline: ("ok", value), ("error", text) or ("hung", None)."""
        self.calls += 1
        t = time.monotonic()
        try:
            return "ok", await asyncio.wait_for(make(), DEADLINE)
        except asyncio.TimeoutError:
            self.hung.append((self.cycle, what))
            return "hung", None
        except RuntimeError as e:
            return "error", str(e)
        finally:
            self.slowest = max(self.slowest, time.monotonic() - t)

    async def start(self):
        kind, value = await self.call("start_stream",
                                      lambda: self.client.start_stream(self.parser(), fs=sdk.EegSampleRate.SR_1000Hz))
        if kind == "error":
            self.unexpected.append((self.cycle, "start_stream", value))
        return kind == "ok"

    async def data(self, what):
        start = self.samples.delivered()
        if not await until(lambda: self.samples.delivered() >= start + 50):
            self.starved.append((self.cycle, what))

    async def disconnect(self):
        if self.rng.random() < 0.5:
            kind, value = await self.call("disconnect_tcp", self.client.disconnect_tcp)
            self.disconnects["awaited " + ("returned" if kind != "hung" else "hung")] += 1
            return
        out = []
        t = threading.Thread(target=lambda: out.append(self._blocking()), daemon=True)
        t.start()
        if await until(lambda: not t.is_alive()):
            self.disconnects["blocking returned"] += 1
        else:
            self.disconnects["blocking hung"] += 1
            self.hung.append((self.cycle, "disconnect_tcp_blocking"))
            self.cap.resume_reading()  # a stuck write may then end, and the disconnect with it
            await until(lambda: not t.is_alive(), 60)

    def _blocking(self):
        try:
            return self.client.disconnect_tcp_blocking()
        except RuntimeError as e:
            return str(e)

    async def commands(self, n):
        for _ in range(n):
            await self.call("get_battery_level", self.client.get_battery_level)

    # ---- the scenarios -------------------------------------------------------------------------
    async def stream(self):
        await self.commands(1)
        await self.disconnect()

    async def reset(self):
        self.cap.reset_connections()
        await self.commands(3)
        await self.disconnect()

    async def close(self):
        self.cap.close_connections()
        await self.commands(3)
        await self.disconnect()

    async def stop_reading(self):
        self.cap.stop_reading()
        write = asyncio.ensure_future(self.client.send_command(9, bytes(STUCK_COMMAND)))
        await asyncio.wait({write}, timeout=0.2)
        await self.disconnect()
        kind, value = await self.call("stuck send_command", lambda: write)
        if kind == "ok":
            self.unexpected.append((self.cycle, "stuck send_command", "it went through"))
        self.cap.resume_reading()

    async def cancelled_disconnect(self):
        d = asyncio.ensure_future(self.client.disconnect_tcp())
        for _ in range(self.rng.randrange(6)):
            await asyncio.sleep(0)
        d.cancel()
        await asyncio.gather(d, return_exceptions=True)
        if await self.start():
            await self.data("start_stream after a cancelled disconnect")
        await self.disconnect()

    async def restart(self):
        for _ in range(3):
            self.cap.burst(400)  # chunks queue up for the receive task that is about to be replaced
            if await self.start():
                await self.data("start_stream again")
        await self.disconnect()

    async def firmware_silence(self):
        self.cap.inject(silent=True)
        try:
            kind, value = await self.call("tcp_start_dfu", lambda: sdk.tcp_start_dfu(self.client, self.firmware))
            if kind != "ok":
                self.unexpected.append((self.cycle, "tcp_start_dfu", value))
            elif await until(lambda: hooks.dfu_counts() == (0, 0)):
                self.firmware_runs["ended with its tasks"] += 1
            else:
                self.firmware_runs["left tasks running"] += 1
        finally:
            self.cap.inject(silent=False)
        await self.disconnect()

    async def run_cycle(self, scenario):
        if await self.start():
            await self.data("start_stream")
        await getattr(self, scenario.replace("-", "_"))()
        self.cap.forget()


async def soak(args, samples, firmware, figures):
    with SimCap(stream_eeg=True, stream_imu=True, eeg_rate=1000) as cap:
        s = Soak(cap, samples, firmware, args.seed)
        done = collections.Counter()
        t0 = time.monotonic()
        for cycle in range(args.cycles):
            s.cycle = cycle
            scenario = SCENARIOS[cycle % len(SCENARIOS)]
            await s.run_cycle(scenario)
            done[scenario] += 1
            figures.append((threads(), rss_mb()))
            if args.trace:
                with open(args.trace, "a") as f:
                    f.write(f"{cycle} {scenario} {figures[-1][0]} {figures[-1][1]:.1f}\n")
        return s, done, time.monotonic() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cycles", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--trace", metavar="FILE", help="write each cycle's scenario, threads and RSS to FILE")
    args = ap.parse_args()
    if args.cycles < len(SCENARIOS):
        ap.error(f"at least {len(SCENARIOS)} cycles: one of each ending")

    samples = Samples()
    sdk.set_cfg(25, 10, 250)
    sdk.set_eeg_data_callback(samples.on_eeg)
    imu_rows, replies = [0], [0]
    sdk.set_imu_data_callback(lambda rows: imu_rows.__setitem__(0, imu_rows[0] + len(rows)))
    sdk.set_msg_resp_callback(lambda device, text: replies.__setitem__(0, replies[0] + 1))
    hooks.dfu_limits(300, 5000)
    figures = []
    with tempfile.TemporaryDirectory() as tmp:
        firmware = os.path.join(tmp, "fw.ota")
        with open(firmware, "wb") as f:
            f.write(os.urandom(4096))
        s, done, seconds = asyncio.run(soak(args, samples, firmware, figures))
    sdk.set_eeg_data_callback(None)
    sdk.set_imu_data_callback(None)
    sdk.set_msg_resp_callback(None)

    warm = figures[:max(len(SCENARIOS), len(figures) // 10)]
    last = figures[-max(1, len(figures) // 4):]
    t_warm, t_last = max(t for t, _ in warm), max(t for t, _ in last)
    r_warm, r_last = max(r for _, r in warm), max(r for _, r in last)
    threads_flat = t_last - t_warm <= THREAD_SLACK
    sanitized = bool(os.environ.get("VX_SANITIZED"))
    rss_flat = r_last - r_warm <= RSS_SLACK_MB or sanitized
    disconnect_hangs = sum(n for k, n in s.disconnects.items() if k.endswith("hung"))
    checks = {
        "no hung call": not s.hung,
        "every disconnect returned": disconnect_hangs == 0,
        "every firmware run ended with its tasks": not s.firmware_runs["left tasks running"],
        "no sample twice or out of order": samples.repeated == 0 and samples.backwards == 0,
        "every started stream delivered": not s.starved,
        "nothing unexpected": not s.unexpected,
        "threads flat": threads_flat,
        "RSS flat": rss_flat,
    }

    print(f"link soak: {args.cycles} cycles in {seconds:.1f} s ("
          + ", ".join(f"{k} {done[k]}" for k in SCENARIOS) + ")")
    print(f"  awaitables: {s.calls} under a {DEADLINE:.0f} s deadline, hung {len(s.hung)}, slowest {s.slowest:.2f} s"
          + (f"; hung: {s.hung[:5]}" if s.hung else ""))
    print("  disconnects: " + ", ".join(f"{k} {n}" for k, n in sorted(s.disconnects.items()))
          + f"; {disconnect_hangs} hung")
    print(f"  EEG: {samples.count} samples delivered, {samples.repeated} twice, {samples.backwards} out of order; "
          f"streams started without data: {len(s.starved)}" + (f" {s.starved[:5]}" if s.starved else ""))
    print(f"  IMU rows {imu_rows[0]}, replies {replies[0]}; firmware runs: "
          + (", ".join(f"{k} {n}" for k, n in sorted(s.firmware_runs.items())) or "none"))
    if s.unexpected:
        print(f"  unexpected: {s.unexpected[:5]}")
    print(f"  log records (warnings and errors): {sum(RECORDS.counts.values())}, most common: "
          + "; ".join(f"{n} x {m!r}" for m, n in RECORDS.counts.most_common(3)))
    print(f"  threads: {t_warm} at most over the warm-up, {t_last} at most over the last quarter, "
          f"{min(t for t, _ in figures)}..{max(t for t, _ in figures)} over the run  [{'flat' if threads_flat else 'GROWING'}]")
    print(f"  RSS: {r_warm:.1f} MB at most over the warm-up, {r_last:.1f} MB at most over the last quarter "
          f"(+{r_last - r_warm:.1f} MB), {min(r for _, r in figures):.1f}..{max(r for _, r in figures):.1f} MB "
          f"over the run  [{'not judged under a sanitizer' if sanitized else 'flat' if rss_flat else 'GROWING'}]")
    failed = [k for k, ok in checks.items() if not ok]
    print("  verdict: " + ("every check held" if not failed else "FAILED: " + ", ".join(failed)))
    return 0 if not failed else 1


if __name__ == "__main__":
    sys.exit(main())
