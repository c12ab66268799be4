// Native speed of the zero-phase kernel and the spectrum. Prints ns per sample of sosfiltfilt and
// its ratio against a plain reference loop measured in the same run (state kept in memory and
// re-read each sample, the textbook form), and the spectrum's time per call.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "data_handler/fft.hpp"
#include "data_handler/filter_sos.hpp"

namespace dh = vx_dodo_sdk::data_handler;

namespace {

// Runs f reps times in each of seven rounds and returns the fastest round's mean nanoseconds per
// call; the minimum discards rounds slowed by other load.
template <class F>
double best_ns(F&& f, int reps) {
  double best = 1e300;
  for (int r = 0; r < 7; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / reps);
  }
  return best;
}

// The reference: forward-backward with odd padding, sections and states read from memory.
std::vector<double> reference_filtfilt(const std::vector<double>& x, const dh::SosList& sos) {
  // Odd padding reflects the signal through its end points: with x = 1, 2, 4 and pad 2, ext[1] =
  // 2·1 − 2 = 0 and ext[0] = 2·1 − 4 = −2. Reading x[k] up to k = pad needs n greater than pad.
  const std::size_t pad = dh::sosfiltfilt_padlen(sos), n = x.size();
  std::vector<double> ext(n + 2 * pad);
  for (std::size_t k = 1; k <= pad; ++k) {
    ext[pad - k] = 2 * x[0] - x[k];
    ext[pad + n - 1 + k] = 2 * x[n - 1] - x[n - 1 - k];
  }
  std::copy(x.begin(), x.end(), ext.begin() + pad);
  const std::vector<double> zi = dh::sosfilt_zi(sos);
  std::vector<double> z(zi.size());
  // One in-place pass of the cascaded second-order sections in transposed direct form II, two
  // state values per section; states start at sosfilt_zi times the pass's first sample so the
  // output begins in steady state.
  auto pass = [&](double scale, bool reverse) {
    for (std::size_t j = 0; j < z.size(); ++j) z[j] = zi[j] * scale;
    for (std::size_t i = 0; i < ext.size(); ++i) {
      double& v = ext[reverse ? ext.size() - 1 - i : i];
      double cur = v;
      for (std::size_t s = 0; s < sos.size(); ++s) {
        const double y = sos[s].b0 * cur + z[2 * s];
        z[2 * s] = sos[s].b1 * cur - sos[s].a1 * y + z[2 * s + 1];
        z[2 * s + 1] = sos[s].b2 * cur - sos[s].a2 * y;
        cur = y;
      }
      v = cur;
    }
  };
  pass(ext.front(), false);
  // Runs after the forward pass, so ext.back() is the forward output's last value, the first
  // sample the backward pass reads.
  pass(ext.back(), true);
  // Drops the padding, returning the n samples aligned with x.
  return {ext.begin() + pad, ext.begin() + pad + n};
}

}  // namespace

int main() {
  std::mt19937_64 rng(1);
  std::normal_distribution<double> nd(0, 20);
  const dh::SosList bp = *dh::design_band_pass_sos(4, 250, 2, 45);
  const dh::SosList lp = *dh::design_low_pass_sos(4, 250, 30);
  std::printf("zero-phase filtering (order-4 designs at 250 Hz), ns per input sample\n");
  std::printf("%-22s %8s %10s %10s %8s\n", "design", "N", "kernel", "reference", "ratio");
  for (const auto& [name, sos] : {std::pair{"band-pass 2-45 Hz", bp}, std::pair{"low-pass 30 Hz", lp}}) {
    for (std::size_t n : {250u, 100000u}) {
      std::vector<double> x(n);
      for (double& v : x) v = nd(rng);
      // Fewer repetitions for the long input keep rounds at similar work: 250 × 20000 and 100000 ×
      // 50 are both 5 million samples.
      const int reps = n < 1000 ? 20000 : 50;
      // Adding one output sample into a volatile keeps the compiler from dropping the filter
      // calls.
      volatile double sink = 0;
      const double ours = best_ns([&] { sink = sink + (*dh::sosfiltfilt(x, sos))[n / 2]; }, reps) / n;
      const double ref = best_ns([&] { sink = sink + reference_filtfilt(x, sos)[n / 2]; }, reps) / n;
      // The ratio is reference time over kernel time, so above 1 means the kernel is faster.
      std::printf("%-22s %8zu %10.2f %10.2f %7.2fx\n", name, n, ours, ref, ref / ours);
    }
  }
  std::printf("\namplitude spectrum, us per call\n");
  for (std::size_t n : {250u, 2000u, 4093u}) {
    std::vector<double> x(n);
    for (double& v : x) v = nd(rng);
    volatile double sink = 0;
    // best_ns gives nanoseconds per call; dividing by 1000 prints microseconds.
    const double us = best_ns([&] { sink = sink + dh::calculate_fft_data(x, 250).amplitudes[0]; }, 2000) / 1000;
    std::printf("N = %5zu: %8.2f us\n", n, us);
  }
  return 0;
}
