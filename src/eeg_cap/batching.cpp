#include "eeg_cap/batching.hpp"

#include "data_handler/afe_handler.hpp"
#include "edf/mod.hpp"
#include "eeg_cap/eeg_batch.hpp"
#include "eeg_cap/eeg_workers.hpp"
#include "eeg_cap/settings.hpp"
#include "utils/logging.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

namespace vx_dodo_sdk::eeg_cap {

namespace {
constexpr std::string_view kLogTarget = "vx_dodo_sdk::eeg_cap::data";

struct PendingEegSample {
  std::vector<std::uint8_t> frame;
  std::uint32_t counter = 0;
  double arrival = 0;
};

struct SampleQueue {
  std::mutex mutex;
  std::vector<PendingEegSample> samples;
};
SampleQueue& sample_queue() {
  static auto* q = new SampleQueue;
  return *q;
}

// The last sample of the previous batch cut while a consumer existed.
struct GapFill {
  std::mutex mutex;
  struct Last {
    std::uint32_t counter;
    std::vector<float> row;
  };
  std::optional<Last> last;
};
GapFill& gap_fill() {
  static auto* g = new GapFill;
  return *g;
}

struct ConfigSlot {
  std::shared_mutex lock;
  StoredEegConfig config;
};
ConfigSlot& config_slot() {
  static auto* c = new ConfigSlot;
  return *c;
}

struct ImuBuffer {
  std::mutex mutex;
  std::vector<pb::ImuData> records;
};
ImuBuffer& imu_buffer() {
  static auto* b = new ImuBuffer;
  return *b;
}

std::atomic<bool> g_test_consumer{false};

// The row an undecoded EDF row repeats: the last 32 values handed to the running recording. Only
// touched under the EDF sender's lock; forgotten once a batch finds no recording running, so
// each recording starts from zeros.
std::array<double, edf::kEdfChannelCount> g_edf_last_row{};
std::atomic<bool> g_edf_forget_last_row{true};

std::int32_t stored_gain() {
  auto& slot = config_slot();
  std::shared_lock lock(slot.lock);
  return slot.config.gain;
}

// Every vector holds one value per row, fill rows included; a row without 32 values repeats the
// previous one.
edf::EdfSampleBatch edf_batch_from(const EegBatch& batch) {
  if (g_edf_forget_last_row.exchange(false)) g_edf_last_row.fill(0.0);
  edf::EdfSampleBatch out;
  for (auto& c : out.channels) c.reserve(batch.channels.size());
  for (const auto& row : batch.channels) {
    if (row.size() == edf::kEdfChannelCount) {
      for (std::size_t c = 0; c < edf::kEdfChannelCount; ++c) g_edf_last_row[c] = row[c];
    }
    for (std::size_t c = 0; c < edf::kEdfChannelCount; ++c) out.channels[c].push_back(g_edf_last_row[c]);
  }
  return out;
}

// Try-sends under the sender's lock. A full or closed queue stops the recording at once (the
// flag is cleared under the same lock, so one batch reports it and one stop runs); the Error is
// logged by the caller after unlocking.
std::optional<std::string_view> hand_to_edf(const EegBatch& batch) {
  auto& slot = edf::edf_data_sender();
  std::lock_guard lock(slot.mutex);
  if (!slot.sender || !edf::edf_recording_active().load(std::memory_order_acquire)) return std::nullopt;
  auto item = edf_batch_from(batch);
  switch (slot.sender->try_send(item)) {
    case async::TrySend::Sent:
      return std::nullopt;
    case async::TrySend::Full:
      edf::spawn_detached_edf_stop();
      return "no available capacity";
    case async::TrySend::Closed:
      edf::spawn_detached_edf_stop();
      return "channel closed";
  }
  return std::nullopt;
}

void send_batch(std::vector<PendingEegSample> samples, std::int32_t gain) {
  const bool callback = callback_registered(CallbackSlot::EegData);
  const bool recording = edf::edf_recording_active().load(std::memory_order_acquire);
  const bool outlet = lsl_outlet_present();
  if (!recording) g_edf_forget_last_row.store(true);

  if (!callback && !recording && !outlet && !g_test_consumer.load()) {
    {
      std::lock_guard lock(gap_fill().mutex);
      gap_fill().last.reset();
    }
    switch_eeg_callback_worker(false);
    switch_eeg_lsl_worker(false);
    return;  // `samples` dropped undecoded
  }
  switch_eeg_callback_worker(callback);
  switch_eeg_lsl_worker(outlet);

  // Decoded before the gap-fill lock: a frame that does not decode logs.
  std::vector<std::vector<float>> rows;
  rows.reserve(samples.size());
  for (const auto& s : samples) rows.push_back(data_handler::decode_afe_frame(s.frame, gain));

  EegBatch batch;
  {
    auto& g = gap_fill();
    std::lock_guard lock(g.mutex);
    if (g.last) {
      const std::uint32_t d = samples.front().counter - g.last->counter;  // modulo 2^32
      if (d >= 2 && d <= 4) {
        for (std::uint32_t i = 1; i < d; ++i) {
          batch.sequence_numbers.push_back(g.last->counter + i);
          batch.lsl_timestamps.push_back(samples.front().arrival);
          batch.channels.push_back(g.last->row);
        }
      }
    }
    g.last = GapFill::Last{samples.back().counter, rows.back()};
  }
  const std::size_t total = batch.sequence_numbers.size() + samples.size();
  batch.sequence_numbers.reserve(total);
  batch.lsl_timestamps.reserve(total);
  batch.channels.reserve(total);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    batch.sequence_numbers.push_back(samples[i].counter);
    batch.lsl_timestamps.push_back(samples[i].arrival);
    batch.channels.push_back(std::move(rows[i]));
  }

  if (recording) {
    if (auto reason = hand_to_edf(batch)) {
      VX_ERROR("⚠️ EDF recording channel is full or closed: {}. Stopping EDF recording to prevent OOM!", *reason);
    }
  }
  eeg_broadcast().send(std::move(batch));
}

}  // namespace

double steady_clock_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void batch_eeg_samples(const pb::EegData& data) {
  const double t = steady_clock_seconds();
  // A setting of 0 acts as 1: a batch always has a last sample to carry into the gap fill.
  const std::size_t n = static_cast<std::size_t>(std::max<std::uint64_t>(eeg_buffer_len(), 1));
  std::vector<std::vector<PendingEegSample>> cut;
  {
    auto& q = sample_queue();
    std::lock_guard lock(q.mutex);
    for (const auto* s : {&data.sample_1, &data.sample_2, &data.sample_3, &data.sample_4}) {
      if (*s) q.samples.push_back(PendingEegSample{(*s)->data, (*s)->timestamp, t});
    }
    // Every full batch now, in order: cutting only one per message would let the queue grow
    // without bound whenever a batch is shorter than a message.
    std::size_t taken = 0;
    while (q.samples.size() - taken >= n) {
      auto first = q.samples.begin() + static_cast<std::ptrdiff_t>(taken);
      cut.emplace_back(std::make_move_iterator(first), std::make_move_iterator(first + static_cast<std::ptrdiff_t>(n)));
      taken += n;
    }
    q.samples.erase(q.samples.begin(), q.samples.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  if (cut.empty()) return;
  const std::int32_t gain = stored_gain();
  for (auto& samples : cut) send_batch(std::move(samples), gain);
}

void clear_eeg_buffer() {
  std::vector<PendingEegSample> dropped;
  {
    auto& q = sample_queue();
    std::lock_guard lock(q.mutex);
    dropped.swap(q.samples);
  }
}

StoredEegConfig stored_eeg_config() {
  auto& slot = config_slot();
  std::shared_lock lock(slot.lock);
  return slot.config;
}

bool update_eeg_config(const pb::EegConfig& config) {
  const StoredEegConfig next{static_cast<std::int32_t>(config.freq), static_cast<std::int32_t>(config.gain),
                             static_cast<std::int32_t>(config.source)};
  auto& slot = config_slot();
  std::unique_lock lock(slot.lock);
  if (slot.config == next) return false;
  slot.config = next;
  // Under the configuration lock, so no sample of the old configuration is decoded with the new
  // gain by a batch cut in between.
  clear_eeg_buffer();
  return true;
}

std::vector<EegBufferRow> get_eeg_buffer(std::uint64_t take, bool clean) {
  const std::int32_t gain = stored_gain();
  std::vector<PendingEegSample> copies;
  {
    auto& q = sample_queue();
    std::lock_guard lock(q.mutex);
    const std::size_t k = (take == 0 || take > q.samples.size()) ? q.samples.size() : static_cast<std::size_t>(take);
    const auto end = q.samples.begin() + static_cast<std::ptrdiff_t>(k);
    if (clean) {
      copies.assign(std::make_move_iterator(q.samples.begin()), std::make_move_iterator(end));
      q.samples.erase(q.samples.begin(), end);
    } else {
      copies.assign(q.samples.begin(), end);
    }
  }
  std::vector<EegBufferRow> rows;
  rows.reserve(copies.size());
  for (const auto& s : copies) rows.push_back({s.counter, data_handler::decode_afe_frame(s.frame, gain)});
  return rows;
}

ImuRow imu_row(const pb::ImuData& record) {
  ImuRow row;
  row.timestamp = record.timestamp;
  for (const auto* v : {&record.accel, &record.gyro, &record.mag}) {
    if (*v) row.values.insert(row.values.end(), {(*v)->cord_x, (*v)->cord_y, (*v)->cord_z});
  }
  return row;
}

void append_imu_record(const pb::ImuData& record, const std::function<void(ImuRows&&)>& hand_off) {
  auto& b = imu_buffer();
  std::lock_guard lock(b.mutex);
  b.records.push_back(record);
  // 0 acts as 1: every record is handed off and the buffer stays bounded.
  const std::size_t n = static_cast<std::size_t>(std::max<std::uint64_t>(imu_buffer_len(), 1));
  if (b.records.size() < n) return;
  const auto end = b.records.begin() + static_cast<std::ptrdiff_t>(n);
  ImuRows rows;
  rows.reserve(n);
  for (auto it = b.records.begin(); it != end; ++it) rows.push_back(imu_row(*it));
  b.records.erase(b.records.begin(), end);
  hand_off(std::move(rows));
}

ImuRows append_imu_record(const pb::ImuData& record) {
  ImuRows due;
  append_imu_record(record, [&](ImuRows&& rows) { due = std::move(rows); });
  return due;
}

ImuRows get_imu_buffer(std::uint64_t take, bool clean) {
  std::vector<pb::ImuData> copies;
  {
    auto& b = imu_buffer();
    std::lock_guard lock(b.mutex);
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(take, b.records.size()));
    const auto first = b.records.end() - static_cast<std::ptrdiff_t>(k);
    copies.assign(first, b.records.end());
    if (clean) {
      b.records.clear();
    } else {
      b.records.erase(first, b.records.end());
    }
  }
  ImuRows rows;
  rows.reserve(copies.size());
  for (const auto& r : copies) rows.push_back(imu_row(r));
  return rows;
}

void clear_imu_buffer() {
  std::vector<pb::ImuData> dropped;
  auto& b = imu_buffer();
  std::lock_guard lock(b.mutex);
  dropped.swap(b.records);
}

void set_test_batch_consumer(bool enabled) { g_test_consumer.store(enabled); }

}  // namespace vx_dodo_sdk::eeg_cap
