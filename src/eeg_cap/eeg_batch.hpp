// The EEG batch: one cut of the EEG sample queue, gap-filled and decoded, as the batching path
// broadcasts it to the batch workers. The broadcast keeps the 256 newest batches; its sender lives
// for the process, so receivers only ever end by being dropped.
#pragma once

#include "async/broadcast.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vx_dodo_sdk::eeg_cap {

// Three vectors of equal length, index i describing one sample.
struct EegBatch {
  std::vector<std::uint32_t> sequence_numbers;
  std::vector<double> lsl_timestamps;          // arrival times, seconds of the steady clock
  std::vector<std::vector<float>> channels;    // 32 microvolt values, or none when undecoded
};

inline constexpr std::size_t kEegBroadcastCapacity = 256;

// The process-wide sender of the EEG broadcast (created on first use, never destroyed).
async::BroadcastSender<EegBatch>& eeg_broadcast();

}  // namespace vx_dodo_sdk::eeg_cap
