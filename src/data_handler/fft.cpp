#include "data_handler/fft.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

// pocketfft (BSD-3-Clause, header only, as Debian's python3-pythran ships it): mixed radix with
// Bluestein for large prime factors, and a small plan cache, so repeated window lengths skip
// the twiddle set-up. No worker pool: every call runs on the caller's thread. Plain malloc for its
// buffers: its aligned_alloc path asks for sizes that are not multiples of the alignment, which
// C11 leaves undefined (AddressSanitizer refuses it); the SIMD it gives up only serves
// multi-dimensional transforms.
#define POCKETFFT_NO_MULTITHREADING
#define POCKETFFT_NO_VECTORS
// Its Bluestein pass (used for lengths of 50 and more only) reads the first product of a loop over
// the n input points; g++ cannot see that the loop always runs and warns of a read of
// uninitialised memory, even though the header is included as a system one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <pocketfft.hpp>
#pragma GCC diagnostic pop

namespace vx_dodo_sdk::data_handler {

namespace {

constexpr double kUpperHz = 80.0;

// True when n's largest prime factor p has p * p > n.
bool has_large_prime_factor(std::size_t n) {
  std::size_t largest = 1, m = n;
  for (std::size_t p = 2; p * p <= m; ++p) {
    while (m % p == 0) {
      largest = p;
      m /= p;
    }
  }
  if (m > 1) largest = std::max(largest, m);
  return largest * largest > n;
}

}  // namespace

Spectrum calculate_fft_data(std::span<const double> data, double fs) {
  Spectrum out;
  const std::size_t n = data.size();
  if (n == 0) return out;

  const double step = 1.0 / ((1.0 / fs) * static_cast<double>(n));
  // Split where numpy.fft.fftfreq splits: for odd n the bin (n-1)/2 is still a positive one.
  const std::size_t positive = (n - 1) / 2 + 1;
  auto freq = [&](std::size_t k) {
    return k < positive ? step * static_cast<double>(k)
                        : step * (static_cast<double>(k) - static_cast<double>(n));
  };
  std::size_t kept = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const double f = freq(k);
    kept += (f > 0.0 && f < kUpperHz);
  }
  if (kept == 0) return out;

  // A real input's spectrum is Hermitian, so the half spectrum serves the upper bins too
  // (|X[k]| == |X[n-k]|), which only a negative fs ever selects. The real transform is the faster
  // one for lengths made of small primes; with a large prime factor the complex transform (which
  // switches to Bluestein's algorithm) wins, e.g. by 1.6x at the prime 4093.
  std::vector<std::complex<double>> half(n / 2 + 1);
  const auto cstride = static_cast<std::ptrdiff_t>(sizeof(std::complex<double>));
  if (has_large_prime_factor(n)) {
    std::vector<std::complex<double>> in(data.begin(), data.end()), full(n);
    pocketfft::c2c<double>({n}, {cstride}, {cstride}, {0}, pocketfft::FORWARD, in.data(), full.data(), 1.0, 1);
    std::copy(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(half.size()), half.begin());
  } else {
    pocketfft::r2c<double>({n}, {static_cast<std::ptrdiff_t>(sizeof(double))}, {cstride}, 0, pocketfft::FORWARD,
                           data.data(), half.data(), 1.0, 1);
  }

  const double scale = fs * 0.5;
  out.frequencies.reserve(kept);
  out.amplitudes.reserve(kept);
  for (std::size_t k = 0; k < n; ++k) {
    const double f = freq(k);
    if (!(f > 0.0 && f < kUpperHz)) continue;
    const std::complex<double> x = k <= n / 2 ? half[k] : half[n - k];
    out.frequencies.push_back(f);
    out.amplitudes.push_back(std::hypot(x.real(), x.imag()) / scale);
  }
  return out;
}

}  // namespace vx_dodo_sdk::data_handler
