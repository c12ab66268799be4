/*
 * Creates the process-wide EEG broadcast sender on first use and returns that same one afterwards.
 */
#include "eeg_cap/eeg_batch.hpp"

namespace vx_dodo_sdk::eeg_cap {

async::BroadcastSender<EegBatch>& eeg_broadcast() {
  static auto* sender = new async::BroadcastSender<EegBatch>(kEegBroadcastCapacity);
  return *sender;
}

}  // namespace vx_dodo_sdk::eeg_cap
