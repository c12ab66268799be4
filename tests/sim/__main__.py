"""Runs the simulated cap as a process:
/usr/bin/python3 -m sim [--host H] [--port P] [--stream] [--imu] [--split] [--junk] [--bad-crc-every N]
    [--burst-on-connect N] [--ota-fault NAME ...] [--ota-silence S]

A firmware update prints "ota violation: <text>" for each fault found in the host's commands and
"ota rebooted <sha256 of the image> <size>" on the reboot command.

Prints "port N" (flushed) once it listens, then serves until interrupted or its stdin closes when
--until-stdin-closes is given."""
import argparse
import signal
import sys
import threading

from . import SimCap
from .dfu import FAULTS


def _print_dfu_event(kind, dfu):
    if kind == "violation":
        print(f"ota violation: {dfu.violations[-1]}", flush=True)
    else:
        print(f"ota rebooted {dfu.sha256()} {dfu.size}", flush=True)


def main(argv=None):
    ap = argparse.ArgumentParser(prog="python3 -m sim", description="Simulated EEG cap on loopback")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--stream", action="store_true", help="stream EEG from the moment a host connects")
    ap.add_argument("--imu", action="store_true", help="stream IMU from the moment a host connects")
    ap.add_argument("--split", action="store_true", help="write every frame in small pieces")
    ap.add_argument("--junk", action="store_true", help="put random bytes between frames")
    ap.add_argument("--bad-crc-every", type=int, default=0, metavar="N", help="corrupt every N-th frame's CRC")
    ap.add_argument("--burst-on-connect", type=int, default=0, metavar="N",
                    help="write N EEG messages at once to each new connection")
    ap.add_argument("--ota-fault", action="append", default=[], choices=FAULTS,
                    help="script a firmware-update fault (repeatable)")
    ap.add_argument("--ota-silence", type=float, default=0.0, metavar="S",
                    help="stay silent S seconds once in the middle of a firmware transfer")
    ap.add_argument("--until-stdin-closes", action="store_true")
    args = ap.parse_args(argv)

    done = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: done.set())
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    with SimCap(args.host, args.port, stream_eeg=args.stream, stream_imu=args.imu,
                dfu_faults=args.ota_fault, dfu_silence=args.ota_silence) as cap:
        cap.on_dfu_event = _print_dfu_event
        cap.burst_on_connect = args.burst_on_connect
        cap.inject(split=args.split, junk=args.junk, bad_crc_every=args.bad_crc_every)
        print(f"port {cap.port}", flush=True)
        if args.until_stdin_closes:
            threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
        while not done.wait(0.5):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
