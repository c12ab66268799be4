// The radio module's own requests: each takes the next message id, frames an AppBle for the
// radio module and writes it without response. They resolve to the id, not to the answer,
// which arrives as RX bytes like any other.
#pragma once

#include "proto/eeg_cap/eeg_cap_proto.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace vx_dodo_sdk::ble {

namespace pb = ::vx_dodo_sdk::generated::eeg_cap_proto;

pb::AppBle device_info_request();
pb::AppBle wifi_config_request();
pb::AppBle wifi_status_request();
pb::AppBle set_device_info_request(std::string model, std::string sn);
pb::AppBle set_wifi_config_request(bool enable, pb::WiFiSecurity security, std::string ssid, std::string password);

// Takes the id when it runs (so an id is consumed whatever happens later), then writes.
asio::awaitable<std::uint32_t> send_ble_command(std::string id, pb::AppBle message);

}  // namespace vx_dodo_sdk::ble
