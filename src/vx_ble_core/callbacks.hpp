// The native callback slots through which the BLE link reports to its user (the Python face
// installs forwarders here), and the records it reports.
//
// A slot holds an optional native callable. A delivery copies the callable out under the
// slot's lock and calls it with no lock held, on a blocking-pool job that the raising task
// awaits (so reports of one task keep their order and no task frame ever waits for the
// interpreter lock). Emptying a slot bumps its clear count: a forwarder installed at count c
// checks, under the interpreter lock, that the count is still c, so once clear() (ble_stop_scan)
// has returned no call through a forwarder copied before it starts. Replacing a callable needs no
// such check: a forwarder calls whatever object is registered when it runs.
#pragma once

#include "ble/central.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vx_ble_core {

using vx_dodo_sdk::ble::AdapterState;
using vx_dodo_sdk::ble::Bytes;

enum class ConnectionState : std::uint8_t { Connecting = 0, Connected = 1, Disconnecting = 2, Disconnected = 3 };
std::string_view connection_state_name(ConnectionState s);
std::string_view adapter_state_name(AdapterState s);

struct ScanResult {
  std::string id;
  std::string name;
  std::int16_t rssi = 0;
  bool is_in_pairing_mode = false;
  std::uint8_t battery_level = 0;
  bool operator==(const ScanResult&) const = default;
};

struct BLEDeviceInfo {
  std::string manufacturer;
  std::string model;
  std::string serial;
  std::string hardware;
  std::string firmware;
  bool operator==(const BLEDeviceInfo&) const = default;
};
// BLEDeviceInfo { manufacturer: "..", model: "..", ... }
std::string debug_string(const BLEDeviceInfo& info);

template <class... A>
class CallbackSlot {
 public:
  using Fn = std::function<void(A...)>;

  // Installs the callable that make(clear_count) builds.
  template <class Make>
  void install(Make&& make) {
    std::shared_ptr<const Fn> old;
    std::lock_guard lock(mutex_);
    old = std::move(fn_);
    fn_ = std::make_shared<const Fn>(make(clears_.load()));
  }
  void set(Fn fn) {
    install([&](std::uint64_t) { return std::move(fn); });
  }
  void clear() {
    std::shared_ptr<const Fn> old;
    std::lock_guard lock(mutex_);
    old = std::move(fn_);
    clears_.fetch_add(1);
  }
  std::shared_ptr<const Fn> take() const {
    std::lock_guard lock(mutex_);
    return fn_;
  }
  bool has() const { return take() != nullptr; }
  std::uint64_t clears() const { return clears_.load(); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Fn> fn_;
  std::atomic<std::uint64_t> clears_{0};
};

using AdapterStateSlot = CallbackSlot<std::uint8_t>;
using ScanResultSlot = CallbackSlot<ScanResult>;
using ConnectionStateSlot = CallbackSlot<std::string, std::uint8_t>;
using ReceivedDataSlot = CallbackSlot<std::string, Bytes>;
using BatteryLevelSlot = CallbackSlot<std::string, std::uint8_t>;
using DeviceInfoSlot = CallbackSlot<std::string, BLEDeviceInfo>;

AdapterStateSlot& adapter_state_callback();
ScanResultSlot& device_discovered_callback();
ScanResultSlot& scan_result_callback();
ConnectionStateSlot& connection_state_callback();
ReceivedDataSlot& received_data_callback();
BatteryLevelSlot& battery_level_callback();
DeviceInfoSlot& device_info_callback();

void clear_scan_result_callback();
void clear_device_discovered_callback();
bool has_device_info_callback();

// Runs `job` on the blocking pool and waits for it; whatever it throws stays there.
asio::awaitable<void> run_blocking(std::function<void()> job);

// Logs, then calls the adapter-state callback (Error "Adapter state callback is not set" when
// the slot is empty).
asio::awaitable<void> run_adapter_state_callback(AdapterState state);
// Logs, then calls the connection-state callback with the id text and the state.
asio::awaitable<void> run_connection_state_callback(std::string id, ConnectionState state);
asio::awaitable<void> run_device_info_callback(std::string id, BLEDeviceInfo info);

}  // namespace vx_ble_core
