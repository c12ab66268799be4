// The pipeline's four recursive Butterworth sections (2-pole low-pass and high-pass, 4-pole
// band-pass and band-stop), each a plain record: coefficients plus a delay line that persists
// between calls. Python's filter classes, the per-channel banks and the impedance path all run
// the same records; none of them locks, the owner guards a record.
//
// The arithmetic order is fixed (compiled with -ffp-contract=off): outputs are compared bit for
// bit with the reference recurrences.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "utils/expected.hpp"

namespace vx_dodo_sdk::data_handler {

// Panic text of the band designs when fl >= fu (wording kept as users have seen it).
inline constexpr const char* kBandEdgeOrderError =
    "ERROR: Lower half-power frequency is smaller than higher half-power frequency";

struct LowPassFilter {
  double a = 0, d1 = 0, d2 = 0, w0 = 0, w1 = 0, w2 = 0;
  static LowPassFilter design(double fs, double fl);
  double apply(double x);
  void filter(std::span<double> data);
};

struct HighPassFilter {
  double a = 0, d1 = 0, d2 = 0, w0 = 0, w1 = 0, w2 = 0;
  static HighPassFilter design(double fs, double fu);
  double apply(double x);
  void filter(std::span<double> data);
};

struct BandPassFilter {
  double a = 0, d1 = 0, d2 = 0, d3 = 0, d4 = 0, w0 = 0, w1 = 0, w2 = 0, w3 = 0, w4 = 0;
  // Fails only when fl >= fu; NaN edges compare unordered and pass.
  static Expected<BandPassFilter, std::string> design(double fs, double fl, double fu);
  double apply(double x);
  void filter(std::span<double> data);
};

struct BandStopFilter {
  double a = 0, d1 = 0, d2 = 0, d3 = 0, d4 = 0, w0 = 0, w1 = 0, w2 = 0, w3 = 0, w4 = 0;
  double r = 0, s = 0;  // numerator terms 4*alpha and 4*alpha^2 + 2
  static Expected<BandStopFilter, std::string> design(double fs, double fl, double fu);
  double apply(double x);
  void filter(std::span<double> data);
  // Widens each 32-bit sample exactly before its step; the impedance path's first stage.
  std::vector<double> filter_converting(std::span<const float> data);
};

}  // namespace vx_dodo_sdk::data_handler
