// The lead-off (impedance) check: per-chip windows of lead-off samples, the impedance of each
// channel computed from a full window, and the move to the next chip of a looping check.
//
// All of the check's state (current chip, frequency, current, loop flag, discard allowance, the
// four windows, the 32 impedances) sits behind one mutex, shared by every cap. A window is
// evaluated under it; the results are copied out and the mutex released before anything is
// logged or the impedance and chip-switch callbacks run, so a callback may clear the windows or
// start a new check.
#pragma once

#include "proto/eeg_cap/eeg_cap_proto.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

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

// The impedance in kilo-ohms, less 10, of a filtered lead-off signal of the given RMS (µV) under
// the excitation current of a LeadOffCurrent value; what the callback receives per channel.
float impedance_from_rms(double rms_uv, std::uint8_t current_code);

// A copy of the check's state, for tests and diagnostics.
struct LeadOffSnapshot {
  std::uint8_t current_chip = 1;
  std::uint8_t freq = 0;
  std::uint8_t current = 0;
  bool loop_check = false;
  std::uint64_t discard_count = 0;
  std::array<std::size_t, 4> window_lengths{};
  std::array<float, 32> impedance_values{};
};
LeadOffSnapshot lead_off_snapshot();

// Test seam: stands in for the call of the Python impedance callback (same contract as
// call_impedance_callback: returns whether a callback ran). An empty function restores it.
using ImpedanceCall = std::function<bool(std::uint8_t chip, const std::array<float, 32>& values)>;
void set_impedance_call_for_testing(ImpedanceCall call);

}  // namespace vx_dodo_sdk::eeg_cap
