/*
 * Keeps each buffer length in its own heap object behind a reader-writer lock, so reads run side
 * by side and a write shuts them out, while the sample rate is a bare atomic.
 */
#include "eeg_cap/settings.hpp"

#include <mutex>
#include <shared_mutex>

namespace vx_dodo_sdk::eeg_cap {

namespace {

struct Setting {
  explicit Setting(std::uint64_t v) : value(v) {}
  std::shared_mutex lock;
  std::uint64_t value;
  std::uint64_t get() {
    std::shared_lock l(lock);
    return value;
  }
  void set(std::uint64_t v) {
    std::unique_lock l(lock);
    value = v;
  }
};

Setting& eeg_buffer() {
  // Allocated once and never deleted, so no destructor runs at exit and a late reader still finds
  // the setting.
  static auto* s = new Setting(250);
  return *s;
}
Setting& imu_buffer() {
  static auto* s = new Setting(100);
  return *s;
}
Setting& imp_window() {
  static auto* s = new Setting(250);
  return *s;
}

}  // namespace

std::uint64_t eeg_buffer_len() { return eeg_buffer().get(); }
std::uint64_t imu_buffer_len() { return imu_buffer().get(); }
std::uint64_t imp_win_len() { return imp_window().get(); }
void set_eeg_buffer_len(std::uint64_t value) { eeg_buffer().set(value); }
void set_imu_buffer_len(std::uint64_t value) { imu_buffer().set(value); }
void set_imp_win_len(std::uint64_t value) { imp_window().set(value); }

std::atomic<std::uint64_t>& eeg_sample_rate_hz() {
  static auto* rate = new std::atomic<std::uint64_t>(250);
  return *rate;
}

}  // namespace vx_dodo_sdk::eeg_cap
