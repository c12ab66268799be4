// A firmware transfer to a cap's radio module over an existing BLE connection.
//
// The transfer needs two things of the BLE link, behind BleDfuLink: writing a frame to a
// peripheral, and a tap on that peripheral's data notifications for as long as the transfer
// runs (the link's own received-data callback still gets them). The BLE link's implementation
// is the one in use unless a test installs its own with set_ble_dfu_link.
#pragma once

#include "async/broadcast.hpp"
#include "utils/expected.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx_dodo_sdk::dfu {

class BleDfuLink {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Tap = async::BroadcastReceiver<Bytes>;
  virtual ~BleDfuLink() = default;
  // The peripheral's data notifications from now on, one entry each, in order; nullopt while
  // the peripheral is not connected. It ends when the peripheral is reported disconnected, and
  // so does the transfer that reads it.
  virtual std::optional<Tap> tap(const std::string& peripheral) = 0;
  // Writes one whole frame without response; its chunks never interleave with another write's
  // to the same peripheral. A failure is the link's to log.
  virtual asio::awaitable<void> write(const std::string& peripheral, Bytes frame) = 0;
};

// Installs `link` for the transfers that start from now on; null puts the BLE link's own back.
void set_ble_dfu_link(std::shared_ptr<BleDfuLink> link);
std::shared_ptr<BleDfuLink> ble_dfu_link();

// The parser of a BLE transfer carries this device id.
inline constexpr const char* kBleDfuDeviceId = "dodo-ble-device";

// The whole transfer; resolves when it ends. Errors: "Failed to load OTA file: {}", "BLE DFU
// failed: {}" (with "No active connection", "DFU already in progress" or the run's error).
asio::awaitable<Expected<void, std::string>> ble_start_dfu(std::string device_id, std::string ota_path);

}  // namespace vx_dodo_sdk::dfu
