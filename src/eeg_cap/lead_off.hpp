// The lead-off (impedance) check: per-chip windows of lead-off samples, the impedance of each
// channel computed from a full window, and the move to the next chip of a looping check.
#pragma once

#include "proto/eeg_cap/eeg_cap_proto.hpp"

#include <cstdint>

namespace vx_dodo_sdk::eeg_cap {

// Starts a new lead-off session: chip 1, the given loop flag, frequency and current (protocol
// values), zeroed impedances, empty chip windows. Called when a client starts a lead-off check
// or the impedance mode.
void begin_lead_off_session(bool loop_check, std::uint8_t freq, std::uint8_t current);

// Called by the device-message handler, on the parsing thread, for every EegData whose
// lead_off_chip is not 0. Never fails towards its caller.
void process_lead_off_samples(const generated::eeg_cap_proto::EegData& data);

// Empties the four chip windows (impedances, current chip and discard allowance untouched).
void clear_imp_eeg_buffers();

}  // namespace vx_dodo_sdk::eeg_cap
