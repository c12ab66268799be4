#include "edf/recorder.hpp"

#include "utils/logging.hpp"

#include <cmath>
#include <string>
#include <string_view>

namespace vx_dodo_sdk::edf {

namespace {
constexpr std::string_view kLogTarget = "vx_dodo_sdk::edf";
}  // namespace

EdfHighPass EdfHighPass::design(std::uint64_t samples_per_second) {
  // Evaluated in exactly this order so that every recording gets the same bits: 0.16 × π as one
  // constant, and 1/√2 as its f64 just below (0.7071067811865476 would be one ulp above).
  constexpr double kOmegaTimesRate = 0.5026548245743669;
  constexpr double kC = 0.7071067811865475;
  const double omega = kOmegaTimesRate / static_cast<double>(samples_per_second);
  const double k = std::tan(omega);
  const double k2 = k * k;
  const double t = (k + k) * kC;
  const double n = (k2 + t) + 1.0;
  EdfHighPass f;
  f.b0 = 1.0 / n;
  f.c1 = ((1.0 - k2) + (1.0 - k2)) / n;
  f.c2 = -((k2 - t) + 1.0) / n;
  return f;
}

EdfRecorder::EdfRecorder(std::uint64_t samples_per_record) : s_(samples_per_record) {
  const EdfHighPass f = EdfHighPass::design(samples_per_record);
  filters_.fill(f);
  for (auto& r : record_) r.resize(s_);
}

bool EdfRecorder::accept(std::span<const std::vector<double>> channels) {
  if (channels.size() != kEdfChannelCount) {
    VX_WARN("Expected {} channels, got {}", kEdfChannelCount, channels.size());
    return false;
  }
  // Every vector is read to the length of the first: a shorter one would be read past its end.
  const std::size_t rows = channels[0].size();
  for (std::size_t c = 1; c < kEdfChannelCount; ++c) {
    if (channels[c].size() != rows) {
      VX_WARN("Expected {} samples in every channel, got {} in channel {}", rows, channels[c].size(), c);
      return false;
    }
  }
  // Eight channels at a time, their states side by side: the recursions are independent, so the
  // processor overlaps them (and the compiler may pair them in vector registers) instead of
  // waiting on one channel's chain. Each channel's own arithmetic is exactly EdfHighPass::apply.
  constexpr std::size_t kLanes = 8;
  static_assert(kEdfChannelCount % kLanes == 0);
  for (std::size_t c0 = 0; c0 < kEdfChannelCount; c0 += kLanes) {
    alignas(64) double b0[kLanes], c1[kLanes], c2[kLanes], w1[kLanes], w2[kLanes], x[kLanes], y[kLanes];
    std::array<const double*, kLanes> in;
    std::array<double*, kLanes> out;
    for (std::size_t k = 0; k < kLanes; ++k) {
      auto& buffer = buffers_[c0 + k];
      const std::size_t at = buffer.size();
      buffer.resize(at + rows);
      const EdfHighPass& f = filters_[c0 + k];
      b0[k] = f.b0;
      c1[k] = f.c1;
      c2[k] = f.c2;
      w1[k] = f.w1;
      w2[k] = f.w2;
      in[k] = channels[c0 + k].data();
      out[k] = buffer.data() + at;
    }
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t k = 0; k < kLanes; ++k) x[k] = in[k][i];
      for (std::size_t k = 0; k < kLanes; ++k) {
        const double w = x[k] + (c1[k] * w1[k] + c2[k] * w2[k]);
        double v = b0[k] * (w2[k] + (w - (w1[k] + w1[k])));
        w2[k] = w1[k];
        w1[k] = w;
        v = v < -EdfHighPass::kLimitUv ? -EdfHighPass::kLimitUv : v;
        v = v > EdfHighPass::kLimitUv ? EdfHighPass::kLimitUv : v;
        y[k] = v;
      }
      for (std::size_t k = 0; k < kLanes; ++k) out[k][i] = y[k];
    }
    for (std::size_t k = 0; k < kLanes; ++k) {
      filters_[c0 + k].w1 = w1[k];
      filters_[c0 + k].w2 = w2[k];
    }
  }
  return true;
}

void EdfRecorder::write_records() {
  if (s_ == 0) return;
  while (buffers_[0].size() >= s_) {
    for (std::size_t c = 0; c < kEdfChannelCount; ++c) {
      auto& buffer = buffers_[c];
      if (buffer.size() == s_) {
        // The usual case (the batch length divides s): hand the buffer over without a copy.
        std::swap(buffer, record_[c]);
        buffer.clear();
        continue;
      }
      std::copy(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(s_), record_[c].begin());
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(s_));
    }
    std::optional<std::string> failure;
    {
      auto& slot = edf_writer();
      std::lock_guard lock(slot.mutex);
      if (slot.writer) {
        auto written = slot.writer->write_samples(record_);
        ++slot.tally.cut;
        if (!written) {
          failure = written.error().to_string();
          if (slot.tally.lost++ == 0) slot.tally.first_error = *failure;
        }
      }
    }
    // A record that did not reach the file is lost for good: an error, logged outside the lock.
    if (failure) VX_ERROR("Failed to write samples to EDF: {}", *failure);
  }
}

asio::awaitable<void> run_edf_recorder(EdfReceiver receiver, std::uint64_t samples_per_record) {
  EdfRecorder recorder(samples_per_record);
  for (;;) {
    std::optional<EdfSampleBatch> batch = co_await receiver.recv();
    if (!batch) {
      VX_INFO("EDF data channel closed, stopping recorder");
      if (recorder.buffered() > 0)
        VX_DEBUG("Discarding {} remaining samples (less than samples_per_record)", recorder.buffered());
      co_return;
    }
    if (recorder.accept(batch->channels)) recorder.write_records();
  }
}

}  // namespace vx_dodo_sdk::edf
