// The process-wide chip-switch slot of a multi-chip lead-off check. A device client installs a
// callback bound to its connection; the impedance path calls it, under the slot's mutex, to move
// the check to the next chip. Nothing ever empties the slot: the last installer gets every switch.
#pragma once

#include <cstdint>
#include <functional>

namespace vx_dodo_sdk::eeg_cap {

// (chip, lead-off frequency, lead-off current): protocol values. Must not block: it only starts
// the work that writes the switch command.
using LeadOffSwitchCallback = std::function<void(std::uint8_t chip, std::uint8_t freq, std::uint8_t current)>;

// Replaces the installed callback; the old one is dropped while the slot's mutex is held.
void set_lead_off_switch_callback(LeadOffSwitchCallback callback);

// Calls the installed callback, if any, while holding the slot's mutex. Returns whether one was
// installed.
bool call_lead_off_switch(std::uint8_t chip, std::uint8_t freq, std::uint8_t current);

}  // namespace vx_dodo_sdk::eeg_cap
