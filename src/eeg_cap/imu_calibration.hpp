// IMU calibration sample collection: while a collection runs, every IMU record the handler sees
// adds its gyroscope or magnetometer reading to that sensor's list; the device client starts and
// ends the collections and computes what it sends to the cap from the readings.
#pragma once

#include "proto/eeg_cap/eeg_cap_proto.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

namespace vx_dodo_sdk::eeg_cap {

using ImuReading = std::array<float, 3>;  // x, y, z

// A collection keeps at most this many readings (about 8 hours at 32 Hz); more are dropped with
// one Warn per collection.
inline constexpr std::size_t kMaxCalibrationReadings = 1'000'000;

// Applied by the device-message handler to every IMU record, before it goes to the IMU buffer.
void collect_imu_calibration(const generated::eeg_cap_proto::ImuData& record);

// Empty the sensor's list, then start collecting.
void begin_gyro_calibration();
void begin_mag_calibration();

// Stop collecting gyroscope readings, take and empty the list and compute the zero-bias offset
// as the mean of all but the last 50 readings: none (with a Warn) when fewer than 10 remain.
std::optional<ImuReading> finish_gyro_calibration();

std::size_t gyro_calibration_sample_count();
std::size_t mag_calibration_sample_count();

// A copy of the magnetometer readings collected so far (the list is left as it is).
std::vector<ImuReading> copy_mag_calibration_samples();

// Stop collecting magnetometer readings, take and empty the list and compute the hard-iron
// offset: none (with a Warn) below 50 readings. `taken`, when given, receives the readings the
// offset was computed from.
std::optional<ImuReading> finish_mag_calibration(std::vector<ImuReading>* taken = nullptr);

}  // namespace vx_dodo_sdk::eeg_cap
