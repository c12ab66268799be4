#!/usr/bin/python3
"""Soak of the EEG pipeline: the simulated cap's process streams 2000 Hz EEG into DOdoClient for a
while, first clean, then with split frames, junk between frames and bursts of bad CRCs.

Usage: PYTHONPATH=$BUILD/python:tests /usr/bin/python3 bench/pipeline_soak.py [--seconds 40]

Each phase runs `python3 -m sim --stream --eeg-rate 2000` in its own process (the faulted phase
adds --split --junk --bad-crc-burst 3 250 --report-damaged) and checks:
- the clean phase's counters are continuous: none missing, none repeated, in order;
- in the faulted phase the missing counters are exactly those of the frames the cap damaged;
- the first row of every batch equals parse_eeg_data of the frame the cap sent for its counter;
- RSS stays bounded (at most 16 MB above its level once the stream runs).
Exits 0 when every check holds, 1 otherwise."""
import argparse
import array
import asyncio
import logging
import os
import pathlib
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from sim import afe_frame  # noqa: E402

# Warnings and errors only, as an application with default logging sees them.
logging.getLogger("vx_dodo_sdk").setLevel(logging.WARNING)
import vx_dodo_sdk as sdk  # noqa: E402
from proc_stats import WarningCounts, rss_mb  # noqa: E402

RATE = 2000
RSS_BOUND_MB = 16
FAULTS = ["--split", "--junk", "--bad-crc-burst", "3", "250", "--report-damaged"]


class Sim:
    def __init__(self, *args):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (str(ROOT / "tests"), env.get("PYTHONPATH")) if p)
        self.proc = subprocess.Popen([sys.executable, "-m", "sim", "--port", "0", "--until-stdin-closes", "--stream",
                                      "--eeg-rate", str(RATE), *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])
        self.damaged = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("damaged "):
                self.damaged.extend(map(int, line.split()[1:]))

    def stop(self):
        self.proc.stdin.close()
        rc = self.proc.wait(30)
        self.reader.join(10)
        return rc


class Collector:
    def __init__(self):
        self.counters = array.array("L")  # compact, so that RSS shows the SDK rather than this list
        self.batches = 0
        self.bad_values = 0

    def __call__(self, batch):
        seqs = batch["sequence_numbers"]
        self.counters.extend(seqs)
        self.batches += 1
        cols = batch["cols"]
        if sdk.parse_eeg_data(afe_frame(seqs[0]), sdk.EegSignalGain.GAIN_6) != batch["channels"][:cols]:
            self.bad_values += 1


async def stream(port, seconds, rss):
    client = sdk.DOdoClient("127.0.0.1", port)
    await client.start_data_stream(sdk.MessageParser("soak", sdk.MsgType.EEGCap))
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        await asyncio.sleep(1.0)
        rss.append(rss_mb())
    await client.disconnect_tcp()


def phase(name, seconds, sim_args, records):
    sdk.set_cfg(250, 50, 250)
    sdk.clear_eeg_buffer()
    got = Collector()
    sdk.set_eeg_data_callback(got)
    sim = Sim(*sim_args)
    rss = [rss_mb()]
    cpu0, wall0 = time.process_time(), time.monotonic()
    try:
        asyncio.run(stream(sim.port, seconds, rss))
        cpu = (time.process_time() - cpu0) / (time.monotonic() - wall0)
    finally:
        sim_rc = sim.stop()
        time.sleep(0.2)  # a delivery in flight finishes
        sdk.set_eeg_data_callback(None)
    logs = records.take()

    counters = got.counters
    seen = set(counters)
    repeated = len(counters) - len(seen)
    in_order = all(a < b for a, b in zip(counters, counters[1:]))
    first, last = (counters[0], counters[-1]) if counters else (0, -1)
    missing = set(range(first, last + 1)) - seen
    damaged = {c for c in sim.damaged if first <= c <= last}
    base = rss[min(2, len(rss) - 1)]  # once the stream runs
    growth = max(rss) - base
    checks = {
        "samples arrived": len(counters) >= 0.9 * RATE * seconds - 500,
        "none repeated, in order": repeated == 0 and in_order,
        "missing = damaged": missing == damaged and not (seen & set(sim.damaged)),
        "values equal parse_eeg_data": got.bad_values == 0,
        f"RSS within {RSS_BOUND_MB} MB": growth <= RSS_BOUND_MB,
        "sim exited 0": sim_rc == 0,
    }
    print(f"{name}: {seconds:.0f} s, {len(counters):,} samples in {got.batches} batches"
          f" ({len(counters) / seconds:,.0f}/s), counters {first}..{last}; this process used {cpu:.0%} of a core")
    print(f"  missing {len(missing)}, damaged by the cap {len(damaged)}, repeated {repeated},"
          f" in order {in_order}, batches whose first row differs from the sent frame {got.bad_values}")
    print(f"  RSS {rss[0]:.1f} MB before, {base:.1f} MB once streaming, max {max(rss):.1f} MB,"
          f" end {rss[-1]:.1f} MB (growth {growth:+.1f} MB)")
    for text, n in logs.most_common(4):
        print(f"  log x{n}: {text}")
    print("  " + ", ".join(f"{k}: {'ok' if v else 'FAILED'}" for k, v in checks.items()))
    return all(checks.values())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=40.0, help="length of each phase (default 40)")
    args = ap.parse_args()
    records = WarningCounts(90)
    ok = phase("clean", args.seconds, [], records)
    ok = phase("faulted (split, junk, bad-CRC bursts of 3 in 250 frames)", args.seconds, FAULTS, records) and ok
    print("soak " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
