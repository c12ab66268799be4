// The command encoders: an AppMain or AppBle becomes one frame from APP to MCU or BLE, logged
// as JSON at Info (firmware data chunks excepted, and the Wi-Fi password redacted).
#pragma once

#include "proto/eeg_cap/eeg_cap_proto.hpp"
#include "utils/expected.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vx_dodo_sdk::proto::eeg_cap {

namespace pb = ::vx_dodo_sdk::generated::eeg_cap_proto;

// (msg_id the message carries, frame). Fails only for a payload over 65535 bytes.
using EncodedFrame = std::pair<std::uint32_t, std::vector<std::uint8_t>>;

Expected<EncodedFrame, std::string> encode_app_to_mcu(pb::AppMain message);
Expected<EncodedFrame, std::string> encode_app_to_ble(pb::AppBle message);

// The lead-off command: a stop (enable false) and then the lead-off settings for one chip
// with mode EEG_MODE_LEAD_OFF and enable true, two frames in one buffer, each with its own
// id from the counter. Returns the second id and both frames.
EncodedFrame switch_and_start_leadoff_check(std::int32_t chip, std::int32_t ac_freq,
                                            std::int32_t current);

}  // namespace vx_dodo_sdk::proto::eeg_cap
