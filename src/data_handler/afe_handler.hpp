// Decoding of the AFE frame an EEG sample carries: 108 bytes from the four 8-channel ADC chips,
// turned into 32 microvolt values with the gain of the stored EEG configuration.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vx_dodo_sdk::data_handler {

// The 32 microvolt values of one frame, channel 0 first; empty (with an Error record) when the
// frame does not decode. `gain_code` is an EegSignalGain value (0 decodes as gain 6).
std::vector<float> decode_afe_frame(std::span<const std::uint8_t> frame, std::int32_t gain_code);

}  // namespace vx_dodo_sdk::data_handler
