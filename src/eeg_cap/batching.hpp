// EEG batching and the sample buffers: the queue of EEG samples waiting to be cut into batches,
// the gap-fill state carried from one batch to the next, the stored EEG configuration (whose
// gain decodes the frames) and the IMU buffer.
//
// All of it is process-wide and shared by every cap: samples of several caps feeding parsers
// at once share one queue. Locks here are held only to copy or move data: nothing logs, calls
// Python or waits for a consumer under them. The one nesting: the configuration's write lock
// is held while the queue is cleared (never the other way round).
#pragma once

#include "eeg_cap/callback_slots.hpp"
#include "proto/eeg_cap/eeg_cap_proto.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace vx_dodo_sdk::eeg_cap {

namespace pb = ::vx_dodo_sdk::generated::eeg_cap_proto;

// Seconds of the steady clock (CLOCK_MONOTONIC, the clock of Python's time.monotonic()).
double steady_clock_seconds();

// Queues the samples of one normal-mode EEG message (all stamped with one clock reading) and
// cuts every full batch, in order: each is gap-filled against the previous batch, decoded and
// handed to the EEG broadcast and, while a recording runs, to the EDF queue. Without any
// consumer the batches are dropped undecoded. Never blocks on a consumer.
void batch_eeg_samples(const pb::EegData& data);

// Empties the sample queue (the gap-fill state is kept).
void clear_eeg_buffer();

// The stored EEG configuration as received (0, 0, 0 until the first one).
struct StoredEegConfig {
  std::int32_t freq = 0;
  std::int32_t gain = 0;
  std::int32_t source = 0;
  bool operator==(const StoredEegConfig&) const = default;
};
StoredEegConfig stored_eeg_config();

// Stores the configuration when it differs from the stored one and then empties the sample
// queue, both under the configuration's write lock. Returns whether it changed.
bool update_eeg_config(const pb::EegConfig& config);

// Queued samples, oldest first, each decoded with the stored gain (values empty when the frame
// does not decode). `take` 0 or beyond the length means all; `clean` removes the returned ones.
struct EegBufferRow {
  std::uint32_t counter = 0;
  std::vector<float> values;
};
std::vector<EegBufferRow> get_eeg_buffer(std::uint64_t take, bool clean);

// An IMU record as a row: its timestamp, then accel, gyro, mag x, y, z where present.
ImuRow imu_row(const pb::ImuData& record);

// Appends the record to the IMU buffer. Once `imu_buffer_len` records (0 acts as 1) have
// gathered, the oldest that many are taken out and passed as rows to `hand_off`, at most once
// per record. The buffer lock is still held then, so the hand-offs of parsers running at once
// reach it in the order their rows were cut; `hand_off` must not log, call Python or wait.
void append_imu_record(const pb::ImuData& record, const std::function<void(ImuRows&&)>& hand_off);
// The same, returning the rows due (empty when nothing is due).
ImuRows append_imu_record(const pb::ImuData& record);

// The newest min(take, length) records, oldest of them first. `clean` empties the buffer,
// otherwise only the returned records are removed.
ImuRows get_imu_buffer(std::uint64_t take, bool clean);
void clear_imu_buffer();

// Test support: count as a batch consumer, so that batches are decoded and broadcast without a
// Python callback (no callback worker is started for it).
void set_test_batch_consumer(bool enabled);

}  // namespace vx_dodo_sdk::eeg_cap
