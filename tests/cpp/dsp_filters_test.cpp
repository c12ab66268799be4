// The Butterworth records, the notch rows and the zero-phase length rule, against the digits users
// have relied on. The SciPy comparisons live in tests/python/test_filters*.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "data_handler/filter_butterworth.hpp"
#include "data_handler/filter_sos.hpp"

namespace dh = vx_dodo_sdk::data_handler;

namespace {

// The low, high and band pass records are checked to within 1e-11 or 1e-12.
TEST(ButterworthRecords, DesignsReproduceKnownCoefficients) {
  const auto lp = dh::LowPassFilter::design(250, 30);
  EXPECT_NEAR(lp.a, 0.0913149004358, 1e-12);
  EXPECT_NEAR(lp.d1, 0.982405793108, 1e-12);
  EXPECT_NEAR(lp.d2, -0.347665394852, 1e-12);
  const auto hp = dh::HighPassFilter::design(250, 1);
  EXPECT_NEAR(hp.a, 0.982385438526, 1e-12);
  EXPECT_NEAR(hp.d1, 1.96446058021, 1e-11);
  EXPECT_NEAR(hp.d2, -0.965081173899, 1e-12);
  const auto bp = *dh::BandPassFilter::design(250, 2, 45);
  EXPECT_NEAR(bp.a, 0.162973245536, 1e-12);
  EXPECT_NEAR(bp.d1, 2.49871277975, 1e-11);
  EXPECT_NEAR(bp.d2, -2.27909665806, 1e-11);
  EXPECT_NEAR(bp.d3, 1.01021993888, 1e-11);
  EXPECT_NEAR(bp.d4, -0.231622567708, 1e-12);

  // Quoted to the last digit: these must be bit-equal.
  const auto bs = *dh::BandStopFilter::design(250, 59, 61);
  EXPECT_EQ(bs.a, 0.965080986344734);
  EXPECT_EQ(bs.d1, 0.2467782611297855);
  EXPECT_EQ(bs.d2, -1.9441717846913507);
  EXPECT_EQ(bs.d3, 0.2381583792217435);
  EXPECT_EQ(bs.d4, -0.9313816821269026);
  EXPECT_EQ(bs.r, 0.25124142285106943);
  EXPECT_EQ(bs.s, 2.0157805631390575);
  // A freshly designed record starts with an all-zero delay line.
  for (double w : {bs.w0, bs.w1, bs.w2, bs.w3, bs.w4}) EXPECT_EQ(w, 0.0);
}

// The first five outputs of a unit step are checked, and the fifth already exceeds 1. After 500
// more steps the output settles at 1 within 1e-12.
TEST(ButterworthRecords, LowPassStepResponseAndSettling) {
  auto lp = dh::LowPassFilter::design(250, 30);
  const double expected[] = {0.0913149, 0.3636530, 0.6907674, 0.9174439, 1.0264059};
  for (double e : expected) EXPECT_NEAR(lp.apply(1.0), e, 5e-8);
  double y = 0;
  for (int i = 0; i < 500; ++i) y = lp.apply(1.0);
  EXPECT_NEAR(y, 1.0, 1e-12);
  EXPECT_EQ(lp.w0, lp.w1);  // the stored w0 is the last one computed
}

// After 5000 ones the high pass and band pass outputs reach 0, while the band stop passes the
// constant at unit gain.
TEST(ButterworthRecords, DcBehaviour) {
  auto hp = dh::HighPassFilter::design(250, 1);
  auto bp = *dh::BandPassFilter::design(250, 2, 45);
  auto bs = *dh::BandStopFilter::design(250, 59, 61);
  std::vector<double> ones(5000, 1.0);
  auto h = ones, p = ones, s = ones;
  hp.filter(h);
  bp.filter(p);
  bs.filter(s);
  EXPECT_NEAR(h.back(), 0.0, 1e-9);
  EXPECT_NEAR(p.back(), 0.0, 1e-9);
  EXPECT_NEAR(s.back(), 1.0, 1e-12);  // unit gain at 0 Hz
}

// Any pair whose low edge is not below the high edge gets the same text, equal edges (50, 50)
// included.
TEST(ButterworthRecords, BandEdgesOutOfOrderAreRefusedWithTheUserText) {
  const char* text = "ERROR: Lower half-power frequency is smaller than higher half-power frequency";
  EXPECT_EQ(dh::BandPassFilter::design(250, 45, 2).error(), text);
  EXPECT_EQ(dh::BandStopFilter::design(250, 50, 50).error(), text);
  // Unordered NaN edges and edges beyond Nyquist still design (nothing else is validated).
  EXPECT_TRUE(dh::BandPassFilter::design(250, NAN, 10).has_value());
  EXPECT_TRUE(dh::BandStopFilter::design(250, 100, 200).has_value());
}

// Filtering an empty vector must leave the record byte-for-byte unchanged, compared with memcmp
// over the whole object. Then head, tail and one final apply() must concatenate to a single pass
// over x.
TEST(ButterworthRecords, EmptyFilterKeepsTheDelayLineAndChunksEqualWhole) {
  auto a = *dh::BandStopFilter::design(250, 49, 51);
  std::vector<double> x(300);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37 * i) * 40 + (i % 7);
  std::vector<double> head(x.begin(), x.begin() + 123);
  a.filter(head);
  const auto before = a;
  std::vector<double> none;
  a.filter(none);
  EXPECT_EQ(0, std::memcmp(&before, &a, sizeof a));
  std::vector<double> tail(x.begin() + 123, x.end() - 1);
  a.filter(tail);
  const double last = a.apply(x.back());

  auto whole = *dh::BandStopFilter::design(250, 49, 51);
  whole.filter(x);
  head.insert(head.end(), tail.begin(), tail.end());
  head.push_back(last);
  EXPECT_EQ(head, x);
}

// filter_converting on floats must equal widening to double first and filtering; b is a copy, so
// both start from the same zeroed state.
TEST(ButterworthRecords, ConvertingBandStopWidensExactly) {
  auto a = *dh::BandStopFilter::design(250, 49, 51);
  auto b = a;
  const std::vector<float> f = {1.1f, -2.7f, 3.3e5f, 0.0f, 7.25f};
  const std::vector<double> got = a.filter_converting(f);
  std::vector<double> wide(f.begin(), f.end());
  b.filter(wide);
  EXPECT_EQ(got, wide);
}

// The stored rows for 50 and 60 Hz at 250 Hz with Q 30 are compared bit-exact, and their zi fields
// start at zero.
TEST(NotchRows, StoredAndComputedForms) {
  const auto r50 = dh::design_notch_sos(50, 250, 30)[0];
  EXPECT_EQ(r50.b0, 0.9794827609814495);
  EXPECT_EQ(r50.b1, -0.6053536376811252);
  EXPECT_EQ(r50.b2, 0.9794827609814495);
  EXPECT_EQ(r50.a0, 1.0);
  EXPECT_EQ(r50.a1, -0.6053536376811252);
  EXPECT_EQ(r50.a2, 0.958965521962899);
  EXPECT_EQ(r50.zi0, 0.0);
  EXPECT_EQ(r50.zi1, 0.0);
  const auto r60 = dh::design_notch_sos(60, 250, 30)[0];
  EXPECT_EQ(r60.b0, 0.975478390750534);
  EXPECT_EQ(r60.a1, -0.12250158988968947);
  EXPECT_EQ(r60.a2, 0.950956781501068);

  // Any pair outside the stored table, and any quality other than 30, uses the alpha form.
  struct Case {
    double f0, fs, q;
  };
  // Each case misses the stored table: another rate, a non-integer frequency, another Q, or both
  // rate and Q. EXPECT_EQ against this formula requires the code to compute w0, alpha and the 1 +
  // alpha normalisation with the same operations.
  for (const Case c : {Case{50, 300, 30}, Case{50.5, 250, 30}, Case{50, 250, 5}, Case{60, 1000, 12}}) {
    const double w0 = 2.0 * 3.141592653589793 * c.f0 / c.fs;
    const double alpha = std::sin(w0) / (2.0 * c.q);
    const double h = 1.0 + alpha;
    const auto r = dh::design_notch_sos(c.f0, c.fs, c.q)[0];
    EXPECT_EQ(r.b0, 1.0 / h) << c.f0 << " " << c.fs << " " << c.q;
    EXPECT_EQ(r.b2, 1.0 / h);
    EXPECT_EQ(r.b1, -2.0 * std::cos(w0) / h);
    EXPECT_EQ(r.a1, r.b1);
    EXPECT_EQ(r.a2, (1.0 - alpha) / h);
  }
  // At a stored frequency and rate, Q 5 must not return the stored Q 30 row.
  EXPECT_NE(dh::design_notch_sos(50, 250, 5)[0].b0, r50.b0);
}

// min_len samples must pass, and one fewer must fail with a message naming min_len - 1 as padlen.
// Each case expects a different boundary: 10 for one notch row, 16 for order-4 low and high pass,
// 28 for order-4 band filters, and 13 for order 3.
TEST(ZeroPhase, MinimumLengthsAreOnePastThePadding) {
  struct Case {
    dh::SosList sos;
    std::size_t min_len;
  };
  const Case cases[] = {
      {dh::design_notch_sos(50, 250, 30), 10},
      {*dh::design_low_pass_sos(4, 250, 30), 16},
      {*dh::design_high_pass_sos(4, 250, 1), 16},
      {*dh::design_band_pass_sos(4, 250, 2, 45), 28},
      {*dh::design_band_stop_sos(4, 250, 49, 51), 28},
      {*dh::design_low_pass_sos(3, 250, 30), 13},  // odd order: the first-order row drops a tap
  };
  for (const auto& c : cases) {
    std::vector<double> x(c.min_len, 1.0);
    EXPECT_TRUE(dh::sosfiltfilt(x, c.sos).has_value()) << c.min_len;
    x.pop_back();
    auto r = dh::sosfiltfilt(x, c.sos);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "The length of the input vector x must be greater than padlen, which is " +
                             std::to_string(c.min_len - 1) + ".");
  }
}

TEST(SosDesign, RefusedRequestsAndBounds) {
  // Non-positive, reversed, NaN and at-or-above-Nyquist cut-offs all fail; so does an absurd order.
  EXPECT_FALSE(dh::design_low_pass_sos(4, 250, 0).has_value());
  EXPECT_FALSE(dh::design_high_pass_sos(4, 250, -1).has_value());
  EXPECT_FALSE(dh::design_band_pass_sos(4, 250, 13, 8).has_value());
  EXPECT_FALSE(dh::design_band_stop_sos(4, 250, 10, 10).has_value());
  EXPECT_FALSE(dh::design_low_pass_sos(4, 250, 125).has_value());
  EXPECT_FALSE(dh::design_band_pass_sos(4, 250, 2, 130).has_value());
  EXPECT_FALSE(dh::design_low_pass_sos(4, 250, NAN).has_value());
  EXPECT_FALSE(dh::design_low_pass_sos(4, 0, 30).has_value());
  EXPECT_FALSE(dh::design_low_pass_sos(4, -250, 30).has_value());
  // The largest uint32 order is refused, while kMaxSosOrder itself designs.
  EXPECT_FALSE(dh::design_low_pass_sos(4294967295u, 250, 30).has_value());
  EXPECT_TRUE(dh::design_band_pass_sos(dh::kMaxSosOrder, 250, 2, 45).has_value());
  // Order 0 is the identity.
  auto id = *dh::design_band_pass_sos(0, 250, 2, 45);
  // Order 0 yields exactly one row, and zero-phase filtering with it returns the input unchanged.
  ASSERT_EQ(id.size(), 1u);
  std::vector<double> x = {1, 5, -2, 7, 3, 3, 0, 9};
  EXPECT_EQ(*dh::sosfiltfilt(x, id), x);
}

// A constant 3.5 stays 3.5 through the low pass and falls to 0 through the high pass. Two calls on
// the same input must then be bit-identical, so sosfiltfilt carries nothing between calls.
TEST(ZeroPhase, ConstantsAndRepeatability) {
  const auto lp = *dh::design_low_pass_sos(4, 250, 30);
  const auto hp = *dh::design_high_pass_sos(4, 250, 1);
  std::vector<double> c(400, 3.5);
  const auto low = *dh::sosfiltfilt(c, lp), high = *dh::sosfiltfilt(c, hp);
  for (double v : low) EXPECT_NEAR(v, 3.5, 1e-12);
  for (double v : high) EXPECT_NEAR(v, 0.0, 1e-9);
  std::vector<double> x(1000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::cos(0.05 * i * i);
  EXPECT_EQ(*dh::sosfiltfilt(x, lp), *dh::sosfiltfilt(x, lp));
}

}  // namespace
