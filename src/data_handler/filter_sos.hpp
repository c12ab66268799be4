// Second-order-section filters: Butterworth designs of any order (as scipy.signal.butter with
// output='sos' builds them: analog prototype poles, pre-warped band edges, bilinear transform,
// nearest pole-zero pairing), the notch row, and zero-phase forward-backward filtering with odd
// padding and steady-state initial conditions (as scipy.signal.sosfiltfilt).
//
// Everything here is a pure function of its arguments: section lists are values, nothing is
// cached, and any thread may call at any time.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "utils/expected.hpp"

namespace vx_dodo_sdk::data_handler {

struct SosSection {
  double b0 = 0, b1 = 0, b2 = 0;
  double a0 = 1, a1 = 0, a2 = 0;
  double zi0 = 0, zi1 = 0;  // 0 in every row produced here; the zero-phase routine keeps its own
};

using SosList = std::vector<SosSection>;

// Orders above this are refused instead of exhausting memory (band designs hold 2*order poles
// and pair them in quadratic time); far beyond any order that is numerically meaningful.
inline constexpr unsigned kMaxSosOrder = 1000;

Expected<SosList, std::string> design_low_pass_sos(unsigned order, double fs, double cutoff);
Expected<SosList, std::string> design_high_pass_sos(unsigned order, double fs, double cutoff);
Expected<SosList, std::string> design_band_pass_sos(unsigned order, double fs, double low, double high);
Expected<SosList, std::string> design_band_stop_sos(unsigned order, double fs, double low, double high);

// One notch row. The Q = 30 rows of 50/60 Hz at 250..4000 Hz are stored constants; every other
// request is computed with the given quality. Never fails (quality 0 or fs 0 give non-finite rows).
SosList design_notch_sos(double f0, double fs, double quality);

// The padding length of the zero-phase routine: 3 * (2 * sections + 1 - min(rows with b2 == 0,
// rows with a2 == 0)). A signal must be strictly longer than this.
std::size_t sosfiltfilt_padlen(std::span<const SosSection> sections);

// Zero-phase filtering; fails, returning the message, when the signal is not longer than the
// padding length. The sections are only read.
Expected<std::vector<double>, std::string> sosfiltfilt(std::span<const double> signal,
                                                       std::span<const SosSection> sections);

// The same, working in `workspace` (grown as needed and meant to be reused by the caller): the
// result is the returned view into it, valid until the workspace is next used. Long signals are
// where this matters: a fresh buffer per call costs more in page faults than the filtering.
Expected<std::span<const double>, std::string> sosfiltfilt(std::span<const double> signal,
                                                           std::span<const SosSection> sections,
                                                           std::vector<double>& workspace);

// Gives a reused workspace's memory back once it has grown past what is worth keeping between
// calls (8 MB of samples), so that one huge signal does not pin memory on its thread for good.
void release_large_workspace(std::vector<double>& workspace);

// The steady-state step-response state of each section (scipy.signal.sosfilt_zi), two values per
// section, scaled through the cascade.
std::vector<double> sosfilt_zi(std::span<const SosSection> sections);

}  // namespace vx_dodo_sdk::data_handler
