#include "eeg_cap/data.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace vx_dodo_sdk::eeg_cap {

namespace {

struct ObserverSlot {
  std::mutex mutex;
  std::shared_ptr<const DeviceMessageObserver> observer;
  std::atomic<bool> installed{false};
};

ObserverSlot& observer_slot() {
  static auto* slot = new ObserverSlot;
  return *slot;
}

}  // namespace

void set_device_message_observer(DeviceMessageObserver observer) {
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
}

}  // namespace vx_dodo_sdk::eeg_cap
