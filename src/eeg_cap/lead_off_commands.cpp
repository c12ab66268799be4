#include "eeg_cap/lead_off_commands.hpp"

#include "async/time.hpp"
#include "eeg_cap/lead_off.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "proto/msg_builder.hpp"
#include "utils/logging.hpp"
#include "utils/tcp_commands.hpp"
#include "vx_ble_core/runtime.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

namespace vx_dodo_sdk::eeg_cap {

namespace pb = ::vx_dodo_sdk::generated::eeg_cap_proto;
using utils::Bytes;
using utils::SharedTcpClient;

namespace {

// The chip-switch failure is the client's record, not the pipeline's.
constexpr std::string_view kLogTarget = "vx_dodo_sdk::python::eeg_cap::py_tcp_client";

constexpr std::uint8_t kFirstChip = 1;

// The ids of the pair are taken only here, under the client lock, so the pair leaves in id
// order relative to the client's other locked sends.
asio::awaitable<void> run_switch(SharedTcpClient client, std::uint8_t chip, std::uint8_t freq, std::uint8_t current,
                                 SwitchFailureReport report) {
  std::string failure;
  {
    auto guard = co_await client->lock();
    auto [id, frames] = proto::eeg_cap::switch_and_start_leadoff_check(chip, freq, current);
    (void)id;
    auto sent = co_await guard->tcp_send(frames);
    if (!sent) failure = std::move(sent.error().text);
  }
  // Logged after unlocking: a record may wait on the logging bridge.
  if (!failure.empty() && report == SwitchFailureReport::Logged) {
    VX_ERROR("Failed to send switch_and_start_leadoff_check command in multi-chip polling: {}", failure);
  }
}

}  // namespace

LeadOffSwitchCallback make_lead_off_switch_callback(SharedTcpClient client, SwitchFailureReport report) {
  return [client = std::move(client), report](std::uint8_t chip, std::uint8_t freq, std::uint8_t current) {
    // The handle is dropped at once: nobody waits for a switch or reads its result.
    try {
      (void)vx_ble_core::core_spawn(run_switch(client, chip, freq, current, report));
    } catch (const std::exception&) {
      // No runtime to start on (the system refused its threads, or this is a forked child):
      // the switch is lost like a failed write, and the parsing thread goes on. Nothing is
      // logged here, under the slot's mutex.
    }
  };
}

LeadOffStart prepare_leadoff_check(const SharedTcpClient& client, bool loop_check, std::uint8_t freq,
                                   std::uint8_t current) {
  begin_lead_off_session(loop_check, freq, current);
  set_lead_off_switch_callback(make_lead_off_switch_callback(client, SwitchFailureReport::Quiet));
  auto [id, frames] = proto::eeg_cap::switch_and_start_leadoff_check(kFirstChip, freq, current);
  return LeadOffStart{id, std::move(frames)};
}

asio::awaitable<Expected<std::uint32_t, std::string>> send_leadoff_check(SharedTcpClient client, std::uint32_t msg_id,
                                                                        Bytes frames) {
  return utils::send_command_future(std::move(client), msg_id, std::move(frames));
}

void prepare_impedance_mode(const SharedTcpClient& client, bool loop_check, std::uint8_t freq, std::uint8_t current) {
  begin_lead_off_session(loop_check, freq, current);
  set_lead_off_switch_callback(make_lead_off_switch_callback(client, SwitchFailureReport::Logged));
}

asio::awaitable<Expected<std::uint32_t, std::string>> enable_impedance_mode(SharedTcpClient client, std::uint8_t freq,
                                                                           std::uint8_t current) {
  auto guard = co_await client->lock();

  pb::AppMain stop;
  stop.msg_id = proto::next_message_id();
  stop.eeg.emplace().enable = pb::BoolValue{false};
  auto stop_frame = proto::eeg_cap::encode_app_to_mcu(std::move(stop));
  if (!stop_frame) co_return unexpected(fmt::format("Failed to stop EEG stream: {}", stop_frame.error()));
  auto stopped = co_await guard->tcp_send(stop_frame->second);
  if (!stopped) co_return unexpected(fmt::format("Failed to stop EEG stream: {}", stopped.error().text));

  // Still holding the lock: nothing of this client may reach the cap while its channels settle.
  co_await async::sleep_for(kImpedanceModePause);

  auto [id, frames] = proto::eeg_cap::switch_and_start_leadoff_check(kFirstChip, freq, current);
  auto started = co_await guard->tcp_send(frames);
  if (!started) co_return unexpected(fmt::format("Failed to start impedance detection: {}", started.error().text));
  co_return id;
}

}  // namespace vx_dodo_sdk::eeg_cap
