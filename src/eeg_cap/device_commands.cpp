/*
 * Builds the cap's command messages and runs the EEG streaming sequences over a shared TCP client.
 * Every sequence takes the client lock once, then chains send_step calls (number, frame, write)
 * with pauses between them, returning at the first failed step with that step's error text.
 * configure_step is the only step that changes the process sample rate, and it does so only after
 * its write succeeded.
 */
#include "eeg_cap/device_commands.hpp"

#include "async/time.hpp"
#include "eeg_cap/settings.hpp"
#include "proto/msg_builder.hpp"

#include <string_view>

namespace vx_dodo_sdk::eeg_cap {

namespace {

using Result = Expected<std::uint32_t, std::string>;

pb::BoolValue yes() { return pb::BoolValue{true}; }
pb::BoolValue no() { return pb::BoolValue{false}; }

// One step of a sequence, with the client lock already held: number, frame, write.
asio::awaitable<Result> send_step(utils::TcpClient& client, pb::AppMain message, std::string_view failure) {
  // The id is drawn from the counter before the write, so a failed write still uses up an id.
  auto [id, frame] = number_and_frame(std::move(message));
  auto sent = co_await client.tcp_send(frame);
  if (!sent) co_return unexpected(fmt::format("{}: {}", failure, sent.error().text));
  co_return id;
}

asio::awaitable<Result> configure_step(utils::TcpClient& client, const EegSettings& settings) {
  auto id = co_await send_step(client, eeg_config_message(settings), "Failed to send EEG configuration");
  // Stored only once the frame was written: a failed send leaves the old rate. For example, fs 3
  // stores 1000.
  if (id) eeg_sample_rate_hz().store(eeg_rate_hz(settings.fs), std::memory_order_release);
  co_return id;
}

}  // namespace

std::optional<EegSettings> merge_eeg_settings(std::optional<std::uint8_t> fs, std::optional<std::uint8_t> gain,
                                              std::optional<std::uint8_t> signal) {
  // Returning nullopt here makes the sequences skip their configure step. Otherwise missing fields
  // take the defaults: only gain 2 gives {1, 2, 1}.
  if (!fs && !gain && !signal) return std::nullopt;
  EegSettings defaults;
  return EegSettings{fs.value_or(defaults.fs), gain.value_or(defaults.gain), signal.value_or(defaults.signal)};
}

std::uint64_t eeg_rate_hz(std::uint8_t fs) {
  switch (fs) {
    case 2: return 500;
    case 3: return 1000;
    case 4: return 2000;
    // SR_None, 1 and any unlisted value such as 0 or 9 all map to 250.
    default: return 250;
  }
}

pb::AppMain command_message(Command command) {
  pb::AppMain m;
  switch (command) {
    // One message asks for the configuration, the lead-off state and the mode together.
    case Command::GetEegConfig: {
      auto& eeg = m.eeg.emplace();
      eeg.config_req = yes();
      eeg.lead_off_req = yes();
      eeg.mode_req = yes();
      break;
    }
    case Command::GetImuConfig:
      m.imu.emplace().config_req = yes();
      break;
    case Command::GetDeviceInfo:
      m.device_info_req = yes();
      break;
    case Command::GetBatteryLevel:
      m.hw_info_req = yes();
      break;
    case Command::StartEegStream: {
      auto& eeg = m.eeg.emplace();
      eeg.enable = yes();
      // Start both enables the stream and sets the normal mode in the same message.
      eeg.mode = pb::EegMode::EEG_MODE_NORMAL;
      break;
    }
    case Command::StopEegStream:
      m.eeg.emplace().enable = no();
      break;
    case Command::StartImuStream:
      m.imu.emplace().enable = yes();
      break;
    case Command::StopImuStream:
      m.imu.emplace().enable = no();
      break;
  }
  return m;
}

pb::AppMain imu_config_message(std::uint8_t fs) {
  pb::AppMain m;
  // The byte is cast straight into the enum; no range check is made here.
  m.imu.emplace().config.emplace().freq = static_cast<pb::ImuSampleRate>(fs);
  return m;
}

pb::AppMain eeg_config_message(const EegSettings& settings) {
  pb::AppMain m;
  auto& eeg = m.eeg.emplace();
  eeg.config = pb::EegConfig{static_cast<pb::EegSampleRate>(settings.fs),
                             static_cast<pb::EegSignalGain>(settings.gain),
                             static_cast<pb::EegSignalSource>(settings.signal)};
  // The configuration message also carries enable = false, which is why every sequence sends a
  // start after configuring.
  eeg.enable = no();
  return m;
}

proto::eeg_cap::EncodedFrame number_and_frame(pb::AppMain message) {
  // Overwrites any msg_id the caller set, so ids always come from the process-wide counter.
  message.msg_id = proto::next_message_id();
  // Command payloads are a few dozen bytes: framing cannot fail.
  return std::move(proto::eeg_cap::encode_app_to_mcu(std::move(message)).value());
}

asio::awaitable<Result> set_eeg_config_future(utils::SharedTcpClient client, EegSettings settings) {
  auto guard = co_await client->lock();
  co_return co_await configure_step(*guard, settings);
}

asio::awaitable<Result> update_eeg_config_future(utils::SharedTcpClient client, EegSettings settings) {
  auto guard = co_await client->lock();
  auto stopped = co_await send_step(*guard, command_message(Command::StopEegStream), "Failed to stop EEG stream");
  if (!stopped) co_return stopped;
  // The pause runs while the lock is still held, so no other frame of this client can land between
  // stop and configure.
  co_await async::sleep_for(kSettlePause);
  auto configured = co_await configure_step(*guard, settings);
  if (!configured) co_return configured;
  co_await async::sleep_for(kSettlePause);
  // Resolves to the start's id; on any earlier failure nothing further is sent.
  co_return co_await send_step(*guard, command_message(Command::StartEegStream), "Failed to resume EEG stream");
}

asio::awaitable<Result> enable_eeg_stream_mode_future(utils::SharedTcpClient client,
                                                      std::optional<EegSettings> settings) {
  auto guard = co_await client->lock();
  // This sends the same stop command as update_eeg_config_future, with a different failure text.
  auto stopped =
      co_await send_step(*guard, command_message(Command::StopEegStream), "Failed to stop impedance detection");
  if (!stopped) co_return stopped;
  co_await async::sleep_for(kSettlePause);
  if (settings) {
    auto configured = co_await configure_step(*guard, *settings);
    if (!configured) co_return configured;
    co_await async::sleep_for(kSettlePause);
  }
  co_return co_await send_step(*guard, command_message(Command::StartEegStream), "Failed to start EEG stream");
}

asio::awaitable<Result> disable_impedance_detection_mode_future(utils::SharedTcpClient client) {
  // This is not a coroutine: it returns the enable sequence's awaitable with no configure step,
  // and the client moves into it.
  return enable_eeg_stream_mode_future(std::move(client), std::nullopt);
}

asio::awaitable<Result> start_streaming_after_connect(utils::SharedTcpClient client,
                                                      std::optional<EegSettings> settings) {
  auto guard = co_await client->lock();
  if (settings) {
    auto configured = co_await configure_step(*guard, *settings);
    if (!configured) co_return configured;
    co_await async::sleep_for(kSettlePause);
  }
  auto started = co_await send_step(*guard, command_message(Command::StartEegStream), "Failed to start EEG stream");
  if (!started) co_return started;
  // Rate value 1 is the fixed default IMU configuration sent on every start.
  auto imu_config = co_await send_step(*guard, imu_config_message(1), "Failed to send default IMU configuration");
  if (!imu_config) co_return imu_config;
  co_await async::sleep_for(kImuPause);
  auto imu_started =
      co_await send_step(*guard, command_message(Command::StartImuStream), "Failed to start IMU stream");
  if (!imu_started) co_return imu_started;
  // Returns the EEG start's id; the IMU steps only decide success or failure.
  co_return started;
}

}  // namespace vx_dodo_sdk::eeg_cap
