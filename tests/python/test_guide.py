"""Runs every python code block of docs/guide.md as the guide says a reader can: each in a fresh
interpreter, from an empty directory, against a simulated cap whose port is in CAP_PORT."""
import re
import subprocess
import sys

import pytest

from conftest import REPO, python_env
from sim import SimCap

GUIDE = REPO / "docs" / "guide.md"
BLOCK = re.compile(r"^```python\n(.*?)^```\n", re.S | re.M)
LOAD_WARNING = re.compile(r"tcp read \d+ bytes")


def snippets():
    text = GUIDE.read_text(encoding="utf-8")
    return [pytest.param(m.group(1), id=f"line{text.count(chr(10), 0, m.start()) + 1}")
            for m in BLOCK.finditer(text)]


def test_the_guide_has_snippets():
    # A change of fence style must not leave the test below with nothing to run.
    assert len(snippets()) >= 10


@pytest.mark.parametrize("code", snippets())
def test_snippet_runs(code, tmp_path):
    with SimCap() as cap:
        env = python_env()
        env["CAP_PORT"] = str(cap.port)
        out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True,
                             text=True, timeout=120)
    assert out.returncode == 0, out.stdout[-2000:] + out.stderr[-4000:]
    # Nothing else on stderr: no error record of the SDK (Python prints records there when
    # logging is not configured) and no exception of a callback. A busy machine may delay the
    # reader and leave a large read, which is reported and harmless.
    complaints = [line for line in out.stderr.splitlines() if not LOAD_WARNING.fullmatch(line)]
    assert not complaints, out.stderr[-4000:]
