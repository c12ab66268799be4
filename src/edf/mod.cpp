#include "edf/mod.hpp"

#include "utils/logging.hpp"
#include "vx_ble_core/runtime.hpp"

#include <string_view>

namespace vx_dodo_sdk::edf {

std::atomic<bool>& edf_recording_active() {
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}

EdfDataSender& edf_data_sender() {
  static auto* slot = new EdfDataSender;
  return *slot;
}

// Until the recorder lands: nothing records, so there is never a writer to finalise.
asio::awaitable<Expected<void, std::string>> stop_edf_recording_routine() {
  {
    std::lock_guard lock(edf_data_sender().mutex);
    edf_data_sender().sender.reset();
  }
  edf_recording_active().store(false, std::memory_order_release);
  co_return unexpected(std::string("EDF recording is not running"));
}

void spawn_detached_edf_stop() {
  vx_ble_core::core_spawn([]() -> asio::awaitable<void> {
    auto done = co_await stop_edf_recording_routine();
    if (!done) {
      constexpr std::string_view kLogTarget = "vx_dodo_sdk::eeg_cap::data";
      VX_ERROR("Failed to stop EDF recording: {}", done.error());
    }
  }());
}

}  // namespace vx_dodo_sdk::edf
