#include "edf/mod.hpp"

#include "async/mutex.hpp"
#include "edf/recorder.hpp"
#include "eeg_cap/settings.hpp"
#include "utils/logging.hpp"
#include "vx_ble_core/runtime.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace vx_dodo_sdk::edf {

namespace {

constexpr std::string_view kLogTarget = "vx_dodo_sdk::edf";

constexpr std::string_view kAlreadyRunning = "EDF recording is already running";
constexpr std::string_view kNotRunning = "EDF recording is not running";

// Serialises start and the stop routine as wholes (see the header).
async::AsyncMutex& control_mutex() {
  static auto* m = new async::AsyncMutex;
  return *m;
}

// Counts the recordings started; a detached stop only stops the one it was started for.
std::atomic<std::uint64_t> g_generation{0};
// The process that started the running recording (the exit hook of a forked child leaves it).
std::atomic<pid_t> g_owner_pid{0};

// mkdir -p with 0777 (minus umask): an existing directory is fine, anything else in the way fails
// with the OS error ("File exists (os error 17)" for a regular file). Parents are made only when
// the directory itself cannot be made for want of one.
Expected<void, IoError> create_dir_all(const std::string& dir) {
  if (dir.empty()) return {};
  auto is_dir = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err != ENOENT) {
    if (is_dir(dir)) return {};
    return unexpected(IoError::from_errno(err));
  }
  std::size_t end = dir.find_last_not_of('/');
  end = end == std::string::npos ? std::string::npos : dir.find_last_of('/', end);
  if (end == std::string::npos) return unexpected(IoError::from_errno(err));
  const std::size_t parent_end = dir.find_last_not_of('/', end);
  const std::string parent = parent_end == std::string::npos ? std::string("/") : dir.substr(0, parent_end + 1);
  if (auto made = create_dir_all(parent); !made) return made;
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  err = errno;
  if (is_dir(dir)) return {};
  return unexpected(IoError::from_errno(err));
}

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &tm);
  return std::string(text, n);
}

// Creates the file exclusively: a file already at the name (an earlier recording of the same
// second, or anything else) is kept, and the next free "_1", "_2", ... is taken.
Expected<std::pair<std::string, std::unique_ptr<EdfFileOutput>>, EdfError> create_new_file(const std::string& dir,
                                                                                            const std::string& stem) {
  constexpr int kMaxSuffix = 9999;
  std::string path = fmt::format("{}/{}.edf", dir, stem);
  for (int suffix = 1;; ++suffix) {
    auto output = EdfFileOutput::open(path, EdfOpenMode::CreateNew);
    if (output) return std::pair{path, std::move(*output)};
    if (output.error().code != EEXIST || suffix > kMaxSuffix)
      return unexpected(EdfError::file_not_found(fmt::format("{}: {}", path, output.error().to_string())));
    path = fmt::format("{}/{}_{}.edf", dir, stem, suffix);
  }
}

EdfSignal channel_signal(std::string_view label, std::int32_t samples_per_record) {
  EdfSignal s;
  s.label = std::string(label);
  s.physical_dimension = "uV";
  s.prefilter = fmt::format("HP:{:.2f}Hz", EdfHighPass::kCornerHz);
  s.transducer = "Active dry electrode";
  s.physical_max = 5000.0;
  s.physical_min = -5000.0;
  s.digital_max = 32767;
  s.digital_min = -32768;
  s.samples_per_record = samples_per_record;
  return s;
}

void drop_sender() {
  std::optional<EdfSender> old;
  {
    std::lock_guard lock(edf_data_sender().mutex);
    old = std::move(edf_data_sender().sender);
    edf_data_sender().sender.reset();
  }
}

// The stop routine; with `generation`, only while that recording is the current one.
asio::awaitable<Expected<void, std::string>> stop_routine(std::optional<std::uint64_t> generation) {
  auto control = co_await control_mutex().lock();
  if (generation && *generation != g_generation.load()) co_return unexpected(std::string(kNotRunning));
  drop_sender();
  VX_INFO("Stopping EDF recording");
  edf_recording_active().store(false, std::memory_order_release);
  std::optional<async::TaskHandle> handle;
  {
    std::lock_guard lock(edf_recorder_handle().mutex);
    handle = std::move(edf_recorder_handle().handle);
    edf_recorder_handle().handle.reset();
  }
  // However the recorder ended, every record it completed is in the file by now.
  if (handle && *handle) (void)co_await handle->join();
  std::optional<EdfWriter> writer;
  EdfRecordTally tally;
  std::string path;
  {
    std::lock_guard lock(edf_writer().mutex);
    writer = std::move(edf_writer().writer);
    edf_writer().writer.reset();
    tally = std::exchange(edf_writer().tally, {});
    path = std::exchange(edf_writer().path, {});
  }
  if (!writer) co_return unexpected(std::string(kNotRunning));
  VX_INFO("Finalizing EDF recording");
  // Writes to a file without a name succeed and reach no one: removed with its directory (or
  // alone) mid-recording, the file took every record with it, and the stop must say so.
  const bool deleted = writer->file_deleted();
  // Finalised even after lost records: the file then reads as the records that did reach it.
  auto done = EdfWriter::finalize(std::move(*writer));
  std::string losses;
  if (deleted) {
    const std::string gone = fmt::format("{} was deleted while recording", path);
    losses = fmt::format("EDF recording lost {} of {} data records; first error: {}", tally.cut, tally.cut,
                         tally.lost > 0 ? fmt::format("{}; {}", tally.first_error, gone) : gone);
  } else if (tally.lost > 0) {
    losses = fmt::format("EDF recording lost {} of {} data records; first error: {}", tally.lost, tally.cut,
                         tally.first_error);
  }
  if (!done) co_return unexpected(losses.empty() ? done.error().to_string()
                                                 : fmt::format("{}; {}", done.error().to_string(), losses));
  if (!losses.empty()) co_return unexpected(std::move(losses));
  co_return Expected<void, std::string>{};
}

}  // namespace

const std::array<std::string_view, kEdfChannelCount> kEdfChannelLabels = {
    "EEG P8",   "EEG P7",  "EEG T8",   "EEG T7",  "EEG F8",  "EEG F7",  "EEG O2",  "EEG O1",
    "EEG P4",   "EEG P3",  "EEG C4",   "EEG C3",  "EEG F4",  "EEG F3",  "EEG Fp2", "EEG Fp1",
    "EEG TP10", "EEG TP9", "EEG FT10", "EEG FT9", "EEG CP6", "EEG CP5", "EEG FC6", "EEG FC5",
    "EEG CP2",  "EEG CP1", "EEG FC2",  "EEG FC1", "EOG IO",  "EEG Pz",  "EEG Cz",  "EEG Fz",
};

std::atomic<bool>& edf_recording_active() {
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}

EdfDataSender& edf_data_sender() {
  static auto* slot = new EdfDataSender;
  return *slot;
}

EdfWriterSlot& edf_writer() {
  static auto* slot = new EdfWriterSlot;
  return *slot;
}

EdfRecorderHandle& edf_recorder_handle() {
  static auto* slot = new EdfRecorderHandle;
  return *slot;
}

bool is_edf_recording() { return edf_recording_active().load(std::memory_order_acquire); }

namespace {

// The body of start, run holding the control lock.
Expected<std::string, std::string> start_locked(const std::optional<std::string>& output_dir,
                                                const EdfPatient& patient) {
  if (is_edf_recording()) return unexpected(std::string(kAlreadyRunning));

  // A batch length of 0 is cut as 1 by the pipeline, so it is checked as 1 here too.
  const std::uint64_t rate = eeg_cap::eeg_sample_rate_hz().load(std::memory_order_acquire);
  const std::uint64_t batch = std::max<std::uint64_t>(eeg_cap::eeg_buffer_len(), 1);
  if (rate % batch != 0) {
    return unexpected(fmt::format(
        "Sample rate ({}) must be a multiple of batch_size ({}). Either change sample rate or call "
        "subscribe_eeg_data() with a compatible batch_size.",
        rate, batch));
  }

  auto [sender, receiver] = async::make_mpsc<EdfSampleBatch>(kEdfQueueCapacity);
  // From here on a failure also leaves no sender behind.
  auto fail = [](std::string text) -> Expected<std::string, std::string> {
    drop_sender();
    return unexpected(std::move(text));
  };

  {
    std::lock_guard lock(edf_writer().mutex);
    if (edf_writer().writer) return fail(std::string(kAlreadyRunning));
  }

  const std::uint64_t samples_per_record = eeg_cap::eeg_sample_rate_hz().load(std::memory_order_acquire);
  VX_INFO("samples_per_record: {}", samples_per_record);

  std::string dir = output_dir ? *output_dir : std::string("edf_recording");
  if (dir.empty()) dir = ".";  // the current directory, never the root
  if (auto made = create_dir_all(dir); !made) return fail(made.error().to_string());

  auto created = create_new_file(dir, "streaming_EEG_" + local_time_text());
  if (!created) return fail(created.error().to_string());
  auto& [path, output] = *created;

  EdfWriter writer(std::move(output));
  writer.set_patient_code(patient.code);
  writer.set_sex(patient.sex);
  writer.set_birthdate(patient.birthdate);
  writer.set_patient_name(patient.name);
  // A rate the header cannot hold is refused by add_signal (0, or more than 8 digits).
  const auto spr = static_cast<std::int32_t>(
      std::min<std::uint64_t>(samples_per_record, std::numeric_limits<std::int32_t>::max()));
  for (const auto label : kEdfChannelLabels) {
    if (auto added = writer.add_signal(channel_signal(label, spr)); !added) {
      writer = EdfWriter(nullptr);  // close before removing the file we created
      ::unlink(path.c_str());
      return fail(added.error().to_string());
    }
  }

  VX_INFO(
      "Starting EDF recording, code: {}, sex: {}, birthdate: {}, name: {}, file: {}, samples_per_record: {} "
      "(sample_rate)",
      patient.code, patient.sex, patient.birthdate, patient.name, path, samples_per_record);
  g_generation.fetch_add(1);
  g_owner_pid.store(::getpid());
  edf_recording_active().store(true, std::memory_order_release);
  {
    std::optional<EdfWriter> old;
    std::lock_guard lock(edf_writer().mutex);
    old = std::exchange(edf_writer().writer, std::move(writer));
    edf_writer().tally = {};
    edf_writer().path = path;
  }
  {
    async::TaskHandle task = vx_ble_core::core_spawn(run_edf_recorder(std::move(receiver), samples_per_record));
    std::lock_guard lock(edf_recorder_handle().mutex);
    edf_recorder_handle().handle = std::move(task);
  }
  VX_INFO("EDF recording started");
  {
    std::optional<EdfSender> old;
    std::lock_guard lock(edf_data_sender().mutex);
    old = std::exchange(edf_data_sender().sender, std::move(sender));
  }
  return std::move(path);
}

}  // namespace

asio::awaitable<Expected<std::string, std::string>> start_edf_recording_routine(std::optional<std::string> output_dir,
                                                                               EdfPatient patient) {
  auto control = co_await control_mutex().lock();
  co_return start_locked(output_dir, patient);
}

Expected<std::string, std::string> start_edf_recording(std::optional<std::string> output_dir, EdfPatient patient) {
  return vx_ble_core::core_block_on(start_edf_recording_routine(std::move(output_dir), std::move(patient)));
}

asio::awaitable<Expected<void, std::string>> stop_edf_recording_routine() { return stop_routine(std::nullopt); }

Expected<void, std::string> stop_edf_recording() { return vx_ble_core::core_block_on(stop_edf_recording_routine()); }

void spawn_detached_edf_stop() {
  // The caller holds the sender's lock: no batch gets past the flag after this.
  edf_recording_active().store(false, std::memory_order_release);
  const std::uint64_t generation = g_generation.load();
  vx_ble_core::core_spawn([](std::uint64_t generation) -> asio::awaitable<void> {
    auto done = co_await stop_routine(generation);
    if (!done) {
      constexpr std::string_view kLogTarget = "vx_dodo_sdk::eeg_cap::data";
      VX_ERROR("Failed to stop EDF recording: {}", done.error());
    }
  }(generation));
}

Expected<void, std::string> add_edf_annotation(double onset_seconds, std::optional<double> duration_seconds,
                                               std::string_view description) {
  if (!is_edf_recording()) return unexpected(std::string("EDF recording is not active"));
  {
    std::lock_guard lock(edf_writer().mutex);
    if (!edf_writer().writer) return unexpected(std::string("EDF writer not available"));
    auto added = edf_writer().writer->add_annotation(onset_seconds, duration_seconds, description);
    if (!added) return unexpected(added.error().to_string());
  }
  if (duration_seconds)
    VX_DEBUG("Added EDF annotation at {}s (duration: {}s): {}", onset_seconds, *duration_seconds, description);
  else
    VX_DEBUG("Added EDF annotation at {}s: {}", onset_seconds, description);
  return {};
}

void close_edf_recording_at_exit() {
  if (g_owner_pid.load() != ::getpid()) return;
  edf_recording_active().store(false, std::memory_order_release);
  drop_sender();
  std::optional<EdfWriter> writer;
  {
    std::lock_guard lock(edf_writer().mutex);
    writer = std::move(edf_writer().writer);
    edf_writer().writer.reset();
    edf_writer().tally = {};
    edf_writer().path.clear();
  }
  if (writer) (void)EdfWriter::finalize(std::move(*writer));
}

}  // namespace vx_dodo_sdk::edf
