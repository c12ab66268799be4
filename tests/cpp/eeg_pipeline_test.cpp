// The EEG pipeline's entry: batching with gap fill, the batch hand-offs (EEG broadcast, EDF
// queue), the buffers and the routing of decoded messages, driven natively.
#include "data_handler/afe_handler.hpp"
#include "edf/mod.hpp"
#include "eeg_cap/batching.hpp"
#include "eeg_cap/data.hpp"
#include "eeg_cap/eeg_batch.hpp"
#include "eeg_cap/settings.hpp"
#include "async/runtime.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "proto/msg_parser.hpp"
#include "support/sim_process.hpp"
#include "utils/logging.hpp"
#include "utils/tcp_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <sstream>
#include <thread>

namespace {

using namespace vx_dodo_sdk;
using namespace std::chrono_literals;
namespace pb = vx_dodo_sdk::generated::eeg_cap_proto;
using log::CaptureScope;
using log::Level;

// Log target of the EEG data module; the EDF overflow tests filter captured error lines by it.
constexpr std::string_view kDataTarget = "vx_dodo_sdk::eeg_cap::data";
// Microvolts per raw count at gain 6 are 9.0 / 6 / 16777216 (2^24) × 1e6, about 0.0894, so raw
// code 1000 decodes to about 89.4 µV.
constexpr double kMicrovoltsPerCountAtGain6 = 9.0 / 6.0 / 16777216.0 * 1e6;

// A frame whose 32 channels all hold the raw code `raw` (status words set, as the cap sends them).
std::vector<std::uint8_t> frame_of(std::int32_t raw) {
  // Builds the 108-byte frame the decoder expects: each of four chips gets three status bytes,
  // then eight 24-bit big-endian channel codes, so 4 × (3 + 8 × 3) = 108.
  std::vector<std::uint8_t> f;
  for (int chip = 0; chip < 4; ++chip) {
    f.insert(f.end(), {0xC0, 0x00, 0x00});
    for (int ch = 0; ch < 8; ++ch) {
      // Keeps the low 24 bits, so a negative code goes out as its 24-bit two's complement.
      const auto u = static_cast<std::uint32_t>(raw) & 0xFFFFFF;
      f.insert(f.end(), {static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 8),
                         static_cast<std::uint8_t>(u)});
    }
  }
  return f;
}

// One message of `count` samples with consecutive counters from `first`; sample i carries raw
// code first + i (so a row tells its counter), or an undecodable frame when `broken` says so.
pb::EegData message(std::uint32_t first, int count = 4, std::function<bool(std::uint32_t)> broken = {}) {
  pb::EegData d;
  // Pointers to the four optional sample fields let the loop fill them by index, so count must
  // stay at most 4.
  std::optional<pb::EegSample>* slots[] = {&d.sample_1, &d.sample_2, &d.sample_3, &d.sample_4};
  for (int i = 0; i < count; ++i) {
    const std::uint32_t c = first + static_cast<std::uint32_t>(i);
    // Masking to 23 bits keeps the code positive as a 24-bit signed value, so it decodes to
    // (counter & 0x7FFFFF) times the scale, which is what value_of expects.
    auto frame = frame_of(static_cast<std::int32_t>(c & 0x7FFFFF));
    // Dropping the last byte leaves 107 bytes, which the decoder rejects with the length error the
    // tests look for.
    if (broken && broken(c)) frame.pop_back();
    *slots[i] = pb::EegSample{c, std::move(frame)};
  }
  return d;
}

float value_of(std::uint32_t counter) {
  // Expected decode of a frame built by message: the masked counter times the gain-6 scale,
  // rounded to float; counter 4294967295 masks to 8388607.
  return static_cast<float>(static_cast<double>(counter & 0x7FFFFF) * kMicrovoltsPerCountAtGain6);
}

// The batching state lives in the process, so SetUp and TearDown reset it around every test, and
// each test gets a fresh broadcast receiver with emptied EEG and IMU buffers.
class EegPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no consumer, the cut on the next lines drops its batch instead of publishing it.
    eeg_cap::set_test_batch_consumer(false);
    // At length 1 a single sample is a full batch, so the cut happens at once.
    eeg_cap::set_eeg_buffer_len(1);
    eeg_cap::batch_eeg_samples(message(0, 1));  // a cut without consumer forgets the gap-fill state
    eeg_cap::clear_eeg_buffer();
    eeg_cap::clear_imu_buffer();
    // Subscribing only after the reset keeps the throwaway cut out of what the tests receive.
    rx_.emplace(eeg_cap::eeg_broadcast().subscribe());
  }
  // Puts the lengths back to 250 for EEG and 100 for IMU and empties both buffers, so later tests
  // start from the same state.
  void TearDown() override {
    eeg_cap::set_test_batch_consumer(false);
    eeg_cap::set_eeg_buffer_len(250);
    eeg_cap::set_imu_buffer_len(100);
    eeg_cap::clear_eeg_buffer();
    eeg_cap::clear_imu_buffer();
  }
  // Drains every batch already broadcast without blocking and returns as soon as try_recv has no
  // value.
  std::vector<eeg_cap::EegBatch> batches() {
    std::vector<eeg_cap::EegBatch> out;
    for (;;) {
      auto r = rx_->try_recv();
      if (!r.has_value()) return out;
      out.push_back(std::move(*r.value));
    }
  }
  // Optional because the receiver is only created in SetUp.
  std::optional<async::BroadcastReceiver<eeg_cap::EegBatch>> rx_;
};

// At length 250 with four samples a message, 62 messages queue 248 samples and give no batch; the
// 63rd makes 252, so one batch of counters 1000..1249 is cut and 1250 and 1251 stay queued.
TEST_F(EegPipeline, TheFirstBatchOfTwoHundredFiftyIsCutAtTheSixtyThirdMessage) {
  eeg_cap::set_test_batch_consumer(true);
  eeg_cap::set_eeg_buffer_len(250);
  for (std::uint32_t m = 0; m < 62; ++m) eeg_cap::batch_eeg_samples(message(1000 + 4 * m));
  EXPECT_TRUE(batches().empty());
  EXPECT_EQ(eeg_cap::get_eeg_buffer(0, false).size(), 248u);
  eeg_cap::batch_eeg_samples(message(1000 + 4 * 62));
  auto got = batches();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].sequence_numbers.size(), 250u);
  for (std::size_t i = 0; i < 250; ++i) {
    // The messages carry consecutive counters, so the sequence numbers run 1000, 1001 and on, with
    // no fill rows.
    EXPECT_EQ(got[0].sequence_numbers[i], 1000 + i);
    ASSERT_EQ(got[0].channels[i].size(), 32u);
    // Every channel holds the same code, so the last channel (index 31) is checked against the
    // counter's decode.
    EXPECT_EQ(got[0].channels[i][31], value_of(1000 + static_cast<std::uint32_t>(i)));
  }
  const auto left = eeg_cap::get_eeg_buffer(0, false);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].counter, 1250u);
  EXPECT_EQ(left[1].counter, 1251u);
}

TEST_F(EegPipeline, ShortBatchesAreAllCutInOrderSoTheQueueNeverGrows) {
  eeg_cap::set_test_batch_consumer(true);
  for (std::uint64_t len : {1u, 0u, 3u}) {  // 0 acts as 1
    SCOPED_TRACE(len);
    eeg_cap::set_eeg_buffer_len(len);
    // The setter keeps 0 as given; only the batch size treats it as 1.
    EXPECT_EQ(eeg_cap::eeg_buffer_len(), len);
    const std::size_t per_batch = len == 0 ? 1 : len;
    eeg_cap::clear_eeg_buffer();
    // Drops batches left from the previous length, so only this length's batches are counted.
    batches();
    std::vector<std::uint32_t> seen;
    for (std::uint32_t m = 0; m < 30; ++m) {
      eeg_cap::batch_eeg_samples(message(5000 + 4 * m));
      // After every message fewer than one batch stays queued, because each full batch is cut at
      // once, even when one message holds several (at length 1, four samples give four batches).
      EXPECT_LT(eeg_cap::get_eeg_buffer(0, false).size(), per_batch);
    }
    for (auto& b : batches()) {
      // Consecutive batches have no gaps, so no fill rows.
      EXPECT_EQ(b.sequence_numbers.size(), per_batch);
      seen.insert(seen.end(), b.sequence_numbers.begin(), b.sequence_numbers.end());
    }
    // 30 messages give 120 samples; integer division keeps only whole batches, which for lengths 1
    // and 3 is all 120.
    ASSERT_EQ(seen.size(), 120 / per_batch * per_batch);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 5000 + i);
  }
}

// Fill rows appear only for gaps of one to three missing counters, counted modulo 2^32; a gap of
// four (100 → 105), a repeat or a step back adds none, while 4294967295 → 1 fills 0 and 4294967294
// → 0 fills 4294967295.
TEST_F(EegPipeline, ShortCounterGapsBetweenBatchesAreFilledFromThePreviousRow) {
  eeg_cap::set_test_batch_consumer(true);
  eeg_cap::set_eeg_buffer_len(2);
  struct Case {
    std::uint32_t last;   // counter ending the previous batch
    std::uint32_t next;   // counter starting the next one
    std::vector<std::uint32_t> fills;
  };
  const Case cases[] = {
      {100, 101, {}},          {100, 102, {101}},  {100, 104, {101, 102, 103}},
      {100, 105, {}},          {100, 100, {}},     {100, 99, {}},
      {4294967295u, 1, {0}},   {4294967294u, 0, {4294967295u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.last << " -> " << c.next);
    // At length 2 each two-sample message is one batch; starting at last − 1 makes it end on last,
    // which the next batch's gap is measured from.
    eeg_cap::batch_eeg_samples(message(c.last - 1, 2));
    batches();
    // Read before the next message, so the timestamps checked below cannot come from an earlier
    // moment.
    const double before = eeg_cap::steady_clock_seconds();
    eeg_cap::batch_eeg_samples(message(c.next, 2));
    auto got = batches();
    ASSERT_EQ(got.size(), 1u);
    const auto& b = got[0];
    // The batch holds the fill rows first, then the two received samples.
    ASSERT_EQ(b.sequence_numbers.size(), c.fills.size() + 2);
    for (std::size_t i = 0; i < c.fills.size(); ++i) {
      EXPECT_EQ(b.sequence_numbers[i], c.fills[i]);
      EXPECT_EQ(b.channels[i], std::vector<float>(32, value_of(c.last)));  // the previous batch's last row
      EXPECT_EQ(b.lsl_timestamps[i], b.lsl_timestamps[c.fills.size()]);    // the first sample's arrival
    }
    EXPECT_EQ(b.sequence_numbers[c.fills.size()], c.next);
    // The timestamps are at or after the clock read taken before batching, so they are set when
    // the message is batched.
    EXPECT_GE(b.lsl_timestamps.back(), before);
  }
}

// Counter 13 fails to decode and ends the first batch, so the next batch fills the missing 14 by
// copying that empty row; the length error is logged once, for the decode of 13 only.
TEST_F(EegPipeline, AnUndecodableLastRowFillsWithEmptyRowsAndLogsOnce) {
  eeg_cap::set_test_batch_consumer(true);
  eeg_cap::set_eeg_buffer_len(4);
  CaptureScope logs;
  // Counters 10..13 at length 4 form one batch, and the frame of 13 is 107 bytes.
  eeg_cap::batch_eeg_samples(message(10, 4, [](std::uint32_t c) { return c == 13; }));
  eeg_cap::batch_eeg_samples(message(15, 4));
  auto got = batches();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].channels[3].empty());
  EXPECT_EQ(got[0].sequence_numbers[3], 13u);
  // Message 15..18 leaves 14 missing, so the second batch starts with its fill row.
  EXPECT_EQ(got[1].sequence_numbers.front(), 14u);
  EXPECT_TRUE(got[1].channels.front().empty());
  EXPECT_EQ(logs.messages("vx_dodo_sdk::data_handler::afe_handler", Level::Error),
            std::vector<std::string>{"Invalid EEG data length: 107, expected 108"});
}

// With the consumer off, the batch is still cut from the queue but not decoded, and the last
// counter used for gap fill is dropped, so a later gap is not filled.
TEST_F(EegPipeline, WithoutAConsumerBatchesAreDroppedAndTheGapFillForgotten) {
  eeg_cap::set_eeg_buffer_len(4);
  eeg_cap::set_test_batch_consumer(true);
  // Counters 0..3 make one published batch, whose last counter 3 is where gap fill would start.
  eeg_cap::batch_eeg_samples(message(0));
  eeg_cap::set_test_batch_consumer(false);
  CaptureScope logs;
  // All four frames are broken, yet nothing is logged because none is decoded.
  eeg_cap::batch_eeg_samples(message(100, 4, [](std::uint32_t) { return true; }));
  EXPECT_TRUE(logs.entries().empty()) << "nothing is decoded without a consumer";
  EXPECT_TRUE(eeg_cap::get_eeg_buffer(0, false).empty()) << "the batch was still cut";
  eeg_cap::set_test_batch_consumer(true);
  eeg_cap::batch_eeg_samples(message(5));  // 2 after the last batch that had a consumer: no fill now
  auto got = batches();
  ASSERT_EQ(got.size(), 2u);
  // The first batch is 0..3, and the second has no fill row for 4.
  EXPECT_EQ(got[1].sequence_numbers, (std::vector<std::uint32_t>{5, 6, 7, 8}));
}

// A changed configuration empties the EEG queue and returns true; applying the same one again
// returns false and leaves the queue alone; later samples decode with the new gain.
TEST_F(EegPipeline, AConfigurationChangeClearsTheQueueOnceAndSetsTheGain) {
  eeg_cap::set_eeg_buffer_len(250);
  const auto before = eeg_cap::stored_eeg_config();
  // The source is chosen to differ from the stored one, so this config counts as a change whatever
  // the stored rate and gain are.
  pb::EegConfig cfg{pb::EegSampleRate::EEG_SR_500Hz, pb::EegSignalGain::EEG_GAIN_24,
                    static_cast<pb::EegSignalSource>(before.source == 1 ? 2 : 1)};
  // Four samples stay queued, since 4 is below the length 250.
  eeg_cap::batch_eeg_samples(message(0));
  EXPECT_TRUE(eeg_cap::update_eeg_config(cfg));
  EXPECT_TRUE(eeg_cap::get_eeg_buffer(0, false).empty());
  eeg_cap::batch_eeg_samples(message(4));
  // The same config a second time is no change, so the four samples from counter 4 stay queued.
  EXPECT_FALSE(eeg_cap::update_eeg_config(cfg));
  const auto rows = eeg_cap::get_eeg_buffer(0, true);
  ASSERT_EQ(rows.size(), 4u);
  // Counter 4 at gain 24 gives 4 × 9 / 24 / 16777216 × 1e6, about 0.0894 µV, a quarter of its
  // value at gain 6.
  EXPECT_EQ(rows[0].values[0], static_cast<float>(4 * (9.0 / 24 / 16777216.0 * 1e6)));
  // Restores the stored rate, gain and source; they differ from cfg, so this too returns true.
  cfg.gain = static_cast<pb::EegSignalGain>(before.gain);
  cfg.source = static_cast<pb::EegSignalSource>(before.source);
  cfg.freq = static_cast<pb::EegSampleRate>(before.freq);
  EXPECT_TRUE(eeg_cap::update_eeg_config(cfg));
}

// ---- the EDF hand-off ---------------------------------------------------------------------------

struct StubRecording {
  explicit StubRecording(std::size_t capacity) {
    auto [tx, rx] = async::make_mpsc<edf::EdfSampleBatch>(capacity);
    receiver.emplace(std::move(rx));
    std::lock_guard lock(edf::edf_data_sender().mutex);
    edf::edf_data_sender().sender.emplace(std::move(tx));
    edf::edf_recording_active().store(true);
  }
  ~StubRecording() {
    edf::edf_recording_active().store(false);
    std::lock_guard lock(edf::edf_data_sender().mutex);
    edf::edf_data_sender().sender.reset();
  }
  // Optional so a test can reset it, which closes the queue.
  std::optional<async::MpscReceiver<edf::EdfSampleBatch>> receiver;
};

template <class F>
bool wait_until(F done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_F(EegPipeline, ARecordingAloneReceivesEveryBatchWithUndecodedRowsRepeated) {
  // No broadcast consumer is set, so the EDF queue alone receives the batches.
  eeg_cap::set_eeg_buffer_len(4);
  StubRecording rec(16);
  // 20 is undecodable before any valid row, 23 after one; 24 is a fill row copied from 23.
  auto broken = [](std::uint32_t c) { return c == 20 || c == 23; };
  eeg_cap::batch_eeg_samples(message(20, 4, broken));
  eeg_cap::batch_eeg_samples(message(25, 4, broken));
  std::vector<std::vector<double>> rows;  // row-wise view of what the queue received
  // Drains the queue without blocking; each item is channel-major (channels[ch][row]) and is
  // turned into rows here.
  while (auto item = rec.receiver->try_recv()) {
    for (std::size_t r = 0; r < item->channels[0].size(); ++r) {
      std::vector<double> row;
      for (const auto& ch : item->channels) {
        // All 32 channels of an item must hold the same number of rows.
        ASSERT_EQ(ch.size(), item->channels[0].size());
        row.push_back(ch[r]);
      }
      rows.push_back(row);
    }
  }
  // One expected row is all 32 channels at one counter's decode, widened to double.
  auto all = [](std::uint32_t counter) { return std::vector<double>(32, value_of(counter)); };
  const std::vector<std::vector<double>> want = {
      std::vector<double>(32, 0.0), all(21), all(22), all(22),  // 20 before any valid row, 23 repeats 22
      all(22), all(25), all(26), all(27), all(28)};             // the fill row for 24 too
  EXPECT_EQ(rows, want);
}

// A queue of capacity 1 overflows on the second of five batches, and a dropped receiver closes it;
// either way the recording flag is cleared, one overflow error and one failed stop are logged, and
// nothing more follows.
TEST_F(EegPipeline, AFullOrClosedEdfQueueLogsOnceAndStopsOnce) {
  eeg_cap::set_eeg_buffer_len(4);
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "full");
    CaptureScope logs;
    {
      StubRecording rec(1);
      if (closed) rec.receiver.reset();  // the receiver going away closes the queue
      for (std::uint32_t m = 0; m < 5; ++m) eeg_cap::batch_eeg_samples(message(100 + 4 * m));
      // The flag is already cleared when batch_eeg_samples returns.
      EXPECT_FALSE(edf::edf_recording_active().load());
      // The stop's errors arrive asynchronously, so this waits up to 5 s for two error lines.
      ASSERT_TRUE(wait_until([&] {
        return !logs.messages(kDataTarget, Level::Error).empty() &&
               logs.messages(kDataTarget, Level::Error).size() >= 2;
      }));
    }
    // Counted after the scope has closed and ~StubRecording has run.
    const auto errors = logs.messages(kDataTarget, Level::Error);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], std::string("⚠️ EDF recording channel is full or closed: ") +
                             (closed ? "channel closed" : "no available capacity") +
                             ". Stopping EDF recording to prevent OOM!");
    // The one stop found no writer of its own to finalise.
    EXPECT_EQ(errors[1], "Failed to stop EDF recording: EDF recording is not running");
    // Waits another 50 ms to show the remaining batches add no further error.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(logs.messages(kDataTarget, Level::Error).size(), 2u);
    // A single info line shows the stop was requested only once.
    EXPECT_EQ(logs.messages("vx_dodo_sdk::edf", Level::Info), std::vector<std::string>{"Stopping EDF recording"});
  }
}

// ---- buffers --------------------------------------------------------------------------------------

pb::ImuData imu_record(std::uint32_t t, bool accel, bool gyro, bool mag) {
  pb::ImuData r;
  r.timestamp = t;
  auto v = [&](float k) { return pb::ImuValue{k + 0.5f, k + 0.25f, k + 0.125f, {}}; };
  if (accel) r.accel = v(1);
  if (gyro) r.gyro = v(2);
  if (mag) r.mag = v(3);
  return r;
}

// At length 3, appends return nothing until the third, which returns all three records and leaves
// the buffer empty; at length 0 each append returns its own record.
TEST_F(EegPipeline, ImuRecordsAreHandedOffAtTheBufferLengthOrOneByOneAtZero) {
  eeg_cap::set_imu_buffer_len(3);
  EXPECT_TRUE(eeg_cap::append_imu_record(imu_record(1, true, false, false)).empty());
  EXPECT_TRUE(eeg_cap::append_imu_record(imu_record(2, false, true, true)).empty());
  // 16777217 is 2^24 + 1, which a float cannot hold exactly, so checking it shows the timestamp
  // keeps its integer value.
  auto rows = eeg_cap::append_imu_record(imu_record(16777217, true, true, true));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].timestamp, 1u);
  // A row holds three values per present sensor, gyro before mag: one sensor gives 3 values, two
  // give 6 and all three give 9.
  EXPECT_EQ(rows[0].values, (std::vector<float>{1.5f, 1.25f, 1.125f}));
  EXPECT_EQ(rows[1].values, (std::vector<float>{2.5f, 2.25f, 2.125f, 3.5f, 3.25f, 3.125f}));
  EXPECT_EQ(rows[2].timestamp, 16777217u);
  EXPECT_EQ(rows[2].values.size(), 9u);
  EXPECT_TRUE(eeg_cap::get_imu_buffer(10, true).empty());
  eeg_cap::set_imu_buffer_len(0);
  // Records with no sensor are still handed off, one per append.
  for (std::uint32_t t = 0; t < 3; ++t) EXPECT_EQ(eeg_cap::append_imu_record(imu_record(t, 0, 0, 0)).size(), 1u);
  EXPECT_TRUE(eeg_cap::get_imu_buffer(10, true).empty());
}

// Messages that carry a lead-off chip or an OTA response stay out of the EEG buffer; only a plain
// CHIP_NONE EEG message adds samples.
TEST_F(EegPipeline, RoutingKeepsLeadOffAndOtaAwayFromTheBuffers) {
  eeg_cap::install_device_message_handler();
  eeg_cap::set_eeg_buffer_len(250);
  // Wraps four samples (counters 0..3) into a device-to-app message with the given lead_off_chip.
  auto eeg_message = [](pb::LeadOffChip chip) {
    pb::MainApp m;
    m.eeg.emplace().data = message(0);
    m.eeg->data->lead_off_chip = chip;
    return proto::eeg_cap::EegCapMessage(std::move(m));
  };
  // 1 << 20 has a zero low byte, yet the message still stays out of the buffer, as the CHIP_2 one
  // does.
  eeg_cap::handle_device_message("cap", eeg_message(static_cast<pb::LeadOffChip>(1 << 20)));
  eeg_cap::handle_device_message("cap", eeg_message(pb::LeadOffChip::CHIP_2));
  EXPECT_TRUE(eeg_cap::get_eeg_buffer(0, false).empty());
  // A copy of a CHIP_NONE EEG message with an OTA response added.
  pb::MainApp ota = *eeg_message(pb::LeadOffChip::CHIP_NONE).mcu2app();
  ota.ota_resp.emplace();
  eeg_cap::handle_device_message("cap", proto::eeg_cap::EegCapMessage(ota));
  EXPECT_TRUE(eeg_cap::get_eeg_buffer(0, false).empty());
  eeg_cap::handle_device_message("cap", eeg_message(pb::LeadOffChip::CHIP_NONE));
  // At length 250 the four samples stay queued, so the size shows they arrived.
  EXPECT_EQ(eeg_cap::get_eeg_buffer(0, false).size(), 4u);
}

}  // namespace

// ---- end to end: the simulated cap process over the TCP link ----------------------------------------

namespace e2e {

// The raw codes the simulated cap puts into the frame of `counter` (its default slow sines), in
// the same double arithmetic as the cap's Python.
std::int32_t sim_code(std::uint32_t counter, int ch) {
  // A sine of amplitude 200000 running (ch + 1) cycles per 250 counters, cast with truncation
  // toward zero; counter 0 gives 0 on every channel.
  return static_cast<std::int32_t>(200000 * std::sin(2 * M_PI * (ch + 1) * static_cast<double>(counter) / 250.0));
}

// Sequence numbers and rows side by side, one entry per received sample.
struct Collected {
  std::vector<std::uint32_t> counters;
  std::vector<std::vector<float>> rows;
};

// Connects to the simulated cap, asks it to stream EEG, collects batches of 100 until `samples`
// rows arrive or 20 s pass, then disconnects.
Collected stream(sim_support::SimProcess& sim, std::size_t samples) {
  eeg_cap::install_device_message_handler();
  eeg_cap::set_test_batch_consumer(true);
  eeg_cap::set_eeg_buffer_len(100);
  eeg_cap::clear_eeg_buffer();  // what an earlier stream left queued
  // Subscribed before the start command is sent, so the first batches are not missed.
  auto rx = eeg_cap::eeg_broadcast().subscribe();
  auto rt = async::Runtime::create(async::Runtime::Options{.workers = 2});
  utils::TcpClient client(*utils::TcpClient::parse_address("127.0.0.1"), sim.port());
  // Starts the listener with an EEG-cap parser, connects, and sends an app-to-MCU message with
  // msg_id 1 that enables EEG; a failed connect or send is reported, but the function goes on.
  rt->block_on([](utils::TcpClient* c) -> asio::awaitable<void> {
    c->start_listen(proto::MsgParser("127.0.0.1:sim", proto::MsgType::EEGCap));
    EXPECT_TRUE((co_await c->tcp_connect()).has_value());
    pb::AppMain start;
    start.msg_id = 1;
    start.eeg.emplace().enable = pb::BoolValue{true};
    auto frame = proto::eeg_cap::encode_app_to_mcu(start);
    EXPECT_TRUE((co_await c->tcp_send(frame->second)).has_value());
  }(&client));
  Collected got;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (got.counters.size() < samples && std::chrono::steady_clock::now() < deadline) {
    auto r = rx.try_recv();
    // No batch yet, so it waits 2 ms and polls again.
    if (r.status == async::RecvStatus::Empty) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    // Any other status without a value means the receiver fell behind and batches were lost, which
    // fails the test.
    EXPECT_TRUE(r.has_value()) << "the batches lagged";
    if (!r.has_value()) continue;
    got.counters.insert(got.counters.end(), r->sequence_numbers.begin(), r->sequence_numbers.end());
    got.rows.insert(got.rows.end(), r->channels.begin(), r->channels.end());
  }
  // Disconnects and switches the consumer off, so batches are no longer decoded after this stream.
  rt->block_on([](utils::TcpClient* c) -> asio::awaitable<void> { (void)co_await c->tcp_disconnect(); }(&client));
  eeg_cap::set_test_batch_consumer(false);
  return got;
}

}  // namespace e2e

// For a clean run and a run with extra fault flags, every received row must equal the simulator's
// codes at gain 6, counters must strictly increase, and the skipped counters must be exactly those
// the simulator reports as damaged.
TEST_F(EegPipeline, TheSimulatedCapsStreamArrivesDecodedAndLosesExactlyTheDamagedFrames) {
  ASSERT_EQ(eeg_cap::stored_eeg_config().gain, 0);  // decodes at gain 6
  struct Case {
    std::vector<std::string> args;
    bool damaged;
  };
  const Case cases[] = {
      {{"--eeg-rate", "2000"}, false},
      {{"--eeg-rate", "2000", "--split", "--junk", "--bad-crc-burst", "3", "40", "--report-damaged"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damaged ? "faulted" : "clean");
    sim_support::SimProcess sim(c.args);
    // A port of 0 means the simulator did not start.
    ASSERT_NE(sim.port(), 0) << "the simulated cap did not start";
    auto got = e2e::stream(sim, 4000);
    ASSERT_GE(got.counters.size(), 4000u);
    // The cap reports a damaged frame before writing it, but its report reaches us through a pipe
    // read on another thread: give the reports a moment to catch up with the frames.
    auto damaged_within = [&](std::uint32_t first, std::uint32_t last) {
      std::vector<std::uint32_t> in_range;
      for (const auto& line : sim.lines()) {
        if (line.rfind("damaged ", 0) != 0) continue;
        std::istringstream in(line.substr(8));
        for (std::uint32_t v; in >> v;) {
          if (v > first && v < last) in_range.push_back(v);
        }
      }
      std::sort(in_range.begin(), in_range.end());
      return in_range;
    };
    std::vector<std::uint32_t> missing;
    for (std::size_t i = 0; i < got.counters.size(); ++i) {
      ASSERT_EQ(got.rows[i].size(), 32u) << "counter " << got.counters[i];
      for (int ch = 0; ch < 32; ++ch) {
        // Compares against the simulator's code times the gain-6 scale, computed in double and
        // then rounded to float.
        ASSERT_EQ(got.rows[i][ch], static_cast<float>(e2e::sim_code(got.counters[i], ch) * kMicrovoltsPerCountAtGain6))
            << "counter " << got.counters[i] << " channel " << ch;
      }
      if (i == 0) continue;
      // Strictly increasing counters rule out duplicates and reordering.
      ASSERT_GT(got.counters[i], got.counters[i - 1]) << "duplicated or reordered at " << i;
      // Every counter skipped between two neighbours is recorded as missing.
      for (auto k = got.counters[i - 1] + 1; k < got.counters[i]; ++k) missing.push_back(k);
    }
    auto want = damaged_within(got.counters.front(), got.counters.back());
    // Retries for up to 250 × 20 ms = 5 s until the reports match the gaps.
    for (int i = 0; i < 250 && want != missing; ++i) {
      std::this_thread::sleep_for(20ms);
      want = damaged_within(got.counters.front(), got.counters.back());
    }
    // Damage is reported exactly when the run was faulted.
    EXPECT_EQ(c.damaged, !want.empty());
    EXPECT_EQ(missing, want);
    if (c.damaged) {
      // The faulted run must lose at least 4 × 3 = 12 frames within the range.
      EXPECT_GE(want.size(), 4u * 3);
    }
  }
}
