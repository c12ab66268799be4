"""Test signals for the simulated cap's EEG stream, as raw 24-bit AFE codes, and their decoding
as the cap's data sheet gives it (independent of the SDK's own decoder)."""
import math

import numpy as np

# Microvolts per count at each gain: (9.0 / gain) * 2**-24 * 1e6, in this order.
def uv_per_count(gain=6):
    return (9.0 / gain) * 2.0 ** -24 * 1_000_000


def dc_and_sines(rate, *, gain=6, overrange_channel=5):
    """Channel c: a DC offset of (c - 16) * 2000 counts plus a sine of (c % 7 + 1) Hz and
    (c + 1) * 300 counts; one channel sits at about +8000 µV at the given gain."""
    overrange = int(8000 / uv_per_count(gain))

    def codes(counter):
        t = counter / rate
        out = []
        for c in range(32):
            dc = overrange if c == overrange_channel else (c - 16) * 2000
            out.append(int(round(dc + (c + 1) * 300 * math.sin(2 * math.pi * (c % 7 + 1) * t))))
        return out
    return codes


def decode_rows(codes_fn, counters, gain=6, undecodable=()):
    """µV rows as the pipeline hands them to a recording: float32 products, an undecodable row
    replaced by the previous one (zeros before the first)."""
    scale = uv_per_count(gain)
    rows = np.array([[np.float32(v * scale) for v in codes_fn(k)] for k in counters], dtype=np.float32)
    for i, k in enumerate(counters):
        if k in undecodable:
            rows[i] = rows[i - 1] if i else 0.0
    return rows
