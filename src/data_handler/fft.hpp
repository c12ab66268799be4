// The amplitude spectrum of one channel, limited to the EEG range (0, 80) Hz exclusive.
// Bins are labelled as numpy.fft.fftfreq labels them; each amplitude is |X[k]| / (fs / 2), so a
// sine of amplitude A reads A when the window is one second long (N == fs).
#pragma once

#include <span>
#include <vector>

namespace vx_dodo_sdk::data_handler {

struct Spectrum {
  std::vector<double> frequencies;
  std::vector<double> amplitudes;
};

// Any length, primes, 0 and 1 included; fs 0 gives an empty spectrum. Pure and thread-safe.
Spectrum calculate_fft_data(std::span<const double> data, double fs);

}  // namespace vx_dodo_sdk::data_handler
