// Process-wide pipeline settings: the buffer lengths set by `set_cfg` and the EEG sample rate
// that the EEG configuration commands store and the EDF recorder reads as samples per record.
#pragma once

#include <atomic>
#include <cstdint>

namespace vx_dodo_sdk::eeg_cap {

// Samples per EEG batch (default 250), IMU rows per hand-off (default 100), samples per
// impedance window (default 250). Each behind its own reader-writer lock. A stored 0 is kept as
// stored; the pipeline acts on it as 1.
std::uint64_t eeg_buffer_len();
std::uint64_t imu_buffer_len();
std::uint64_t imp_win_len();
void set_eeg_buffer_len(std::uint64_t value);
void set_imu_buffer_len(std::uint64_t value);
void set_imp_win_len(std::uint64_t value);

// The configured EEG sample rate in Hz (250 until a configuration is written). Stored with
// release ordering after a configuration write succeeded; loaded with acquire ordering.
std::atomic<std::uint64_t>& eeg_sample_rate_hz();

}  // namespace vx_dodo_sdk::eeg_cap
