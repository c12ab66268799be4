/*
 * Designs and runs four recursive Butterworth sections, each kept as coefficients plus a delay
 * line. design_two_pole and design_four_pole turn the cut-offs into coefficients through tangent
 * pre-warping. The two band designs refuse fl >= fu, copy the shared four-pole denominator, and
 * band-stop replaces the gain and adds the numerator terms r and s. Every filter() loads its
 * coefficients and delay line into locals, rewrites the samples in place and stores the delay line
 * back, so consecutive calls continue one stream. apply() sends a single sample through filter()
 * by way of step_one.
 */
#include "data_handler/filter_butterworth.hpp"

#include <cmath>

namespace vx_dodo_sdk::data_handler {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kRho = 0.7071067811865475;  // sin(pi/4)

// The coefficients of a 2-pole section (its delay line starts at zero).
template <class F>
F design_two_pole(double fs, double f, bool low_pass) {
  // t is the pre-warped cut-off. For fs = 250 and f = 62.5, t = tan(pi/4) = 1, so u = 1 and q =
  // 3.414; the low-pass gain a is then about 0.293, d1 is 0 and d2 is about -0.172.
  const double t = std::tan(f * kPi / fs);
  const double u = t * t;
  const double q = u + 2.0 * kRho * t + 1.0;
  F out;
  // The low-pass gain u/q pairs with the numerator (1, 2, 1) and the high-pass gain 1/q with (1,
  // -2, 1) in run_two_pole.
  out.a = low_pass ? u / q : 1.0 / q;
  out.d1 = 2.0 * (1.0 - u) / q;
  out.d2 = -(u - 2.0 * kRho * t + 1.0) / q;
  return out;
}

struct FourPole {
  double a, d1, d2, d3, d4, alpha, q;
};

FourPole design_four_pole(double fs, double fl, double fu) {
  const double beta = std::tan((fu - fl) * kPi / fs);
  // When fl + fu = fs/2 the numerator cosine is zero, so alpha = 0 and d1 and d3 vanish.
  const double alpha = std::cos((fl + fu) * kPi / fs) / std::cos((fu - fl) * kPi / fs);
  const double b2 = beta * beta;
  const double q = b2 + 2.0 * kRho * beta + 1.0;
  FourPole p{};
  p.d1 = 4.0 * alpha * (1.0 + kRho * beta) / q;
  p.d2 = 2.0 * (b2 - 2.0 * (alpha * alpha) - 1.0) / q;
  p.d3 = 4.0 * alpha * (1.0 - kRho * beta) / q;
  p.d4 = -(b2 - 2.0 * kRho * beta + 1.0) / q;
  p.a = b2 / q;  // band-pass gain; band-stop replaces it
  // alpha and q are carried out only for BandStopFilter::design, which builds its gain and its r
  // and s terms from them.
  p.alpha = alpha;
  p.q = q;
  return p;
}

// Shared loop of the 2-pole sections: coefficients and delay line in locals, written back once.
template <bool kLowPass, class F>
void run_two_pole(F& f, std::span<double> data) {
  // An empty span returns before the record is touched, so w0 keeps its earlier value.
  if (data.empty()) return;
  const double a = f.a, d1 = f.d1, d2 = f.d2;
  // w0 is overwritten before it is read, so only w1 and w2 carry state from call to call.
  double w0 = 0, w1 = f.w1, w2 = f.w2;
  for (double& x : data) {
    w0 = x + d1 * w1 + d2 * w2;
    x = kLowPass ? a * (w0 + 2.0 * w1 + w2) : a * (w0 - 2.0 * w1 + w2);
    // The shift comes after the output, so each output uses the two previous intermediates.
    w2 = w1;
    w1 = w0;
  }
  f.w0 = w0;
  f.w1 = w1;
  f.w2 = w2;
}

// One sample through a section's own loop, so that apply and filter can never disagree.
template <class F>
double step_one(F& f, double x) {
  // x is a local copy, so the sample goes through this record's own delay line and the filtered
  // value is returned.
  f.filter(std::span<double>(&x, 1));
  return x;
}

}  // namespace

LowPassFilter LowPassFilter::design(double fs, double fl) { return design_two_pole<LowPassFilter>(fs, fl, true); }

double LowPassFilter::apply(double x) { return step_one(*this, x); }

void LowPassFilter::filter(std::span<double> data) { run_two_pole<true>(*this, data); }

HighPassFilter HighPassFilter::design(double fs, double fu) {
  return design_two_pole<HighPassFilter>(fs, fu, false);
}

double HighPassFilter::apply(double x) { return step_one(*this, x); }

void HighPassFilter::filter(std::span<double> data) { run_two_pole<false>(*this, data); }

Expected<BandPassFilter, std::string> BandPassFilter::design(double fs, double fl, double fu) {
  // Equal edges are refused as well as reversed ones; fs is not checked here.
  if (fl >= fu) return unexpected(std::string(kBandEdgeOrderError));
  const FourPole p = design_four_pole(fs, fl, fu);
  BandPassFilter f;
  f.a = p.a;
  f.d1 = p.d1;
  f.d2 = p.d2;
  f.d3 = p.d3;
  f.d4 = p.d4;
  return f;
}

double BandPassFilter::apply(double x) { return step_one(*this, x); }

void BandPassFilter::filter(std::span<double> data) {
  if (data.empty()) return;
  const double a = this->a, d1 = this->d1, d2 = this->d2, d3 = this->d3, d4 = this->d4;
  double v0 = 0, v1 = w1, v2 = w2, v3 = w3, v4 = w4;
  for (double& x : data) {
    v0 = x + d1 * v1 + d2 * v2 + d3 * v3 + d4 * v4;
    // The band-pass numerator is a*(1, 0, -2, 0, 1), so v1 and v3 feed only the recursion.
    x = a * (v0 - 2.0 * v2 + v4);
    v4 = v3;
    v3 = v2;
    v2 = v1;
    v1 = v0;
  }
  w0 = v0;
  w1 = v1;
  w2 = v2;
  w3 = v3;
  w4 = v4;
}

Expected<BandStopFilter, std::string> BandStopFilter::design(double fs, double fl, double fu) {
  if (fl >= fu) return unexpected(std::string(kBandEdgeOrderError));
  const FourPole p = design_four_pole(fs, fl, fu);
  BandStopFilter f;
  // The band-stop gain is 1/q in place of b2/q. The numerator is (1, -r, s, -r, 1), so alpha = 0
  // gives r = 0 and s = 2.
  f.a = 1.0 / p.q;
  f.d1 = p.d1;
  f.d2 = p.d2;
  f.d3 = p.d3;
  f.d4 = p.d4;
  f.r = 4.0 * p.alpha;
  f.s = 4.0 * (p.alpha * p.alpha) + 2.0;
  return f;
}

double BandStopFilter::apply(double x) { return step_one(*this, x); }

namespace {
template <class In>
void run_band_stop(BandStopFilter& f, std::span<In> in, double* out) {
  if (in.empty()) return;
  const double a = f.a, d1 = f.d1, d2 = f.d2, d3 = f.d3, d4 = f.d4, r = f.r, s = f.s;
  double v0 = 0, v1 = f.w1, v2 = f.w2, v3 = f.w3, v4 = f.w4;
  for (std::size_t i = 0; i < in.size(); ++i) {
    v0 = static_cast<double>(in[i]) + d1 * v1 + d2 * v2 + d3 * v3 + d4 * v4;
    out[i] = a * (v0 - r * v1 + s * v2 - r * v3 + v4);
    v4 = v3;
    v3 = v2;
    v2 = v1;
    v1 = v0;
  }
  f.w0 = v0;
  f.w1 = v1;
  f.w2 = v2;
  f.w3 = v3;
  f.w4 = v4;
}
}  // namespace

void BandStopFilter::filter(std::span<double> data) { run_band_stop(*this, data, data.data()); }

std::vector<double> BandStopFilter::filter_converting(std::span<const float> data) {
  // Empty input returns an empty vector and leaves the delay line as it was.
  std::vector<double> out(data.size());
  run_band_stop(*this, data, out.data());
  return out;
}

}  // namespace vx_dodo_sdk::data_handler
