"""A private system bus with a mock BlueZ for the BLE tests.

`PrivateBus` starts dbus-daemon with a configuration of its own (a socket in a temporary
directory, never the machine's bus) and, on demand, python-dbusmock with the bluez5 template
extended by `bluez_caps.py`. The bus address goes only into the environment of the children
(the mock and each scenario); this process's own environment is left alone.
"""
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
TEMPLATE = HERE / "bluez_caps.py"

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
"""


class FixtureError(RuntimeError):
    pass


class PrivateBus:
    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="vx_ble_bus_")
        root = pathlib.Path(self.dir.name)
        socket = root / "bus"
        config = root / "bus.conf"
        config.write_text(CONFIG.format(socket=socket))
        self.config = config
        self.address = f"unix:path={socket}"
        self.daemon = subprocess.Popen(self.daemon_command(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.mock = None
        self.mock_log = root / "mock.log"
        deadline = time.monotonic() + 10
        while not socket.exists():
            if self.daemon.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise FixtureError("dbus-daemon did not start")
            time.sleep(0.01)

    def daemon_command(self):
        """Starts a bus at the same address: a scenario may kill the daemon and start another."""
        return ["dbus-daemon", "--nofork", "--nopidfile", f"--config-file={self.config}"]

    def env(self, **extra):
        env = dict(os.environ)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.address
        env.update(extra)
        return env

    def mock_command(self):
        return [sys.executable, "-m", "dbusmock", "--system", "-l", str(self.mock_log), "--template", str(TEMPLATE)]

    def start_mock(self):
        self.mock = subprocess.Popen(self.mock_command(), env=self.env(), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        if not wait_for_name(self.address, "org.bluez", 10):
            raise FixtureError("the mock BlueZ did not claim org.bluez: " + self.mock_stderr())
        return self.mock

    def mock_stderr(self):
        if self.mock and self.mock.poll() is not None:
            return self.mock.stderr.read().decode(errors="replace")
        return ""

    def close(self):
        for p in (self.mock, self.daemon):
            if p and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.dir.cleanup()


def wait_for_name(address, name, timeout):
    """Polls the bus (with dbus-send, so no D-Bus library is loaded here) until `name` has an owner."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r = subprocess.run(["dbus-send", f"--bus={address}", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                           capture_output=True, text=True)
        if "boolean true" in r.stdout:
            return True
        time.sleep(0.05)
    return False


def run_scenario(bus_env, code, timeout=60):
    """Runs `code` in a fresh interpreter (after the scenario prelude); returns its RESULT json,
    the child's stderr and its records."""
    from conftest import exit_faults, python_env
    env = python_env()
    env["PYTHONPATH"] = str(HERE.parent) + os.pathsep + env["PYTHONPATH"]
    env.update(bus_env)
    prelude = "from ble_mock.scenario import *\n"
    p = subprocess.run([sys.executable, "-c", prelude + code], env=env, capture_output=True, text=True,
                       timeout=timeout)
    result = None
    for line in p.stdout.splitlines():
        if line.startswith("RESULT:"):
            result = json.loads(line[len("RESULT:"):])
    if p.returncode != 0 or result is None or exit_faults(p.stderr):
        raise AssertionError(f"scenario failed (rc {p.returncode})\nstdout:\n{p.stdout}\nstderr:\n{p.stderr}")
    return result
