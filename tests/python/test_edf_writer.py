"""EDF+ files written by the native writer, read back by MNE as an independent reader.

The files come from tests/tools/edf_write_tool, which writes a plan given on stdin.
"""
import os
import subprocess
import warnings
from pathlib import Path

import numpy as np
import pytest

mne = pytest.importorskip("mne")

LABELS = [
    "EEG P8", "EEG P7", "EEG T8", "EEG T7", "EEG F8", "EEG F7", "EEG O2", "EEG O1",
    "EEG P4", "EEG P3", "EEG C4", "EEG C3", "EEG F4", "EEG F3", "EEG Fp2", "EEG Fp1",
    "EEG TP10", "EEG TP9", "EEG FT10", "EEG FT9", "EEG CP6", "EEG CP5", "EEG FC6", "EEG FC5",
    "EEG CP2", "EEG CP1", "EEG FC2", "EEG FC1", "EOG IO", "EEG Pz", "EEG Cz", "EEG Fz",
]
LSB_UV = 10000.0 / 65535.0


def tool() -> Path:
    path = Path(os.environ.get("VX_BUILD_DIR", "build")) / "tools" / "edf_write_tool"
    if not path.exists():
        pytest.skip(f"{path} is not built")
    return path


def write_edf(path, *, rate, records, annotations=(), end="finalize", patient=None):
    """Runs the tool; annotations are (before_record, onset, duration or None, text)."""
    lines = [f"file\t{path}", f"rate\t{rate}"] + [f"label\t{label}" for label in LABELS]
    if patient:
        lines.append("patient\t" + "\t".join(patient))
    for before, onset, duration, text in annotations:
        lines.append(f"annotation\t{before}\t{onset!r}\t{'-' if duration is None else repr(duration)}\t{text}")
    lines += [f"records\t{records}", f"end\t{end}"]
    run = subprocess.run([str(tool())], input="\n".join(lines) + "\n", capture_output=True, text=True,
                         timeout=60)
    assert run.stdout.strip() == "ok", run.stdout + run.stderr
    assert run.returncode == 0


def expected_uv(rate, records):
    """What the tool writes: sample j of signal i is 4999 sin(0.37 (i + 1) + 2 pi j / (17 + i))."""
    j = np.arange(rate * records)
    i = np.arange(len(LABELS))[:, None]
    return 4999.0 * np.sin(0.37 * (i + 1) + 2.0 * np.pi * j / (17.0 + i))


def read(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # MNE warns about the anonymised 1985 start date
        return mne.io.read_raw_edf(str(path), preload=True, verbose="error")


def test_mne_reads_channels_rate_length_values_and_annotations(tmp_path):
    path = tmp_path / "rec.edf"
    annotations = [(0, 0.05 + 0.1 * k, None, f"tick {k}") for k in range(8)]  # many in one second
    annotations += [
        (0, 0.5, 2.5, "Reiz ä ö ü 刺激"),
        (1, 1.25, 0.0, "zero length"),
        (3, 0.75, 1.0, "late"),  # added during the fourth second, for a time in the first
    ]
    write_edf(path, rate=250, records=4, annotations=annotations,
              patient=("P001", "m", "01-jan-1990", "Test Patient"))

    raw = read(path)
    assert raw.ch_names == LABELS
    assert raw.info["sfreq"] == 250.0
    assert raw.n_times == 1000
    np.testing.assert_allclose(raw.get_data() * 1e6, expected_uv(250, 4), rtol=0, atol=LSB_UV / 2 + 1e-6)

    got = sorted(zip(raw.annotations.description, raw.annotations.onset, raw.annotations.duration))
    want = sorted((text, onset, duration or 0.0) for _, onset, duration, text in annotations)
    assert [t for t, *_ in got] == [t for t, *_ in want]
    np.testing.assert_allclose([g[1:] for g in got], [w[1:] for w in want], rtol=0, atol=1e-9)


@pytest.mark.parametrize("end", ["drop", "die"])
def test_mne_opens_file_of_writer_never_finalized(tmp_path, end):
    path = tmp_path / f"{end}.edf"
    write_edf(path, rate=500, records=3, annotations=[(1, 1.5, None, "mark")], end=end)
    raw = read(path)
    assert raw.n_times == 1500
    assert raw.info["sfreq"] == 500.0
    assert list(raw.annotations.description) == ["mark"]
    np.testing.assert_allclose(raw.get_data() * 1e6, expected_uv(500, 3), rtol=0, atol=LSB_UV / 2 + 1e-6)
