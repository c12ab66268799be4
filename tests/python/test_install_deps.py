"""scripts/install-deps with stand-ins for dpkg-query, apt-get and sudo on PATH: it installs only what
is missing, of the set asked for, says so in one line, keeps apt's output in a log and shows the
log's end when apt fails."""
import os
import pathlib
import subprocess

import pytest

from conftest import REPO

FAKE_DPKG_QUERY = """#!/bin/sh
# dpkg-query -W -f='${Status}' NAME
for p in $FAKE_MISSING; do [ "$p" = "$3" ] && exit 1; done
printf 'install ok installed'
"""

# Records each call; a simulated install lists one dependency more than it was given; the real
# one is as chatty as apt and dpkg are, and fails when FAKE_APT_FAILS is set.
FAKE_APT_GET = """#!/bin/sh
echo "$DEBIAN_FRONTEND $*" >> "$FAKE_CALLS"
case "$*" in
  *--simulate*)
    for a in "$@"; do case "$a" in -*|install) ;; *) echo "Inst $a (1.0 Debian:12 [amd64])";; esac; done
    echo "Inst libdependency1 (1.0 Debian:12 [amd64])" ;;
  *" install "*)
    for i in $(seq 400); do echo "Selecting previously unselected package line $i"; done
    if [ -n "$FAKE_APT_FAILS" ]; then echo "E: Unable to fetch some archives"; exit 100; fi ;;
esac
"""


def run(tmp_path, *args, missing=(), apt_fails=False):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    for name, text in (("dpkg-query", FAKE_DPKG_QUERY), ("apt-get", FAKE_APT_GET), ("sudo", '#!/bin/sh\nexec "$@"\n')):
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    calls = tmp_path / "calls"
    calls.touch()
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", TMPDIR=str(tmp_path),
               FAKE_MISSING=" ".join(missing), FAKE_CALLS=str(calls), FAKE_APT_FAILS="1" if apt_fails else "")
    out = subprocess.run([str(REPO / "scripts" / "install-deps"), *args], env=env, capture_output=True, text=True,
                         timeout=60)
    return out, calls.read_text().splitlines(), sorted(tmp_path.glob("vx-install-deps.*.log"))


@pytest.mark.parametrize("args, installed", [((), ["cmake"]), (("--tests",), ["cmake", "python3-mne"])])
def test_installs_what_is_missing_of_the_set_in_one_line(tmp_path, args, installed):
    out, calls, logs = run(tmp_path, *args, missing=["cmake", "python3-mne"])
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""
    lines = out.stdout.splitlines()
    assert len(lines) == 1 and lines[0].startswith(
        f"install-deps: installing {len(installed) + 1} Debian packages ({len(installed)} named"), out.stdout
    install = [c for c in calls if " install " in c and "--simulate" not in c]
    assert install == ["noninteractive -qq -y install --no-install-recommends " + " ".join(installed)]
    assert logs == []  # kept only when apt fails

    # Again, with everything in place: nothing to say, nothing asked of apt.
    out, calls_after, _ = run(tmp_path, *args)
    assert (out.returncode, out.stdout, out.stderr, calls_after) == (0, "", "", calls)


def test_a_failing_apt_shows_the_end_of_its_log(tmp_path):
    out, _, logs = run(tmp_path, "--tests", missing=["python3-scipy"], apt_fails=True)
    assert out.returncode != 0
    assert len(logs) == 1
    assert f"install-deps: apt-get failed; the end of its output (all of it in {logs[0]}):" in out.stderr
    assert out.stderr.rstrip().endswith("E: Unable to fetch some archives")
    assert len(out.stderr.splitlines()) < 30  # the end, not the 400 lines of the log
    assert len(pathlib.Path(logs[0]).read_text().splitlines()) > 400
