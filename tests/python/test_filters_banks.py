"""The per-channel filter banks behind the eleven channel functions, NoiseTypes and
set_env_noise_cfg, against SciPy and the filter classes. Banks are process-wide: every test
starts from set_env_noise_cfg(..., 250), which zeroes all delay lines."""
import threading

import numpy as np
import pytest
import scipy.signal as ss

RNG = np.random.default_rng(7)

STATEFUL = ["remove_env_noise", "apply_eeg_filter", "apply_impendance_filter"]
ZERO_PHASE = ["remove_env_noise_notch", "remove_env_noise_sosfiltfilt", "apply_eeg_sosfiltfilt",
              "apply_impendance_sosfiltfilt", "apply_lowpass_filter", "apply_highpass_filter",
              "apply_bandpass_filter", "apply_bandstop_filter"]


def panic_type(sdk):
    try:
        sdk.remove_env_noise([], 32)
    except BaseException as e:  # noqa: B036
        return type(e)
    raise AssertionError("no panic")


def data(n, fs=250.0):
    t = np.arange(n) / fs
    return (30 * np.sin(2 * np.pi * 50 * t) + 20 * np.sin(2 * np.pi * 60 * t) + 10 * np.sin(2 * np.pi * 10 * t)
            + 5 * RNG.standard_normal(n)).tolist()


def zp(order, fs, btype, wn, x):
    return ss.sosfiltfilt(ss.butter(order, wn, btype, fs=fs, output="sos"), x)


def notch(f0, fs, x):
    b, a = ss.iirnotch(f0, 30, fs)
    return ss.sosfiltfilt(np.r_[b, a][None, :], x)


def close(got, ref, rel=1e-9):
    np.testing.assert_allclose(got, ref, rtol=0, atol=rel * max(1.0, float(np.max(np.abs(ref)))))


@pytest.fixture
def fresh(sdk):
    sdk.set_env_noise_cfg(sdk.NoiseTypes.FIFTY_AND_SIXTY, 250)
    yield sdk
    sdk.set_env_noise_cfg(sdk.NoiseTypes.FIFTY_AND_SIXTY, 250)


def test_noise_types_semantics(sdk):
    nt = sdk.NoiseTypes
    assert [int(nt.FIFTY), int(nt.SIXTY), int(nt.FIFTY_AND_SIXTY)] == [0, 1, 2]
    assert repr(nt.FIFTY_AND_SIXTY) == "NoiseTypes.FIFTY_AND_SIXTY"
    cases = [(0, nt.FIFTY), (1, nt.SIXTY), (2, nt.FIFTY_AND_SIXTY), (5, nt.FIFTY), (257, nt.SIXTY),
             (258, nt.FIFTY_AND_SIXTY), (-1, nt.FIFTY)]
    for value, row in cases:
        assert nt(value) == row, value
    assert nt.SIXTY == 1 and nt.SIXTY != 2 and nt.SIXTY.int_value == 1
    assert not (nt.FIFTY == "FIFTY") and nt.FIFTY != "FIFTY"
    assert nt.FIFTY is nt.FIFTY and nt(0) is not nt(0)
    with pytest.raises(TypeError):
        nt.FIFTY < nt.SIXTY
    with pytest.raises(TypeError):
        hash(nt.FIFTY)
    with pytest.raises(TypeError, match="argument 'value'"):
        nt("1")


def test_section_state_continues_per_channel_and_stays_isolated(fresh):
    sdk = fresh
    sdk.set_env_noise_cfg(sdk.NoiseTypes.FIFTY, 250)
    x = data(700)
    first = sdk.remove_env_noise(x[:300], 5)
    sdk.remove_env_noise(data(100), 6)
    rest = sdk.remove_env_noise(x[300:], 5)
    assert first + rest == sdk.BandStopFilter(250, 49, 51).filter(x)
    assert sdk.remove_env_noise([], 0) == []


@pytest.mark.parametrize("noise", ["FIFTY", "SIXTY", "FIFTY_AND_SIXTY"])
def test_noise_routing(fresh, noise):
    sdk = fresh
    sdk.set_env_noise_cfg(getattr(sdk.NoiseTypes, noise), 250)
    x = data(600)
    bs50, bs60 = sdk.BandStopFilter(250, 49, 51), sdk.BandStopFilter(250, 59, 61)
    stages = {"FIFTY": [50], "SIXTY": [60], "FIFTY_AND_SIXTY": [50, 60]}[noise]
    sec, nt, sos = list(x), np.array(x), np.array(x)
    for f in stages:
        sec = (bs50 if f == 50 else bs60).filter(sec)
        nt = notch(f, 250, nt)
        sos = zp(4, 250, "bandstop", [f - 1, f + 1], sos)
    assert sdk.remove_env_noise(x, 3) == sec
    close(sdk.remove_env_noise_notch(x, 3), nt)
    close(sdk.remove_env_noise_sosfiltfilt(x, 3), sos)


def test_fixed_and_rate_dependent_banks(fresh):
    sdk = fresh
    x = data(1000)
    fixed = {"apply_lowpass_filter": ("lowpass", 30), "apply_highpass_filter": ("highpass", 1),
             "apply_bandpass_filter": ("bandpass", [8, 13]), "apply_bandstop_filter": ("bandstop", [49, 51])}
    sdk.set_env_noise_cfg(sdk.NoiseTypes.FIFTY, 500)
    for name, (btype, wn) in fixed.items():
        close(getattr(sdk, name)(x, 31), zp(4, 250, btype, wn, x))  # always the 250 Hz design
    close(sdk.apply_eeg_sosfiltfilt(x, 0), zp(4, 500, "bandpass", [2, 45], x))
    close(sdk.apply_impendance_sosfiltfilt(x, 0), zp(4, 500, "bandpass", [30, 32], x), rel=1e-8)
    close(sdk.remove_env_noise_sosfiltfilt(x, 0), zp(4, 500, "bandstop", [49, 51], x))
    close(sdk.remove_env_noise_notch(x, 0), notch(50, 500, x))
    assert sdk.apply_eeg_filter(x, 0) == sdk.BandPassFilter(500, 2, 45).filter(x)
    assert sdk.apply_impendance_filter(x, 0) == sdk.BandPassFilter(500, 30, 32).filter(x)
    assert sdk.remove_env_noise(x, 0) == sdk.BandStopFilter(500, 49, 51).filter(x)
    # The same rate again still zeroes every delay line.
    sdk.set_env_noise_cfg(sdk.NoiseTypes.FIFTY, 500)
    assert sdk.apply_eeg_filter(x, 0) == sdk.BandPassFilter(500, 2, 45).filter(x)


def test_refused_rate_changes_nothing(fresh):
    sdk = fresh
    panic = panic_type(sdk)
    sdk.set_env_noise_cfg(noise_type=sdk.NoiseTypes.SIXTY, fs=250)
    x = data(400)
    head = sdk.remove_env_noise(x[:100], 4)
    for fs in (0, -250, 100, float("nan")):  # at 100 Hz the 59-61 Hz band is above Nyquist
        with pytest.raises(panic, match="^Failed to design filter"):
            sdk.set_env_noise_cfg(sdk.NoiseTypes.FIFTY, fs)
    for args, name in (((1, 250), "noise_type"), ((sdk.NoiseTypes.FIFTY, "250"), "fs")):
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            sdk.set_env_noise_cfg(*args)
    assert head + sdk.remove_env_noise(x[100:], 4) == sdk.BandStopFilter(250, 59, 61).filter(x)
    close(sdk.apply_eeg_sosfiltfilt(x, 4), zp(4, 250, "bandpass", [2, 45], x))


@pytest.mark.parametrize("name", STATEFUL + ZERO_PHASE)
def test_channel_32_panics_and_leaves_state(fresh, name):
    sdk = fresh
    panic = panic_type(sdk)
    fn = getattr(sdk, name)
    x = data(200)
    head = fn(x[:100], 31)
    with pytest.raises(panic, match="^index out of bounds: the len is 32 but the index is 32$"):
        fn(x[100:], 32)
    rest = fn(x[100:], 31)
    if name in STATEFUL:
        assert head + rest == fn(x, 30)
    for bad, exc in ((-1, OverflowError), ("1", TypeError), (1.0, TypeError)):
        with pytest.raises(exc):
            fn(x, bad)
    with pytest.raises(TypeError, match="argument 'data'"):
        fn("0123456789" * 3, 0)
    assert fn.__text_signature__ == "(data, channel)"


def test_short_data_for_zero_phase_banks(fresh):
    sdk = fresh
    panic = panic_type(sdk)
    for name, minimum in (("remove_env_noise_notch", 10), ("apply_lowpass_filter", 16),
                          ("apply_highpass_filter", 16), ("apply_eeg_sosfiltfilt", 28),
                          ("apply_bandstop_filter", 28), ("remove_env_noise_sosfiltfilt", 28)):
        fn = getattr(sdk, name)
        with pytest.raises(panic, match="padlen"):
            fn([0.0] * (minimum - 1), 0)
        assert len(fn(data=[0.0] * minimum, channel=0)) == minimum
        with pytest.raises(panic):
            fn([], 0)


def test_threads_against_redesign(fresh):
    """Python threads filter on every function while another thread flips the configuration:
    no deadlock, and every zero-phase result belongs to one whole configuration."""
    sdk = fresh
    x = data(400)
    configs = [(sdk.NoiseTypes.FIFTY, 250), (sdk.NoiseTypes.SIXTY, 500)]
    expected = []
    for nt, fs in configs:
        sdk.set_env_noise_cfg(nt, fs)
        expected.append((sdk.apply_eeg_sosfiltfilt(x, 0), sdk.remove_env_noise_sosfiltfilt(x, 0)))
    stop = threading.Event()
    errors = []

    def reader(k):
        try:
            i = 0
            while not stop.is_set():
                ch = (i * 5 + k) % 32
                # Each call sees one whole configuration (consecutive calls may see two).
                if sdk.apply_eeg_sosfiltfilt(x, ch) not in (expected[0][0], expected[1][0]):
                    errors.append(("torn eeg", ch))
                if sdk.remove_env_noise_sosfiltfilt(x, ch) not in (expected[0][1], expected[1][1]):
                    errors.append(("torn noise", ch))
                for name in STATEFUL + ZERO_PHASE:
                    getattr(sdk, name)(x, ch)
                i += 1
        except BaseException as e:  # noqa: B036
            errors.append(e)

    threads = [threading.Thread(target=reader, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for i in range(60):
        sdk.set_env_noise_cfg(*configs[i % 2])
    stop.set()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert errors == []
