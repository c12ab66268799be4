// The recorder task: turns the EDF queue into data records. Each channel runs through its own
// 0.16 Hz second-order Butterworth high-pass (the EEG carries large electrode offsets that would
// otherwise saturate the ±5000 µV range of the file), is clamped to that range and gathered until
// one second of samples is there, which becomes one record.
#pragma once

#include "edf/mod.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vx_dodo_sdk::edf {

// Bilinear-transform second-order Butterworth high-pass at 0.16 Hz in direct form II:
// numerator b0 (1, -2, 1), denominator (1, -c1, -c2).
struct EdfHighPass {
  static constexpr double kCornerHz = 0.16;
  static constexpr double kLimitUv = 5000.0;

  double b0 = 0.0;
  double c1 = 0.0;
  double c2 = 0.0;
  double w1 = 0.0;
  double w2 = 0.0;

  // The coefficients for `samples_per_second` samples a second, from rest.
  static EdfHighPass design(std::uint64_t samples_per_second);

  // One sample; the output is clamped to ±5000 µV, the state keeps the unclamped values so that
  // a saturated stretch does not distort what follows.
  double apply(double x) {
    const double w = x + (c1 * w1 + c2 * w2);
    double y = b0 * (w2 + (w - (w1 + w1)));
    w2 = w1;
    w1 = w;
    if (y < -kLimitUv) y = -kLimitUv;
    if (y > kLimitUv) y = kLimitUv;
    return y;
  }
};

// The recorder's state without the queue: filters, per-channel buffers and the record cut.
class EdfRecorder {
 public:
  explicit EdfRecorder(std::uint64_t samples_per_record);

  // Filters one batch into the buffers. A batch of the wrong shape (not 32 vectors, or vectors
  // of unequal length) is dropped with a warning and leaves the filters untouched.
  bool accept(std::span<const std::vector<double>> channels);
  // Writes every whole record gathered so far through the writer slot; a record finding no
  // writer is discarded.
  void write_records();

  std::uint64_t samples_per_record() const { return s_; }
  std::size_t buffered() const { return buffers_[0].size(); }
  const std::vector<double>& buffered_samples(std::size_t channel) const { return buffers_[channel]; }
  const EdfHighPass& filter(std::size_t channel) const { return filters_[channel]; }

 private:
  std::uint64_t s_;
  std::array<std::vector<double>, kEdfChannelCount> buffers_;
  std::array<EdfHighPass, kEdfChannelCount> filters_;
  std::array<std::vector<double>, kEdfChannelCount> record_;  // reused for every record
};

// Runs until the queue is closed and drained; samples short of a whole record are discarded.
asio::awaitable<void> run_edf_recorder(EdfReceiver receiver, std::uint64_t samples_per_record);

}  // namespace vx_dodo_sdk::edf
