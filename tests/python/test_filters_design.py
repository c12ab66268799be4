"""Native SOS designs, steady-state conditions and notch rows against SciPy, through the dsp tool
(the section lists themselves are not visible from Python)."""
import subprocess

import numpy as np
import pytest
import scipy.signal as ss

from conftest import BUILD_DIR

TOOL = BUILD_DIR / "tools" / "dsp_tool"
BTYPE = {"lp": "lowpass", "hp": "highpass", "bp": "bandpass", "bs": "bandstop"}
EDGES = {"lp": [30.0], "hp": [1.0], "bp": [2.0, 45.0], "bs": [49.0, 51.0]}


def tool(*args, data=None):
    proc = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, timeout=60,
                          input=b"" if data is None else np.asarray(data, dtype="<f8").tobytes())
    if proc.returncode:
        raise ValueError(proc.stderr.decode().strip())
    return np.frombuffer(proc.stdout, dtype="<f8")


def reference(kind, order, fs, edges):
    wn = edges if len(edges) > 1 else edges[0]
    return ss.butter(order, wn, BTYPE[kind], fs=fs, output="sos")


@pytest.mark.parametrize("kind", list(BTYPE))
@pytest.mark.parametrize("fs", [250.0, 500.0, 2000.0])
def test_butterworth_sections_match_scipy(kind, fs):
    for order in range(0, 9):
        edges = EDGES[kind]
        ref = reference(kind, order, fs, edges)
        got = tool("design", kind, order, fs, *edges).reshape(-1, 6)
        assert got.shape == ref.shape, (order, got, ref)
        # Same pairing and order of sections; values to the last few bits.
        np.testing.assert_allclose(got, ref, rtol=1e-14, atol=1e-16, err_msg=f"order {order}")
        if order:
            zi = tool("zi", kind, order, fs, *edges).reshape(-1, 2)
            np.testing.assert_allclose(zi, ss.sosfilt_zi(ref), rtol=1e-11, atol=1e-13, err_msg=f"order {order}")


@pytest.mark.parametrize("args", [
    ("lp", 4, 250, 0), ("hp", 4, 250, -3), ("bp", 4, 250, 13, 8), ("bs", 4, 250, 10, 10),
    ("lp", 4, 250, 125), ("hp", 2, 250, 200), ("bp", 4, 250, 2, 125), ("bs", 4, 0, 49, 51),
    ("lp", 4294967295, 250, 30), ("lp", 4, 250, "nan"),
])
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_refused_designs(args):
    # SciPy refuses the same requests (it lets NaN through; we refuse it too).
    kind, order, fs, *edges = args
    if "nan" not in edges and order < 1000:
        with pytest.raises(ValueError):
            reference(kind, order, fs, [float(e) for e in edges])
    with pytest.raises(ValueError, match="^Failed to design filter"):
        tool("design", kind, order, fs, *edges)


@pytest.mark.parametrize("f0", [50.0, 60.0])
@pytest.mark.parametrize("fs", [250.0, 500.0, 1000.0, 2000.0, 4000.0])
def test_stored_notch_rows_are_iirnotch(f0, fs):
    row = tool("notch", f0, fs, 30)
    b, a = ss.iirnotch(f0, 30, fs)
    # The stored rows take b1 as (-2*g)*cos(w0), SciPy as g*(-2*cos(w0)): a few bits apart at most.
    np.testing.assert_allclose(row[:6], np.r_[b, a], rtol=4e-16, atol=0)
    assert row[0] == b[0] and row[2] == b[2] and row[5] == a[2] and row[1] == row[4]
    assert row[6] == row[7] == 0.0
