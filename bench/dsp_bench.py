#!/usr/bin/python3
"""Filters and spectrum of the built module against SciPy and NumPy, timed in one run.

Usage: PYTHONPATH=$BUILD/python /usr/bin/python3 bench/dsp_bench.py
Prints, for each case, the best time per call of ours and of the reference and the speed-up
(reference time / our time). Inputs are Python lists, the form the SDK's callbacks deliver; the
zero-phase rows also show SciPy given a ready NumPy array (our result is always a list of floats,
which alone costs about 20 ns per sample to build).
"""
import timeit

import numpy as np
import scipy.signal as ss

import vx_dodo_sdk._vx_dodo_sdk as sdk


def best(fn, n):
    number = max(3, int(200000 / max(n, 250)))
    return min(timeit.repeat(fn, number=number, repeat=7)) / number


def row(label, ours, ref):
    print(f"{label:<48} {ours * 1e6:10.1f} us {ref * 1e6:10.1f} us {ref / ours:8.2f}x")


def main():
    rng = np.random.default_rng(1)
    print(f"{'case':<48} {'ours':>13} {'reference':>13} {'speed-up':>9}")
    sos = ss.butter(4, [2, 45], "bandpass", fs=250, output="sos")
    ours_filter = sdk.SosFilter.create_band_pass(4, 250, 2, 45)
    for n in (250, 100000):
        x = rng.standard_normal(n) * 20 + 5
        xl = x.tolist()
        ours = best(lambda: ours_filter.apply(xl), n)
        row(f"SosFilter.apply vs sosfiltfilt, list, N={n}", ours, best(lambda: ss.sosfiltfilt(sos, xl), n))
        row(f"SosFilter.apply vs sosfiltfilt(ndarray), N={n}", ours, best(lambda: ss.sosfiltfilt(sos, x), n))

    def numpy_spectrum(data, fs):
        data = np.asarray(data, dtype=float)
        freqs = np.fft.fftfreq(len(data), 1.0 / fs)
        amps = np.abs(np.fft.fft(data)) / (fs * 0.5)
        keep = (freqs > 0) & (freqs < 80)
        return freqs[keep].tolist(), amps[keep].tolist()

    for n in (250, 2000, 4093):
        xl = (rng.standard_normal(n) * 20).tolist()
        row(f"calculate_fft_data vs NumPy, N={n}", best(lambda: sdk.calculate_fft_data(xl, 250.0), n),
            best(lambda: numpy_spectrum(xl, 250.0), n))


if __name__ == "__main__":
    main()
