// The process-wide filter banks: per-channel state, noise routing, redesign, channel bounds, and
// the lock discipline under concurrent use. Banks are process-wide, so each test starts from
// set_env_noise_cfg(..., 250), which zeroes every delay line.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "data_handler/filter.hpp"
#include "data_handler/filter_butterworth.hpp"
#include "data_handler/filter_sos.hpp"

namespace dh = vx_dodo_sdk::data_handler;
using dh::NoiseTypes;

namespace {

// Deterministic input sampled at 250 Hz: a 50 Hz tone and a 10 Hz tone, plus a cosine whose
// frequency rises with i. The seed shifts the phases, so equal lengths with different seeds give
// different inputs.
std::vector<double> signal(std::size_t n, double seed) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = 30 * std::sin(2 * M_PI * 50 * i / 250.0 + seed) + 20 * std::sin(2 * M_PI * 10 * i / 250.0) +
           5 * std::cos(0.001 * i * i + seed);
  return x;
}

// Takes the record by value, so the caller's record and its delay line stay as they were, and each
// call starts from that saved state.
template <class R>
std::vector<double> through(R rec, std::vector<double> x) {
  rec.filter(x);
  return x;
}

// Assumes sosfiltfilt succeeds; every input passed here is longer than the padding minimum.
std::vector<double> zero_phase(const dh::SosList& sos, const std::vector<double>& x) { return *dh::sosfiltfilt(x, sos); }

// An ASSERT in a void helper returns only from the helper, so a failed reset is reported while the
// calling test goes on.
void reset(NoiseTypes t, double fs = 250) { ASSERT_TRUE(dh::set_env_noise_cfg(t, fs).has_value()); }

// Channel 5 filters the two halves of x, with channel 6 used in between. The joined result must
// equal one fresh band-stop record run over all 600 samples. This shows that state carries across
// calls per channel and that other channels leave it alone.
TEST(FilterBanks, SectionStateContinuesPerChannelAndIsIsolated) {
  reset(NoiseTypes::FIFTY);
  const auto x = signal(600, 0.3);
  const std::vector<double> a(x.begin(), x.begin() + 250), b(x.begin() + 250, x.end());
  auto first = *dh::remove_env_noise(a, 5);
  ASSERT_TRUE(dh::remove_env_noise(signal(100, 1.0), 6).has_value());  // another channel between
  auto second = *dh::remove_env_noise(b, 5);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, through(*dh::BandStopFilter::design(250, 49, 51), x));
  // Empty input returns an empty vector rather than failing.
  EXPECT_EQ(*dh::remove_env_noise({}, 0), std::vector<double>{});
}

// Each noise type must drive all three noise functions. The stateful one matches the Butterworth
// band-stop record(s), the notch one matches zero-phase notch rows at Q 30, and the sos one
// matches fourth-order band-stop sections. For FIFTY_AND_SIXTY, the 50 Hz stage runs first.
TEST(FilterBanks, NoiseTypeRoutesEveryNoiseFunction) {
  const auto x = signal(500, 0.7);
  const auto bs50 = *dh::BandStopFilter::design(250, 49, 51);
  const auto bs60 = *dh::BandStopFilter::design(250, 59, 61);
  const auto n50 = dh::design_notch_sos(50, 250, 30), n60 = dh::design_notch_sos(60, 250, 30);
  const auto s50 = *dh::design_band_stop_sos(4, 250, 49, 51), s60 = *dh::design_band_stop_sos(4, 250, 59, 61);
  struct Case {
    NoiseTypes type;
    std::vector<double> section, notch, sos;
  };
  const Case cases[] = {
      {NoiseTypes::FIFTY, through(bs50, x), zero_phase(n50, x), zero_phase(s50, x)},
      {NoiseTypes::SIXTY, through(bs60, x), zero_phase(n60, x), zero_phase(s60, x)},
      {NoiseTypes::FIFTY_AND_SIXTY, through(bs60, through(bs50, x)), zero_phase(n60, zero_phase(n50, x)),
       zero_phase(s60, zero_phase(s50, x))},
  };
  for (const Case& c : cases) {
    // reset zeroes the delay lines, so channel 9 starts fresh in each case, matching through() on
    // a newly designed record.
    reset(c.type);
    EXPECT_EQ(dh::env_noise_type(), c.type);
    EXPECT_EQ(*dh::remove_env_noise(x, 9), c.section) << int(c.type);
    EXPECT_EQ(*dh::remove_env_noise_notch(x, 9), c.notch) << int(c.type);
    EXPECT_EQ(*dh::remove_env_noise_sosfiltfilt(x, 9), c.sos) << int(c.type);
  }
}

// At 500 Hz the lowpass, highpass, bandpass and bandstop banks still equal designs at 250 Hz with
// fixed cut-offs. The EEG, impedance and noise banks, stateful and zero-phase alike, are
// redesigned at the new rate.
TEST(FilterBanks, RedesignFollowsTheRateExceptForTheFixedBanks) {
  reset(NoiseTypes::FIFTY, 500);
  const auto x = signal(800, 0.1);
  EXPECT_EQ(*dh::apply_lowpass_filter(x, 1), zero_phase(*dh::design_low_pass_sos(4, 250, 30), x));
  EXPECT_EQ(*dh::apply_highpass_filter(x, 1), zero_phase(*dh::design_high_pass_sos(4, 250, 1), x));
  EXPECT_EQ(*dh::apply_bandpass_filter(x, 1), zero_phase(*dh::design_band_pass_sos(4, 250, 8, 13), x));
  EXPECT_EQ(*dh::apply_bandstop_filter(x, 1), zero_phase(*dh::design_band_stop_sos(4, 250, 49, 51), x));
  EXPECT_EQ(*dh::apply_eeg_sosfiltfilt(x, 1), zero_phase(*dh::design_band_pass_sos(4, 500, 2, 45), x));
  EXPECT_EQ(*dh::apply_impendance_sosfiltfilt(x, 1), zero_phase(*dh::design_band_pass_sos(4, 500, 30, 32), x));
  EXPECT_EQ(*dh::remove_env_noise_sosfiltfilt(x, 1), zero_phase(*dh::design_band_stop_sos(4, 500, 49, 51), x));
  EXPECT_EQ(*dh::remove_env_noise_notch(x, 1), zero_phase(dh::design_notch_sos(50, 500, 30), x));
  EXPECT_EQ(*dh::remove_env_noise(x, 1), through(*dh::BandStopFilter::design(500, 49, 51), x));
  EXPECT_EQ(*dh::apply_eeg_filter(x, 1), through(*dh::BandPassFilter::design(500, 2, 45), x));
  EXPECT_EQ(*dh::apply_impendance_filter(x, 1), through(*dh::BandPassFilter::design(500, 30, 32), x));
  // A rate outside the stored notch table uses the computed row at Q = 30.
  reset(NoiseTypes::SIXTY, 300);
  EXPECT_EQ(*dh::remove_env_noise_notch(x, 2), zero_phase(dh::design_notch_sos(60, 300, 30), x));
  // Returns the process-wide banks to 250 Hz before the next test.
  reset(NoiseTypes::FIFTY_AND_SIXTY);
}

TEST(FilterBanks, RefusedRateChangesNothing) {
  reset(NoiseTypes::SIXTY);
  const auto x = signal(400, 2.0);
  const std::vector<double> a(x.begin(), x.begin() + 150), b(x.begin() + 150, x.end());
  // Channel 2 has taken 150 samples before the refused calls. If a refusal reset or redesigned
  // anything, the rest of the stream would no longer line up with the single-pass reference at 250
  // Hz.
  auto out = *dh::remove_env_noise(a, 2);
  for (double fs : {0.0, -250.0, 100.0, double(NAN)}) {  // 100 Hz puts the 59-61 Hz band above Nyquist
    EXPECT_FALSE(dh::set_env_noise_cfg(NoiseTypes::FIFTY, fs).has_value()) << fs;
  }
  EXPECT_EQ(dh::env_noise_type(), NoiseTypes::SIXTY);
  auto rest = *dh::remove_env_noise(b, 2);
  out.insert(out.end(), rest.begin(), rest.end());
  EXPECT_EQ(out, through(*dh::BandStopFilter::design(250, 59, 61), x));
  // The zero-phase EEG bank also still reflects 250 Hz.
  EXPECT_EQ(*dh::apply_eeg_sosfiltfilt(x, 0), zero_phase(*dh::design_band_pass_sos(4, 250, 2, 45), x));
}

// For each stateful function, out-of-range calls made between two halves of a stream on channel 31
// must leave that stream intact. The error text names the bound 32 and the requested index, even
// for the largest uint64.
TEST(FilterBanks, ChannelOutOfRangeFailsAndLeavesStateUntouched) {
  reset(NoiseTypes::FIFTY_AND_SIXTY);
  const auto x = signal(300, 0.5);
  using Stateful = std::function<dh::ChannelResult(std::vector<double>, std::uint64_t)>;
  using Zero = std::function<dh::ChannelResult(std::span<const double>, std::uint64_t)>;
  // std::function wrappers let each family be looped over; the stateful functions take vectors by
  // value, the zero-phase ones take spans.
  const Stateful stateful[] = {dh::remove_env_noise, dh::apply_eeg_filter, dh::apply_impendance_filter};
  const Zero zero[] = {dh::remove_env_noise_notch, dh::remove_env_noise_sosfiltfilt, dh::apply_eeg_sosfiltfilt,
                       dh::apply_impendance_sosfiltfilt, dh::apply_lowpass_filter, dh::apply_highpass_filter,
                       dh::apply_bandpass_filter, dh::apply_bandstop_filter};
  for (const auto& f : stateful) {
    const std::vector<double> a(x.begin(), x.begin() + 100), b(x.begin() + 100, x.end());
    auto out = *f(a, 31);
    for (std::uint64_t bad : {32ull, 1000ull, ~0ull}) {
      auto r = f(x, bad);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "index out of bounds: the len is 32 but the index is " + std::to_string(bad));
    }
    auto rest = *f(b, 31);
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(out, *f(x, 30));  // channel 30 is fresh: same stream, same output
  }
  // The zero-phase functions keep no per-channel stream, yet they still bound the channel: 31 is
  // the last valid one.
  for (const auto& f : zero) {
    EXPECT_FALSE(f(x, 32).has_value());
    EXPECT_TRUE(f(x, 31).has_value());
  }
  // The float impedance path refuses channel 32 as well.
  EXPECT_FALSE(dh::filter_impedance_samples(std::vector<float>(10, 1.f), 32).has_value());
}

// Each boundary is one past the bank's padding: 10 for a notch row, 16 for the order-4 low pass,
// 28 for the order-4 band pass. Empty input also fails.
TEST(FilterBanks, ZeroPhaseBanksRefuseShortData) {
  reset(NoiseTypes::FIFTY_AND_SIXTY);
  EXPECT_FALSE(dh::remove_env_noise_notch(std::vector<double>(9, 0.0), 0).has_value());
  EXPECT_TRUE(dh::remove_env_noise_notch(std::vector<double>(10, 0.0), 0).has_value());
  EXPECT_FALSE(dh::apply_lowpass_filter(std::vector<double>(15, 0.0), 0).has_value());
  EXPECT_TRUE(dh::apply_lowpass_filter(std::vector<double>(16, 0.0), 0).has_value());
  EXPECT_FALSE(dh::apply_eeg_sosfiltfilt(std::vector<double>(27, 0.0), 0).has_value());
  EXPECT_TRUE(dh::apply_eeg_sosfiltfilt(std::vector<double>(28, 0.0), 0).has_value());
  EXPECT_FALSE(dh::apply_bandstop_filter({}, 0).has_value());
}

// filter_impedance_samples on channel 0 must continue the same delay lines that
// apply_impendance_filter and remove_env_noise advanced on channel 0. It runs the band-stop
// stage(s) and then the 30–32 Hz band pass, rather than starting from separate state.
TEST(FilterBanks, ImpedancePathSharesTheDelayLines) {
  for (NoiseTypes t : {NoiseTypes::FIFTY, NoiseTypes::SIXTY, NoiseTypes::FIFTY_AND_SIXTY}) {
    reset(t);
    const auto x = signal(200, 1.5);
    std::vector<float> samples(120);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(x[i] * 1.37);
    ASSERT_TRUE(dh::apply_impendance_filter(x, 0).has_value());
    ASSERT_TRUE(dh::remove_env_noise(x, 0).has_value());
    const auto got = *dh::filter_impedance_samples(samples, 0);

    auto bs50 = *dh::BandStopFilter::design(250, 49, 51), bs60 = *dh::BandStopFilter::design(250, 59, 61);
    auto bp = *dh::BandPassFilter::design(250, 30, 32);
    // warm recreates the state the two earlier calls left behind. bp consumes x once, then the
    // band-stop records consume x in the type's order; the filtered copies are discarded.
    auto warm = x;
    bp.filter(warm);
    warm = x;
    if (t != NoiseTypes::SIXTY) bs50.filter(warm);
    if (t != NoiseTypes::FIFTY) bs60.filter(warm);
    // The first band-stop stage takes the float samples directly through filter_converting; for
    // FIFTY_AND_SIXTY the 60 Hz stage follows on the double result.
    std::vector<double> expect = (t == NoiseTypes::SIXTY ? bs60 : bs50).filter_converting(samples);
    if (t == NoiseTypes::FIFTY_AND_SIXTY) bs60.filter(expect);
    bp.filter(expect);
    EXPECT_EQ(got, expect) << int(t);
  }
}

// Readers on every function against a writer flipping between two configurations: no deadlock,
// and every zero-phase result matches one whole configuration, never a mix of the two.
TEST(FilterBanks, ConcurrentUseAgainstRedesign) {
  reset(NoiseTypes::FIFTY);
  const auto x = signal(300, 0.9);
  // References for both configurations the writer alternates between: FIFTY at 250 Hz and SIXTY at
  // 500 Hz.
  const auto eeg_a = zero_phase(*dh::design_band_pass_sos(4, 250, 2, 45), x);
  const auto eeg_b = zero_phase(*dh::design_band_pass_sos(4, 500, 2, 45), x);
  const auto noise_a = zero_phase(*dh::design_band_stop_sos(4, 250, 49, 51), x);  // FIFTY at 250
  const auto noise_b = zero_phase(*dh::design_band_stop_sos(4, 500, 59, 61), x);  // SIXTY at 500

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, calls{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::vector<float> f(x.begin(), x.begin() + 50);
      for (std::uint64_t i = 0; !stop.load(); ++i) {
        // (i * 7 + t) % 32 walks every reader across all 32 channels in a per-thread order.
        const std::uint64_t ch = (i * 7 + t) % 32;
        const auto e = *dh::apply_eeg_sosfiltfilt(x, ch);
        // A result equal to neither reference would mean one call saw part of each configuration.
        if (e != eeg_a && e != eeg_b) ++torn;
        const auto n = *dh::remove_env_noise_sosfiltfilt(x, ch);
        if (n != noise_a && n != noise_b) ++torn;
        (void)dh::remove_env_noise(x, ch);
        (void)dh::remove_env_noise_notch(x, ch);
        (void)dh::apply_eeg_filter(x, ch);
        (void)dh::apply_impendance_filter(x, ch);
        (void)dh::apply_impendance_sosfiltfilt(x, ch);
        (void)dh::apply_lowpass_filter(x, ch);
        (void)dh::apply_highpass_filter(x, ch);
        (void)dh::apply_bandpass_filter(x, ch);
        (void)dh::apply_bandstop_filter(x, ch);
        (void)dh::filter_impedance_samples(f, ch);
        (void)dh::remove_env_noise(x, 32 + ch);  // failing calls release their locks too
        // A positive count shows readers completed whole loops, so a zero torn count is
        // meaningful.
        ++calls;
      }
    });
  }
  // 200 alternating redesigns, yielding between them so that readers run while configurations
  // change.
  for (int k = 0; k < 200; ++k) {
    const bool b = k % 2 == 0;
    ASSERT_TRUE(dh::set_env_noise_cfg(b ? NoiseTypes::SIXTY : NoiseTypes::FIFTY, b ? 500 : 250).has_value());
    std::this_thread::yield();
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(calls.load(), 0);
  // Leaves the banks at FIFTY_AND_SIXTY and 250 Hz for later tests.
  reset(NoiseTypes::FIFTY_AND_SIXTY);
}

}  // namespace
