// The device client's two ways into a lead-off (impedance) measurement, and the chip-switch
// callbacks they install. Everything here writes on one client's connection under that
// client's lock, so lead-off frames never interleave with the client's other commands.
#pragma once

#include "eeg_cap/lead_off_switch.hpp"
#include "utils/expected.hpp"
#include "utils/tcp_client.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace vx_dodo_sdk::eeg_cap {

// How a chip-switch callback reports a write that failed: not at all (start_leadoff_check) or
// with one Error record (enable_impedance_detection_mode). Either way the chip loop stalls,
// since no lead-off data of the next chip will arrive.
enum class SwitchFailureReport : std::uint8_t { Quiet, Logged };

// A callback that, on each call, starts one detached task writing the lead-off start pair for
// the given chip on `client`'s connection. It returns at once: it is called on the parsing
// thread under the slot's mutex, so it must neither block nor wait for Python. The task goes
// to the calling thread's runtime, or to the background runtime from a thread of none (a
// parser fed from Python).
LeadOffSwitchCallback make_lead_off_switch_callback(utils::SharedTcpClient client, SwitchFailureReport report);

// A lead-off start pair, encoded at call time.
struct LeadOffStart {
  std::uint32_t msg_id;  // id of the second frame
  utils::Bytes frames;
};

// start_leadoff_check's synchronous part: a new lead-off session, a quiet callback bound to
// `client` in the slot, and the pair for chip 1 with both ids taken now.
LeadOffStart prepare_leadoff_check(const utils::SharedTcpClient& client, bool loop_check, std::uint8_t freq,
                                   std::uint8_t current);

// Locks the client, writes `frames`, unlocks; resolves to `msg_id`, or fails with
// "Failed to send command to TCP server: {}".
asio::awaitable<Expected<std::uint32_t, std::string>> send_leadoff_check(utils::SharedTcpClient client,
                                                                        std::uint32_t msg_id,
                                                                        utils::Bytes frames);

// enable_impedance_detection_mode's synchronous part: a new lead-off session and a logged
// callback bound to `client` in the slot.
void prepare_impedance_mode(const utils::SharedTcpClient& client, bool loop_check, std::uint8_t freq,
                            std::uint8_t current);

// Under the client lock for the whole sequence: the stop message, a pause, then the lead-off
// start pair for chip 1. Resolves to the id of the last frame written.
asio::awaitable<Expected<std::uint32_t, std::string>> enable_impedance_mode(utils::SharedTcpClient client,
                                                                           std::uint8_t freq,
                                                                           std::uint8_t current);

// Pause between the stop and the lead-off start of enable_impedance_mode: the channels settle.
inline constexpr std::chrono::milliseconds kImpedanceModePause{150};

}  // namespace vx_dodo_sdk::eeg_cap
