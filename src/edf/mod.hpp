// EDF recording control: the hand-off between the EEG pipeline and the recorder. While a
// recording runs, the pipeline cuts each EEG batch into 32 per-channel vectors and try-sends
// them into the EDF queue; a full or closed queue stops the recording instead of blocking.
//
// One recording at a time. Start and the stop routine run under one control lock (an async
// lock, so a detached stop waits for it without pinning a worker): concurrent starts cannot
// drop each other's queue, and no stop finalises the file while the recorder still drains.
// Every routine that may log runs its logging outside the slot locks.
#pragma once

#include "async/mpsc.hpp"
#include "async/task.hpp"
#include "edf/writer.hpp"
#include "utils/expected.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx_dodo_sdk::edf {

// One item of the EDF queue: vector c holds value c of every row of one EEG batch, in row order.
struct EdfSampleBatch {
  std::array<std::vector<double>, 32> channels;
};

inline constexpr std::size_t kEdfQueueCapacity = 2048;
inline constexpr std::size_t kEdfChannelCount = 32;

using EdfSender = async::MpscSender<EdfSampleBatch>;
using EdfReceiver = async::MpscReceiver<EdfSampleBatch>;

// True from the end of a successful start until the stop routine clears it (release/acquire).
std::atomic<bool>& edf_recording_active();

// The only holder of the queue's sender while a recording runs; empty otherwise.
struct EdfDataSender {
  std::mutex mutex;
  std::optional<EdfSender> sender;
};
EdfDataSender& edf_data_sender();

// The data records the recorder cut for the running recording's writer, and those of them that
// never reached the file. A lost record leaves the file readable, but the stop must not report
// such a recording as a success.
struct EdfRecordTally {
  std::uint64_t cut = 0;
  std::uint64_t lost = 0;
  std::string first_error;  // the display text of the first failed write
};

// The writer of the running recording. Its lock is held for one record, one annotation or the
// removal of the writer, never while waiting for anything else. The tally starts afresh with each
// writer stored by a start and is taken out with it by the stop.
struct EdfWriterSlot {
  std::mutex mutex;
  std::optional<EdfWriter> writer;
  EdfRecordTally tally;
  std::string path;  // of the writer's file, as start returned it
};
EdfWriterSlot& edf_writer();

// The recorder task of the running recording.
struct EdfRecorderHandle {
  std::mutex mutex;
  std::optional<async::TaskHandle> handle;
};
EdfRecorderHandle& edf_recorder_handle();

// The labels of the 32 recorded signals; signal i records vector i of every batch.
extern const std::array<std::string_view, kEdfChannelCount> kEdfChannelLabels;

struct EdfPatient {
  std::string code;
  std::string sex;
  std::string birthdate;
  std::string name;
};

// Starts a recording into "<dir>/streaming_EEG_<local time>.edf" (dir: output_dir, "edf_recording"
// when absent, the current directory when empty). An existing file is never touched: the next
// free "..._1.edf", "..._2.edf" is taken. Returns the path, or the display text of the failure.
asio::awaitable<Expected<std::string, std::string>> start_edf_recording_routine(std::optional<std::string> output_dir,
                                                                               EdfPatient patient);
// The same, blocking the calling thread (which must not be needed by the routine's logging:
// callers holding the interpreter lock release it first).
Expected<std::string, std::string> start_edf_recording(std::optional<std::string> output_dir, EdfPatient patient);

// The stop routine: drops the sender, clears the flag, waits for the recorder to drain the queue
// and finalises the file. Fails with the display text ("EDF recording is not running", ...);
// when records were lost the file is finalised all the same and the stop fails with
// "EDF recording lost <n> of <m> data records; first error: <text>". A file that lost its name
// during the recording lost every record: "... lost <m> of <m> ...; first error: <path> was
// deleted while recording".
asio::awaitable<Expected<void, std::string>> stop_edf_recording_routine();
// The same, blocking the calling thread.
Expected<void, std::string> stop_edf_recording();

// For a pipeline that found the queue full or closed, called while it holds the sender's lock:
// clears the flag at once (no further batch is offered) and starts the stop routine detached
// (spawn rule). The stop only ever stops the recording that was running when it was started. A
// failure is logged at Error under vx_dodo_sdk::eeg_cap::data.
void spawn_detached_edf_stop();

// Appends an annotation to the running recording's writer.
Expected<void, std::string> add_edf_annotation(double onset_seconds, std::optional<double> duration_seconds,
                                               std::string_view description);

bool is_edf_recording();

// Process exit: closes a running recording without waiting for the recorder to drain. Refuses
// further batches, takes the writer between two records and finalises it; the batches still
// queued are lost, no record is cut. Does nothing in a process forked from the one that
// started the recording (the file belongs to the parent).
void close_edf_recording_at_exit();

}  // namespace vx_dodo_sdk::edf
