"""The filter classes against SciPy: the four Butterworth records against lfilter, SosFilter and
NotchFilter against sosfiltfilt, and their argument handling."""
import math

import numpy as np
import pytest
import scipy.signal as ss

RNG = np.random.default_rng(20261212)
BTYPE = {"lp": "lowpass", "hp": "highpass", "bp": "bandpass", "bs": "bandstop"}


def panic_type(sdk):
    try:
        sdk.BandPassFilter(250, 45, 2)
    except BaseException as e:  # noqa: B036 - the panic exception derives from BaseException
        return type(e)
    raise AssertionError("no panic")


def signal(n, fs=250.0):
    t = np.arange(n) / fs
    return (40 * np.sin(2 * np.pi * 10 * t) + 25 * np.sin(2 * np.pi * 50 * t) + 15 * np.sin(2 * np.pi * 60 * t)
            + 8 * RNG.standard_normal(n) + 100.0)


# ---- the 2-pole and 4-pole records ------------------------------------------------------------

def records(sdk, fs):
    """(class instance, equivalent SciPy (b, a)) for the four records at fs."""
    lo, hi = 0.02 * fs, 0.18 * fs
    return {
        "lp": (sdk.LowPassFilter(fs, hi), ss.butter(2, hi, "lowpass", fs=fs)),
        "hp": (sdk.HighPassFilter(fs, lo), ss.butter(2, lo, "highpass", fs=fs)),
        "bp": (sdk.BandPassFilter(fs, lo, hi), ss.butter(2, [lo, hi], "bandpass", fs=fs)),
        "bs": (sdk.BandStopFilter(fs, lo, hi), ss.butter(2, [lo, hi], "bandstop", fs=fs)),
    }


@pytest.mark.parametrize("fs", [250.0, 1000.0, 2000.0])
@pytest.mark.parametrize("kind", list(BTYPE))
def test_records_filter_like_lfilter_of_butter2(sdk, fs, kind):
    x = signal(3000, fs)
    f, (b, a) = records(sdk, fs)[kind]
    got = np.array(f.filter(x.tolist()))
    ref = ss.lfilter(b, a, x)
    np.testing.assert_allclose(got, ref, rtol=1e-9, atol=1e-9 * np.max(np.abs(ref)))


@pytest.mark.parametrize("kind", list(BTYPE))
def test_records_chunked_filter_and_apply_equal_one_call(sdk, kind):
    x = signal(1001).tolist()
    whole, _ = records(sdk, 250.0)[kind]
    chunked, _ = records(sdk, 250.0)[kind]
    ref = whole.filter(x)
    got = chunked.filter(x[:1]) + chunked.filter(x[1:400]) + chunked.filter([]) + chunked.filter(x[400:-1])
    got.append(chunked.apply(x[-1]))
    assert got == ref
    names = ["a", "d1", "d2", "w0", "w1", "w2"] + (["d3", "d4", "w3", "w4"] if kind in ("bp", "bs") else [])
    for name in names + (["r", "s"] if kind == "bs" else []):
        assert getattr(chunked, name) == getattr(whole, name), name
    assert whole.w0 == whole.w1


def test_record_fields_and_known_values(sdk):
    bs = sdk.BandStopFilter(250, 59, 61)
    assert (bs.a, bs.d1, bs.d2, bs.d3, bs.d4, bs.r, bs.s) == (
        0.965080986344734, 0.2467782611297855, -1.9441717846913507, 0.2381583792217435, -0.9313816821269026,
        0.25124142285106943, 2.0157805631390575)
    assert (bs.w0, bs.w1, bs.w2, bs.w3, bs.w4) == (0.0,) * 5
    lp = sdk.LowPassFilter(fs=250, fl=30)
    assert [round(lp.apply(1.0), 7) for _ in range(5)] == [0.0913149, 0.363653, 0.6907674, 0.9174439, 1.0264059]
    with pytest.raises(AttributeError):
        lp.a = 1.0
    assert not hasattr(sdk.LowPassFilter(250, 30), "r")
    assert sdk.LowPassFilter.__module__ == "builtins"
    assert sdk.BandStopFilter.__text_signature__ == "(fs, fl, fu)"
    assert sdk.HighPassFilter.filter.__text_signature__ == "($self, iter)"
    # Anything goes except reversed band edges: Nyquist and beyond, zero rates.
    sdk.LowPassFilter(250, 200)
    sdk.BandPassFilter(0, 1, 2)


def test_record_argument_errors_leave_the_delay_line(sdk):
    panic = panic_type(sdk)
    for ctor in (sdk.BandPassFilter, sdk.BandStopFilter):
        for args in ((250, 45, 2), (250, 50, 50)):
            with pytest.raises(panic, match="^ERROR: Lower half-power frequency is smaller than higher half-power "
                                            "frequency$"):
                ctor(*args)
    f = sdk.BandPassFilter(250, 2, 45)
    f.filter([1.0, 2.0, 3.0])
    state = (f.w0, f.w1, f.w2, f.w3, f.w4)
    for bad, match in (("123", "argument 'iter'"), (5, "argument 'iter'"), ([1.0, "x"], "argument 'iter'")):
        with pytest.raises(TypeError, match=match):
            f.filter(bad)
    with pytest.raises(TypeError, match="argument 'input'"):
        f.apply("1")
    with pytest.raises(TypeError, match="argument 'fl'"):
        sdk.LowPassFilter(250, "x")
    assert (f.w0, f.w1, f.w2, f.w3, f.w4) == state
    assert len(f.filter(np.array([4.0, 5.0]))) == 2  # float buffers are sequences too


# ---- SosFilter and NotchFilter ----------------------------------------------------------------

def sos_edges(kind):
    return {"lp": (30.0,), "hp": (1.0,), "bp": (2.0, 45.0), "bs": (49.0, 51.0)}[kind]


def make_sos(sdk, kind, order, fs):
    create = {"lp": sdk.SosFilter.create_low_pass, "hp": sdk.SosFilter.create_high_pass,
              "bp": sdk.SosFilter.create_band_pass, "bs": sdk.SosFilter.create_band_stop}[kind]
    edges = sos_edges(kind)
    ref = ss.butter(order, edges if len(edges) > 1 else edges[0], BTYPE[kind], fs=fs, output="sos")
    return create(order, fs, *edges), ref


def padlen(sos):
    return 3 * (2 * len(sos) + 1 - min((sos[:, 2] == 0).sum(), (sos[:, 5] == 0).sum()))


@pytest.mark.parametrize("fs", [250.0, 500.0, 2000.0])
@pytest.mark.parametrize("kind", list(BTYPE))
def test_sos_filter_matches_sosfiltfilt(sdk, kind, fs):
    panic = panic_type(sdk)
    for order in range(1, 7):
        f, ref_sos = make_sos(sdk, kind, order, fs)
        p = padlen(ref_sos)
        for n in (p + 1, 1000, 100000):
            x = signal(n, fs)
            ref = ss.sosfiltfilt(ref_sos, x)
            got = np.array(f.apply(x))
            # Designs agree to the last bits; the high orders at high rates amplify those bits.
            np.testing.assert_allclose(got, ref, rtol=0, atol=1e-9 * np.max(np.abs(ref)),
                                       err_msg=f"order {order} n {n}")
        # The length boundary: one sample short of padlen + 1 panics with SciPy's wording.
        with pytest.raises(panic, match=f"must be greater than padlen, which is {p}\\.$"):
            f.apply([1.0] * p)


def test_sos_filter_edge_cases(sdk):
    panic = panic_type(sdk)
    lp = sdk.SosFilter.create_low_pass(4, 250, lowcut=30)
    assert len(lp.apply([0.5] * 16)) == 16
    with pytest.raises(panic):
        lp.apply([0.5] * 15)
    with pytest.raises(panic):
        sdk.SosFilter.create_band_stop(4, 250, 49, 51).apply([0.0] * 27)
    assert len(sdk.SosFilter.create_band_stop(4, 250, 49, 51).apply([0.0] * 28)) == 28
    x = signal(500).tolist()
    assert lp.apply(x) == lp.apply(x)
    np.testing.assert_allclose(lp.apply([3.25] * 300), 3.25, rtol=1e-12)
    np.testing.assert_allclose(sdk.SosFilter.create_high_pass(4, 250, 1).apply([3.25] * 300), 0, atol=1e-9)
    # Refused designs: reversed or non-positive edges, and edges at or above Nyquist (same exception).
    for create, args in ((sdk.SosFilter.create_band_pass, (4, 250, 13, 8)),
                         (sdk.SosFilter.create_low_pass, (4, 250, 0)),
                         (sdk.SosFilter.create_low_pass, (4, 250, 125)),
                         (sdk.SosFilter.create_high_pass, (2, 250, 300)),
                         (sdk.SosFilter.create_band_stop, (4, 250, 49, 126)),
                         (sdk.SosFilter.create_low_pass, (4, 0, 30)),
                         (sdk.SosFilter.create_low_pass, (4294967295, 250, 30))):
        with pytest.raises(panic, match="^Failed to design filter"):
            create(*args)
    with pytest.raises(OverflowError):
        sdk.SosFilter.create_low_pass(2 ** 32, 250, 30)
    with pytest.raises(TypeError, match="argument 'order'"):
        sdk.SosFilter.create_low_pass(4.0, 250, 30)
    with pytest.raises(TypeError, match="argument 'highcut'"):
        sdk.SosFilter.create_band_pass(4, 250, 1, None)
    with pytest.raises(TypeError, match="argument 'signal'"):
        lp.apply("0123456789abcdefgh")
    with pytest.raises(TypeError):
        sdk.SosFilter()
    assert sdk.SosFilter.__doc__ is None
    assert sdk.SosFilter.create_band_stop.__text_signature__ == "(order, fs, lowcut, highcut)"


def notch_row(f0, fs, q):
    w0 = 2 * math.pi * f0 / fs
    alpha = math.sin(w0) / (2 * q)
    h = 1 + alpha
    return np.array([[1 / h, -2 * math.cos(w0) / h, 1 / h, 1.0, -2 * math.cos(w0) / h, (1 - alpha) / h]])


@pytest.mark.parametrize("f0,fs,q,row", [
    # Stored rows (quality 30 at 50/60 Hz and the standard rates), to the quoted digits.
    (50, 250, 30, [0.9794827609814495, -0.6053536376811252, 0.9794827609814495, 1, -0.6053536376811252,
                   0.958965521962899]),
    (60, 250, 30, [0.975478390750534, -0.12250158988968947, 0.975478390750534, 1, -0.12250158988968947,
                   0.950956781501068]),
    (50, 2000, 30, None), (60, 500, 30, None),  # stored: iirnotch(f0, 30, fs)
    (50, 300, 30, "alpha"), (50.5, 250, 30, "alpha"), (50, 250, 5, "alpha"), (60, 1000, 12, "alpha"),
])
def test_notch_filter_rows(sdk, f0, fs, q, row):
    x = signal(700, fs)
    if row is None:
        b, a = ss.iirnotch(f0, 30, fs)
        sos = np.r_[b, a][None, :]
    elif row == "alpha":
        sos = notch_row(f0, fs, q)
    else:
        sos = np.array([row], dtype=float)
    ref = ss.sosfiltfilt(sos, x)
    got = np.array(sdk.NotchFilter(f0, fs, q).apply(x.tolist()))
    if row is None:  # SciPy rounds b1 differently by a bit or two
        np.testing.assert_allclose(got, ref, rtol=0, atol=1e-9 * np.max(np.abs(ref)))
    else:
        np.testing.assert_allclose(got, ref, rtol=0, atol=1e-11 * np.max(np.abs(ref)))
    panic = panic_type(sdk)
    with pytest.raises(panic):
        sdk.NotchFilter(f0, fs, q).apply([0.0] * 9)
    assert len(sdk.NotchFilter(f0=f0, fs=fs, quality=q).apply([0.0] * 10)) == 10


def test_notch_quality_matters_except_at_30(sdk):
    x = signal(500).tolist()
    assert sdk.NotchFilter(50, 250, 30).apply(x) != sdk.NotchFilter(50, 250, 5).apply(x)
    # The alpha form is narrower than iirnotch's beta form at the same Q.
    narrow = ss.sosfiltfilt(notch_row(50, 300, 30), x)
    np.testing.assert_allclose(sdk.NotchFilter(50, 300, 30).apply(x), narrow, rtol=1e-12, atol=1e-9)
    zero_q = sdk.NotchFilter(50, 250, 0).apply([1.0] * 20)
    assert not all(math.isfinite(v) for v in zero_q)
