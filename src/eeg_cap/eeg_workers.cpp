#include "eeg_cap/eeg_workers.hpp"

namespace vx_dodo_sdk::eeg_cap {

// Filled in by the batch workers.
void switch_eeg_callback_worker(bool) {}
void switch_eeg_lsl_worker(bool) {}
bool lsl_outlet_present() { return false; }

}  // namespace vx_dodo_sdk::eeg_cap
