"""calculate_fft_data against NumPy: bins labelled as numpy.fft.fftfreq labels them, amplitudes
|X[k]| / (fs / 2), kept strictly between 0 and 80 Hz."""
import numpy as np
import pytest

RNG = np.random.default_rng(4093)


def reference(x, fs):
    n = len(x)
    if n == 0:
        return [], []
    with np.errstate(divide="ignore", invalid="ignore"):
        freqs = np.fft.fftfreq(n, np.divide(1.0, fs))
        amps = np.abs(np.fft.fft(x)) / (fs * 0.5)
    keep = (freqs > 0) & (freqs < 80)
    return freqs[keep].tolist(), amps[keep].tolist()


@pytest.mark.parametrize("n", [0, 1, 5, 250, 256, 500, 4093])
@pytest.mark.parametrize("fs", [250.0, 100.0, 0.0, -250.0])
def test_matches_numpy(sdk, n, fs):
    x = (RNG.standard_normal(n) * 20 + 3).tolist()
    freqs, amps = sdk.calculate_fft_data(x, fs)
    ref_freqs, ref_amps = reference(x, fs)
    assert freqs == ref_freqs  # bit for bit
    np.testing.assert_allclose(amps, ref_amps, rtol=1e-12, atol=0)
    assert type(freqs) is list and type(amps) is list


@pytest.mark.parametrize("n,fs,count,first,last", [
    (250, 250, 79, 1.0, 79.0), (500, 250, 159, 0.5, 79.5), (256, 250, 81, 0.9765625, 79.1015625),
    (5, 100, 2, 20.0, 40.0),  # odd length: the top positive bin (40 Hz) is kept, as fftfreq labels it
])
def test_bin_layout(sdk, n, fs, count, first, last):
    freqs, amps = sdk.calculate_fft_data([1.0] * n, fs)
    assert (len(freqs), freqs[0], freqs[-1]) == (count, first, last)
    np.testing.assert_allclose(amps, 0, atol=1e-12)  # a constant has only the (dropped) DC bin


@pytest.mark.parametrize("n,scale", [(250, 1), (500, 2)])
def test_sine_amplitude(sdk, n, scale):
    amplitude = 37.5
    x = amplitude * np.sin(2 * np.pi * 10 * np.arange(n) / 250)
    freqs, amps = sdk.calculate_fft_data(x.tolist(), 250)
    peak = freqs.index(10.0)
    assert amps[peak] == pytest.approx(scale * amplitude, rel=1e-12)
    assert max(a for i, a in enumerate(amps) if i != peak) < 1e-9


def test_arguments(sdk):
    assert sdk.calculate_fft_data([], 250) == ([], [])
    assert sdk.calculate_fft_data([3.0], 250) == ([], [])
    assert sdk.calculate_fft_data(data=np.ones(8), fs=8) == ([1.0, 2.0, 3.0, -4.0][:3], [0.0, 0.0, 0.0])
    with pytest.raises(TypeError, match="argument 'data'"):
        sdk.calculate_fft_data("12345", 250)
    with pytest.raises(TypeError, match="argument 'fs'"):
        sdk.calculate_fft_data([1.0, 2.0], "250")
    assert sdk.calculate_fft_data.__text_signature__ == "(data, fs)"
    assert sdk.calculate_fft_data.__doc__ is None
