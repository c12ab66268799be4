#include "eeg_cap/lead_off.hpp"

namespace vx_dodo_sdk::eeg_cap {

// Filled in by the impedance path.
void begin_lead_off_session(bool, std::uint8_t, std::uint8_t) {}
void process_lead_off_samples(const generated::eeg_cap_proto::EegData&) {}
void clear_imp_eeg_buffers() {}

}  // namespace vx_dodo_sdk::eeg_cap
