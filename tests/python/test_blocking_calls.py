"""Blocking calls return only once the log records of their own work have reached Python's
`logging`: the work runs on runtime threads, whose records travel through the delivery thread."""
import logging
import subprocess
import sys
import threading

import pytest

import _vx_testhooks as hooks
from conftest import Records, python_env, wait_until

# Before any record of these targets: each target's logger level is taken at its first record.
logging.getLogger("vx_dodo_sdk").setLevel(logging.DEBUG)

import vx_dodo_sdk._vx_dodo_sdk as sdk  # noqa: E402

TCP_LOG = "vx_dodo_sdk.utils.tcp_client"
EDF_LOG = "vx_dodo_sdk.edf"
RUNS = 300
PATIENT = ("P001", "M", "01-JAN-1990", "TestPatient")


def disconnect_lines(port):
    return {f"Disconnecting from 127.0.0.1:{port}", f"Stopping TCP stream for 127.0.0.1:{port}",
            f"TCP stream stopped for 127.0.0.1:{port}"}


@pytest.mark.parametrize("cls", ["PyTcpClient", "DOdoClient"])
def test_blocking_disconnect_returns_after_its_records(cls, records):
    late = []
    for i in range(RUNS):
        port = 20000 + i
        assert getattr(sdk, cls)("127.0.0.1", port).disconnect_tcp_blocking() is None
        if not disconnect_lines(port) <= set(records.messages(TCP_LOG, logging.INFO)):
            late.append(port)
    assert late == []


@pytest.fixture
def edf_settings():
    hooks.edf_set_settings(250, 50)
    yield
    if sdk.is_edf_recording():
        sdk.stop_edf_recording()
    hooks.edf_set_settings(250, 250)


def test_edf_start_and_stop_return_after_their_records(tmp_path, records, edf_settings):
    late = []
    for i in range(1, 101):
        path = sdk.start_edf_recording(str(tmp_path), *PATIENT)
        info = records.messages(EDF_LOG, logging.INFO)
        if info.count("EDF recording started") != i or not any(f"file: {path}," in m for m in info):
            late.append(("start", i))
        sdk.stop_edf_recording()
        info = records.messages(EDF_LOG, logging.INFO)
        # The recorder's own record, from its task, and the stop's last one.
        if (info.count("EDF data channel closed, stopping recorder") != i
                or info.count("Finalizing EDF recording") != i):
            late.append(("stop", i))
    assert late == []


EXIT_SCRIPT = """
import atexit, logging, sys
logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(message)s")
import vx_dodo_sdk._vx_dodo_sdk as sdk
client = sdk.PyTcpClient("127.0.0.1", 5555)
if sys.argv[1] == "atexit":
    atexit.register(client.disconnect_tcp_blocking)
else:
    client.disconnect_tcp_blocking()
"""


@pytest.mark.slow
@pytest.mark.parametrize("where", ["last line", "atexit"])
def test_a_program_that_logs_its_shutdown_and_exits_sees_every_line(where):
    for _ in range(10):
        out = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, where], env=python_env(), capture_output=True,
                             text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        assert disconnect_lines(5555) <= set(out.stdout.splitlines()), out.stdout


class OnRecord(logging.Handler):
    """Runs action(message) for each record of one logger, on the thread that delivers it."""

    def __init__(self, action):
        super().__init__(logging.DEBUG)
        self.action = action

    def emit(self, record):
        self.action(record.getMessage())


def test_a_blocking_call_on_the_delivery_thread_does_not_wait_for_itself(records):
    # Records of runtime threads are handled on the delivery thread: a handler there that makes a
    # blocking call must not wait for the records queued behind the one it is handling.
    done = threading.Event()
    second = sdk.PyTcpClient("127.0.0.1", 6002)

    def action(message):
        if message == "TCP stream stopped for 127.0.0.1:6001" and not done.is_set():
            second.disconnect_tcp_blocking()
            done.set()

    handler = OnRecord(action)
    logger = logging.getLogger(TCP_LOG)
    logger.addHandler(handler)
    try:
        sdk.PyTcpClient("127.0.0.1", 6001).disconnect_tcp_blocking()
        assert done.wait(30)
        assert wait_until(lambda: disconnect_lines(6002) <= set(records.messages(TCP_LOG)))
    finally:
        logger.removeHandler(handler)


def test_a_stuck_delivery_does_not_hold_a_blocking_call_for_good(records):
    # A handler that never returns (here: until released) holds the delivery thread: a blocking
    # call waits for it only as long as it makes progress. The call's own records are not handed
    # to handlers beside the stuck one (that handler may hold its own lock while it waits for one
    # the caller holds): they follow the stuck record, in order, each once.
    release = threading.Event()
    entered = threading.Event()

    def action(message):
        if message == "record 0":
            entered.set()
            release.wait(60)

    handler = OnRecord(action)
    logger = logging.getLogger("vx_dodo_sdk.tests.runtime_log")
    logger.addHandler(handler)
    old = hooks.delivery_stall_limit_ms(200)
    try:
        hooks.spawn_logging_burst(1)
        assert entered.wait(30)
        assert sdk.PyTcpClient("127.0.0.1", 6003).disconnect_tcp_blocking() is None
        assert "record 0" not in records.messages("vx_dodo_sdk.tests.runtime_log")  # still stuck
        release.set()
        assert wait_until(lambda: disconnect_lines(6003) <= set(records.messages(TCP_LOG)))
        assert wait_until(lambda: "record 0" in records.messages("vx_dodo_sdk.tests.runtime_log"))
        mine = [m for m in records.messages(TCP_LOG) if m in disconnect_lines(6003)]
        assert mine == ["Disconnecting from 127.0.0.1:6003", "Stopping TCP stream for 127.0.0.1:6003",
                        "TCP stream stopped for 127.0.0.1:6003"]
    finally:
        release.set()
        hooks.delivery_stall_limit_ms(old)
        logger.removeHandler(handler)


# A blocking call made where the app's log handler cannot run on another thread: inside that
# handler's emit (its own lock), or while the app holds the lock its handler takes. Each entry:
# (call, the records of its own work in the order they are logged, as message prefixes).
def _disconnect(tmp_path):
    return sdk.PyTcpClient("127.0.0.1", 6010).disconnect_tcp_blocking, [
        "Disconnecting from 127.0.0.1:6010", "Stopping TCP stream for 127.0.0.1:6010",
        "TCP stream stopped for 127.0.0.1:6010"]


def _start_edf(tmp_path):
    return lambda: sdk.start_edf_recording(str(tmp_path), *PATIENT), [
        "samples_per_record: ", "Starting EDF recording, code: P001", "EDF recording started"]


def _stop_edf(tmp_path):
    sdk.start_edf_recording(str(tmp_path), *PATIENT)
    return sdk.stop_edf_recording, ["EDF data channel closed, stopping recorder", "Finalizing EDF recording"]


HELD_CALLS = {"disconnect_tcp_blocking": _disconnect, "start_edf_recording": _start_edf,
              "stop_edf_recording": _stop_edf}
RETURNED = "<call returned>"


class Panel(logging.Handler):
    """An app's log panel: appends each message under the app's state lock (if any); a record of
    the logger "app" makes the blocking call from inside emit."""

    def __init__(self, state_lock=None, call=None):
        super().__init__(logging.DEBUG)
        self.state_lock = state_lock
        self.call = call
        self.lines = []

    def emit(self, record):
        if self.state_lock is not None:
            with self.state_lock:
                self.lines.append(record.getMessage())
        else:
            self.lines.append(record.getMessage())
        if self.call is not None and record.name == "app.ui":
            self.call()
            self.lines.append(RETURNED)


def assert_delivered_before_return(lines, expected):
    assert RETURNED in lines, lines
    before = lines[:lines.index(RETURNED)]
    found = [next((i for i, m in enumerate(before) if m.startswith(prefix)), None) for prefix in expected]
    assert None not in found, (expected, before)
    assert found == sorted(found), (expected, before)


@pytest.mark.parametrize("shape", ["inside emit", "app lock held"])
@pytest.mark.parametrize("name", list(HELD_CALLS))
def test_a_blocking_call_delivers_its_records_where_its_handler_waits_on_it(name, shape, tmp_path, edf_settings):
    import time
    call, expected = HELD_CALLS[name](tmp_path)
    # The app's state lock is re-entrant on its own thread (as a panel that logs under it needs)
    # and blocks every other thread, the delivery thread included.
    state_lock = threading.RLock()
    panel = Panel(state_lock, call if shape == "inside emit" else None)
    loggers = [logging.getLogger("vx_dodo_sdk"), logging.getLogger("app.ui")]
    logging.getLogger("app.ui").setLevel(logging.INFO)
    for lg in loggers:
        lg.addHandler(panel)
    try:
        start = time.monotonic()
        if shape == "inside emit":
            logging.getLogger("app.ui").info("Disconnect pressed")
        else:
            with state_lock:
                call()
                panel.lines.append(RETURNED)
        elapsed = time.monotonic() - start
    finally:
        for lg in loggers:
            lg.removeHandler(panel)
    assert_delivered_before_return(panel.lines, expected)
    assert elapsed < 3.0  # generous: the stall it replaces took 5 s


def test_records_of_one_source_stay_in_order_across_blocking_calls(records):
    # A burst that runs while blocking calls open and close their windows: some of its records
    # go to the delivery thread, some are handed on by the callers; each arrives once, in order.
    burst = 20000
    for round_ in range(3):
        records.records.clear()
        hooks.spawn_logging_burst(burst)
        for i in range(30):
            sdk.PyTcpClient("127.0.0.1", 6100 + i).disconnect_tcp_blocking()
        assert wait_until(lambda: len(records.messages("vx_dodo_sdk.tests.runtime_log")) >= burst)
        assert records.messages("vx_dodo_sdk.tests.runtime_log") == [f"record {i}" for i in range(burst)]


SEVERAL_CALLERS_ONE_SOURCE = """
import logging, os, threading, time
logging.getLogger("vx_dodo_sdk").setLevel(logging.DEBUG)
import vx_dodo_sdk._vx_dodo_sdk as sdk
import _vx_testhooks as hooks
got = []
class Numbers(logging.Handler):
    def emit(self, record):
        if record.name == "vx_dodo_sdk.tests.runtime_log":
            got.append(int(record.getMessage().rsplit(" ", 1)[1]))
logging.getLogger("vx_dodo_sdk").addHandler(Numbers())
hooks.spawn_logging_tasks(1)
stop = threading.Event()
def caller(t):
    i = 0
    while not stop.is_set():
        sdk.PyTcpClient("127.0.0.1", 6400 + 100 * t + i % 100).disconnect_tcp_blocking()
        i += 1
threads = [threading.Thread(target=caller, args=(t,)) for t in range(3)]
for t in threads:
    t.start()
time.sleep(2)
stop.set()
for t in threads:
    t.join()
seen = list(got)
print(len(seen), sum(1 for a, b in zip(seen, seen[1:]) if b <= a), flush=True)
os._exit(0)  # the task logs for good
"""


def test_records_of_one_source_stay_in_order_while_several_threads_make_blocking_calls():
    # One task logs all along while three threads call: the windows of their calls overlap, and
    # a caller handing on the records another caller's window kept must not run them before the
    # records the delivery thread still had from before that window.
    p = subprocess.run([sys.executable, "-c", SEVERAL_CALLERS_ONE_SOURCE], env=python_env(), capture_output=True,
                       text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    count, out_of_order = map(int, p.stdout.split())
    assert count > 1000 and out_of_order == 0, p.stdout


def test_blocking_calls_on_several_threads_each_return_after_their_records(records):
    # The callers share the records kept while their windows overlap: whoever hands them on,
    # each call's own are in `logging` when it returns, and none twice.
    late, errors = [], []

    def caller(t):
        try:
            for i in range(50):
                port = 7000 + 100 * t + i
                sdk.PyTcpClient("127.0.0.1", port).disconnect_tcp_blocking()
                if not disconnect_lines(port) <= set(records.messages(TCP_LOG, logging.INFO)):
                    late.append(port)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=caller, args=(t,)) for t in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(60)
    assert errors == [] and late == []
    lines = [m for m in records.messages(TCP_LOG, logging.INFO) if m.startswith("TCP stream stopped for")]
    assert len(lines) == len(set(lines)) == 200


def test_an_awaitable_resolves_after_its_records_while_another_thread_blocks(records):
    # The other thread's calls keep what the runtime threads log for their caller to hand on,
    # the awaited work's records among them: its result waits for them.
    import asyncio
    stop = threading.Event()

    def other():
        while not stop.is_set():
            sdk.PyTcpClient("127.0.0.1", 6200).disconnect_tcp_blocking()

    async def awaits():
        early = 0
        for _ in range(2000):
            before = len(records.messages("vx_dodo_sdk.tests.runtime_log"))
            await hooks.aw_log(1)
            early += len(records.messages("vx_dodo_sdk.tests.runtime_log")) == before
        return early

    caller = threading.Thread(target=other)
    caller.start()
    try:
        early = asyncio.run(awaits())
    finally:
        stop.set()
        caller.join(30)
    assert early == 0


@pytest.mark.parametrize("shape", ["a long call", "a handler waiting for the awaiting thread"])
def test_a_result_held_behind_a_callers_records_goes_on_alone_after_the_stall_limit(shape):
    # Another thread's long blocking call keeps what the runtime threads log, the awaited work's
    # records among them, until it returns. Worse, a caller's handler may wait for a lock the
    # awaiting thread holds across its await: the result would then wait for good.
    import asyncio
    import time
    lock = threading.Lock()
    stuck = threading.Event()

    def action(message):
        if message == "Stopping TCP stream for 127.0.0.1:6301":
            stuck.set()
            with lock:
                pass

    handler = OnRecord(action)
    logger = logging.getLogger(TCP_LOG)
    logger.addHandler(handler)
    got = Records()
    logging.getLogger("vx_dodo_sdk").addHandler(got)

    async def awaits():
        waits = []
        for _ in range(3):
            start = time.monotonic()
            assert await asyncio.wait_for(hooks.aw_log(1), 20) == 1
            waits.append(time.monotonic() - start)
        return waits

    threads = [threading.Thread(target=hooks.blocking_sleep, args=(3000,))]  # keeps its window open
    if shape != "a long call":
        threads.append(threading.Thread(target=sdk.PyTcpClient("127.0.0.1", 6301).disconnect_tcp_blocking))
    try:
        with lock:
            for t in threads:
                t.start()
            if shape != "a long call":
                assert stuck.wait(20)
            time.sleep(0.1)
            waits = asyncio.run(awaits())
        for t in threads:
            t.join(30)
        assert not any(t.is_alive() for t in threads)
        # The stall limit (a quarter of a second), not the other call, bounds each wait.
        assert max(waits) < 2.5, waits
        assert wait_until(lambda: got.messages("vx_dodo_sdk.tests.runtime_log").count("record 0") == 3)
        if shape != "a long call":
            assert wait_until(lambda: disconnect_lines(6301) <= set(got.messages(TCP_LOG)))
    finally:
        logger.removeHandler(handler)
        logging.getLogger("vx_dodo_sdk").removeHandler(got)


FIRST_RESULT_HELD = """
import asyncio, threading, time
import _vx_testhooks as hooks
caller = threading.Thread(target=hooks.blocking_sleep, args=(6000,))
caller.start()
time.sleep(0.2)
async def awaits():
    start = time.monotonic()
    await asyncio.wait_for(hooks.aw_log(1), 20)
    return time.monotonic() - start
print(f"{asyncio.run(awaits()):.3f}")
caller.join()
"""


def test_a_result_held_before_the_delivery_thread_ever_ran_goes_on_after_the_stall_limit():
    # A fresh process: nothing has been handed to the delivery thread yet when the first result
    # is kept behind another thread's long call.
    p = subprocess.run([sys.executable, "-c", FIRST_RESULT_HELD], env=python_env(), capture_output=True, text=True,
                       timeout=60)
    assert p.returncode == 0, p.stderr
    assert float(p.stdout) < 2.5, p.stdout
