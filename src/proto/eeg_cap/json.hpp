// The JSON form of the cap's messages, written straight from the field tables: compact, keys in
// lower camel case and field order, zero scalars and unset sub-messages left out, enumerations
// by name, bytes as padded base64, floats as the shortest text that reads back as the same
// 32-bit value. An enumeration number without a name fails the whole rendering with
// "Invalid variant {n}"; nothing partial is returned.
#pragma once

#include "proto/eeg_cap/schema.hpp"
#include "utils/expected.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace vx_dodo_sdk::proto::eeg_cap {

struct JsonOptions {
  // Write secret fields (the Wi-Fi password) as "***" when set: for text that goes to logs.
  bool redact_secrets = false;
};

// The message's object alone, without a direction key.
Expected<std::string, std::string> to_json(const MessageDesc& desc, const void* message,
                                           JsonOptions options = {});

template <class Message>
Expected<std::string, std::string> to_json(const Message& message, JsonOptions options = {}) {
  return to_json(message_desc<Message>(), &message, options);
}

// Named serializers for the log records of other parts of the SDK: secrets are redacted.
// (message_to_json, which feeds the Python message callback, keeps every field.)
template <class Message>
Expected<std::string, std::string> to_log_json(const Message& message) {
  return to_json(message, JsonOptions{.redact_secrets = true});
}
inline Expected<std::string, std::string> app_main_to_json(const pb::AppMain& m) { return to_log_json(m); }
inline Expected<std::string, std::string> app_ble_to_json(const pb::AppBle& m) { return to_log_json(m); }
inline Expected<std::string, std::string> main_app_to_json(const pb::MainApp& m) { return to_log_json(m); }
inline Expected<std::string, std::string> ble_app_to_json(const pb::BleApp& m) { return to_log_json(m); }
inline Expected<std::string, std::string> eeg_config_to_json(const pb::EegConfig& m) { return to_log_json(m); }
inline Expected<std::string, std::string> eeg_acq_response_to_json(const pb::EegAcqResponse& m) {
  return to_log_json(m);
}
inline Expected<std::string, std::string> imu_acq_response_to_json(const pb::ImuAcqResponse& m) {
  return to_log_json(m);
}

// 0.1 -> "0.1", 1 -> "1.0", 1e-7 -> "1e-7", 1e13 -> "1e13"; NaN and infinities -> "null".
void append_json_float(std::string& out, float value);
std::string json_float(float value);

// Standard base64 with "=" padding.
void append_base64(std::string& out, std::span<const std::uint8_t> data);

}  // namespace vx_dodo_sdk::proto::eeg_cap
