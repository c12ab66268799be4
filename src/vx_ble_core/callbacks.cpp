/*
 * Provides the state names and device-info text used in logs, defines the process-wide callback
 * slots, and delivers adapter, connection and device-info reports. Each delivery copies the
 * callable out of its slot with take(), wraps the call in a job, and awaits that job on the
 * blocking pool through run_blocking, so the raising task resumes only after the callback has
 * returned. An empty slot skips the delivery, and only the adapter-state delivery logs an error
 * for it.
 */
#include "vx_ble_core/callbacks.hpp"

#include "async/forced_unwind.hpp"
#include "utils/logging.hpp"
#include "vx_ble_core/runtime.hpp"

#include <fmt/format.h>

namespace vx_ble_core {

namespace {
constexpr std::string_view kLogTarget = "vx_ble_core::callbacks";

}  // namespace

std::string_view connection_state_name(ConnectionState s) {
  switch (s) {
    case ConnectionState::Connecting: return "Connecting";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Disconnecting: return "Disconnecting";
    case ConnectionState::Disconnected: return "Disconnected";
  }
  // Reached only for a value outside the four enumerators, which is then named "Connecting".
  return "Connecting";
}

std::string_view adapter_state_name(AdapterState s) {
  switch (s) {
    case AdapterState::PoweredOn: return "PoweredOn";
    case AdapterState::PoweredOff: return "PoweredOff";
    default: return "Unknown";
  }
}

std::string debug_string(const BLEDeviceInfo& i) {
  // The doubled braces are fmt escapes that print single literal braces around the fields.
  return fmt::format(R"(BLEDeviceInfo {{ manufacturer: "{}", model: "{}", serial: "{}", hardware: "{}", firmware: "{}" }})",
                     i.manufacturer, i.model, i.serial, i.hardware, i.firmware);
}

// Slots live for the process: deliveries may still run on other threads at exit.
#define VX_SLOT(Type, name)      \
  Type& name() {                 \
    static auto* slot = new Type; \
    return *slot;                \
  }
// A function-local static builds each slot on first use in a thread-safe way, whichever thread
// asks first.
VX_SLOT(AdapterStateSlot, adapter_state_callback)
VX_SLOT(ScanResultSlot, device_discovered_callback)
VX_SLOT(ScanResultSlot, scan_result_callback)
VX_SLOT(ConnectionStateSlot, connection_state_callback)
VX_SLOT(ReceivedDataSlot, received_data_callback)
VX_SLOT(BatteryLevelSlot, battery_level_callback)
VX_SLOT(DeviceInfoSlot, device_info_callback)
#undef VX_SLOT

void clear_scan_result_callback() { scan_result_callback().clear(); }
void clear_device_discovered_callback() { device_discovered_callback().clear(); }
bool has_device_info_callback() { return device_info_callback().has(); }

asio::awaitable<void> run_blocking(std::function<void()> job) {
  auto guarded = [job = std::move(job)] {
    try {
      job();
    } catch (...) {
      // The thread is being ended (interpreter exit): swallowing that would abort.
      if (vx_dodo_sdk::async::forced_unwind_in_flight()) throw;
      // A forwarder reports its own failures; nothing here may end the raising task.
    }
  };
  // Only a forced unwind leaves the job, since every other exception is caught there, so nothing
  // else is raised into the awaiting task.
  co_await core_spawn_blocking(std::move(guarded));
}

asio::awaitable<void> run_adapter_state_callback(AdapterState state) {
  VX_INFO("run_adapter_state_callback: {}", adapter_state_name(state));
  auto fn = adapter_state_callback().take();
  if (!fn) {
    VX_ERROR("Adapter state callback is not set");
    co_return;
  }
  // The state goes over as its underlying byte, the slot's argument type. Capturing the shared_ptr
  // keeps this callable alive if the slot is cleared or replaced while the job waits.
  std::function<void()> job = [fn, v = static_cast<std::uint8_t>(state)] { (*fn)(v); };
  co_await run_blocking(std::move(job));
}

asio::awaitable<void> run_connection_state_callback(std::string id, ConnectionState state) {
  VX_DEBUG("run_connection_state_callback: {}, {}", id, connection_state_name(state));
  auto fn = connection_state_callback().take();
  // An empty slot is skipped without a log, unlike the adapter-state delivery.
  if (!fn) co_return;
  std::function<void()> job = [fn, id = std::move(id), v = static_cast<std::uint8_t>(state)] { (*fn)(id, v); };
  co_await run_blocking(std::move(job));
}

asio::awaitable<void> run_device_info_callback(std::string id, BLEDeviceInfo info) {
  auto fn = device_info_callback().take();
  if (!fn) co_return;
  std::function<void()> job = [fn, id = std::move(id), info = std::move(info)] { (*fn)(id, info); };
  co_await run_blocking(std::move(job));
}

}  // namespace vx_ble_core
