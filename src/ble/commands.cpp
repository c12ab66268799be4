/*
 * Builds the AppBle requests the link sends to the radio module. Each builder sets one field of a
 * fresh message. send_ble_command stamps a message with a new id, encodes it, and writes the frame
 * through write_value without response.
 */
#include "ble/commands.hpp"

#include "ble/lib.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "proto/msg_builder.hpp"
#include "utils/logging.hpp"

namespace vx_dodo_sdk::ble {

namespace {
constexpr std::string_view kLogTarget = "vx_dodo_sdk::ble::lib";
}

pb::AppBle device_info_request() {
  pb::AppBle m;
  m.device_info_req = pb::BoolValue{true};
  return m;
}

pb::AppBle wifi_config_request() {
  pb::AppBle m;
  m.wifi_config_req = pb::BoolValue{true};
  return m;
}

pb::AppBle wifi_status_request() {
  pb::AppBle m;
  m.wifi_status_req = pb::BoolValue{true};
  return m;
}

pb::AppBle set_device_info_request(std::string model, std::string sn) {
  pb::AppBle m;
  m.device_info = pb::DeviceInfoConfig{std::move(model), std::move(sn), {}};
  return m;
}

pb::AppBle set_wifi_config_request(bool enable, pb::WiFiSecurity security, std::string ssid, std::string password) {
  pb::AppBle m;
  pb::WiFiConfig cfg;
  // `enable` travels as band_40mhz, present also when 0.
  cfg.band_40mhz = pb::UInt32Value{enable ? 1u : 0u};
  cfg.wpa_config = pb::WpaConfig{security, std::move(ssid), std::move(password)};
  m.wifi_config = std::move(cfg);
  return m;
}

asio::awaitable<std::uint32_t> send_ble_command(std::string id, pb::AppBle message) {
  // Taken before encoding, so an id is consumed even when nothing is sent.
  const std::uint32_t msg_id = proto::next_message_id();
  message.msg_id = msg_id;
  auto frame = proto::eeg_cap::encode_app_to_ble(std::move(message));
  if (!frame) {
    // An encoding failure is only logged, and the caller still gets the id with no answer to
    // follow.
    VX_ERROR("Write value process failed: {}", frame.error());
    co_return msg_id;
  }
  // write_value logs its own failures, so the returned id does not show whether the write went
  // out.
  co_await write_value(std::move(id), std::move(frame->second), true);
  co_return msg_id;
}

}  // namespace vx_dodo_sdk::ble
