// The process-wide "firmware transfer to the main controller is running" flag. While it is set,
// a silent TCP link is expected (the cap is busy writing flash) and its reader keeps waiting.
#pragma once

#include <cstdint>

namespace vx_dodo_sdk::dfu {

// The flag byte as stored (0 at start).
std::uint8_t dfu_in_progress();
// Written by the firmware-update state machine on each actual state change.
void set_dfu_in_progress(std::uint8_t value);

}  // namespace vx_dodo_sdk::dfu
