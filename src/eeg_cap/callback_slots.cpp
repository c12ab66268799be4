#include "eeg_cap/callback_slots.hpp"

#include "async/runtime.hpp"
#include "utils/callback_dispatcher.hpp"
#include "vx_ble_core/runtime.hpp"

#include <atomic>
#include <exception>
#include <utility>

namespace vx_dodo_sdk::eeg_cap {

namespace {

std::atomic<bool> g_registered[4];

// Function pointers, so readers on any thread need no lock: they are installed once and never
// changed back.
std::atomic<void (*)(EegBatch)> g_eeg_delivery{nullptr};
std::atomic<void (*)(ImuRows)> g_imu_delivery{nullptr};
std::atomic<void (*)(MessageJson)> g_message_delivery{nullptr};
std::atomic<bool (*)(std::uint8_t, const std::array<float, 32>&)> g_impedance_delivery{nullptr};

void deliver_imu_rows_to_python(ImuRows rows) {
  if (auto fn = g_imu_delivery.load(std::memory_order_acquire)) fn(std::move(rows));
}

void deliver_message_to_python(MessageJson item) {
  if (auto fn = g_message_delivery.load(std::memory_order_acquire)) fn(std::move(item));
}

utils::CallbackDispatcher<ImuRows>& imu_dispatcher() {
  static auto* d = new utils::CallbackDispatcher<ImuRows>("IMU", &deliver_imu_rows_to_python);
  return *d;
}

utils::CallbackDispatcher<MessageJson>& message_dispatcher() {
  static auto* d = new utils::CallbackDispatcher<MessageJson>("message", &deliver_message_to_python);
  return *d;
}

}  // namespace

bool callback_registered(CallbackSlot slot) {
  return g_registered[static_cast<std::size_t>(slot)].load(std::memory_order_acquire);
}

void set_callback_registered(CallbackSlot slot, bool registered) {
  g_registered[static_cast<std::size_t>(slot)].store(registered, std::memory_order_release);
}

void install_python_deliveries(const PythonDeliveries& deliveries) {
  g_eeg_delivery.store(deliveries.eeg_batch, std::memory_order_release);
  g_imu_delivery.store(deliveries.imu_rows, std::memory_order_release);
  g_message_delivery.store(deliveries.message, std::memory_order_release);
  g_impedance_delivery.store(deliveries.impedance, std::memory_order_release);
}

void deliver_eeg_batch(EegBatch batch) {
  if (auto fn = g_eeg_delivery.load(std::memory_order_acquire)) fn(std::move(batch));
}

void dispatch_imu_rows(ImuRows rows) { imu_dispatcher().dispatch(std::move(rows)); }

utils::DispatchReport offer_imu_rows(ImuRows rows) { return imu_dispatcher().offer(std::move(rows)); }

void dispatch_message_json(std::string device_id, const proto::eeg_cap::EegCapMessage& message) {
  auto json = proto::eeg_cap::message_to_json(message);
  message_dispatcher().dispatch(MessageJson{std::move(device_id), json ? std::move(*json) : std::string()});
}

bool call_impedance_callback(std::uint8_t chip, const std::array<float, 32>& values) {
  if (!callback_registered(CallbackSlot::ImpData)) return false;
  auto fn = g_impedance_delivery.load(std::memory_order_acquire);
  if (!fn) return false;
  // A runtime worker must never wait for the interpreter lock in a task's frame (at exit the
  // interpreter ends such a thread by unwinding it), so the call runs as a blocking job that the
  // parser waits for. Any other thread (a Python thread feeding a parser, which may already hold
  // the lock, or a blocking-pool thread) calls in place.
  if (!async::Runtime::on_worker()) return fn(chip, values);
  try {
    return vx_ble_core::core_block_on(vx_ble_core::core_spawn_blocking([&] { return fn(chip, values); }));
  } catch (const std::exception&) {
    return false;
  }
}

bool kill_dispatcher_worker_for_test(std::string_view name) {
  if (name == "IMU") {
    imu_dispatcher().kill_worker_for_test();
  } else if (name == "message") {
    message_dispatcher().kill_worker_for_test();
  } else {
    return false;
  }
  return true;
}

}  // namespace vx_dodo_sdk::eeg_cap
