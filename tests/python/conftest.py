import logging
import os
import pathlib
import subprocess
import sys
import time

import pytest

BUILD_DIR = pathlib.Path(os.environ.get("VX_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
REPO = pathlib.Path(__file__).resolve().parents[2]


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes seconds by nature (repeated process runs); "
                                       "scripts/test runs it, `-m 'not slow'` leaves it out")


def python_env():
    """Environment for a subprocess that imports the freshly built module."""
    env = dict(os.environ)
    paths = [str(BUILD_DIR / "python"), str(REPO / "tests")]
    if env.get("PYTHONPATH"):
        paths.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return env


# What a sanitizer or the C++ runtime writes when a thread went wrong on the way out. The exit
# status alone misses it: exit() may end the process while the report is still being written.
EXIT_FAULT_MARKS = ("runtime error:", "ERROR: AddressSanitizer", "pure virtual method called", "terminate called")


def exit_faults(stderr):
    """The lines of a child's stderr that tell of a fault (none for a clean run)."""
    return [line for line in stderr.splitlines() if any(mark in line for mark in EXIT_FAULT_MARKS)]


def run_python(code, timeout=60):
    """Runs code in a fresh Debian interpreter with the built module importable."""
    return subprocess.run([sys.executable, "-c", code], env=python_env(), capture_output=True, text=True,
                          timeout=timeout)


def wait_until(predicate, timeout=20.0):
    """Whether predicate() came to hold within the timeout: what the SDK's threads report reaches
    Python a moment later, and a busy machine makes that moment long."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.005)
    return predicate()


@pytest.fixture(scope="session")
def sdk():
    import vx_dodo_sdk._vx_dodo_sdk as module
    return module


class Records(logging.Handler):
    """Every record the SDK logs, as (logger name, level, message)."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.name, record.levelno, record.getMessage()))

    def messages(self, name, level=None):
        # A copy first: the SDK's threads append while a test waits on this.
        return [m for n, lv, m in list(self.records) if n == name and (level is None or lv == level)]


@pytest.fixture
def records():
    h = Records()
    logger = logging.getLogger("vx_dodo_sdk")
    logger.addHandler(h)
    yield h
    logger.removeHandler(h)
