// The device client's IMU calibration commands: switch a sensor to raw output while the
// pipeline collects its readings, then send the computed (or a caller's) correction and switch
// the sensor to calibrated output. The futures take the client lock once per message and never
// across their pauses, so the client's other commands may go out in between.
#pragma once

#include "eeg_cap/imu_calibration.hpp"
#include "utils/expected.hpp"
#include "utils/tcp_client.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vx_dodo_sdk::eeg_cap {

// Between a correction and the switch to calibrated output: the cap applies the correction.
inline constexpr std::chrono::milliseconds kCalibrationPause{500};

enum class ImuSensor : std::uint8_t { Gyro, Mag };

// A command encoded at call time: its id and its frame.
struct ImuCommand {
  std::uint32_t msg_id;
  utils::Bytes frame;
};

// The start methods' synchronous part: takes the id, encodes the raw-output message, then
// starts the collection (emptying the sensor's list). Fails only when the frame cannot be built.
Expected<ImuCommand, std::string> start_imu_calibration(ImuSensor sensor);

// Locks the client, writes, unlocks; the id, or "Failed to send command to TCP server: {}".
asio::awaitable<Expected<std::uint32_t, std::string>> send_imu_command(utils::SharedTcpClient client,
                                                                      ImuCommand command);

// With an offset: the sensor's correction message, a pause without the lock, then the
// calibrated-output message; resolves to the offset. Without one: nothing is sent.
asio::awaitable<Expected<std::optional<ImuReading>, std::string>> stop_imu_calibration(
    utils::SharedTcpClient client, ImuSensor sensor, std::optional<ImuReading> offset);

// Hard iron, then the three soft-iron rows, each (x, y, z).
using MagCorrection = std::array<float, 12>;

// The advanced magnetometer correction, a pause without the lock, then calibrated output.
asio::awaitable<Expected<void, std::string>> set_mag_calibration(utils::SharedTcpClient client,
                                                                 MagCorrection correction);

}  // namespace vx_dodo_sdk::eeg_cap
