// The recording: control (start, stop, detached stop, annotations, exit close) and the recorder
// task, fed through the real EDF queue as the EEG pipeline feeds it.
#include "edf/mod.hpp"
#include "edf/recorder.hpp"
#include "eeg_cap/data.hpp"
#include "eeg_cap/settings.hpp"
#include "proto/crc16.hpp"
#include "proto/eeg_cap/codec.hpp"
#include "proto/msg_parser.hpp"
#include "utils/logging.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace edf = vx_dodo_sdk::edf;
namespace fs = std::filesystem;
using vx_dodo_sdk::log::CaptureScope;
using vx_dodo_sdk::log::Level;
using namespace std::chrono_literals;

// Log target names passed to CaptureScope::messages: kEdfTarget selects what the recording code
// logs, and kDataTarget selects what the EEG data path logs, including the overflow error raised
// in offer.
constexpr std::string_view kEdfTarget = "vx_dodo_sdk::edf";
constexpr std::string_view kDataTarget = "vx_dodo_sdk::eeg_cap::data";

// Every channel of the batch gets `rows` copies of `value`, so all channels see identical input.
// The tests rely on that when they compare filter states across channels.
edf::EdfSampleBatch make_batch(std::size_t rows, double value = 0.0) {
  edf::EdfSampleBatch b;
  for (auto& c : b.channels) c.assign(rows, value);
  return b;
}

// What the EEG pipeline does with each batch while a recording runs: try-send under the sender's
// lock, and on a full or closed queue log, drop the batch and start the detached stop.
bool offer(edf::EdfSampleBatch batch) {
  // The sender slot's mutex is held for the whole call, including the detached stop. That mirrors
  // the pipeline, so tests that take this lock themselves reproduce its timing.
  auto& slot = edf::edf_data_sender();
  std::lock_guard lock(slot.mutex);
  // With no sender the call returns false without logging or stopping anything. This is the case
  // after any stop has dropped the sender, and the exit-close test expects exactly this silent
  // refusal.
  if (!slot.sender) return false;
  const auto sent = slot.sender->try_send(batch);
  // Only a successful try-send counts as accepted. The tests count these returns to know how many
  // batches should reach the file.
  if (sent == vx_dodo_sdk::async::TrySend::Sent) return true;
  // The error is logged under the data target, where the overflow tests look for it.
  constexpr std::string_view kLogTarget = kDataTarget;
  VX_ERROR("⚠️ EDF recording channel is full or closed: {}. Stopping EDF recording to prevent OOM!",
           sent == vx_dodo_sdk::async::TrySend::Full ? "no available capacity" : "channel closed");
  // The stop is only spawned here, not awaited. is_edf_recording already reads false when offer
  // returns, while the writer and recorder are torn down later on another thread.
  edf::spawn_detached_edf_stop();
  return false;
}

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string rather
// than an error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Header bytes 236..243: the number of data records.
long record_count(const std::string& bytes) { return bytes.size() < 244 ? -1 : std::stol(bytes.substr(236, 8)); }

// Takes the writer's mutex, so it blocks while a test holds that lock to stall the recorder. It
// returns 0 when no writer is installed.
std::uint64_t records_written() {
  std::lock_guard lock(edf::edf_writer().mutex);
  return edf::edf_writer().writer ? edf::edf_writer().writer->records_written() : 0;
}

// Polls done() every millisecond and returns true as soon as it holds. It returns false once the
// deadline (10 s by default) has passed with done() still false.
template <class F>
bool wait_until(F done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Idle means both the writer slot and the recorder handle are empty. The two locks are taken one
// after the other, never together.
bool recording_idle() {
  {
    std::lock_guard lock(edf::edf_writer().mutex);
    if (edf::edf_writer().writer) return false;
  }
  std::lock_guard lock(edf::edf_recorder_handle().mutex);
  return !edf::edf_recorder_handle().handle;
}

// Builds the local-time stem for second `t`, so a test can pre-create the files a start within
// that second would want to use.
std::string file_stem_at(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &tm);
  return std::string("streaming_EEG_") + text;
}

// The fixture gives each test a fresh temporary directory and forces 250 Hz with 50-row batches.
// TearDown restores the global rate and batch length and leaves no recording behind, because the
// writer, sender and recorder slots are process-wide and shared by every test.
class EdfRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so tmpl names the created directory afterwards. A
    // failure aborts the test before any recording starts.
    char tmpl[] = "/tmp/vx_edfrec_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The current global settings are saved before set() overrides them, so TearDown can put them
    // back.
    rate_ = vx_dodo_sdk::eeg_cap::eeg_sample_rate_hz().load();
    batch_len_ = vx_dodo_sdk::eeg_cap::eeg_buffer_len();
    set(250, 50);
  }
  void TearDown() override {
    // A leftover recording is stopped and the result ignored. The stop may legitimately report
    // "not running" when a detached stop got there first.
    if (!recording_idle() || edf::is_edf_recording()) (void)edf::stop_edf_recording();
    // Waits for any detached stop to finish, so its thread cannot touch the next test's recording.
    EXPECT_TRUE(wait_until(recording_idle));
    set(rate_, batch_len_);
    fs::remove_all(dir_);
  }
  // Both values are globals read by start_edf_recording. For example, set(250, 100) makes a start
  // fail because 250 is not a multiple of 100.
  static void set(std::uint64_t rate, std::uint64_t batch_len) {
    vx_dodo_sdk::eeg_cap::eeg_sample_rate_hz().store(rate);
    vx_dodo_sdk::eeg_cap::set_eeg_buffer_len(batch_len);
  }
  // The patient fields are code, sex, birthdate and name, as the start log shows. On failure the
  // EXPECT records the error and an empty path is returned, so the test continues.
  std::string start() {
    auto path = edf::start_edf_recording(dir_.string(), {"P001", "M", "01-JAN-1990", "TestPatient"});
    EXPECT_TRUE(path) << path.error();
    return path ? *path : std::string();
  }
  // Header and records of 32 signals at s samples per record.
  static std::size_t file_size(std::size_t records, std::size_t s) { return 256 * 34 + records * (64 * s + 120); }

  // The fixture owns this directory; TearDown deletes it with everything in it.
  fs::path dir_;
  // These defaults are overwritten in SetUp by the values saved from the globals.
  std::uint64_t rate_ = 250;
  std::uint64_t batch_len_ = 250;
};

// ---- the high-pass ------------------------------------------------------------------------------

TEST(EdfHighPass, CoefficientsAt250HzAreBitExact) {
  // Doubles are compared with EXPECT_EQ on purpose: the design must reproduce these coefficients
  // exactly. The two state words start at zero.
  const auto f = edf::EdfHighPass::design(250);
  EXPECT_EQ(f.b0, 0.9971605936725064);
  EXPECT_EQ(f.c1, 1.9943131251004702);
  EXPECT_EQ(f.c2, -0.9943292495895555);
  EXPECT_EQ(f.w1, 0.0);
  EXPECT_EQ(f.w2, 0.0);
}

TEST(EdfHighPass, DecaysAConstantClampsTheOutputOnlyAndPassesNan) {
  auto f = edf::EdfHighPass::design(250);
  // From zero state, w = x and the output is b0·(w − 2·w1 + w2) = b0·x, so the first output is
  // exactly b0·100.
  EXPECT_EQ(f.apply(100.0), f.b0 * 100.0);
  double y = 0;
  // 250 × 20 = 5000 samples, i.e. 20 seconds of a constant input.
  for (int i = 0; i < 250 * 20; ++i) y = f.apply(100.0);
  EXPECT_LT(std::abs(y), 1.0);  // 20 s at 0.16 Hz: the offset is gone

  // A 20000 µV step saturates the output, but the state follows the unclamped signal: the output
  // leaves the limit exactly when the unclamped filter would fall below it.
  auto clamped = edf::EdfHighPass::design(250);
  // `free` is an unclamped twin. The loop runs the same recurrence on it by hand: w = x + c1·w1 +
  // c2·w2, then y = b0·(w − 2·w1 + w2).
  auto free = clamped;
  bool left = false;
  for (int i = 0; i < 250 * 10; ++i) {
    const double out = clamped.apply(20000.0);
    const double w = 20000.0 + (free.c1 * free.w1 + free.c2 * free.w2);
    const double unclamped = free.b0 * (free.w2 + (w - (free.w1 + free.w1)));
    free.w2 = free.w1;
    free.w1 = w;
    // Only the output is limited, to 5000; the state must match the unclamped twin at every step.
    // Otherwise the output would leave saturation at a different sample.
    ASSERT_EQ(out, std::min(unclamped, 5000.0)) << i;
    left = left || out < 5000.0;
    ASSERT_EQ(clamped.w1, free.w1);
  }
  EXPECT_TRUE(left);
  // `f` is reused here; a NaN input must come out as NaN rather than be clamped to a number.
  EXPECT_TRUE(std::isnan(f.apply(std::nan(""))));
}

// ---- the recorder ---------------------------------------------------------------------------------

TEST_F(EdfRecording, RecordsAreCutEverySSamplesWhateverTheBatchLength) {
  // records_after[i] is the expected record count after batch i. With 50-row batches and 250
  // samples per record, the fifth batch (index 4) cuts the first record and the tenth cuts the
  // second. Three single-row batches cut none.
  struct Case {
    std::uint64_t batch;
    int batches;
    std::vector<std::uint64_t> records_after;  // after each batch
  };
  const Case cases[] = {
      {50, 10, {0, 0, 0, 0, 1, 1, 1, 1, 1, 2}},
      {125, 4, {0, 1, 1, 2}},
      {250, 2, {1, 2}},
      {1, 3, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch);
    set(250, c.batch);
    const std::string path = start();
    for (int i = 0; i < c.batches; ++i) {
      ASSERT_TRUE(offer(make_batch(c.batch, 10.0)));
      // The wait reaches at least the expected count. The 2 ms pause gives an early extra record
      // time to appear before the exact check.
      ASSERT_TRUE(wait_until([&] { return records_written() >= c.records_after[i]; }));
      std::this_thread::sleep_for(2ms);
      EXPECT_EQ(records_written(), c.records_after[i]) << "after batch " << i;
    }
    ASSERT_TRUE(edf::stop_edf_recording());
    const std::string bytes = slurp(path);
    // A recording that never completes a record leaves an empty file. Otherwise the size is header
    // plus records; for example, file_size(2, 250) = 8704 + 2 × 16120 = 40952.
    EXPECT_EQ(bytes.size(), c.records_after.back() ? file_size(c.records_after.back(), 250) : 0u);
  }
}

// 500 Hz; the five batches total 1 + 7 + 50 + 3 + 120 = 181 rows, which are read back through
// buffered_samples.
TEST(EdfRecorder, FiltersEveryChannelExactlyAsTheSingleSampleFilter) {
  // The batch path works on eight channels side by side; every output must be bit for bit what
  // one EdfHighPass per channel gives, NaN and saturation included.
  edf::EdfRecorder recorder(500);
  // One scalar filter per channel serves as the reference the batch path must match.
  std::array<edf::EdfHighPass, 32> ref;
  ref.fill(edf::EdfHighPass::design(500));
  std::array<std::vector<double>, 32> want;
  std::uint64_t state = 42;
  // A fixed-seed 64-bit generator keeps the inputs repeatable. The shifted state is non-negative,
  // so the modulo gives 0..399999 and the values span 0..39999.9 before the offsets.
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(static_cast<std::int64_t>(state >> 11) % 400000) / 10.0;
  };
  for (std::size_t rows : {1, 7, 50, 3, 120}) {
    auto batch = make_batch(rows);
    for (std::size_t c = 0; c < 32; ++c) {
      for (auto& v : batch.channels[c]) {
        // After the −20000 shift and the 1000·c offset, inputs reach about ±20000 plus the offset,
        // far past the ±5000 clamp, so saturation is exercised on every channel.
        v = next() - 20000.0 + 1000.0 * static_cast<double>(c);
        // Channel 9 receives only NaN in the 7-row batch, so its state carries NaN into the later
        // batches too.
        if (c == 9 && rows == 7) v = std::nan("");
        want[c].push_back(ref[c].apply(v));
      }
    }
    ASSERT_TRUE(recorder.accept(batch.channels));
  }
  for (std::size_t c = 0; c < 32; ++c) {
    const auto& got = recorder.buffered_samples(c);
    ASSERT_EQ(got.size(), want[c].size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // NaN never equals NaN, so a NaN expectation is matched with isnan instead of ASSERT_EQ.
      if (std::isnan(want[c][i])) {
        ASSERT_TRUE(std::isnan(got[i])) << c << " " << i;
      } else {
        ASSERT_EQ(got[i], want[c][i]) << c << " " << i;
      }
    }
  }
}

// An output whose writes fail, as on a full disk.
class FullDisk final : public edf::EdfOutput {
 public:
  // Every write fails with ENOSPC, while truncate and close succeed, so only the record writes are
  // lost.
  vx_dodo_sdk::Expected<void, edf::IoError> write_at(std::uint64_t, std::span<const std::uint8_t>) override {
    return vx_dodo_sdk::unexpected(edf::IoError::from_errno(ENOSPC));
  }
  vx_dodo_sdk::Expected<void, edf::IoError> truncate(std::uint64_t) override { return {}; }
  vx_dodo_sdk::Expected<void, edf::IoError> close() override { return {}; }
};

TEST(EdfRecorder, ALostRecordIsAnErrorAndTheNextIsStillTried) {
  // The writer is built by hand with the 32 labelled signals, ±5000 µV mapped onto the full int16
  // range at 250 samples per record. It is then placed in the global slot directly, without
  // starting a recording.
  edf::EdfWriter writer(std::make_unique<FullDisk>());
  for (const auto label : edf::kEdfChannelLabels)
    ASSERT_TRUE(writer.add_signal({std::string(label), "uV", "", "", 5000.0, -5000.0, 32767, -32768, 250}));
  {
    std::lock_guard lock(edf::edf_writer().mutex);
    edf::edf_writer().writer = std::move(writer);
  }
  edf::EdfRecorder recorder(250);
  CaptureScope logs;
  // 500 rows at 250 samples per record make two complete records.
  ASSERT_TRUE(recorder.accept(make_batch(500, 1.0).channels));
  // Both records are attempted and both fail. Each failure logs once, and neither is kept for a
  // retry, so the buffer ends empty.
  recorder.write_records();
  EXPECT_EQ(recorder.buffered(), 0u);
  const std::string text = "Failed to write samples to EDF: IO error: " + edf::IoError::from_errno(ENOSPC).to_string();
  EXPECT_EQ(logs.messages(kEdfTarget, Level::Error), (std::vector<std::string>{text, text}));
  std::lock_guard lock(edf::edf_writer().mutex);
  // The tally counts each cut record, each lost one, and only the first error's text.
  EXPECT_EQ(edf::edf_writer().tally.cut, 2u);
  EXPECT_EQ(edf::edf_writer().tally.lost, 2u);
  EXPECT_EQ(edf::edf_writer().tally.first_error, "IO error: " + edf::IoError::from_errno(ENOSPC).to_string());
  // This test is outside the fixture, so it clears the global writer and tally itself; otherwise
  // later tests would inherit them.
  edf::edf_writer().writer.reset();
  edf::edf_writer().tally = {};
}

// A disk of `capacity` bytes: a write past the end stores what fits and fails, as a full disk
// does. The bytes stay readable after the writer is gone.
class SmallDisk final : public edf::EdfOutput {
 public:
  // The byte store is shared, so the test can read what was written after the writer has taken and
  // dropped the output.
  SmallDisk(std::size_t capacity, std::shared_ptr<std::string> bytes) : capacity_(capacity), bytes_(std::move(bytes)) {}
  vx_dodo_sdk::Expected<void, edf::IoError> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    // Only [offset, min(offset + size, capacity)) is stored. For example, with capacity 100, a
    // 40-byte write at offset 80 stores 20 bytes and then fails.
    const std::size_t end = std::min<std::size_t>(offset + data.size(), capacity_);
    if (offset < end) {
      if (bytes_->size() < end) bytes_->resize(end);
      std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(end - offset), bytes_->begin() + offset);
    }
    // A write that crosses the capacity fails even though its leading part was stored.
    if (offset + data.size() > capacity_) return vx_dodo_sdk::unexpected(edf::IoError::from_errno(ENOSPC));
    return {};
  }
  // Truncation resizes the shared store, which is how a finalised file can end up shorter than the
  // bytes once written.
  vx_dodo_sdk::Expected<void, edf::IoError> truncate(std::uint64_t size) override {
    bytes_->resize(size);
    return {};
  }
  vx_dodo_sdk::Expected<void, edf::IoError> close() override { return {}; }

 private:
  std::size_t capacity_;
  std::shared_ptr<std::string> bytes_;
};

TEST(EdfRecorder, WrongShapesAreDroppedWithoutTouchingTheFilters) {
  edf::EdfRecorder recorder(250);
  auto good = make_batch(10, 100.0);
  ASSERT_TRUE(recorder.accept(good.channels));
  // All channels received the same ten samples of 100.0, so channel 7's filter stands in for every
  // channel's state.
  const edf::EdfHighPass before = recorder.filter(7);

  CaptureScope logs;
  std::vector<std::vector<double>> thirty_one(31, std::vector<double>(10, 1.0));
  EXPECT_FALSE(recorder.accept(thirty_one));
  auto unequal = make_batch(10, 1.0);
  // The short vector is the last channel, where a check that inspected only earlier channels would
  // read past its end.
  unequal.channels[31].resize(9);  // a short last vector must not be read past its end
  EXPECT_FALSE(recorder.accept(unequal.channels));
  unequal.channels[31].resize(10);
  unequal.channels[3].resize(20);
  EXPECT_FALSE(recorder.accept(unequal.channels));

  // None of the three rejected batches may add rows; only the first batch's 10 remain.
  EXPECT_EQ(recorder.buffered(), 10u);
  for (std::size_t c = 0; c < edf::kEdfChannelCount; ++c) {
    // Every channel must still match the snapshot. A rejected batch that was partly filtered would
    // shift some state.
    EXPECT_EQ(recorder.filter(c).w1, before.w1);
    EXPECT_EQ(recorder.filter(c).w2, before.w2);
  }
  const auto warns = logs.messages(kEdfTarget, Level::Warn);
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(warns[0], "Expected 32 channels, got 31");
  EXPECT_EQ(warns[1], "Expected 10 samples in every channel, got 9 in channel 31");
  EXPECT_EQ(warns[2], "Expected 10 samples in every channel, got 20 in channel 3");
}

TEST_F(EdfRecording, LeftoverSamplesAreDiscardedAtStopAndRateChangesDoNotChangeS) {
  set(250, 10);
  CaptureScope life;
  const std::string path = start();
  EXPECT_EQ(life.messages(kEdfTarget, Level::Info),
            (std::vector<std::string>{
                "samples_per_record: 250",
                "Starting EDF recording, code: P001, sex: M, birthdate: 01-JAN-1990, name: TestPatient, file: " + path +
                    ", samples_per_record: 250 (sample_rate)",
                "EDF recording started"}));
  // The recording fixed 250 samples per record at start; this rate change must not alter it.
  vx_dodo_sdk::eeg_cap::eeg_sample_rate_hz().store(500);  // the recording keeps its 250
  CaptureScope logs;
  // 43 batches × 10 rows = 430 samples: one record of 250, and the remaining 180 are discarded at
  // stop.
  for (int i = 0; i < 43; ++i) ASSERT_TRUE(offer(make_batch(10, 1.0 * i)));
  ASSERT_TRUE(edf::stop_edf_recording());

  const std::string bytes = slurp(path);
  // file_size(1, 250) = 256 × 34 + 64 × 250 + 120 = 8704 + 16120 = 24824 bytes.
  EXPECT_EQ(bytes.size(), file_size(1, 250));
  EXPECT_EQ(bytes.substr(256 + 34 * 216, 8), "250     ");  // samples per record of signal 0
  // The stop routine drops the sender before it logs, so the recorder's record of the closed
  // queue may come first; finalising comes after both.
  auto infos = logs.messages(kEdfTarget, Level::Info);
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[2], "Finalizing EDF recording");
  // The first two messages can come in either order; sorting them ("EDF…" before "Stopping…")
  // makes the check independent of the race.
  std::sort(infos.begin(), infos.begin() + 2);
  EXPECT_EQ(infos[0], "EDF data channel closed, stopping recorder");
  EXPECT_EQ(infos[1], "Stopping EDF recording");
  EXPECT_EQ(logs.messages(kEdfTarget, Level::Debug),
            std::vector<std::string>{"Discarding 180 remaining samples (less than samples_per_record)"});
}

// ---- control --------------------------------------------------------------------------------------

TEST_F(EdfRecording, OverflowStopsTheRecordingAndKeepsEveryAcceptedRecord) {
  const std::string path = start();
  std::size_t accepted = 0;
  CaptureScope logs;
  {
    // The recorder stalls at its first record; the queue fills behind it.
    std::unique_lock writer_lock(edf::edf_writer().mutex);
    while (offer(make_batch(50, 5.0))) ++accepted;
    EXPECT_FALSE(edf::is_edf_recording());  // at once, before the stop has run
    // The recorder may pull up to five batches (one record of 5 × 50 rows) off the queue before it
    // blocks on the writer lock. That is why accepted can exceed the capacity by at most five.
    EXPECT_GE(accepted, edf::kEdfQueueCapacity);
    EXPECT_LE(accepted, edf::kEdfQueueCapacity + 5);
  }
  ASSERT_TRUE(wait_until(recording_idle));
  EXPECT_EQ(logs.messages(kDataTarget, Level::Error)[0],
            "⚠️ EDF recording channel is full or closed: no available capacity. Stopping EDF recording to prevent "
            "OOM!");
  const std::string bytes = slurp(path);
  // Every five accepted batches make one record, and a remainder under a full record is discarded.
  // So the file holds accepted / 5 records, both by size and by header count.
  EXPECT_EQ(bytes.size(), file_size(accepted / 5, 250));
  EXPECT_EQ(record_count(bytes), static_cast<long>(accepted / 5));
  // After the detached stop has finished, a second stop finds nothing to stop.
  auto again = edf::stop_edf_recording();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "EDF recording is not running");
}

TEST_F(EdfRecording, LostRecordsFailTheStopAfterTheFileIsFinalised) {
  start();
  // The recording's file on a disk that holds the header and three records.
  auto bytes = std::make_shared<std::string>();
  // The disk holds the header, three records and 8000 more bytes. That is less than one 16120-byte
  // record, so the fourth record is partly stored and then fails. The hand-built writer replaces
  // the one the start installed.
  edf::EdfWriter writer(std::make_unique<SmallDisk>(file_size(3, 250) + 8000, bytes));
  for (const auto label : edf::kEdfChannelLabels)
    ASSERT_TRUE(writer.add_signal({std::string(label), "uV", "", "", 5000.0, -5000.0, 32767, -32768, 250}));
  {
    std::lock_guard lock(edf::edf_writer().mutex);
    edf::edf_writer().writer = std::move(writer);
  }
  CaptureScope logs;
  // 50 batches × 50 rows = 2500 samples = 10 records: 3 fit and 7 are lost.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(offer(make_batch(50, 1.0)));
  auto stopped = edf::stop_edf_recording();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "EDF recording lost 7 of 10 data records; first error: IO error: " +
                                 edf::IoError::from_errno(ENOSPC).to_string());
  // Each loss was logged, and the file was finalised with what it holds.
  EXPECT_EQ(logs.messages(kEdfTarget, Level::Error).size(), 7u);
  EXPECT_EQ(logs.messages(kEdfTarget, Level::Info).back(), "Finalizing EDF recording");
  // After finalising, the file holds exactly three whole records; the partial fourth is not kept.
  EXPECT_EQ(bytes->size(), file_size(3, 250));
  EXPECT_EQ(record_count(*bytes), 3);
  EXPECT_TRUE(recording_idle());
  EXPECT_FALSE(edf::is_edf_recording());

  // The next recording starts with a clean slate.
  start();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(offer(make_batch(50, 1.0)));
  EXPECT_TRUE(edf::stop_edf_recording());
}

TEST_F(EdfRecording, StopDrainsAFullQueueIntoTheFileFirst) {
  const std::string path = start();
  std::size_t accepted = 0;
  std::optional<vx_dodo_sdk::Expected<void, std::string>> stopped;
  std::thread stopper;
  {
    std::unique_lock writer_lock(edf::edf_writer().mutex);
    // Fill without overflowing: the pipeline's own try-send would stop the recording.
    while (accepted < edf::kEdfQueueCapacity) {
      ASSERT_TRUE(offer(make_batch(50, 1.0)));
      ++accepted;
    }
    stopper = std::thread([&] { stopped = edf::stop_edf_recording(); });
    // The stopper clears the recording flag at once, then blocks waiting for the stalled recorder.
    ASSERT_TRUE(wait_until([] { return !edf::is_edf_recording(); }));
    std::this_thread::sleep_for(20ms);
    // The stop has not returned yet, because the queue has not been drained.
    EXPECT_FALSE(stopped.has_value());  // waits for the recorder
  }
  stopper.join();
  ASSERT_TRUE(stopped && *stopped);
  const std::string bytes = slurp(path);
  // Every queued batch reached the file: accepted / 5 records.
  EXPECT_EQ(record_count(bytes), static_cast<long>(accepted / 5));
  EXPECT_EQ(bytes.size(), file_size(accepted / 5, 250));
}

TEST_F(EdfRecording, AStopRacingTheDetachedStopFinalisesOnceAndLosesNothing) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string path = start();
    // 500 batches × 50 rows = 25000 samples, exactly 100 records of 250.
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(offer(make_batch(50, 2.0)));
    CaptureScope logs;
    std::thread python_stop;
    std::optional<vx_dodo_sdk::Expected<void, std::string>> stopped;
    {
      // The detached stop is spawned under the sender lock, as offer does. The thread for the
      // other stop is started in the same window, so the two race.
      std::lock_guard lock(edf::edf_data_sender().mutex);  // as the pipeline holds it
      python_stop = std::thread([&] { stopped = edf::stop_edf_recording(); });
      edf::spawn_detached_edf_stop();
    }
    python_stop.join();
    ASSERT_TRUE(wait_until(recording_idle));
    ASSERT_TRUE(wait_until([&] {
      // Waits until the loser has reported: either the detached stop has logged its error, or the
      // direct stop has returned one.
      return !logs.messages(kDataTarget, Level::Error).empty() || (stopped && !*stopped);
    }));
    const auto errors = logs.messages(kDataTarget, Level::Error);
    // Exactly one of the two finalised; the other found nothing to stop.
    EXPECT_EQ((stopped && *stopped ? 1 : 0) + (errors.empty() ? 1 : 0), 1);
    if (!*stopped) {
      EXPECT_EQ(stopped->error(), "EDF recording is not running");
    }
    if (!errors.empty()) {
      EXPECT_EQ(errors[0], "Failed to stop EDF recording: EDF recording is not running");
    }
    // Whichever stop wins, all 100 records reach the file.
    EXPECT_EQ(record_count(slurp(path)), 100);
  }
}

TEST_F(EdfRecording, ADetachedStopNeverStopsALaterRecording) {
  const std::string first = start();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(offer(make_batch(50, 1.0)));
  CaptureScope logs;
  std::thread stopper, starter;
  {
    // A stop waits for the stalled recorder; a new start queues behind it, and an overflow's
    // detached stop for the first recording behind that.
    std::unique_lock writer_lock(edf::edf_writer().mutex);
    // This stop blocks on the stalled recorder after clearing the recording flag.
    stopper = std::thread([] { EXPECT_TRUE(edf::stop_edf_recording()); });
    ASSERT_TRUE(wait_until([] { return !edf::is_edf_recording(); }));
    // The new start queues behind the pending stop. The 20 ms pause lets it reach that wait before
    // the detached stop is spawned behind it.
    starter = std::thread([&] { EXPECT_TRUE(edf::start_edf_recording(dir_.string(), {"P", "M", "X", "N"})); });
    std::this_thread::sleep_for(20ms);
    std::lock_guard sender_lock(edf::edf_data_sender().mutex);
    edf::spawn_detached_edf_stop();
  }
  stopper.join();
  starter.join();
  ASSERT_TRUE(wait_until([&] { return !logs.messages(kDataTarget, Level::Error).empty(); }));
  EXPECT_EQ(logs.messages(kDataTarget, Level::Error)[0],
            "Failed to stop EDF recording: EDF recording is not running");
  // The detached stop aimed at the first recording found none running and left the second one
  // alone.
  EXPECT_TRUE(edf::is_edf_recording());
  EXPECT_FALSE(recording_idle());  // the second recording keeps its writer and recorder
  // Five batches of 50 rows make the first file's single record.
  EXPECT_EQ(record_count(slurp(first)), 1);
}

TEST_F(EdfRecording, ConcurrentStartsMakeOneRecording) {
  std::vector<std::thread> threads;
  // Each slot starts as an error and is replaced by its thread's result.
  std::vector<vx_dodo_sdk::Expected<std::string, std::string>> results(8, vx_dodo_sdk::unexpected(std::string()));
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      results[i] = edf::start_edf_recording(dir_.string(), {"P", "M", "X", "N"});
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  std::string path;
  int already = 0;
  for (auto& r : results) {
    if (r) {
      EXPECT_TRUE(path.empty());
      path = *r;
    } else {
      EXPECT_EQ(r.error(), "EDF recording is already running");
      ++already;
    }
  }
  // Exactly one start wins; the other seven are refused as already running.
  EXPECT_EQ(already, 7);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(offer(make_batch(50, 3.0)));
  ASSERT_TRUE(edf::stop_edf_recording());
  // 10 batches × 50 rows = 500 samples = 2 records, and only one file was created.
  EXPECT_EQ(record_count(slurp(path)), 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(EdfRecording, AStartDuringAStopWaitsThenStarts) {
  const std::string first = start();
  // 20 batches × 50 rows = 1000 samples = 4 records for the first file.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(offer(make_batch(50, 3.0)));
  std::optional<vx_dodo_sdk::Expected<std::string, std::string>> second;
  std::thread stopper, starter;
  {
    std::unique_lock writer_lock(edf::edf_writer().mutex);
    stopper = std::thread([] { EXPECT_TRUE(edf::stop_edf_recording()); });
    ASSERT_TRUE(wait_until([] { return !edf::is_edf_recording(); }));
    starter = std::thread([&] { second = edf::start_edf_recording(dir_.string(), {"P", "M", "X", "N"}); });
    std::this_thread::sleep_for(20ms);
    // The start has not returned while the stop is still waiting for the stalled recorder.
    EXPECT_FALSE(second.has_value());
  }
  stopper.join();
  starter.join();
  ASSERT_TRUE(second && *second) << (second ? second->error() : "");
  // The second recording gets its own file rather than reusing the first one's name.
  EXPECT_NE(**second, first);
  EXPECT_EQ(record_count(slurp(first)), 4);
  EXPECT_TRUE(edf::is_edf_recording());
}

TEST_F(EdfRecording, AnExistingFileIsNeverOverwritten) {
  // Occupy the names of this second and the next few, so the start meets one of them.
  const std::time_t now = std::time(nullptr);
  // Three consecutive seconds are covered, so the start still collides if the clock ticks over
  // before it runs.
  for (std::time_t t = now; t < now + 3; ++t) {
    std::ofstream(dir_ / (file_stem_at(t) + ".edf")) << "keep me";
    std::ofstream(dir_ / (file_stem_at(t) + "_1.edf")) << "keep me too";
  }
  const std::string path = start();
  // The plain name and the _1 name are both taken, so the start must pick _2.
  EXPECT_TRUE(path.ends_with("_2.edf")) << path;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(offer(make_batch(50, 1.0)));
  ASSERT_TRUE(edf::stop_edf_recording());
  for (std::time_t t = now; t < now + 3; ++t) {
    EXPECT_EQ(slurp(dir_ / (file_stem_at(t) + ".edf")), "keep me");
    EXPECT_EQ(slurp(dir_ / (file_stem_at(t) + "_1.edf")), "keep me too");
  }
  EXPECT_EQ(record_count(slurp(path)), 1);
}

TEST_F(EdfRecording, CreateNewModeRefusesAnExistingFileAndKeepsIt) {
  const std::string path = (dir_ / "taken.edf").string();
  std::ofstream(path) << "keep me";
  auto refused = edf::EdfWriter::create(path, edf::EdfOpenMode::CreateNew);
  ASSERT_FALSE(refused);
  // The expected text is compared exactly, OS error number included.
  EXPECT_EQ(refused.error().to_string(), "File not found: " + path + ": File exists (os error 17)");
  EXPECT_EQ(slurp(path), "keep me");
  EXPECT_TRUE(edf::EdfWriter::create((dir_ / "fresh.edf").string(), edf::EdfOpenMode::CreateNew));
  // Truncate mode opens an existing file and empties it, in contrast to CreateNew.
  EXPECT_TRUE(edf::EdfWriter::create(path, edf::EdfOpenMode::Truncate));
  EXPECT_EQ(slurp(path), "");
}

TEST_F(EdfRecording, AnnotationsNeedARecordingAndLogAfterTheLock) {
  // With no recording running, the annotation is refused before any validation.
  auto refused = edf::add_edf_annotation(1.0, std::nullopt, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "EDF recording is not active");

  const std::string path = start();
  CaptureScope logs;
  ASSERT_TRUE(edf::add_edf_annotation(5.5, std::nullopt, "stimulus_onset"));
  ASSERT_TRUE(edf::add_edf_annotation(10.0, 2.5, "task_block"));
  // Negative and non-finite onsets are refused with the messages shown.
  const std::pair<double, const char*> bad[] = {
      {-1.0, "Invalid file format: Annotation onset cannot be negative"},
      {std::nan(""), "Invalid file format: Annotation onset must be a finite number"},
      {std::numeric_limits<double>::infinity(), "Invalid file format: Annotation onset must be a finite number"},
  };
  for (const auto& [onset, text] : bad) {
    auto r = edf::add_edf_annotation(onset, std::nullopt, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
  }
  auto nan_duration = edf::add_edf_annotation(1.0, std::nan(""), "x");
  ASSERT_FALSE(nan_duration);
  EXPECT_EQ(nan_duration.error(), "Invalid file format: Annotation duration must be a finite number");
  // Only the two accepted annotations are logged; the refused ones add no debug lines.
  EXPECT_EQ(logs.messages(kEdfTarget, Level::Debug),
            (std::vector<std::string>{"Added EDF annotation at 5.5s: stimulus_onset",
                                      "Added EDF annotation at 10s (duration: 2.5s): task_block"}));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(offer(make_batch(50, 1.0)));
  ASSERT_TRUE(edf::stop_edf_recording());
  const std::string bytes = slurp(path);
  // The annotations are searched in the raw file as EDF+ annotation text: the signed onset, 0x15
  // before a duration, and 0x14 ending each field.
  EXPECT_NE(bytes.find("+5.5\x14stimulus_onset\x14"), std::string::npos);
  EXPECT_NE(bytes.find("+10\x15" "2.5\x14task_block\x14"), std::string::npos);
}

TEST_F(EdfRecording, StartFailuresLeaveNothingRunning) {
  std::ofstream(dir_ / "plain") << "x";
  struct Case {
    std::string dir;
    std::uint64_t rate, batch;
    std::string error;
  };
  // The refusals cover a rate that is not a multiple of the batch length, a target path that is a
  // file, a path beneath a file, and a rate of 0, which gives 0 samples per record.
  const Case cases[] = {
      {dir_.string(), 250, 100,
       "Sample rate (250) must be a multiple of batch_size (100). Either change sample rate or call "
       "subscribe_eeg_data() with a compatible batch_size."},
      {(dir_ / "plain").string(), 250, 50, "File exists (os error 17)"},
      {(dir_ / "plain" / "sub").string(), 250, 50, "Not a directory (os error 20)"},
      {dir_.string(), 0, 50, "Invalid file format: Samples per record must be positive, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    set(c.rate, c.batch);
    auto r = edf::start_edf_recording(c.dir, {"P", "M", "X", "N"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // After any failed start, no flag, writer, recorder or sender may be left behind.
    EXPECT_FALSE(edf::is_edf_recording());
    EXPECT_TRUE(recording_idle());
    std::lock_guard lock(edf::edf_data_sender().mutex);
    EXPECT_FALSE(edf::edf_data_sender().sender.has_value());
  }
  // No stray file from the refused rate; a batch length of 0 is taken as 1.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  set(250, 0);
  EXPECT_TRUE(edf::start_edf_recording(dir_.string(), {"P", "M", "X", "N"}));
}

TEST_F(EdfRecording, ExitCloseFinalisesBetweenRecordsWithoutWaitingForTheDrain) {
  const std::string path = start();
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(offer(make_batch(50, 1.0)));
  // 15 batches × 50 rows make 3 records, waited for before the recorder is stalled.
  ASSERT_TRUE(wait_until([] { return records_written() == 3; }));
  {
    // Batches still queued behind a stalled recorder are given up, not waited for.
    std::unique_lock writer_lock(edf::edf_writer().mutex);
    // These 100 batches are queued while the recorder is blocked on the writer lock.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(offer(make_batch(50, 1.0)));
  }
  // Runs after the lock is released and returns without draining the queue. The file holds whole
  // records only, at least the three already written.
  edf::close_edf_recording_at_exit();
  EXPECT_FALSE(edf::is_edf_recording());
  // The sender is gone, so offer refuses silently without spawning another stop.
  EXPECT_FALSE(offer(make_batch(50, 1.0)));
  const std::string bytes = slurp(path);
  const long n = record_count(bytes);
  EXPECT_GE(n, 3);
  EXPECT_EQ(bytes.size(), file_size(static_cast<std::size_t>(n), 250));  // no record cut
  // No writer is left to stop, so this call reports that nothing is running.
  auto stop = edf::stop_edf_recording();  // the recorder ends; there is no writer left
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error(), "EDF recording is not running");
}

// ---- through the EEG pipeline --------------------------------------------------------------------

namespace pe = vx_dodo_sdk::proto::eeg_cap;
namespace pb = vx_dodo_sdk::generated::eeg_cap_proto;
using Bytes = std::vector<std::uint8_t>;

// One EEG message of the main controller (4 samples, counters from `first`) as a wire frame,
// written out by hand. Every AFE frame carries the code 1000 (c + 1) on channel c.
Bytes eeg_frame(std::uint32_t first) {
  // Each of the four chips contributes a three-byte lead followed by eight 24-bit big-endian
  // codes. Channel c = chip × 8 + j gets 1000 × (c + 1), so channel 0 reads 1000.
  Bytes afe;
  for (int chip = 0; chip < 4; ++chip) {
    afe.insert(afe.end(), {0xC0, 0x00, 0x00});
    for (int j = 0; j < 8; ++j) {
      const std::uint32_t code = 1000u * static_cast<std::uint32_t>(chip * 8 + j + 1);
      afe.insert(afe.end(), {static_cast<std::uint8_t>(code >> 16), static_cast<std::uint8_t>(code >> 8),
                             static_cast<std::uint8_t>(code)});
    }
  }
  // The four samples share the AFE bytes and carry consecutive counters from `first`.
  pb::EegData data;
  data.sample_1 = pb::EegSample{first, afe};
  data.sample_2 = pb::EegSample{first + 1, afe};
  data.sample_3 = pb::EegSample{first + 2, afe};
  data.sample_4 = pb::EegSample{first + 3, afe};
  pb::EegAcqResponse eeg;
  eeg.data = data;
  pb::MainApp m;
  m.eeg = eeg;
  const Bytes payload = pe::encode(m);
  // The 11-byte header carries the payload length little-endian in bytes 6 and 7, so a payload
  // must stay under 65536 bytes.
  const std::uint8_t header[11] = {'V', 'L', 'T', 'R', 2, 11, static_cast<std::uint8_t>(payload.size()),
                                   static_cast<std::uint8_t>(payload.size() >> 8), 0, 2, 0};
  Bytes f(std::begin(header), std::end(header));
  f.resize(11 + payload.size());
  std::copy(payload.begin(), payload.end(), f.begin() + 11);
  // The CRC covers header and payload and is appended low byte first.
  const auto crc = vx_dodo_sdk::proto::crc16_modbus(f);
  f.push_back(static_cast<std::uint8_t>(crc));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  return f;
}

// The device message handler is installed before the base SetUp. feed then pushes hand-built
// frames through a real parser, continuing counter_ so the counters stay consecutive across calls.
class EdfThroughPipeline : public EdfRecording {
 protected:
  void SetUp() override {
    vx_dodo_sdk::eeg_cap::install_device_message_handler();
    EdfRecording::SetUp();
  }
  void feed(std::uint32_t messages) {
    for (std::uint32_t i = 0; i < messages; ++i) parser_.receive_data(eeg_frame(counter_ + 4 * i));
    counter_ += 4 * messages;
  }
  vx_dodo_sdk::proto::MsgParser parser_{"edf-cap", vx_dodo_sdk::proto::MsgType::EEGCap};
  std::uint32_t counter_ = 0;
};

TEST_F(EdfThroughPipeline, BatchesOfTheStreamBecomeRecords) {
  const std::string path = start();
  // 189 messages × 4 = 756 samples give 15 batches of 50 (750 rows), i.e. three records of 250.
  // The last 6 samples never form a batch.
  feed(63 * 3);  // 756 samples: 15 batches of 50, three records
  ASSERT_TRUE(edf::stop_edf_recording());
  const std::string bytes = slurp(path);
  ASSERT_EQ(record_count(bytes), 3);
  // The first sample of signal 0: 1000 counts at the default gain 6, through the high-pass.
  const double uv = static_cast<double>(static_cast<float>(1000.0 * ((9.0 / 6.0) * std::ldexp(1.0, -24) * 1e6)));
  // From zero state the filter's first output is b0 × input.
  const double first = edf::EdfHighPass::design(250).b0 * uv;
  // The first two bytes after the 8704-byte header are signal 0's first sample, a little-endian
  // int16.
  const auto digital = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[256 * 34]) |
                                                 (static_cast<std::uint8_t>(bytes[256 * 34 + 1]) << 8));
  // One digital step is 10000 / 65535 µV (±5000 over the int16 range), and the check allows one
  // step of rounding.
  EXPECT_NEAR(digital * (10000.0 / 65535.0), first, 10000.0 / 65535.0);
}

TEST_F(EdfThroughPipeline, OverflowStopsTheRecordingAndKeepsEveryAcceptedRecord) {
  set(500, 4);  // one four-row batch per message, 500 samples per record
  const std::string path = start();
  CaptureScope logs;
  std::uint32_t messages = 0;
  {
    std::unique_lock writer_lock(edf::edf_writer().mutex);  // the recorder stalls at its first record
    // Feeding stops once the overflow has cleared the recording flag. The 3000-message cap ends
    // the loop if it never does.
    while (edf::is_edf_recording() && messages < 3000) {
      feed(1);
      ++messages;
    }
    EXPECT_FALSE(edf::is_edf_recording());  // at once, before the stop has run
  }
  ASSERT_TRUE(wait_until(recording_idle));
  const auto errors = logs.messages(kDataTarget, Level::Error);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0],
            "⚠️ EDF recording channel is full or closed: no available capacity. Stopping EDF recording to prevent "
            "OOM!");
  // The message whose batch was refused is excluded from the accepted count.
  const std::size_t accepted = messages - 1;  // the last batch found the queue full
  EXPECT_GE(accepted, edf::kEdfQueueCapacity);
  // Each accepted batch holds 4 samples, so 4 × accepted / 500 whole records reach the file.
  EXPECT_EQ(record_count(slurp(path)), static_cast<long>(4 * accepted / 500));
  auto again = edf::stop_edf_recording();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "EDF recording is not running");
}

}  // namespace
