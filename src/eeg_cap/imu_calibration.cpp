/*
 * Keeps one collection per IMU sensor, gyroscope and magnetometer, each created on first use and
 * never deleted. collect_imu_calibration appends a record's reading to a collection only while
 * that collection's flag is set. begin empties the list before raising the flag, and finish lowers
 * the flag before taking the list. The gyroscope offset is the mean of the list without its last
 * 50 readings; the magnetometer offset is the midpoint of each axis' smallest and largest reading.
 */
#include "eeg_cap/imu_calibration.hpp"

#include "utils/float_text.hpp"
#include "utils/logging.hpp"

#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vx_dodo_sdk::eeg_cap {

namespace pb = ::vx_dodo_sdk::generated::eeg_cap_proto;

namespace {

constexpr std::string_view kLogTarget = "vx_dodo_sdk::eeg_cap::data";

// One sensor's collection: its flag and its list, each behind its own lock; never both held.
struct Collection {
  explicit Collection(const char* n) : name(n) {}
  const char* name;
  std::shared_mutex flag_lock;
  bool active = false;
  std::mutex list_mutex;
  std::vector<ImuReading> readings;
  bool warned_full = false;  // under list_mutex

  // A shared lock, so many callers can check the flag at the same time while set_active takes it
  // exclusively.
  bool collecting() {
    std::shared_lock l(flag_lock);
    return active;
  }
  void set_active(bool value) {
    std::unique_lock l(flag_lock);
    active = value;
  }
  // Past the cap, the Warn is logged at most once per collection, since warned_full stays set
  // until begin or finish resets it, and it is logged after the list lock is released.
  void add(const pb::ImuValue& v) {
    bool warn = false;
    {
      std::lock_guard l(list_mutex);
      if (readings.size() < kMaxCalibrationReadings) {
        readings.push_back({v.cord_x, v.cord_y, v.cord_z});
      } else if (!warned_full) {
        warned_full = true;
        warn = true;
      }
    }
    if (warn) {
      VX_WARN("IMU {} calibration: {} readings collected, dropping further readings", name,
              kMaxCalibrationReadings);
    }
  }
  void begin() {
    {
      std::lock_guard l(list_mutex);
      readings.clear();
      warned_full = false;
    }
    set_active(true);
  }
  // The swap hands the whole list to the caller and leaves the collection empty without copying
  // it.
  std::vector<ImuReading> finish() {
    set_active(false);
    std::lock_guard l(list_mutex);
    std::vector<ImuReading> taken;
    taken.swap(readings);
    warned_full = false;
    return taken;
  }
  std::size_t count() {
    std::lock_guard l(list_mutex);
    return readings.size();
  }
};

// Allocated with new and never deleted, so the collection is not destroyed at program exit.
Collection& gyro() {
  static auto* c = new Collection("gyro");
  return *c;
}
Collection& mag() {
  static auto* c = new Collection("mag");
  return *c;
}

}  // namespace

// The last 50 readings are dropped and the rest averaged: 100 readings give n = 50, each axis
// being the sum of readings 0..49 divided by 50; 59 readings give n = 9, below 10, so there is no
// offset.
static std::optional<ImuReading> gyro_offset(const std::vector<ImuReading>& readings) {
  constexpr std::size_t kSettleReadings = 50;
  constexpr std::size_t kMinReadings = 10;
  const std::size_t m = readings.size();
  const std::size_t n = m >= kSettleReadings ? m - kSettleReadings : 0;
  if (n < kMinReadings) {
    VX_WARN("IMU gyro calibration: only {} samples (need ≥ 10), aborting", n);
    return std::nullopt;
  }
  // Summed in double precision and narrowed once: a float running sum of many near-equal
  // readings loses the low bits of the bias.
  double sum[3] = {0, 0, 0};
  for (std::size_t i = 0; i < n; ++i) {
    for (int a = 0; a < 3; ++a) sum[a] += static_cast<double>(readings[i][a]);
  }
  ImuReading offset{};
  for (int a = 0; a < 3; ++a) offset[a] = static_cast<float>(sum[a] / static_cast<double>(n));
  VX_INFO("IMU gyro calibration: offset {} computed from {} samples", text::float_list_text(offset), n);
  return offset;
}

// Each sensor is checked on its own, so one record can feed both collections; a record without
// that sensor's value adds nothing.
void collect_imu_calibration(const pb::ImuData& record) {
  if (gyro().collecting() && record.gyro) gyro().add(*record.gyro);
  if (mag().collecting() && record.mag) mag().add(*record.mag);
}

void begin_gyro_calibration() {
  gyro().begin();
  VX_INFO("IMU gyro calibration: collection started");
}
void begin_mag_calibration() {
  mag().begin();
  VX_INFO("IMU mag calibration: collection started");
}

std::optional<ImuReading> finish_gyro_calibration() { return gyro_offset(gyro().finish()); }
std::size_t gyro_calibration_sample_count() { return gyro().count(); }
std::size_t mag_calibration_sample_count() { return mag().count(); }

// Copied under the list lock; the flag is untouched, so collecting goes on.
std::vector<ImuReading> copy_mag_calibration_samples() {
  std::lock_guard l(mag().list_mutex);
  return mag().readings;
}

std::optional<ImuReading> finish_mag_calibration(std::vector<ImuReading>* taken) {
  std::vector<ImuReading> readings = mag().finish();
  const std::size_t n = readings.size();
  std::optional<ImuReading> offset;
  // Fewer than 50 readings give no offset.
  if (n < 50) {
    VX_WARN("IMU mag calibration: only {} samples (need ≥ 50), aborting", n);
  } else {
    constexpr float kMax = std::numeric_limits<float>::max();
    // The bounds start at the extremes, so the first non-NaN reading replaces both.
    ImuReading lo{kMax, kMax, kMax};
    ImuReading hi{-kMax, -kMax, -kMax};
    for (const auto& r : readings) {
      for (int a = 0; a < 3; ++a) {
        // NaN compares false both ways, so it never replaces a bound.
        if (r[a] < lo[a]) lo[a] = r[a];
        if (r[a] > hi[a]) hi[a] = r[a];
      }
    }
    ImuReading o{};
    // Each axis' midpoint: x readings from -20 to 40 give (40 + -20) * 0.5 = 10.
    for (int a = 0; a < 3; ++a) o[a] = (hi[a] + lo[a]) * 0.5f;
    VX_INFO("IMU mag calibration: hard-iron offset {} computed from {} samples", text::float_list_text(o), n);
    offset = o;
  }
  // The readings are handed over whether or not an offset was computed.
  if (taken) *taken = std::move(readings);
  return offset;
}

}  // namespace vx_dodo_sdk::eeg_cap
