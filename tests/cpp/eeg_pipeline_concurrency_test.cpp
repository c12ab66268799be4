// Several parsing threads feeding the pipeline while other threads read, clear and reconfigure
// its buffers: every sample reaches a batch or stays queued, and nothing deadlocks (this suite
// also runs under ThreadSanitizer).
#include "eeg_cap/batching.hpp"
#include "eeg_cap/data.hpp"
#include "eeg_cap/eeg_batch.hpp"
#include "eeg_cap/settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace vx_dodo_sdk;
namespace pb = vx_dodo_sdk::generated::eeg_cap_proto;
using proto::eeg_cap::EegCapMessage;

EegCapMessage eeg_message(std::uint32_t first) {
  pb::MainApp m;
  auto& data = m.eeg.emplace().data.emplace();
  for (auto* s : {&data.sample_1, &data.sample_2, &data.sample_3, &data.sample_4}) {
    *s = pb::EegSample{first++, std::vector<std::uint8_t>(108, 0x01)};
  }
  return EegCapMessage(std::move(m));
}

EegCapMessage config_message(int gain) {
  pb::MainApp m;
  m.eeg.emplace().config = pb::EegConfig{pb::EegSampleRate::EEG_SR_250Hz, static_cast<pb::EegSignalGain>(gain),
                                         pb::EegSignalSource::NORMAL};
  return EegCapMessage(std::move(m));
}

EegCapMessage imu_message(std::uint32_t t) {
  pb::MainApp m;
  m.imu.emplace().data = pb::ImuData{.timestamp = t, .accel = pb::ImuValue{1, 2, 3, {}}};
  return EegCapMessage(std::move(m));
}

constexpr int kParsers = 4;
// 4 parsers x 240 messages x 4 samples in batches of 16 make 240 batches: fewer than the broadcast
// keeps, so even a starved drain thread cannot lag and every batch is accounted for.
constexpr std::uint32_t kMessages = 240;

// Drains the EEG broadcast on a thread of its own while alive.
struct Drain {
  Drain() : rx(eeg_cap::eeg_broadcast().subscribe()) {
    thread = std::thread([this] {
      while (!stop.load()) {
        if (!take_one()) std::this_thread::yield();
      }
    });
  }
  ~Drain() { finish(); }
  // Stops draining, once the thread has taken what was sent before the call; the counters are
  // stable afterwards.
  void finish() {
    stop = true;
    if (!thread.joinable()) return;
    thread.join();
    while (take_one()) {
    }
  }
  // Takes one batch if there is one.
  bool take_one() {
    auto r = rx.try_recv();
    if (r.status == async::RecvStatus::Empty) return false;
    if (!r.has_value()) {
      lagged = true;
      return true;
    }
    counters.insert(r->sequence_numbers.begin(), r->sequence_numbers.end());
    return true;
  }
  async::BroadcastReceiver<eeg_cap::EegBatch> rx;
  std::set<std::uint32_t> counters;
  std::atomic<bool> stop{false};
  bool lagged = false;
  std::thread thread;
};

class EegPipelineConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    eeg_cap::set_test_batch_consumer(true);
    eeg_cap::clear_eeg_buffer();
  }
  void TearDown() override {
    eeg_cap::set_test_batch_consumer(false);
    eeg_cap::set_eeg_buffer_len(250);
    eeg_cap::set_imu_buffer_len(100);
    eeg_cap::clear_eeg_buffer();
    eeg_cap::clear_imu_buffer();
  }
};

TEST_F(EegPipelineConcurrency, EverySampleOfParallelParsersReachesABatchOrStaysQueued) {
  eeg_cap::set_eeg_buffer_len(16);
  std::set<std::uint32_t> queued;
  {
    Drain drain;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done.load()) {
        (void)eeg_cap::get_eeg_buffer(0, false);
        (void)eeg_cap::stored_eeg_config();
        eeg_cap::set_eeg_buffer_len(16);  // the same value: stores race with the parsers' reads
      }
    });
    std::vector<std::thread> parsers;
    for (int p = 0; p < kParsers; ++p) {
      parsers.emplace_back([p] {
        for (std::uint32_t m = 0; m < kMessages; ++m) {
          eeg_cap::handle_device_message("cap", eeg_message(static_cast<std::uint32_t>(p) * 1'000'000 + 4 * m));
        }
      });
    }
    for (auto& t : parsers) t.join();
    done = true;
    reader.join();
    for (const auto& row : eeg_cap::get_eeg_buffer(0, true)) queued.insert(row.counter);
    drain.finish();  // every batch was sent before the parsers returned
    EXPECT_FALSE(drain.lagged);
    for (int p = 0; p < kParsers; ++p) {
      for (std::uint32_t c = 0; c < 4 * kMessages; ++c) {
        const std::uint32_t counter = static_cast<std::uint32_t>(p) * 1'000'000 + c;
        ASSERT_TRUE(drain.counters.count(counter) || queued.count(counter)) << counter;
      }
    }
    EXPECT_LT(queued.size(), 16u);
  }
}

TEST_F(EegPipelineConcurrency, ConfigurationChangesClearsAndSettingsNeverDeadlockTheParsers) {
  Drain drain;
  std::atomic<bool> done{false};
  std::vector<std::thread> others;
  others.emplace_back([&] {
    for (std::uint64_t i = 0; !done.load(); ++i) {
      eeg_cap::set_eeg_buffer_len(i % 7);  // 0 included
      eeg_cap::set_imu_buffer_len(i % 5);
      eeg_cap::clear_eeg_buffer();
    }
  });
  others.emplace_back([&] {
    while (!done.load()) {
      (void)eeg_cap::get_eeg_buffer(3, true);
      (void)eeg_cap::get_imu_buffer(2, false);
      eeg_cap::clear_imu_buffer();
    }
  });
  std::vector<std::thread> parsers;
  for (int p = 0; p < kParsers; ++p) {
    parsers.emplace_back([p] {
      for (std::uint32_t m = 0; m < kMessages; ++m) {
        eeg_cap::handle_device_message("cap", eeg_message(4 * m));
        eeg_cap::handle_device_message("cap", imu_message(m));
        if (m % 50 == 0) eeg_cap::handle_device_message("cap", config_message((p + static_cast<int>(m)) % 8));
      }
    });
  }
  for (auto& t : parsers) t.join();
  done = true;
  for (auto& t : others) t.join();
  eeg_cap::handle_device_message("cap", config_message(0));
  eeg_cap::handle_device_message("cap", config_message(1));
  eeg_cap::handle_device_message("cap", config_message(0));
  EXPECT_EQ(eeg_cap::stored_eeg_config().gain, 0);
}

}  // namespace
