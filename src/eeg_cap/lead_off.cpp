#include "eeg_cap/lead_off.hpp"

namespace vx_dodo_sdk::eeg_cap {

// Filled in by the impedance path.
void begin_lead_off_session(bool, std::uint8_t, std::uint8_t) {}

}  // namespace vx_dodo_sdk::eeg_cap
