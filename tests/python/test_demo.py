"""examples/demo.py as a new user runs it, in a child process against the simulated cap: a normal
run, and every way it can end early (a bad port, no cap, a cap that goes away or never accepts,
Ctrl-C), each with a one-line message, a documented exit status and no traceback."""
import contextlib
import select
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import REPO, python_env
from sim import SimCap

DEMO = REPO / "examples" / "demo.py"

# The demo as started from a terminal. A process inherits an ignored SIGINT (anything started in
# the background by a non-interactive shell has one, a CI job perhaps too), and Python then leaves
# Ctrl-C ignored: give it back the handler a terminal user's demo has.
AS_FROM_A_TERMINAL = (
    "import runpy, signal, sys\n"
    "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
    f"sys.argv[0] = {str(DEMO)!r}\n"
    f"runpy.run_path({str(DEMO)!r}, run_name='__main__')\n")

# The same with the SDK's connection records (Info and up) on stderr: shows that a disconnect ran
# to its end before the process exited.
WITH_LINK_RECORDS = (
    "import logging\n"
    "logging.basicConfig(format='%(name)s %(levelname)s %(message)s')\n"
    "logging.getLogger('vx_dodo_sdk.utils.tcp_client').setLevel(logging.INFO)\n" + AS_FROM_A_TERMINAL)


def _demo(*args):
    return subprocess.run([sys.executable, str(DEMO), *args], env=python_env(),
                          capture_output=True, text=True, timeout=60)


class Demo:
    """The demo running in the background; its output is collected as it comes."""

    def __init__(self, *args, link_records=False):
        cmd = [sys.executable, "-c", WITH_LINK_RECORDS if link_records else AS_FROM_A_TERMINAL]
        self.proc = subprocess.Popen([*cmd, *args], env=python_env(), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.out, self.err = [], []
        self.cv = threading.Condition()
        self.readers = [threading.Thread(target=self._collect, args=(pipe, lines), daemon=True)
                        for pipe, lines in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for r in self.readers:
            r.start()

    def _collect(self, pipe, lines):
        for line in pipe:
            with self.cv:
                lines.append(line)
                self.cv.notify_all()

    def wait_for_output(self, fragment, timeout=60.0):
        """Whether a line of stdout with `fragment` came within the timeout."""
        with self.cv:
            return self.cv.wait_for(lambda: any(fragment in line for line in self.out), timeout)

    def finish(self, timeout=60.0):
        """Waits for the exit; returns (status, stdout, stderr)."""
        try:
            rc = self.proc.wait(timeout)
        finally:
            self.proc.kill()
            for r in self.readers:
                r.join(10)
        return rc, "".join(self.out), "".join(self.err)


def test_demo_against_the_simulated_cap():
    out = _demo("--seconds", "1.5", "--rate", "1000")
    assert out.returncode == 0, out.stderr[-3000:]
    # The demo stops the stream and waits for the cap's answers before it disconnects, so no
    # answer is read after the receive task has gone (which the reader reports as an Error).
    assert "Failed to send message" not in out.stderr, out.stderr[-3000:]
    summary = out.stdout.splitlines()
    assert any("samples/s" in line and " lost    0 " in line for line in summary), out.stdout
    assert any(line.startswith("device: ") and "SIM0001" in line for line in summary), out.stdout
    # The JSON form carries the MAC's bytes as base64 ("AgAAAAAB"); the demo shows the address.
    assert any(line.startswith("device: ") and "mac 02:00:00:00:00:01," in line for line in summary), out.stdout
    assert "battery: 87 %" in summary


def test_demo_without_a_cap_fails_clearly():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    out = _demo("--host", "127.0.0.1", "--port", str(port), "--seconds", "1")
    assert out.returncode != 0
    assert f"demo: cannot connect to 127.0.0.1:{port}: Failed to connect to TCP server:" in out.stderr
    with SimCap() as cap:  # connects, but the cap never streams
        cap.inject(silent=True)
        out = _demo("--host", "127.0.0.1", "--port", str(cap.port), "--seconds", "1")
    assert out.returncode != 0
    assert "demo: no EEG received from" in out.stderr


@pytest.mark.parametrize("port", ["70000", "-1"])
def test_demo_refuses_a_port_out_of_range(port):
    out = _demo("--host", "127.0.0.1", "--port", port)
    assert (out.returncode, out.stderr.splitlines()) == (2, [f"demo: --port {port} is not a TCP port (1 to 65535)"])
    assert out.stdout == ""


@pytest.mark.parametrize("fault, reason", [
    (SimCap.close_connections, "Connection closed by peer."),
    (SimCap.reset_connections, "Failed to read: Connection reset by peer"),
    (lambda cap: cap.inject(silent=True), "TCP read timeout occurred"),  # after the SDK's 5 s
], ids=["close", "reset", "silent"])
def test_demo_says_the_connection_was_lost(fault, reason):
    with SimCap(stream_eeg=True) as cap:
        demo = Demo("--host", "127.0.0.1", "--port", str(cap.port), "--seconds", "300")
        try:
            assert demo.wait_for_output("samples/s")  # streaming
            fault(cap)
        finally:
            rc, out, err = demo.finish()
    # It notices long before the end of its 300 s, says so and why, and still shows what it saw;
    # a reset makes the disconnect fail too, which is no news to the user.
    assert rc == 4, err
    assert f"demo: lost the connection to 127.0.0.1:{cap.port}: {reason}" in err
    assert "Traceback" not in err
    assert "device: model SIM-32" in out


def test_ctrl_c_disconnects_and_exits_130():
    with SimCap(stream_eeg=True) as cap:
        demo = Demo("--host", "127.0.0.1", "--port", str(cap.port), "--seconds", "300", link_records=True)
        try:
            assert demo.wait_for_output("samples/s")
            demo.proc.send_signal(signal.SIGINT)
        finally:
            rc, out, err = demo.finish()
    assert rc == 130, err
    assert "Traceback" not in err
    assert f"TCP stream stopped for 127.0.0.1:{cap.port}" in err  # the disconnect ran to its end
    assert err.endswith("demo: interrupted\n"), err


@contextlib.contextmanager
def never_accepting_listener():
    """A port on loopback whose accept queue is full: the kernel drops every further SYN, so a
    connect to it waits for the system's time-out (minutes) instead of being refused."""
    fillers = []
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        try:
            while True:  # until a filler's own connect hangs: the queue is full from then on
                s = socket.socket()
                fillers.append(s)
                s.setblocking(False)
                s.connect_ex(listener.getsockname())
                if not select.select([], [s], [], 1.0)[1]:
                    break
            yield listener.getsockname()[1]
        finally:
            for s in fillers:
                s.close()


def test_demo_names_the_address_before_a_connect_that_hangs():
    with never_accepting_listener() as port:
        demo = Demo("--host", "127.0.0.1", "--port", str(port), link_records=True)
        try:
            assert demo.wait_for_output(f"demo: connecting to 127.0.0.1:{port}")
            time.sleep(0.2)  # a window in which a connect that did not hang would end the demo
            assert demo.proc.poll() is None, "the connect did not hang"
            demo.proc.send_signal(signal.SIGINT)  # and Ctrl-C ends the wait
        finally:
            rc, out, err = demo.finish()
    assert rc == 130, err
    assert "Traceback" not in err
    assert f"Connected to 127.0.0.1:{port}" not in err
    assert f"TCP stream stopped for 127.0.0.1:{port}" in err
