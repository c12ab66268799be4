"""Attempts to break the blocking calls' record hand-over: handlers that raise, nested calls,
thousands of records in one call, two callers sharing a lock, exit while calls run."""
import logging
import subprocess
import sys
import threading
import time

import pytest

import _vx_testhooks as hooks
from conftest import python_env, wait_until

logging.getLogger("vx_dodo_sdk").setLevel(logging.DEBUG)

import vx_dodo_sdk._vx_dodo_sdk as sdk  # noqa: E402

TCP_LOG = "vx_dodo_sdk.utils.tcp_client"
BURST_LOG = "vx_dodo_sdk.tests.runtime_log"


def lines(port):
    return {f"Disconnecting from 127.0.0.1:{port}", f"Stopping TCP stream for 127.0.0.1:{port}",
            f"TCP stream stopped for 127.0.0.1:{port}"}


class Panel(logging.Handler):
    def __init__(self, lock=None, on_record=None):
        super().__init__(logging.DEBUG)
        self.lock, self.on_record, self.lines = lock, on_record, []

    def emit(self, record):
        if self.lock is not None:
            with self.lock:
                self.lines.append(record.getMessage())
        else:
            self.lines.append(record.getMessage())
        if self.on_record:
            self.on_record(record)


@pytest.fixture
def panel():
    made = []

    def make(**kw):
        p = Panel(**kw)
        for name in ("vx_dodo_sdk", "app.ui"):
            logging.getLogger(name).addHandler(p)
        made.append(p)
        return p
    logging.getLogger("app.ui").setLevel(logging.INFO)
    yield make
    for p in made:
        for name in ("vx_dodo_sdk", "app.ui"):
            logging.getLogger(name).removeHandler(p)


def test_a_handler_that_raises_on_the_calls_records_leaves_the_call_whole(panel):
    def on_record(record):
        if record.getMessage().startswith("Stopping TCP stream"):
            raise ValueError("handler broke")
    p = panel(lock=threading.RLock(), on_record=on_record)
    for i in range(20):
        # The handler's error leaves the call, as it would leave a logging call of the app's own,
        # once the call's work is done and the records after the one it broke on are handed on.
        with p.lock:
            with pytest.raises(ValueError, match="handler broke"):
                sdk.PyTcpClient("127.0.0.1", 8000 + i).disconnect_tcp_blocking()
            assert lines(8000 + i) <= set(p.lines)
        assert len([m for m in p.lines if m.endswith(f"127.0.0.1:{8000 + i}")]) == 3


def test_nested_blocking_calls_three_deep_inside_emit(panel):
    depth_ports = {"app.ui": 8100, "Disconnecting from 127.0.0.1:8100": 8101,
                   "Disconnecting from 127.0.0.1:8101": 8102}
    returned = []

    def on_record(record):
        port = depth_ports.get(record.name if record.name == "app.ui" else record.getMessage())
        if port is not None:
            sdk.PyTcpClient("127.0.0.1", port).disconnect_tcp_blocking()
            returned.append((port, set(p.lines) >= lines(port)))
    p = panel(lock=threading.RLock(), on_record=on_record)
    start = time.monotonic()
    logging.getLogger("app.ui").info("Disconnect pressed")
    elapsed = time.monotonic() - start
    assert sorted(returned) == [(8100, True), (8101, True), (8102, True)], returned
    assert elapsed < 3.0


def test_thousands_of_records_in_one_call_under_the_app_lock(panel):
    lock = threading.RLock()
    p = panel(lock=lock)
    n = 50000
    with lock:
        hooks.spawn_logging_burst(n)
        start = time.monotonic()
        for i in range(5):
            sdk.PyTcpClient("127.0.0.1", 8200 + i).disconnect_tcp_blocking()
        elapsed = time.monotonic() - start
    assert wait_until(lambda: sum(1 for m in list(p.lines) if m.startswith("record ")) >= n, 60)
    got = [m for m in p.lines if m.startswith("record ")]
    # Each once. Not in order: the records the delivery thread holds behind the app's lock come
    # after the caller's, once it has waited the stall limit (the documented trade).
    assert sorted(got) == sorted(f"record {i}" for i in range(n))
    print(f"5 calls beside a {n}-record burst: {elapsed:.2f} s")
    assert elapsed < 30


@pytest.mark.xfail(strict=True, reason="the other caller hands on the lock holder's records and stalls on its "
                   "lock: the holder returns after the stall limit without its own records")
def test_two_callers_one_holding_the_lock_its_handler_takes(panel):
    # T1 holds the app lock around its calls; T2 calls freely. Whoever hands records on, T1's own
    # records must be in the panel when its call returns, and nobody waits long. (T1 taking over
    # the records T2 has not started, once T2 stands still, hangs with a handler whose own lock is
    # not the app's: T2 holds that lock inside handle() while it waits for the app's.)
    lock = threading.RLock()
    p = panel(lock=lock)
    late, slow, errors = [], [], []
    stop = threading.Event()

    def t1():
        try:
            for i in range(100):
                port = 8300 + i
                with lock:
                    s = time.monotonic()
                    sdk.PyTcpClient("127.0.0.1", port).disconnect_tcp_blocking()
                    d = time.monotonic() - s
                    if not lines(port) <= set(p.lines):
                        late.append(port)
                if d > 1.0:
                    slow.append(d)
        except Exception as e:  # noqa: BLE001
            errors.append(e)
        finally:
            stop.set()

    def t2():
        i = 0
        while not stop.is_set():
            sdk.PyTcpClient("127.0.0.1", 8500 + i % 100).disconnect_tcp_blocking()
            i += 1

    threads = [threading.Thread(target=t1), threading.Thread(target=t2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors
    assert (late, slow) == ([], [])


HANDLER_LOCK_SCRIPT = r"""
import logging, os, threading
logging.getLogger("vx_dodo_sdk").setLevel(logging.DEBUG)
import vx_dodo_sdk._vx_dodo_sdk as sdk
import _vx_testhooks as hooks
app_lock = threading.RLock()
seen = []
class Panel(logging.Handler):  # logging's own handler lock, and the app's lock inside emit
    def emit(self, record):
        with app_lock:
            seen.append(record.getMessage())
logging.getLogger("vx_dodo_sdk").addHandler(Panel())
done = threading.Event()
def press():
    with app_lock:
        hooks.spawn_logging_burst(20000)
        for i in range(5):
            sdk.PyTcpClient("127.0.0.1", 9400 + i).disconnect_tcp_blocking()
    done.set()
threading.Thread(target=press, daemon=True).start()
print("returned" if done.wait(10) else "hung", flush=True)
# Whatever the calls could not hand on themselves follows: every record once.
import time
want = {"record %d" % i for i in range(20000)} | {"TCP stream stopped for 127.0.0.1:%d" % (9400 + i) for i in range(5)}
deadline = time.monotonic() + 30
while time.monotonic() < deadline and not want <= set(seen):
    time.sleep(0.05)
with app_lock:
    got = [m for m in seen if m in want]
print("all once" if sorted(got) == sorted(want) else "missing %d, twice %d" % (len(want - set(got)), len(got) - len(set(got))), flush=True)
os._exit(0)
"""


def test_calls_under_the_app_lock_while_the_delivery_thread_is_inside_the_same_handler():
    # An ordinary handler: Handler.handle() takes the handler's own lock, emit() the app's.
    p = subprocess.run([sys.executable, "-c", HANDLER_LOCK_SCRIPT], env=python_env(), capture_output=True,
                       text=True, timeout=60)
    assert p.stdout.split() == ["returned", "all", "once"], (p.stdout, p.stderr[-2000:])


EXIT_SCRIPT = r"""
import logging, sys, threading, time
logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(message)s")
import vx_dodo_sdk._vx_dodo_sdk as sdk
lock = threading.RLock()
class H(logging.Handler):
    def emit(self, r):
        with lock:
            pass
logging.getLogger("vx_dodo_sdk").addHandler(H())
def loop(k):
    i = 0
    while True:
        with lock:
            sdk.PyTcpClient("127.0.0.1", 9000 + k * 100 + i % 100).disconnect_tcp_blocking()
        i += 1
for k in range(3):
    threading.Thread(target=loop, args=(k,), daemon=True).start()
class Late:
    def __del__(self):
        sdk.PyTcpClient("127.0.0.1", 9999).disconnect_tcp_blocking()
late = Late()
time.sleep(float(sys.argv[1]))
print("main done", flush=True)
"""


@pytest.mark.parametrize("run", range(10))
def test_exit_while_daemon_threads_make_blocking_calls_under_a_lock(run):
    p = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, str(0.05 + 0.03 * run)], env=python_env(),
                       capture_output=True, text=True, timeout=30)
    assert p.returncode == 0, p.stderr[-3000:]
    assert "main done" in p.stdout
    assert "Fatal Python error" not in p.stderr
