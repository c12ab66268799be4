#!/usr/bin/python3
"""Firmware transfers whose link goes away, against the simulated cap (on loopback, its loop on a
thread of this process) answering nothing. Each cycle makes a new DOdoClient, starts its stream
and a transfer (tcp_start_dfu), ends the link, disconnects and deletes the client. The link ends
in turn by the client's disconnect, the cap's close and the cap's reset. The reference, run in the
same process first, makes the same cycles without the transfer.

Prints for both: the time per cycle, the thread count and the RSS (their highest values over the
last quarter of the cycles against those over the warm-up, the first tenth), and after the
transfer cycles how many transfer tasks still run and how many transfers count as in progress
(the test companion's counters; the inactivity limit is set to an hour, so only the link's end
can end them). Judged: no transfer task left, none in progress, threads within 2 and RSS within
4 MB of flat, as the reference is (RSS not judged under a sanitizer, VX_SANITIZED set: its
quarantine keeps freed memory).

Usage: PYTHONPATH=$BUILD/python:tests /usr/bin/python3 bench/dfu_link_end.py [--cycles 200]
Needs a test build (the companion's hooks). Exits 0 when every check holds, 1 otherwise."""
import argparse
import asyncio
import gc
import logging
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from sim import SimCap  # noqa: E402

logging.getLogger("vx_dodo_sdk").setLevel(logging.WARNING)  # as an application with default logging
import vx_dodo_sdk as sdk  # noqa: E402
import _vx_testhooks as hooks  # noqa: E402
from proc_stats import WarningCounts, rss_mb, threads  # noqa: E402

RECORDS = WarningCounts(60)
ENDINGS = ["disconnect", "close", "reset"]
THREAD_SLACK, RSS_SLACK_MB = 2, 4


async def cycle(cap, ending, firmware):
    client = sdk.DOdoClient("127.0.0.1", cap.port)
    await client.start_data_stream(sdk.MessageParser("bench", sdk.MsgType.EEGCap))
    if firmware:
        await sdk.tcp_start_dfu(client, firmware)
    if ending == "close":
        cap.close_connections()
    elif ending == "reset":
        cap.reset_connections()
    try:
        await client.disconnect_tcp()
    except RuntimeError:
        pass  # after a reset the writer's shutdown fails, and the client is idle all the same
    del client
    cap.forget()


async def rounds(cap, cycles, firmware):
    figures = []
    t0 = time.monotonic()
    for i in range(cycles):
        await cycle(cap, ENDINGS[i % len(ENDINGS)], firmware)
        gc.collect()
        figures.append((threads(), rss_mb()))
    return figures, (time.monotonic() - t0) / cycles


def flatness(figures):
    warm = figures[:max(len(ENDINGS), len(figures) // 10)]
    last = figures[-max(1, len(figures) // 4):]
    return (max(t for t, _ in warm), max(t for t, _ in last)), (max(r for _, r in warm), max(r for _, r in last))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cycles", type=int, default=200)
    args = ap.parse_args()
    if args.cycles < 10 * len(ENDINGS):
        ap.error(f"at least {10 * len(ENDINGS)} cycles")
    hooks.dfu_limits(3600 * 1000, 5000)
    sanitized = bool(os.environ.get("VX_SANITIZED"))
    with tempfile.TemporaryDirectory() as tmp, SimCap(answer=False) as cap:
        firmware = os.path.join(tmp, "fw.ota")
        with open(firmware, "wb") as f:
            f.write(os.urandom(64 * 1024))
        results = {}
        for name, fw in (("reference (no transfer)", None), ("transfer, then the link ends", firmware)):
            figures, per_cycle = asyncio.run(rounds(cap, args.cycles, fw))
            results[name] = (figures, per_cycle)
        # A transfer that did end lets go of its tasks a moment after its link: give that moment.
        deadline = time.monotonic() + 10
        while hooks.dfu_counts() != (0, 0) and time.monotonic() < deadline:
            time.sleep(0.01)
        tasks, in_progress = hooks.dfu_counts()
    hooks.dfu_limits(60000, 5000)

    print(f"firmware transfers whose link ends: {args.cycles} cycles each, endings "
          + ", ".join(ENDINGS) + " in turn")
    checks = {"no transfer task left": tasks == 0, "no transfer in progress": in_progress == 0}
    growth = {}
    for name, (figures, per_cycle) in results.items():
        (t_warm, t_last), (r_warm, r_last) = flatness(figures)
        growth[name] = r_last - r_warm
        threads_flat = t_last - t_warm <= THREAD_SLACK
        rss_flat = r_last - r_warm <= RSS_SLACK_MB or sanitized
        checks[f"threads flat ({name})"] = threads_flat
        checks[f"RSS flat ({name})"] = rss_flat
        print(f"  {name}: {per_cycle * 1000:.1f} ms per cycle; threads {t_warm} -> {t_last} "
              f"[{'flat' if threads_flat else 'GROWING'}]; RSS {r_warm:.1f} -> {r_last:.1f} MB "
              f"(+{r_last - r_warm:.1f} MB) [{'not judged under a sanitizer' if sanitized else 'flat' if rss_flat else 'GROWING'}]")
    ref, dfu = results["reference (no transfer)"][1], results["transfer, then the link ends"][1]
    print(f"  time per cycle, transfer / reference: {dfu / ref:.2f}")
    print(f"  after the transfer cycles: {tasks} transfer tasks running, {in_progress} transfers in progress")
    print(f"  log records (warnings and errors): {sum(RECORDS.counts.values())}, most common: "
          + "; ".join(f"{n} x {m!r}" for m, n in RECORDS.counts.most_common(3)))
    failed = [k for k, ok in checks.items() if not ok]
    print("  verdict: " + ("every check held" if not failed else "FAILED: " + ", ".join(failed)))
    return 0 if not failed else 1


if __name__ == "__main__":
    sys.exit(main())
