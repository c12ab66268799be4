#include "eeg_cap/callback_slots.hpp"

namespace vx_dodo_sdk::eeg_cap {

// Filled in by the callback dispatchers.
bool callback_registered(CallbackSlot) { return false; }
void dispatch_imu_rows(ImuRows) {}
void dispatch_message_json(std::string, const proto::eeg_cap::EegCapMessage&) {}
bool call_impedance_callback(std::uint8_t, const std::array<float, 32>&) { return false; }

}  // namespace vx_dodo_sdk::eeg_cap
