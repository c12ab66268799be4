"""Runs the simulated cap as a process:
/usr/bin/python3 -m sim [--host H] [--port P] [--stream] [--imu] [--split] [--junk] [--bad-crc-every N]
    [--burst-on-connect N] [--ota-fault NAME ...] [--ota-silence S]
    [--ota-reboot-delay S] [--eeg-rate HZ]
    [--bad-crc-burst LEN PERIOD] [--report-damaged]

A firmware update prints "ota violation: <text>" for each fault found in the host's commands and
"ota rebooted <sha256 of the image> <size>" on the reboot command.

With --report-damaged, prints "damaged c1 c2 c3 c4" with the sample counters of every EEG frame
whose CRC it corrupted.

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


def _add_stream_options(ap):
    ap.add_argument("--eeg-rate", type=int, default=0, metavar="HZ",
                    help="EEG sample rate of the stream (4 samples per message; default 250)")
    ap.add_argument("--bad-crc-burst", type=int, nargs=2, default=(0, 0), metavar=("LEN", "PERIOD"),
                    help="corrupt the CRC of LEN frames in a row out of every PERIOD")
    ap.add_argument("--report-damaged", action="store_true",
                    help='print "damaged <counters>" for every EEG frame whose CRC was corrupted')


def _apply_stream_options(cap, args):
    if args.eeg_rate:
        cap.eeg_rate = args.eeg_rate
    if args.bad_crc_burst[0]:
        cap.inject_crc_bursts(*args.bad_crc_burst)
    if args.report_damaged:
        cap.on_damaged = lambda counters: print("damaged " + " ".join(map(str, counters)), flush=True)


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
    ap.add_argument("--ota-reboot-delay", type=float, default=0.0, metavar="S",
                    help="report REBOOTED S seconds after the reboot command")
    ap.add_argument("--until-stdin-closes", action="store_true")
    _add_stream_options(ap)
    args = ap.parse_args(argv)

    done = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: done.set())
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    with SimCap(args.host, args.port, stream_eeg=args.stream, stream_imu=args.imu,
                dfu_faults=args.ota_fault, dfu_silence=args.ota_silence,
                dfu_reboot_delay=args.ota_reboot_delay) as cap:
        cap.on_dfu_event = _print_dfu_event
        cap.burst_on_connect = args.burst_on_connect
        cap.inject(split=args.split, junk=args.junk, bad_crc_every=args.bad_crc_every)
        _apply_stream_options(cap, args)
        print(f"port {cap.port}", flush=True)
        if args.until_stdin_closes:
            threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
        while not done.wait(0.5):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
