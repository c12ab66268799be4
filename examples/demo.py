"""Demo: stream EEG from a cap (or from the simulated cap on loopback) for a few seconds.

    scripts/demo                       # starts `python3 -m sim --stream` on loopback
    scripts/demo --host 192.168.4.1 --port 8080 --seconds 10

It starts the stream with a configuration, asks for device information and the battery level
(answers arrive through the message callback), filters each EEG batch with the SDK's filters
and prints a live one-line summary: samples per second, batches, samples lost (gaps in the
sequence numbers) and the RMS of the filtered signal. Then it stops the stream, waits for the
cap's answers to the stop commands, disconnects and exits 0.

Otherwise it ends with a one-line message and exits 2 (a bad --host or --port, or it cannot
connect), 3 (no EEG arrived), 4 (the connection was lost) or 130 (interrupted with Ctrl-C, after
disconnecting)."""
import argparse
import asyncio
import base64
import json
import logging
import math
import os
import pathlib
import subprocess
import sys
import threading
import time

import vx_dodo_sdk as sdk

RATES = {250: "SR_250Hz", 500: "SR_500Hz", 1000: "SR_1000Hz", 2000: "SR_2000Hz"}

# The SDK says through a Warning record of its TCP link why it stopped reading: the cap closed or
# reset the connection, or sent nothing for 5 s. Nothing reconnects by itself.
LINK_ENDED = ("Connection closed by peer", "Failed to read", "TCP read timeout")


class LinkWatch(logging.Handler):
    """Notes why the connection ended, from the SDK's own records (delivered on its threads)."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.lost: str | None = None

    def emit(self, record):
        message = record.getMessage()
        if message.startswith(LINK_ENDED):
            self.lost = message


def mac_text(value):
    """The JSON form carries bytes as base64; a MAC address reads better as aa:bb:cc:dd:ee:ff."""
    try:
        return ":".join(f"{b:02x}" for b in base64.b64decode(value, validate=True))
    except ValueError:
        return value


class Summary:
    """What the callbacks saw. They run on the SDK's threads, so everything goes under a lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.samples = 0
        self.batches = 0
        self.lost = 0
        self.last_seq = None
        self.rms = float("nan")
        self.device = None
        self.battery = None
        self.answered: set[int] = set()  # msgId of every answer from the cap

    def on_eeg(self, batch):
        rows, cols = batch["rows"], batch["cols"]
        if not rows or not cols:
            return
        flat = batch["channels"]
        filtered_sq = 0.0
        for ch in range(cols):
            column = flat[ch::cols]
            # Stateful band-pass (2-45 Hz) and mains removal, per channel, batch after batch.
            column = sdk.remove_env_noise(sdk.apply_eeg_filter(column, ch), ch)
            filtered_sq += sum(v * v for v in column)
        seqs = batch["sequence_numbers"]
        with self.lock:
            for s in seqs:
                if self.last_seq is not None and s > self.last_seq + 1:
                    self.lost += s - self.last_seq - 1
                self.last_seq = s
            self.samples += rows
            self.batches += 1
            self.rms = math.sqrt(filtered_sq / (rows * cols))

    def on_message(self, device_id, text):
        try:
            message = json.loads(text)
        except ValueError:
            return
        body: object = next(iter(message.values()), {}) if isinstance(message, dict) else {}
        if not isinstance(body, dict):
            return
        info = body.get("deviceInfo") or body.get("device_info")
        hw = body.get("hwInfo") or body.get("hw_info")
        with self.lock:
            self.answered.add(body.get("msgId", 0))
            if info:
                self.device = info
            if hw:
                self.battery = hw.get("batLevel", hw.get("bat_level"))

    async def wait_for_answers(self, ids, timeout):
        """Waits until the cap has answered every message id in `ids`, or `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if self.answered.issuperset(ids):
                    return True
            await asyncio.sleep(0.01)
        return False

    def line(self, elapsed):
        with self.lock:
            rate = self.samples / elapsed if elapsed > 0 else 0.0
            return (f"{elapsed:5.1f} s  {rate:7.1f} samples/s  batches {self.batches:4d}  "
                    f"lost {self.lost:4d}  filtered RMS {self.rms:9.2f} uV")


def start_simulator():
    """The simulated cap in its own process; returns (process, port)."""
    tests = pathlib.Path(__file__).resolve().parents[1] / "tests"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(tests), env.get("PYTHONPATH")) if p)
    proc = subprocess.Popen([sys.executable, "-m", "sim", "--port", "0", "--stream", "--until-stdin-closes"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
    assert proc.stdout is not None
    line = proc.stdout.readline()
    if not line.startswith("port "):
        proc.kill()
        raise SystemExit("demo: the simulated cap did not start")
    return proc, int(line.split()[1])


async def run(host, port, seconds, rate):
    summary = Summary()
    link = LinkWatch()
    logging.getLogger("vx_dodo_sdk.utils.tcp_client").addHandler(link)
    sdk.set_env_noise_cfg(sdk.NoiseTypes.FIFTY_AND_SIXTY, float(rate))
    sdk.set_msg_resp_callback(summary.on_message)
    sdk.set_eeg_data_callback(summary.on_eeg)
    client = sdk.DOdoClient(host, port)
    parser = sdk.MessageParser("demo", sdk.MsgType.EEGCap)
    # A cap that never answers leaves the connect waiting for the system's time-out (minutes).
    print(f"demo: connecting to {host}:{port}", flush=True)
    live = sys.stdout.isatty()  # the summary: on a terminal one line kept up to date, else a line a second
    try:
        try:
            await client.start_stream(parser, fs=getattr(sdk.EegSampleRate, RATES[rate]),
                                      gain=sdk.EegSignalGain.GAIN_6, signal=sdk.EegSignalSource.NORMAL)
        except RuntimeError as e:
            print(f"demo: cannot connect to {host}:{port}: {e}", file=sys.stderr)
            return 2
        try:
            await client.get_device_info()
            await client.get_battery_level()
            start = time.monotonic()
            next_line = 1.0
            while (elapsed := time.monotonic() - start) < seconds and not link.lost:
                if live:
                    print("\r" + summary.line(elapsed), end="", flush=True)
                elif elapsed >= next_line:
                    print(summary.line(elapsed), flush=True)
                    next_line += 1.0
                await asyncio.sleep(min(0.25, seconds - elapsed))
            print(("\r" if live else "") + summary.line(time.monotonic() - start))
            if not link.lost:
                # An awaited command has only been sent. Its answer, and whatever the cap sent
                # before it, is still on the way: disconnecting now would tear the link down under
                # those bytes (they would be read with nobody left to parse them). So wait for both
                # answers (through the message callback), after which the cap sends nothing more.
                stops = {await client.stop_eeg_stream(), await client.stop_imu_stream()}
                await summary.wait_for_answers(stops, timeout=1.0)
        except RuntimeError as e:  # a command could not be written: the connection is gone
            link.lost = link.lost or str(e)
        except asyncio.CancelledError:  # Ctrl-C: end the summary line before anything else
            if live:
                print()
            raise
    finally:
        try:
            await client.disconnect_tcp()
        except RuntimeError as e:
            # After the cap reset the connection, shutting it down fails; the client is idle anyway.
            link.lost = link.lost or str(e)
        sdk.set_eeg_data_callback(None)
        sdk.set_msg_resp_callback(None)
    with summary.lock:
        if summary.device:
            fields = ", ".join(f"{k} {mac_text(v) if k == 'mac' else v}" for k, v in summary.device.items()
                               if isinstance(v, (str, int)))
            print(f"device: {fields}")
        if summary.battery is not None:
            print(f"battery: {summary.battery} %")
        samples = summary.samples
    if link.lost:
        print(f"demo: lost the connection to {host}:{port}: {link.lost}", file=sys.stderr)
        return 4
    if samples == 0:
        print(f"demo: no EEG received from {host}:{port} in {seconds:g} s", file=sys.stderr)
        return 3
    return 0


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", help="IP address of a real cap (default: start the simulated cap)")
    ap.add_argument("--port", type=int, help="TCP port of the real cap")
    ap.add_argument("--seconds", type=float, default=5.0, help="how long to stream (default 5)")
    ap.add_argument("--rate", type=int, default=500, choices=sorted(RATES), help="EEG sample rate in Hz")
    args = ap.parse_args(argv)
    if (args.host is None) != (args.port is None):
        ap.error("--host and --port go together")
    if args.port is not None and not 0 < args.port < 65536:
        print(f"demo: --port {args.port} is not a TCP port (1 to 65535)", file=sys.stderr)
        return 2
    # The SDK's warnings and errors on stderr, each with the logger that says where it comes from.
    logging.basicConfig(format="%(name)s %(levelname)s %(message)s")

    sim = None
    host, port = args.host, args.port
    try:
        if host is None:
            sim, port = start_simulator()
            host = "127.0.0.1"
            print(f"demo: simulated cap on {host}:{port}")
        return asyncio.run(run(host, port, args.seconds, args.rate))
    except ValueError as e:  # not an IP literal
        print(f"demo: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:  # run() has disconnected on its way out
        print("demo: interrupted", file=sys.stderr)
        return 130
    finally:
        if sim:
            sim.stdin.close()
            try:
                sim.wait(10)
            except subprocess.TimeoutExpired:
                sim.kill()


if __name__ == "__main__":
    sys.exit(main())
