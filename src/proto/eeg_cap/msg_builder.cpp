/*
 * Builds EEGCap frames from host messages. Each message may be logged as redacted JSON, is checked
 * against the process-wide builder's message type, is encoded to protobuf bytes and framed for its
 * destination module, and is returned together with its msg_id. switch_and_start_leadoff_check
 * chains two such frames, a stop and then a lead-off start, into one byte buffer.
 */
#include "proto/eeg_cap/msg_builder.hpp"

#include "proto/eeg_cap/codec.hpp"
#include "proto/eeg_cap/json.hpp"
#include "proto/enums.hpp"
#include "proto/msg_builder.hpp"
#include "utils/logging.hpp"

namespace vx_dodo_sdk::proto::eeg_cap {

namespace {
constexpr std::string_view kLogTarget =
    "vx_dodo_sdk::proto::eeg_cap::msg_builder::eeg_cap_msg_builder";

// AppMain and AppBle both have ota_cfg, so encode_and_frame can call this for either type.
bool carries_firmware_chunk(const std::optional<pb::OtaConfig>& ota) {
  return ota && ota->ota_data.has_value();
}

template <class Message>
Expected<EncodedFrame, std::string> encode_and_frame(const Message& message, EEGCapModuleId to,
                                                     std::string_view label) {
  // The JSON is built only when Info records are kept. It is never built for a firmware chunk,
  // whose data bytes would otherwise go into the record as base64.
  if (log::enabled(log::Level::Info) && !carries_firmware_chunk(message.ota_cfg)) {
    // Logged text only: the password never reaches a record, the frame keeps it.
    auto json = to_log_json(message);
    // A rendering failure, such as an unnamed enumeration number, logs empty text and does not
    // stop the encoding.
    VX_INFO("{}: {}", label, json ? *json : std::string());
  }
  const auto& builder = msg_builder();
  if (builder.msg_type != MsgType::EEGCap) return unexpected(std::string("Invalid message type"));
  auto payload = encode(message);
  auto frame = build_frame(payload, static_cast<std::uint8_t>(to));
  if (!frame) return unexpected(std::move(frame.error()));
  return EncodedFrame{message.msg_id, std::move(*frame)};
}

}  // namespace

Expected<EncodedFrame, std::string> encode_app_to_mcu(pb::AppMain message) {
  return encode_and_frame(message, EEGCapModuleId::MCU, "encode_app_to_mcu");
}

Expected<EncodedFrame, std::string> encode_app_to_ble(pb::AppBle message) {
  return encode_and_frame(message, EEGCapModuleId::BLE, "encode_app_to_ble");
}

EncodedFrame switch_and_start_leadoff_check(std::int32_t chip, std::int32_t ac_freq,
                                            std::int32_t current) {
  pb::AppMain stop;
  stop.msg_id = next_message_id();
  // An engaged BoolValue{false} is still sent as an empty sub-message, which marks this as a stop
  // rather than an unset field.
  stop.eeg.emplace().enable = pb::BoolValue{false};
  stop.eeg->mode = pb::EegMode::EEG_MODE_NONE;

  auto first = encode_app_to_mcu(std::move(stop));

  pb::AppMain start;
  start.msg_id = next_message_id();
  auto& eeg = start.eeg.emplace();
  // Positional: the values follow EegLeadOffConfig's member order of chip, ac_freq, current, freq,
  // gain. The int32 arguments are cast as they are, which the open enums allow.
  eeg.lead_off = pb::EegLeadOffConfig{static_cast<pb::LeadOffChip>(chip),
                                      static_cast<pb::LeadOffFreq>(ac_freq),
                                      static_cast<pb::LeadOffCurrent>(current),
                                      pb::EegSampleRate::EEG_SR_NONE, pb::EegSignalGain::EEG_GAIN_1};
  eeg.enable = pb::BoolValue{true};
  eeg.mode = pb::EegMode::EEG_MODE_LEAD_OFF;

  // Both payloads are a few dozen bytes, far below the frame limit.
  auto second = encode_app_to_mcu(std::move(start));
  // The stop frame comes first in the buffer, and the returned id belongs to the start message.
  std::vector<std::uint8_t> frames = std::move(first->second);
  frames.insert(frames.end(), second->second.begin(), second->second.end());
  return {second->first, std::move(frames)};
}

}  // namespace vx_dodo_sdk::proto::eeg_cap
