// A firmware transfer to a cap's radio module over an existing BLE connection.
//
// The transfer needs two things of the BLE link, behind BleDfuLink: writing a frame to a
// peripheral, and a tap on that peripheral's notifications for as long as the transfer runs
// (the link's own received-data callback still gets them). The BLE link installs its
// implementation with set_ble_dfu_link; tests install an in-memory one.
#pragma once

#include "utils/expected.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vx_dodo_sdk::dfu {

class BleDfuLink {
 public:
  using Sink = std::function<void(std::span<const std::uint8_t> bytes)>;
  virtual ~BleDfuLink() = default;
  virtual bool is_connected(const std::string& peripheral) = 0;
  // Writes one whole frame without response; a failure is the link's to log.
  virtual asio::awaitable<void> write(const std::string& peripheral, std::vector<std::uint8_t> frame) = 0;
  // Hands every notification of `peripheral` also to `sink` (on the link's own thread; the sink
  // never blocks) until the returned hold is dropped.
  virtual std::shared_ptr<void> tap(const std::string& peripheral, Sink sink) = 0;
};

void set_ble_dfu_link(std::shared_ptr<BleDfuLink> link);
std::shared_ptr<BleDfuLink> ble_dfu_link();

// The parser of a BLE transfer carries this device id.
inline constexpr const char* kBleDfuDeviceId = "dodo-ble-device";

// The whole transfer; resolves when it ends. Errors: "Failed to load OTA file: {}", "BLE DFU
// failed: {}" (with "No active connection", "DFU already in progress" or the run's error).
asio::awaitable<Expected<void, std::string>> ble_start_dfu(std::string device_id, std::string ota_path);

}  // namespace vx_dodo_sdk::dfu
