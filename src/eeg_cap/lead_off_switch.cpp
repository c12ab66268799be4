/*
 * Keeps one chip-switch callback in a heap slot that is never destroyed, so no destructor runs at
 * exit. Installing and calling both hold the slot's mutex, so a replacement waits for a running
 * call to finish.
 */
#include "eeg_cap/lead_off_switch.hpp"

#include <mutex>

namespace vx_dodo_sdk::eeg_cap {

namespace {

struct Slot {
  std::mutex mutex;
  LeadOffSwitchCallback callback;
};

Slot& slot() {
  static auto* s = new Slot;
  return *s;
}

}  // namespace

void set_lead_off_switch_callback(LeadOffSwitchCallback callback) {
  std::lock_guard lock(slot().mutex);
  slot().callback = std::move(callback);
}

bool call_lead_off_switch(std::uint8_t chip, std::uint8_t freq, std::uint8_t current) {
  std::lock_guard lock(slot().mutex);
  if (!slot().callback) return false;
  slot().callback(chip, freq, current);
  return true;
}

}  // namespace vx_dodo_sdk::eeg_cap
