/*
 * Frames payloads sent from APP and hands out message ids. msg_builder creates, on first use, the
 * single MsgBuilder that holds the EEGCap header prefix. build_frame puts that header in front of
 * a payload and appends a CRC, and message_id_counter holds the one shared id counter.
 */
#include "proto/msg_builder.hpp"

#include "proto/byte_list.hpp"
#include "proto/crc16.hpp"
#include "utils/logging.hpp"

namespace vx_dodo_sdk::proto {

namespace {
constexpr std::string_view kLogTarget = "vx_dodo_sdk::proto::msg_builder";

const MsgBuilder* create_builder() {
  // The prefix is "VLTR", header version 2 and the project id byte, followed by header version 2
  // and reserved 0.
  auto* b = new MsgBuilder{{'V', 'L', 'T', 'R', 2, static_cast<std::uint8_t>(MsgType::EEGCap)},
                           MsgType::EEGCap, 2, 0};
  VX_DEBUG("BuilderType: {}, Project ID: 0x{:02X}, Header version: {}, header_prefix: {}",
           msg_type_name(b->msg_type), static_cast<unsigned>(b->msg_type), b->header_version,
           ByteList{b->header_prefix, ByteList::UpperHex});
  return b;
}
}  // namespace

const MsgBuilder& msg_builder() {
  // Function-local static initialisation runs once, even when several threads make the first call
  // together. The builder is heap-allocated and never deleted here, so it stays valid during
  // static destruction.
  static const MsgBuilder* builder = create_builder();
  return *builder;
}

Expected<std::vector<std::uint8_t>, std::string> build_frame(std::span<const std::uint8_t> payload,
                                                             std::uint8_t destination) {
  // The length goes out as two bytes, so a payload of 65536 bytes or more is refused.
  if (payload.size() > kMaxPayloadLen) {
    return unexpected(fmt::format("Payload of {} bytes does not fit in one frame (at most {} bytes)",
                                  payload.size(), kMaxPayloadLen));
  }
  const auto& b = msg_builder();
  std::vector<std::uint8_t> frame;
  // 13 counts the 6 prefix bytes, 2 length bytes, source, destination, reserved and 2 CRC bytes.
  frame.reserve(13 + payload.size());
  frame.insert(frame.end(), b.header_prefix.begin(), b.header_prefix.end());
  frame.push_back(static_cast<std::uint8_t>(payload.size()));
  // The length is little-endian: a 300-byte payload writes 0x2C and then 0x01.
  frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(EEGCapModuleId::APP));
  frame.push_back(destination);
  frame.push_back(b.reserved);
  frame.insert(frame.end(), payload.begin(), payload.end());
  // The CRC covers the header and payload, and is appended low byte first.
  std::uint16_t crc = crc16_modbus(frame);
  frame.push_back(static_cast<std::uint8_t>(crc));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

std::atomic<std::uint32_t>& message_id_counter() {
  // The counter is heap-allocated and not freed here, so ids can still be taken during shutdown.
  static auto* counter = new std::atomic<std::uint32_t>(1);
  return *counter;
}

}  // namespace vx_dodo_sdk::proto
