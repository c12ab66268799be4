/*
 * Builds IMU request messages for the cap and sends them through the shared TCP client.
 * start_imu_calibration encodes the raw-output request before starting the sensor's collection,
 * and send_imu_command later writes that frame. stop_imu_calibration and set_mag_calibration send
 * a correction message, sleep kCalibrationPause, then send the calibrated-output message.
 * send_message takes the client lock for a single write, so the lock is free during the pause.
 */
#include "eeg_cap/imu_calibration_commands.hpp"

#include "async/time.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "proto/msg_builder.hpp"
#include "utils/tcp_commands.hpp"

#include <utility>

#include <fmt/format.h>

namespace vx_dodo_sdk::eeg_cap {

namespace pb = ::vx_dodo_sdk::generated::eeg_cap_proto;
using utils::SharedTcpClient;

namespace {

pb::Xyz xyz(float x, float y, float z) { return pb::Xyz{x, y, z}; }

// An AppMain carrying only an IMU request, with the next id.
pb::AppMain imu_message(pb::ImuAcqRequest request) {
  pb::AppMain message;
  message.msg_id = proto::next_message_id();
  message.imu = std::move(request);
  return message;
}

// Sets only the chosen sensor's output type in a fresh config and enables the IMU.
pb::AppMain output_message(ImuSensor sensor, pb::ImuDataType type) {
  pb::ImuAcqRequest request;
  auto& config = request.config.emplace();
  (sensor == ImuSensor::Gyro ? config.gyro_type : config.mag_type) = type;
  request.enable = pb::BoolValue{true};
  return imu_message(std::move(request));
}

// Carries a fresh config with only the correction set; enable is left as the request's default.
pb::AppMain correction_message(pb::ImuCalibrationConfig correction) {
  pb::ImuAcqRequest request;
  request.config.emplace().correction = std::move(correction);
  return imu_message(std::move(request));
}

// Failure formats per sensor, each with one placeholder for the error text; fmt::runtime is needed
// because the format is chosen at run time.
struct Texts {
  const char* correction;
  const char* output;
};
Texts texts(ImuSensor sensor) {
  if (sensor == ImuSensor::Gyro) {
    return {"Failed to send gyro calibration correction: {}", "Failed to switch gyro to calibrated output: {}"};
  }
  return {"Failed to send mag calibration correction: {}", "Failed to switch mag to calibrated output: {}"};
}

// Encodes, then locks the client only for the write. The error is `failure_text` filled with
// the write error's (or the encoder's) text.
asio::awaitable<Expected<void, std::string>> send_message(const SharedTcpClient& client, pb::AppMain message,
                                                          const char* failure_text) {
  auto frame = proto::eeg_cap::encode_app_to_mcu(std::move(message));
  if (!frame) co_return unexpected(fmt::format(fmt::runtime(failure_text), frame.error()));
  // The guard holds the lock until the coroutine returns, covering only the write below.
  auto guard = co_await client->lock();
  auto sent = co_await guard->tcp_send(frame->second);
  if (!sent) co_return unexpected(fmt::format(fmt::runtime(failure_text), sent.error().text));
  co_return Expected<void, std::string>{};
}

// Correction, pause with the lock released, calibrated output.
asio::awaitable<Expected<void, std::string>> correct_then_calibrated_output(const SharedTcpClient& client,
                                                                           ImuSensor sensor,
                                                                           pb::AppMain correction,
                                                                           const char* correction_text) {
  // A failed correction returns before the pause, so the calibrated-output message is never sent.
  auto corrected = co_await send_message(client, std::move(correction), correction_text);
  if (!corrected) co_return corrected;
  co_await async::sleep_for(kCalibrationPause);
  // The id of the output message is taken only now, after the pause.
  co_return co_await send_message(client, output_message(sensor, pb::ImuDataType::CALIBRATED_DATA),
                                  texts(sensor).output);
}

}  // namespace

Expected<ImuCommand, std::string> start_imu_calibration(ImuSensor sensor) {
  auto frame = proto::eeg_cap::encode_app_to_mcu(output_message(sensor, pb::ImuDataType::RAW_DATA));
  if (!frame) return unexpected(std::move(frame.error()));
  // Reached only once the frame was built, so an encoding failure leaves the sensor's previous
  // list as it is.
  if (sensor == ImuSensor::Gyro) {
    begin_gyro_calibration();
  } else {
    begin_mag_calibration();
  }
  // first is the message id and second the bytes; readings are collected from here on, before the
  // frame is even sent.
  return ImuCommand{frame->first, std::move(frame->second)};
}

asio::awaitable<Expected<std::uint32_t, std::string>> send_imu_command(SharedTcpClient client, ImuCommand command) {
  return utils::send_command_future(std::move(client), command.msg_id, std::move(command.frame));
}

asio::awaitable<Expected<std::optional<ImuReading>, std::string>> stop_imu_calibration(
    SharedTcpClient client, ImuSensor sensor, std::optional<ImuReading> offset) {
  using Result = Expected<std::optional<ImuReading>, std::string>;
  // No offset (too few readings) resolves to success with nothing, and nothing is sent.
  if (!offset) co_return Result(std::nullopt);
  const auto& o = *offset;
  pb::ImuCalibrationConfig correction;
  (sensor == ImuSensor::Gyro ? correction.gyro : correction.mag_hard_iron) = xyz(o[0], o[1], o[2]);
  auto done = co_await correct_then_calibrated_output(client, sensor, correction_message(std::move(correction)),
                                                      texts(sensor).correction);
  // On a send failure only the error text is returned; the computed offset is not passed on.
  if (!done) co_return unexpected(std::move(done.error()));
  co_return Result(offset);
}

asio::awaitable<Expected<void, std::string>> set_mag_calibration(SharedTcpClient client, MagCorrection c) {
  pb::ImuCalibrationConfig correction;
  // Indices 0-2 are the hard iron, 3-5, 6-8 and 9-11 the soft-iron rows a, b and c; c[4] is row
  // a's y.
  correction.mag_hard_iron = xyz(c[0], c[1], c[2]);
  correction.mag_soft_iron_a = xyz(c[3], c[4], c[5]);
  correction.mag_soft_iron_b = xyz(c[6], c[7], c[8]);
  correction.mag_soft_iron_c = xyz(c[9], c[10], c[11]);
  co_return co_await correct_then_calibrated_output(client, ImuSensor::Mag, correction_message(std::move(correction)),
                                                    "Failed to send advanced mag calibration matrix: {}");
}

}  // namespace vx_dodo_sdk::eeg_cap
