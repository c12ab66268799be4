"""Blocking calls return only once the log records of their own work have reached Python's
`logging`: the work runs on runtime threads, whose records travel through the delivery thread."""
import logging
import subprocess
import sys
import threading

import pytest

import _vx_testhooks as hooks
from conftest import python_env, wait_until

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
    # call waits for it only as long as the delivery thread makes no progress for the stall limit.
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
        assert not disconnect_lines(6003) & set(records.messages(TCP_LOG))  # still behind the stuck one
        release.set()
        assert wait_until(lambda: disconnect_lines(6003) <= set(records.messages(TCP_LOG)))
    finally:
        release.set()
        hooks.delivery_stall_limit_ms(old)
        logger.removeHandler(handler)
