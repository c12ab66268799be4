// The cap's commands and the EEG streaming sequences of the device client.
//
// A single command is one AppMain message numbered from the process-wide counter when it is
// built. The sequences hold the client lock from their first message to their last, pauses
// included, so no other operation of the same client can put a frame between their steps; each
// of their messages takes its id only once the lock is held. The sample rate of the process
// changes only after a configuration message has been written.
#pragma once

#include "proto/eeg_cap/eeg_cap_proto.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "utils/expected.hpp"
#include "utils/tcp_client.hpp"

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vx_dodo_sdk::eeg_cap {

namespace pb = ::vx_dodo_sdk::generated::eeg_cap_proto;

// Protocol values of EegSampleRate, EegSignalGain and EegSignalSource.
struct EegSettings {
  std::uint8_t fs = 1;
  std::uint8_t gain = 4;
  std::uint8_t signal = 1;
  bool operator==(const EegSettings&) const = default;
};

// None of the three given: no configuration step. Otherwise the missing ones take SR_250Hz,
// GAIN_6 and NORMAL.
std::optional<EegSettings> merge_eeg_settings(std::optional<std::uint8_t> fs, std::optional<std::uint8_t> gain,
                                              std::optional<std::uint8_t> signal);

// Hz for an EegSampleRate value; SR_None (and anything unknown) counts as 250.
std::uint64_t eeg_rate_hz(std::uint8_t fs);

enum class Command : std::uint8_t {
  GetEegConfig,
  GetImuConfig,
  GetDeviceInfo,
  GetBatteryLevel,
  StartEegStream,
  StopEegStream,  // also the stop of a lead-off check
  StartImuStream,
  StopImuStream,
};

pb::AppMain command_message(Command command);
pb::AppMain imu_config_message(std::uint8_t fs);
pb::AppMain eeg_config_message(const EegSettings& settings);

// Takes the next id from the counter, puts it into the message and frames it.
proto::eeg_cap::EncodedFrame number_and_frame(pb::AppMain message);

inline constexpr std::chrono::milliseconds kSettlePause{150};
inline constexpr std::chrono::milliseconds kImuPause{100};

// Takes its id once the lock is held; "Failed to send EEG configuration: {}".
asio::awaitable<Expected<std::uint32_t, std::string>> set_eeg_config_future(utils::SharedTcpClient client,
                                                                            EegSettings settings);
// Stop, pause, configure, pause, start; resolves to the start's id.
asio::awaitable<Expected<std::uint32_t, std::string>> update_eeg_config_future(utils::SharedTcpClient client,
                                                                               EegSettings settings);
// Stop, pause, [configure, pause,] start; resolves to the start's id.
asio::awaitable<Expected<std::uint32_t, std::string>> enable_eeg_stream_mode_future(
    utils::SharedTcpClient client, std::optional<EegSettings> settings);
asio::awaitable<Expected<std::uint32_t, std::string>> disable_impedance_detection_mode_future(
    utils::SharedTcpClient client);

// The part of start_stream after the connect: [configure, pause,] EEG start, IMU default,
// pause, IMU start. Resolves to the EEG start's id.
asio::awaitable<Expected<std::uint32_t, std::string>> start_streaming_after_connect(
    utils::SharedTcpClient client, std::optional<EegSettings> settings);

// Connects (as start_data_stream does), lets waiting operations of the client run, then
// streams. Resolves to the EEG start's id.
template <class P>
asio::awaitable<Expected<std::uint32_t, std::string>> start_stream_future(utils::SharedTcpClient client, P parser,
                                                                          std::optional<EegSettings> settings) {
  {
    auto guard = co_await client->lock();
    auto connected = co_await guard->start_data_stream(std::move(parser));
    if (!connected) {
      co_return unexpected(fmt::format("Failed to connect to TCP server: {}", connected.error().text));
    }
  }
  co_return co_await start_streaming_after_connect(std::move(client), settings);
}

}  // namespace vx_dodo_sdk::eeg_cap
