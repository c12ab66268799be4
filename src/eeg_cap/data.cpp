#include "eeg_cap/data.hpp"

#include "eeg_cap/batching.hpp"
#include "eeg_cap/callback_slots.hpp"
#include "eeg_cap/imu_calibration.hpp"
#include "eeg_cap/lead_off.hpp"
#include "proto/device_message_sink.hpp"
#include "proto/eeg_cap/json.hpp"
#include "utils/logging.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace vx_dodo_sdk::eeg_cap {

namespace {
constexpr std::string_view kLogTarget = "vx_dodo_sdk::eeg_cap::data";

namespace pe = ::vx_dodo_sdk::proto::eeg_cap;

struct ObserverSlot {
  std::mutex mutex;
  std::shared_ptr<const DeviceMessageObserver> observer;
  std::atomic<bool> installed{false};
};

ObserverSlot& observer_slot() {
  static auto* slot = new ObserverSlot;
  return *slot;
}

// A JSON form that cannot be produced is logged as empty text.
std::string or_empty(Expected<std::string, std::string> json) { return json ? std::move(*json) : std::string(); }

// The whole message under its direction key, with secrets (a Wi-Fi password a host sent) masked:
// debug logs end up in files and bug reports.
std::string message_log_json(const pe::EegCapMessage& message) {
  auto body = message.visit([](const auto& m) { return pe::to_log_json(m); });
  if (!body) return {};
  return "{\"" + std::string(pe::direction_name(message.direction())) + "\":" + *body + "}";
}

void dispatch(const std::string& device_id, const pe::EegCapMessage& message) {
  dispatch_message_json(device_id, message);
}

void handle_eeg(const std::string& device_id, const pe::EegCapMessage& message, const pb::EegAcqResponse& eeg) {
  if (eeg.config && update_eeg_config(*eeg.config)) {
    VX_INFO("Updated eeg config: {}", or_empty(pe::eeg_config_to_json(*eeg.config)));
  }
  if (!eeg.data) {
    VX_DEBUG("EegAcqResponse, {}", or_empty(pe::eeg_acq_response_to_json(eeg)));
    dispatch(device_id, message);
    return;
  }
  // The whole 32-bit value: an unnamed chip number is lead-off data too.
  if (static_cast<std::int32_t>(eeg.data->lead_off_chip) != 0) {
    process_lead_off_samples(*eeg.data);
    dispatch(device_id, message);
    return;
  }
  batch_eeg_samples(*eeg.data);
}

void handle_imu(const pb::ImuData& record) {
  collect_imu_calibration(record);
  // Handed over under the IMU buffer lock, so two parsers' hand-offs are queued in the order they
  // were cut; what the offer has to say is logged after the lock is gone.
  utils::DispatchReport report;
  append_imu_record(record, [&](ImuRows&& rows) { report = offer_imu_rows(std::move(rows)); });
  utils::dispatcher_log::report(report);
}

void route(const std::string& device_id, const pe::EegCapMessage& message) {
  switch (message.direction()) {
    case pe::Direction::App2Ble:
    case pe::Direction::App2Mcu:
      VX_DEBUG("Received message: {}", message_log_json(message));
      dispatch(device_id, message);
      return;
    case pe::Direction::Ble2App: {
      const auto& ble = *message.ble2app();
      if (ble.ota_resp) return;  // the firmware update reads these from the parser's broadcast
      VX_DEBUG("Ble2App message: {}", or_empty(pe::ble_app_to_json(ble)));
      dispatch(device_id, message);
      return;
    }
    case pe::Direction::Mcu2App: {
      const auto& main = *message.mcu2app();
      if (main.ota_resp) return;
      if (main.eeg) {
        handle_eeg(device_id, message, *main.eeg);
        return;
      }
      if (main.imu) {
        if (main.imu->data) {
          handle_imu(*main.imu->data);
          return;
        }
        VX_DEBUG("ImuAcqResponse, {}", or_empty(pe::imu_acq_response_to_json(*main.imu)));
      }
      dispatch(device_id, message);
      return;
    }
  }
}

void handle_sink(const std::string& device_id, const pe::EegCapMessage& message) {
  handle_device_message(device_id, message);
}

}  // namespace

void install_device_message_handler() { proto::set_device_message_sink(&handle_sink); }

void set_device_message_observer(DeviceMessageObserver observer) {
  // Observing only makes sense where parsers reach the handler.
  install_device_message_handler();
  auto& slot = observer_slot();
  std::shared_ptr<const DeviceMessageObserver> old;
  {
    std::lock_guard lock(slot.mutex);
    old = std::move(slot.observer);
    if (observer) slot.observer = std::make_shared<const DeviceMessageObserver>(std::move(observer));
    slot.installed.store(slot.observer != nullptr);
  }
  // `old` is released here, outside the lock: it may own Python objects.
}

void handle_device_message(const std::string& device_id, const proto::eeg_cap::EegCapMessage& message) {
  auto& slot = observer_slot();
  if (slot.installed.load(std::memory_order_acquire)) {
    std::shared_ptr<const DeviceMessageObserver> observer;
    {
      std::lock_guard lock(slot.mutex);
      observer = slot.observer;
    }
    if (observer) (*observer)(device_id, message);
  }
  route(device_id, message);
}

}  // namespace vx_dodo_sdk::eeg_cap
