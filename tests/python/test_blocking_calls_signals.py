"""Signals during blocking calls. A blocking call hands the records of its work to `logging` on
the calling thread, so a signal's handler (run by CPython at the main thread's next bytecode) may
run inside one of the application's log handlers: what it raises must leave the call, and the
records still to come must reach `logging` all the same."""
import json
import logging
import sys
import textwrap

import pytest

from conftest import run_python, wait_until
from test_ble import Bluez

# Before any record of these targets: each target's logger level is taken at its first record.
logging.getLogger("vx_dodo_sdk").setLevel(logging.DEBUG)

# The child's log handler: the application's own, at INFO, keeping every message.
APP = r"""
import logging

class App(logging.Handler):
    def __init__(self):
        super().__init__(logging.INFO)
        self.lines = []
    def emit(self, record):
        self.lines.append(record.getMessage())

app = App()
logging.getLogger().addHandler(app)
logging.getLogger().setLevel(logging.INFO)
"""

# Waits until every record posted so far has reached the handlers: an awaitable's result reaches
# Python after the records posted before it, those the calls left to the delivery thread too.
# Rounds go on while a round brings something new (a task may still be logging).
DRAIN = r"""
import asyncio
import _vx_testhooks as hooks

async def posted_so_far():
    await asyncio.wait_for(hooks.aw_log(0), 60)

def drain(lines):
    count = -1
    while len(lines) != count:
        count = len(lines)
        asyncio.run(posted_so_far())
"""

# The child's loop: rounds of calls, each round ended by one signal from another thread at a
# random moment; prints, per round, what the loop caught and how long after the signal.
DRIVER = APP + r"""
import json, os, random, signal, sys, threading, time

KIND = sys.argv[1]
if KIND == "sigterm":
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(3))
else:
    # Python's own Ctrl-C handler, as a terminal gives it: a shell that starts this suite in the
    # background leaves SIGINT ignored, and Python then keeps it so.
    signal.signal(signal.SIGINT, signal.default_int_handler)
SIGNAL = signal.SIGINT if KIND == "sigint" else signal.SIGTERM

def drive(call, rounds=6):
    caught = []
    for _ in range(rounds):
        sent = []
        def shoot():
            time.sleep(random.uniform(0.02, 0.3))
            sent.append(time.monotonic())
            os.kill(os.getpid(), SIGNAL)
        shooter = threading.Thread(target=shoot)
        shooter.start()
        calls = 0
        try:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                call()
                calls += 1
            caught.append(["nothing", None, calls])
        except (KeyboardInterrupt, SystemExit) as e:
            caught.append([type(e).__name__, time.monotonic() - sent[0], calls])
        shooter.join()
    return caught
"""

TCP = """
import vx_dodo_sdk._vx_dodo_sdk as sdk
print("RESULT:" + json.dumps(drive(lambda: sdk.PyTcpClient("127.0.0.1", 5000).disconnect_tcp_blocking())))
"""

EDF = """
import socket, tempfile
import vx_dodo_sdk._vx_dodo_sdk as sdk
from sim import SimCap
sdk.set_cfg(50, 100, 250)
cap = SimCap(eeg_rate=1000).start()
sock = socket.create_connection(("127.0.0.1", cap.port))
sock.settimeout(0.2)
cap.wait_for_connection()
cap.start_eeg()
parser = sdk.MessageParser("signals", sdk.MsgType.EEGCap)
stop, fed = threading.Event(), [0]
def feed():
    while not stop.is_set():
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        parser.receive_data(chunk)
        fed[0] += len(chunk)
feeder = threading.Thread(target=feed)
feeder.start()
out = tempfile.mkdtemp()
def cycle():
    # A signal may end a start that went through: the next round begins with no recording.
    if sdk.is_edf_recording():
        sdk.stop_edf_recording()
    sdk.start_edf_recording(out, "P", "M", "X", "N")
    sdk.stop_edf_recording()
caught = drive(cycle)
stop.set()
feeder.join()
if sdk.is_edf_recording():
    sdk.stop_edf_recording()
print("RESULT:" + json.dumps(caught + [["fed", fed[0] > 0, 0]]))
"""

BLE = """
async def init():
    await m.init_adapter()
asyncio.run(init())
def scan():
    m.ble_start_scan()
    m.ble_stop_scan()
result(drive(scan))
"""


def parse(stdout):
    line = [l for l in stdout.splitlines() if l.startswith("RESULT:")][-1]
    return json.loads(line[len("RESULT:"):])


@pytest.fixture
def bluez():
    b = Bluez()
    yield b
    b.bus.close()


@pytest.mark.parametrize("kind, expected", [("sigint", "KeyboardInterrupt"), ("sigterm", "SystemExit")])
@pytest.mark.parametrize("road", ["disconnect_tcp_blocking", "edf start and stop", "ble scan start and stop"])
def test_a_signal_during_blocking_calls_leaves_the_loop_at_once(road, kind, expected, request):
    if road == "ble scan start and stop":
        bluez = request.getfixturevalue("bluez")
        prelude = "add_adapters('hci0')\nimport sys\nsys.argv[1:] = [%r]\n" % kind
        out = bluez.run(BLE, prelude=prelude + DRIVER)
        rounds = out
    else:
        code = DRIVER + textwrap.dedent(TCP if road == "disconnect_tcp_blocking" else EDF)
        p = run_python(f"import sys; sys.argv[1:] = [{kind!r}]\n" + code, timeout=180)
        assert p.returncode == 0, p.stderr
        rounds = parse(p.stdout)
        if road != "disconnect_tcp_blocking":
            assert rounds.pop() == ["fed", True, 0]
    # Every round's signal ends its loop, well within a second, after calls that did run.
    assert [r[0] for r in rounds] == [expected] * len(rounds), rounds
    assert max(r[1] for r in rounds) < 1.0, rounds


COUNTED = APP + DRAIN + r"""
import collections, json, os, random, signal, threading, time
import vx_dodo_sdk._vx_dodo_sdk as sdk


class Tick(BaseException):
    pass

runs = [0]
def on_signal(*a):
    runs[0] += 1
    raise Tick()
signal.signal(signal.SIGUSR1, on_signal)

def shoot():
    for k in range(20):
        time.sleep(random.uniform(0.005, 0.06))
        os.kill(os.getpid(), signal.SIGUSR1)
        # Signals are not queued: one sent before the last one's handler ran would merge with it.
        deadline = time.monotonic() + 10
        while runs[0] <= k and time.monotonic() < deadline:
            time.sleep(0.001)
shooter = threading.Thread(target=shoot)
shooter.start()
caught, port, end = 0, 30000, None
while end is None or time.monotonic() < end:
    try:
        if end is None and not shooter.is_alive():
            end = time.monotonic() + 0.3  # the last signal's handler may still be on its way
        port += 1
        sdk.PyTcpClient("127.0.0.1", port).disconnect_tcp_blocking()
    except Tick:
        caught += 1
shooter.join()

order = ["Disconnecting from", "Stopping TCP stream for", "TCP stream stopped for"]
def by_port():
    seen = collections.defaultdict(list)
    for line in list(app.lines):
        kind = next((i for i, o in enumerate(order) if line.startswith(o)), None)
        if kind is not None:
            seen[int(line.rsplit(":", 1)[1])].append(kind)
    return seen
drain(app.lines)
missing = duplicated = disordered = 0
for got in by_port().values():
    missing += 3 - len(set(got))
    duplicated += len(got) - len(set(got))
    disordered += got != sorted(got)
print("RESULT:" + json.dumps({"runs": runs[0], "caught": caught, "calls": port - 30000, "missing": missing,
                              "duplicated": duplicated, "disordered": disordered}))
"""


def test_every_signal_is_caught_and_only_the_record_it_cut_is_missing():
    for _ in range(3):
        p = run_python(COUNTED, timeout=120)
        assert p.returncode == 0, p.stderr
        r = parse(p.stdout)
        assert r["runs"] == r["caught"] == 20, r
        assert r["calls"] > 20, r
        assert r["duplicated"] == r["disordered"] == 0, r
        assert r["missing"] <= r["caught"], r


BESIDE_OTHER_CALLERS = APP + DRAIN + r"""
import collections, json, os, random, signal, threading, time
logging.getLogger("vx_dodo_sdk").setLevel(logging.DEBUG)
import vx_dodo_sdk._vx_dodo_sdk as sdk

class Tick(BaseException):
    pass
runs, caught = [0], [0]
def on_signal(*a):
    runs[0] += 1
    raise Tick()
signal.signal(signal.SIGUSR1, on_signal)

go, stop, errors = threading.Event(), threading.Event(), []
def shoot():
    go.wait()
    for k in range(30):
        time.sleep(random.uniform(0, 0.02))
        os.kill(os.getpid(), signal.SIGUSR1)
        # One at a time: the next goes once this one's exception has reached the loop.
        deadline = time.monotonic() + 10
        while caught[0] <= k and time.monotonic() < deadline:
            time.sleep(0.001)
def other(w):
    port = 40000 + 8000 * w
    try:
        while not stop.is_set():
            port += 1
            sdk.PyTcpClient("127.0.0.1", port).disconnect_tcp_blocking()
    except BaseException as e:
        errors.append(repr(e))
others = [threading.Thread(target=other, args=(w,)) for w in range(2)]
for t in others:
    t.start()
shooter = threading.Thread(target=shoot)
shooter.start()
hooks.spawn_logging_burst(20000)
port = 30000
while shooter.is_alive():
    try:
        go.set()
        port += 1
        sdk.PyTcpClient("127.0.0.1", port).disconnect_tcp_blocking()
    except Tick:
        caught[0] += 1
stop.set()
for t in others:
    t.join()

order = ["Disconnecting from", "Stopping TCP stream for", "TCP stream stopped for"]
drain(app.lines)
seen, burst = collections.defaultdict(list), []
for line in list(app.lines):
    kind = next((i for i, o in enumerate(order) if line.startswith(o)), None)
    if kind is not None:
        seen[int(line.rsplit(":", 1)[1])].append(kind)
    elif line.startswith("record "):
        burst.append(int(line.split()[1]))
print("RESULT:" + json.dumps({
    "runs": runs[0], "caught": caught[0], "errors": errors,
    "missing": sum(3 - len(set(got)) for got in seen.values()) + 20000 - len(set(burst)),
    "duplicated": sum(len(got) - len(set(got)) for got in seen.values()) + len(burst) - len(set(burst)),
    "disordered": sum(got != sorted(got) for got in seen.values()) + (burst != sorted(burst))}))
"""


def test_signals_to_a_caller_beside_other_callers_and_a_burst_of_one_source():
    # The main thread hands on the other threads' records, and theirs, the burst's: each signal
    # leaves the main thread's call, never another thread's, and costs at most the record it cut.
    for _ in range(2):
        p = run_python(BESIDE_OTHER_CALLERS, timeout=120)
        assert p.returncode == 0, p.stderr
        r = parse(p.stdout)
        assert r["runs"] == r["caught"] == 30 and r["errors"] == [], r
        assert r["duplicated"] == r["disordered"] == 0, r
        assert r["missing"] <= r["caught"], r


class Interrupting(logging.Handler):
    """Raises KeyboardInterrupt on the given messages, as a signal's handler landing there would."""

    def __init__(self, at):
        super().__init__(logging.DEBUG)
        self.at, self.lines = set(at), []

    def emit(self, record):
        self.lines.append(record.getMessage())
        if record.getMessage() in self.at:
            raise KeyboardInterrupt(record.getMessage())


# (what runs, the messages whose handler raises, the messages that must be in `logging` when the
# call raises, those that follow from the delivery thread, the error the call itself raised)
CUTS = {
    "a record logged on the calling thread": (
        lambda sdk: sdk.set_cfg(250, 100, 250), ["Setting buffer config: EEG=250, IMU=100, IMP=250"], [], [], None),
    "a record the call hands on": (
        lambda sdk: sdk.PyTcpClient("127.0.0.1", 6401).disconnect_tcp_blocking(),
        ["Stopping TCP stream for 127.0.0.1:6401"],
        ["Disconnecting from 127.0.0.1:6401", "TCP stream stopped for 127.0.0.1:6401"], [], None),
    "two records: the second goes to the unraisable hook": (
        lambda sdk: sdk.PyTcpClient("127.0.0.1", 6402).disconnect_tcp_blocking(),
        ["Disconnecting from 127.0.0.1:6402", "Stopping TCP stream for 127.0.0.1:6402"],
        [], ["TCP stream stopped for 127.0.0.1:6402"], None),
    "a call that fails as well": (
        lambda sdk: sdk.stop_edf_recording(), ["Stopping EDF recording"], [], [], "EDF recording is not running"),
}


@pytest.mark.parametrize("case", list(CUTS))
def test_an_exception_leaving_a_handler_on_the_calling_thread_leaves_the_call(case, sdk, monkeypatch):
    run, at, before, after, own_error = CUTS[case]
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: unraisable.append(u.exc_value))
    handler = Interrupting(at)
    logger = logging.getLogger("vx_dodo_sdk")
    logger.addHandler(handler)
    try:
        with pytest.raises(KeyboardInterrupt) as caught:
            run(sdk)
        first = min(handler.lines.index(m) for m in at)
        assert str(caught.value) == handler.lines[first]
        assert set(before) <= set(handler.lines), handler.lines
        assert wait_until(lambda: set(after) <= set(handler.lines)), handler.lines
        assert [str(e) for e in unraisable] == sorted(set(at) - {handler.lines[first]})
        context = caught.value.__context__
        assert (str(context) if context else None) == own_error
    finally:
        logger.removeHandler(handler)
    # Each record once, in the order logged.
    ours = [m for m in handler.lines if m in set(at) | set(before) | set(after)]
    assert len(ours) == len(set(ours))
