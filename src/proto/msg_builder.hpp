// Frames around encoded payloads, and the process-wide message-id counter.
//
// Frame: "VLTR", header version 2, project id 11 (EEGCap), payload length (u16 LE), source
// (APP), destination, reserved 0, payload, CRC-16/MODBUS of all of it (LE). 13 + n bytes.
#pragma once

#include "proto/enums.hpp"
#include "utils/expected.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vx_dodo_sdk::proto {

inline constexpr std::size_t kMaxPayloadLen = 0xFFFF;

// The one frame-header builder of the process, made on first use and never changed.
struct MsgBuilder {
  std::array<std::uint8_t, 6> header_prefix;
  MsgType msg_type;
  std::uint8_t header_version;
  std::uint8_t reserved;
};
const MsgBuilder& msg_builder();

// A frame from APP to destination. A payload that does not fit the 16-bit length field is
// refused rather than framed with a wrong length.
Expected<std::vector<std::uint8_t>, std::string> build_frame(std::span<const std::uint8_t> payload,
                                                             std::uint8_t destination);

// The counter every command takes its msg_id from: starts at 1, wraps after 4294967295 to 0
// (which is handed out like any other id). Exposed for tests that need to place it.
std::atomic<std::uint32_t>& message_id_counter();
inline std::uint32_t next_message_id() { return message_id_counter().fetch_add(1); }

}  // namespace vx_dodo_sdk::proto
