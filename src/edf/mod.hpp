// EDF recording control: the hand-off between the EEG pipeline and the recorder. While a
// recording runs, the pipeline cuts each EEG batch into 32 per-channel vectors and try-sends
// them into the EDF queue; a full or closed queue stops the recording instead of blocking.
#pragma once

#include "async/mpsc.hpp"
#include "utils/expected.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vx_dodo_sdk::edf {

// One item of the EDF queue: vector c holds value c of every row of one EEG batch, in row order.
struct EdfSampleBatch {
  std::array<std::vector<double>, 32> channels;
};

inline constexpr std::size_t kEdfQueueCapacity = 2048;

using EdfSender = async::MpscSender<EdfSampleBatch>;

// True from the end of a successful start until the stop routine clears it (release/acquire).
std::atomic<bool>& edf_recording_active();

// The only holder of the queue's sender while a recording runs; empty otherwise.
struct EdfDataSender {
  std::mutex mutex;
  std::optional<EdfSender> sender;
};
EdfDataSender& edf_data_sender();

// The stop routine: drops the sender, clears the flag, waits for the recorder to drain the queue
// and finalises the file. Fails with the display text ("EDF recording is not running", ...).
asio::awaitable<Expected<void, std::string>> stop_edf_recording_routine();

// Starts the stop routine detached (spawn rule), for a pipeline that found the queue full or
// closed; a failure is logged at Error under vx_dodo_sdk::eeg_cap::data.
void spawn_detached_edf_stop();

}  // namespace vx_dodo_sdk::edf
