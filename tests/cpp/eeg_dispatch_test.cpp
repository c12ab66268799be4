// The consumers of the EEG pipeline: the EEG batch workers on the EEG broadcast, the LSL worker
// over a fake outlet, the callback dispatchers, the message and IMU hand-offs and the impedance
// call, each with recording deliveries in place of Python.
#include "async/runtime.hpp"
#include "eeg_cap/batching.hpp"
#include "eeg_cap/callback_slots.hpp"
#include "eeg_cap/data.hpp"
#include "eeg_cap/eeg_batch.hpp"
#include "eeg_cap/eeg_workers.hpp"
#include "eeg_cap/settings.hpp"
#include "lsl/outlet.hpp"
#include "utils/callback_dispatcher.hpp"
#include "utils/logging.hpp"
#include "vx_ble_core/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace ec = vx_dodo_sdk::eeg_cap;
namespace lsl = vx_dodo_sdk::lsl;
namespace pb = vx_dodo_sdk::generated::eeg_cap_proto;
namespace pe = vx_dodo_sdk::proto::eeg_cap;
using vx_dodo_sdk::log::CaptureScope;
using vx_dodo_sdk::log::Level;
using vx_dodo_sdk::utils::CallbackDispatcher;
using namespace std::chrono_literals;

constexpr std::string_view kDataTarget = "vx_dodo_sdk::eeg_cap::data";
constexpr std::string_view kDispatcherTarget = "vx_dodo_sdk::utils::callback_dispatcher";

// Waits (bounded) until pred holds.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What the deliveries received, and a gate that can hold them.
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  bool gate_open = true;
  int passes = 0;  // deliveries let through a closed gate
  int entered = 0;
  int active = 0;  // EEG deliveries running now, and the most ever at once
  int max_active = 0;
  std::vector<std::uint32_t> eeg_first_counters;
  std::vector<ec::ImuRows> imu;
  std::vector<ec::MessageJson> messages;
  std::vector<int> items;
  std::uint32_t throw_on_counter = 0xffffffff;
  int throw_on_item = -1;
  std::vector<std::tuple<std::uint8_t, float, bool>> impedance;  // chip, first value, on a worker

  void pass_gate() {
    std::unique_lock lock(mutex);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return gate_open || passes > 0; });
    if (!gate_open) --passes;
  }
  // Lets one delivery through the closed gate.
  void pass_one() {
    std::lock_guard lock(mutex);
    ++passes;
    cv.notify_all();
  }
  void set_gate(bool open) {
    std::lock_guard lock(mutex);
    gate_open = open;
    cv.notify_all();
  }
  template <class F>
  auto read(F f) {
    std::lock_guard lock(mutex);
    return f();
  }
};

Recorder* g_rec = nullptr;

void eeg_delivery(ec::EegBatch batch) {
  {
    std::lock_guard lock(g_rec->mutex);
    g_rec->max_active = std::max(g_rec->max_active, ++g_rec->active);
  }
  g_rec->pass_gate();
  std::lock_guard lock(g_rec->mutex);
  --g_rec->active;
  const std::uint32_t first = batch.sequence_numbers.empty() ? 0 : batch.sequence_numbers.front();
  if (first == g_rec->throw_on_counter) throw std::runtime_error("boom");
  g_rec->eeg_first_counters.push_back(first);
  g_rec->cv.notify_all();
}
void imu_delivery(ec::ImuRows rows) {
  std::lock_guard lock(g_rec->mutex);
  g_rec->imu.push_back(std::move(rows));
}
void message_delivery(ec::MessageJson item) {
  std::lock_guard lock(g_rec->mutex);
  g_rec->messages.push_back(std::move(item));
}
bool impedance_delivery(std::uint8_t chip, const std::array<float, 32>& values) {
  std::lock_guard lock(g_rec->mutex);
  g_rec->impedance.emplace_back(chip, values[0], vx_dodo_sdk::async::Runtime::on_worker());
  return true;
}
void item_delivery(int item) {
  g_rec->pass_gate();
  std::lock_guard lock(g_rec->mutex);
  if (item == g_rec->throw_on_item) throw std::runtime_error("boom");
  g_rec->items.push_back(item);
}

ec::EegBatch batch_of(std::uint32_t first, std::size_t rows = 2) {
  ec::EegBatch b;
  for (std::size_t i = 0; i < rows; ++i) {
    b.sequence_numbers.push_back(first + static_cast<std::uint32_t>(i));
    b.lsl_timestamps.push_back(0.5 * static_cast<double>(first + i));
    b.channels.emplace_back(32, static_cast<float>(first + i));
  }
  return b;
}

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    g_rec = &rec;
    ec::install_python_deliveries({&eeg_delivery, &imu_delivery, &message_delivery, &impedance_delivery});
  }
  void TearDown() override {
    rec.set_gate(true);
    ec::switch_eeg_callback_worker(false);
    ec::switch_eeg_lsl_worker(false);
    // The aborted workers let go of their receivers at their next wait.
    EXPECT_TRUE(eventually([] { return ec::eeg_broadcast().receiver_count() == 0; }));
    ec::set_callback_registered(ec::CallbackSlot::ImpData, false);
    ec::install_python_deliveries({});
    g_rec = nullptr;
  }
  std::size_t delivered() {
    return rec.read([&] { return rec.eeg_first_counters.size(); });
  }
  Recorder rec;
};

TEST_F(Pipeline, CallbackWorkerStartsAndStopsOnceAtTheCuts) {
  CaptureScope logs;
  ec::switch_eeg_callback_worker(true);
  // The receiver exists when the switch returns: the batch that caused the start is delivered.
  EXPECT_EQ(ec::eeg_broadcast().send(batch_of(10)), 1u);
  ec::switch_eeg_callback_worker(true);
  ASSERT_TRUE(eventually([&] { return delivered() == 1; }));
  ec::switch_eeg_callback_worker(false);
  ec::switch_eeg_callback_worker(false);
  EXPECT_FALSE(ec::eeg_callback_worker_running());
  ASSERT_TRUE(eventually([] { return ec::eeg_broadcast().receiver_count() == 0; }));
  EXPECT_EQ(ec::eeg_broadcast().send(batch_of(20)), 0u);  // nobody reads any more
  EXPECT_EQ(logs.messages(kDataTarget, Level::Info),
            (std::vector<std::string>{"AFE/EEG user callback worker started", "AFE/EEG user callback worker stopped"}));
  ec::switch_eeg_callback_worker(true);
  EXPECT_EQ(logs.messages(kDataTarget, Level::Info).back(), "AFE/EEG user callback worker started");
}

// A callback held on its first batch while 256 + k more arrive: one Warn naming k, then the 256
// newest in order.
TEST_F(Pipeline, CallbackWorkerReportsLagOnceAndResumesWithTheOldestHeld) {
  CaptureScope logs;
  constexpr std::uint32_t k = 7;
  rec.set_gate(false);
  ec::switch_eeg_callback_worker(true);
  ec::eeg_broadcast().send(batch_of(0, 1));
  ASSERT_TRUE(eventually([&] { return rec.read([&] { return rec.entered; }) == 1; }));
  for (std::uint32_t i = 1; i <= ec::kEegBroadcastCapacity + k; ++i) ec::eeg_broadcast().send(batch_of(i, 1));
  rec.set_gate(true);
  ASSERT_TRUE(eventually([&] { return delivered() == 1 + ec::kEegBroadcastCapacity; }));
  std::vector<std::uint32_t> expected{0};
  for (std::uint32_t i = 1 + k; i <= ec::kEegBroadcastCapacity + k; ++i) expected.push_back(i);
  EXPECT_EQ(rec.read([&] { return rec.eeg_first_counters; }), expected);
  EXPECT_EQ(logs.messages(kDataTarget, Level::Warn),
            std::vector<std::string>{"AFE/EEG user callback worker lagged by 7 batches"});
}

TEST_F(Pipeline, FailedDeliveryIsLoggedAndTheNextBatchStillArrives) {
  CaptureScope logs;
  rec.throw_on_counter = 100;
  ec::switch_eeg_callback_worker(true);
  for (std::uint32_t first : {99u, 100u, 101u}) ec::eeg_broadcast().send(batch_of(first));
  ASSERT_TRUE(eventually([&] { return delivered() == 2; }));
  EXPECT_EQ(rec.read([&] { return rec.eeg_first_counters; }), (std::vector<std::uint32_t>{99, 101}));
  EXPECT_EQ(logs.messages(kDataTarget, Level::Error),
            std::vector<std::string>{"AFE/EEG user callback delivery failed: spawn_blocking failed: boom"});
  EXPECT_TRUE(ec::eeg_callback_worker_running());
}

// Batches that pile up behind a held callback are delivered together; one of them failing costs
// only itself, and the order holds.
TEST_F(Pipeline, AFailureInsideARunOfWaitingBatchesLosesOnlyThatBatch) {
  CaptureScope logs;
  rec.throw_on_counter = 103;
  rec.set_gate(false);
  ec::switch_eeg_callback_worker(true);
  ec::eeg_broadcast().send(batch_of(100));
  ASSERT_TRUE(eventually([&] { return rec.read([&] { return rec.entered; }) == 1; }));
  for (std::uint32_t first = 101; first <= 140; ++first) ec::eeg_broadcast().send(batch_of(first));
  rec.set_gate(true);
  ASSERT_TRUE(eventually([&] { return delivered() == 40; }));
  std::vector<std::uint32_t> expected;
  for (std::uint32_t first = 100; first <= 140; ++first)
    if (first != 103) expected.push_back(first);
  EXPECT_EQ(rec.read([&] { return rec.eeg_first_counters; }), expected);
  EXPECT_EQ(logs.messages(kDataTarget, Level::Error),
            std::vector<std::string>{"AFE/EEG user callback delivery failed: spawn_blocking failed: boom"});
  EXPECT_TRUE(logs.messages(kDataTarget, Level::Warn).empty());
}

// A worker stopped while a delivery runs, then started again (once, or with restarts in between
// that end before they deliver anything): the old job ends with the batch in hand, and the new
// worker delivers nothing before that, so the callback never runs twice at once and its
// sequence never goes back.
TEST_F(Pipeline, ARestartedWorkerWaitsForTheStoppedOnesBatchInHand) {
  for (int restarts : {1, 3}) {
    SCOPED_TRACE(restarts);
    CaptureScope logs;
    rec.read([&] {
      rec.entered = rec.passes = rec.active = rec.max_active = 0;
      rec.eeg_first_counters.clear();
      return 0;
    });
    rec.set_gate(false);
    ec::switch_eeg_callback_worker(true);
    ec::eeg_broadcast().send(batch_of(0));
    ASSERT_TRUE(eventually([&] { return rec.read([&] { return rec.entered; }) == 1; }));
    for (std::uint32_t first = 1; first <= 10; ++first) ec::eeg_broadcast().send(batch_of(first));
    rec.pass_one();  // batch 0 returns; batch 1 is the one in hand
    ASSERT_TRUE(eventually([&] { return rec.read([&] { return rec.entered; }) == 2; }));

    ec::switch_eeg_callback_worker(false);
    for (int i = 1; i < restarts; ++i) {
      ec::switch_eeg_callback_worker(true);
      ec::switch_eeg_callback_worker(false);
    }
    ec::switch_eeg_callback_worker(true);
    for (std::uint32_t first = 100; first <= 102; ++first) ec::eeg_broadcast().send(batch_of(first));
    // A new worker that did not wait would enter the closed gate here, beside batch 1.
    EXPECT_FALSE(eventually([&] { return rec.read([&] { return rec.entered; }) > 2; }, 300ms));

    rec.set_gate(true);
    ASSERT_TRUE(eventually([&] {
      return delivered() >= 5 && ec::eeg_broadcast().receiver_count() == 1;  // the old ones have ended
    }));
    EXPECT_EQ(rec.read([&] { return rec.eeg_first_counters; }), (std::vector<std::uint32_t>{0, 1, 100, 101, 102}));
    EXPECT_EQ(rec.read([&] { return rec.max_active; }), 1);
    ec::switch_eeg_callback_worker(false);
    ASSERT_TRUE(eventually([] { return ec::eeg_broadcast().receiver_count() == 0; }));
  }
}

struct FakeOutlet : lsl::Outlet {
  struct Push {
    std::vector<float> sample;
    double timestamp;
    bool pushthrough;
  };
  std::mutex mutex;
  std::vector<Push> pushes;
  int fail_from = -1;  // the push index from which push_sample fails
  int failures = 0;
  int push_sample(std::span<const float> sample, double timestamp, bool pushthrough) override {
    std::lock_guard lock(mutex);
    if (fail_from >= 0 && static_cast<int>(pushes.size()) >= fail_from) {
      ++failures;
      return -1;
    }
    pushes.push_back({{sample.begin(), sample.end()}, timestamp, pushthrough});
    return 0;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return pushes.size();
  }
  int failed() {
    std::lock_guard lock(mutex);
    return failures;
  }
};

TEST_F(Pipeline, LslWorkerPushesRowsOfTheOutletsWidth) {
  CaptureScope logs;
  EXPECT_FALSE(ec::lsl_outlet_present());
  auto outlet = std::make_shared<FakeOutlet>();
  lsl::LslOutletRecord record;
  record.stream_name = "Veltaro-EEG-32Ch";
  record.channel_count = 32;
  record.outlet = outlet;
  record.active = true;
  lsl::replace_lsl_outlet(std::move(record));
  EXPECT_TRUE(ec::lsl_outlet_present());
  ec::switch_eeg_lsl_worker(true);

  auto b = batch_of(5, 3);
  b.channels[1].clear();  // undecoded: no sample of 32 values to push
  ec::eeg_broadcast().send(b);
  auto skewed = batch_of(50, 2);
  skewed.lsl_timestamps.pop_back();  // rows and timestamps disagree: nothing of it is pushed
  ec::eeg_broadcast().send(skewed);
  ec::eeg_broadcast().send(batch_of(60, 2));
  ASSERT_TRUE(eventually([&] { return outlet->count() == 4; }));
  {
    std::lock_guard lock(outlet->mutex);
    const auto& p = outlet->pushes;
    EXPECT_EQ(p[0].sample, std::vector<float>(32, 5.0f));
    EXPECT_EQ(p[0].timestamp, 2.5);
    EXPECT_FALSE(p[0].pushthrough);
    EXPECT_EQ(p[1].sample, std::vector<float>(32, 7.0f));
    EXPECT_TRUE(p[1].pushthrough);  // the batch's last row
    EXPECT_EQ(p[2].timestamp, 30.0);
    EXPECT_FALSE(p[2].pushthrough);
    EXPECT_TRUE(p[3].pushthrough);
    outlet->fail_from = 5;  // a failing push ends its batch; the next batch is pushed again
  }
  ec::eeg_broadcast().send(batch_of(70, 3));
  // Wait for the failing push itself, not just the row before it, before the outlet recovers.
  ASSERT_TRUE(eventually([&] { return outlet->count() == 5 && outlet->failed() == 1; }));
  {
    std::lock_guard lock(outlet->mutex);
    outlet->fail_from = -1;
  }
  ec::eeg_broadcast().send(batch_of(80, 1));
  ASSERT_TRUE(eventually([&] { return outlet->count() == 6; }));
  {
    std::lock_guard lock(outlet->mutex);
    EXPECT_EQ(outlet->pushes[4].timestamp, 35.0);
    EXPECT_EQ(outlet->pushes[5].timestamp, 40.0);
  }
  lsl::replace_lsl_outlet(std::nullopt);
  EXPECT_FALSE(ec::lsl_outlet_present());
  EXPECT_EQ(logs.messages("vx_dodo_sdk::lsl"), std::vector<std::string>{"LSL outlet stopped"});
  EXPECT_EQ(outlet.use_count(), 1);  // released by the slot
  ec::switch_eeg_lsl_worker(false);
  EXPECT_EQ(logs.messages(kDataTarget, Level::Info),
            (std::vector<std::string>{"AFE/EEG LSL worker started", "AFE/EEG LSL worker stopped"}));
}

std::string full_text(const char* name) {
  return std::string("⚠️  ") + name +
         " callback dispatcher is full (lagging callback). Dropping sample to prevent memory overflow!";
}

TEST_F(Pipeline, FullDispatcherDropsEachLateItemWithOneWarnAndKeepsTheQueuedInOrder) {
  CaptureScope logs;
  CallbackDispatcher<int> d("test", &item_delivery);
  rec.set_gate(false);
  d.dispatch(0);
  ASSERT_TRUE(eventually([&] { return rec.read([&] { return rec.entered; }) == 1; }));
  constexpr int k = 3;
  for (int i = 1; i <= 1024 + k; ++i) d.dispatch(i);
  const auto warns = logs.messages(kDispatcherTarget, Level::Warn);
  EXPECT_EQ(std::count(warns.begin(), warns.end(), full_text("test")), k);
  rec.set_gate(true);
  ASSERT_TRUE(eventually([&] { return rec.read([&] { return rec.items.size(); }) == 1025; }));
  std::vector<int> expected(1025);
  for (int i = 0; i <= 1024; ++i) expected[i] = i;
  EXPECT_EQ(rec.read([&] { return rec.items; }), expected);
}

// The items a running job will deliver next wait as much as those still queued: with one item in
// the callback and 19 behind it, a burst of 1100 finds room for 1005 and drops 95.
TEST_F(Pipeline, ItemsWaitingInARunningJobCountAgainstTheBound) {
  CaptureScope logs;
  CallbackDispatcher<int> d("test", &item_delivery);
  rec.set_gate(false);
  d.dispatch(0);
  ASSERT_TRUE(eventually([&] { return rec.read([&] { return rec.entered; }) == 1; }));
  for (int i = 1; i <= 20; ++i) d.dispatch(i);
  rec.pass_one();  // 0 returns, 1 goes into the callback, 19 wait
  ASSERT_TRUE(eventually([&] { return rec.read([&] { return rec.entered; }) == 2; }));
  for (int i = 21; i < 21 + 1100; ++i) d.dispatch(i);
  const auto warns = logs.messages(kDispatcherTarget, Level::Warn);
  EXPECT_EQ(std::count(warns.begin(), warns.end(), full_text("test")), 95);
  rec.set_gate(true);
  ASSERT_TRUE(eventually([&] { return rec.read([&] { return rec.items.size(); }) >= 1026; }));
  std::vector<int> expected(1026);
  for (int i = 0; i < 1026; ++i) expected[i] = i;
  d.dispatch(5000);  // delivered after everything that was accepted
  ASSERT_TRUE(eventually([&] { return rec.read([&] { return rec.items.back() == 5000; }); }));
  auto items = rec.read([&] { return rec.items; });
  items.pop_back();
  EXPECT_EQ(items, expected);
}

TEST_F(Pipeline, DispatcherRestartsAfterItsWorkerEnds) {
  CaptureScope logs;
  {
    CallbackDispatcher<int> d("test", &item_delivery);
    // A delivery that does not complete ends the worker; the next item finds the queue closed
    // and goes to a new worker after one Warn.
    rec.throw_on_item = 1;
    d.dispatch(1);
    ASSERT_TRUE(eventually([&] { return !d.worker_running_for_test(); }));
    d.dispatch(2);
    ASSERT_TRUE(eventually([&] { return rec.read([&] { return rec.items.size(); }) == 1; }));
    // An ended worker, the way the test hook ends one.
    d.kill_worker_for_test();
    d.dispatch(3);
    ASSERT_TRUE(eventually([&] { return rec.read([&] { return rec.items.size(); }) == 2; }));
    EXPECT_EQ(rec.read([&] { return rec.items; }), (std::vector<int>{2, 3}));
    const auto warns = logs.messages(kDispatcherTarget, Level::Warn);  // an earlier test's worker may still stop
    EXPECT_EQ(std::count(warns.begin(), warns.end(), "Restarting test callback dispatcher after send failure"), 2);
  }
  // Dropping the dispatcher drops the last sending end: its worker drains and says so.
  ASSERT_TRUE(eventually([&] { return logs.contains("test callback dispatcher stopped"); }));
}

// Producers racing each other and a killer: no deadlock, no crash, per-producer order kept,
// and a dispatch after the storm is delivered.
TEST_F(Pipeline, DispatchersSurviveConcurrentProducersAndKills) {
  CallbackDispatcher<int> d("test", &item_delivery);
  constexpr int kThreads = 4, kPerThread = 1500;
  std::atomic<bool> stop{false};
  std::thread killer([&] {
    while (!stop.load()) {
      d.kill_worker_for_test();
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) d.dispatch(t * 100000 + i);
    });
  for (auto& p : producers) p.join();
  stop = true;
  killer.join();
  // A machine that delivers slower than four threads dispatch ends the burst with a full queue,
  // which rightly drops the next item: offer the last one again until one is taken.
  ASSERT_TRUE(eventually(
      [&] {
        d.dispatch(-7);
        return eventually([&] { return rec.read([&] { return !rec.items.empty() && rec.items.back() == -7; }); },
                          200ms);
      },
      30s));
  const auto items = rec.read([&] { return rec.items; });
  std::vector<int> last(kThreads, -1);
  for (int v : items) {
    if (v < 0) continue;
    EXPECT_GT(v % 100000, last[v / 100000]);
    last[v / 100000] = v % 100000;
  }
}

TEST_F(Pipeline, MessagesAndImuRowsReachTheirDeliveries) {
  pb::MainApp reply;
  reply.msg_id = 5;
  reply.hw_info.emplace().bat_level = 80;
  pb::MainApp broken;  // an enumeration value without a name cannot be rendered
  broken.eeg.emplace().mode = static_cast<pb::EegMode>(9);
  ec::dispatch_message_json("cap-1", pe::EegCapMessage(reply));
  ec::dispatch_message_json("cap-2", pe::EegCapMessage(broken));
  ec::ImuRows rows{{16777217u, {1.5f, 2.5f, 3.5f}}, {7u, {}}};
  ec::dispatch_imu_rows(rows);
  ASSERT_TRUE(eventually([&] { return rec.read([&] { return rec.messages.size() == 2 && rec.imu.size() == 1; }); }));
  rec.read([&] {
    EXPECT_EQ(rec.messages[0].device_id, "cap-1");
    EXPECT_EQ(rec.messages[0].json, *pe::message_to_json(pe::EegCapMessage(reply)));
    EXPECT_NE(rec.messages[0].json.find("\"Mcu2App\""), std::string::npos);
    EXPECT_EQ(rec.messages[1].device_id, "cap-2");
    EXPECT_EQ(rec.messages[1].json, "");
    EXPECT_EQ(rec.imu[0].size(), 2u);
    if (rec.imu[0].size() != 2u) return 0;
    EXPECT_EQ(rec.imu[0][0].timestamp, 16777217u);
    EXPECT_EQ(rec.imu[0][0].values, (std::vector<float>{1.5f, 2.5f, 3.5f}));
    EXPECT_TRUE(rec.imu[0][1].values.empty());
    return 0;
  });
}

// Parsers running at once cut IMU hand-offs from one buffer: the dispatcher must receive them in
// the order they were cut, so every parser's records reach the callback in that parser's order
// (a hand-off overtaken by a later one would put a parser's later records first).
TEST_F(Pipeline, ImuHandOffsOfParallelParsersArriveInTheOrderTheyWereCut) {
  CaptureScope logs;
  constexpr std::uint32_t kParsers = 8, kPerParser = 30000, kRowsPerHandOff = 50;
  ec::set_imu_buffer_len(kRowsPerHandOff);
  ec::clear_imu_buffer();
  std::vector<std::thread> parsers;
  for (std::uint32_t p = 0; p < kParsers; ++p) {
    parsers.emplace_back([p] {
      for (std::uint32_t i = 0; i < kPerParser; ++i) {
        pb::MainApp m;
        m.imu.emplace().data = pb::ImuData{.timestamp = p * 1000000 + i, .accel = pb::ImuValue{1, 2, 3, {}}};
        ec::handle_device_message("cap", pe::EegCapMessage(std::move(m)));
      }
    });
  }
  for (auto& t : parsers) t.join();
  // A consumer slower than eight parsers drops hand-offs with a Warn each; the rest all arrive.
  const auto warns = logs.messages(kDispatcherTarget, Level::Warn);
  const auto dropped = static_cast<std::size_t>(std::count(warns.begin(), warns.end(), full_text("IMU")));
  const std::size_t cut = kParsers * kPerParser / kRowsPerHandOff;
  ASSERT_TRUE(eventually([&] { return rec.read([&] { return rec.imu.size(); }) == cut - dropped; }, 60s));
  ec::set_imu_buffer_len(100);
  const auto hand_offs = rec.read([&] { return rec.imu; });
  std::vector<std::int64_t> last(kParsers, -1);
  std::size_t out_of_order = 0;
  for (const auto& rows : hand_offs) {
    EXPECT_EQ(rows.size(), kRowsPerHandOff);
    for (const auto& row : rows) {
      const std::uint32_t parser = row.timestamp / 1000000, i = row.timestamp % 1000000;
      if (static_cast<std::int64_t>(i) <= last[parser]) ++out_of_order;
      last[parser] = i;
    }
  }
  EXPECT_EQ(out_of_order, 0u);
}

TEST_F(Pipeline, ImpedanceCallRunsInPlaceOrAsABlockingJobOfAWorker) {
  std::array<float, 32> values{};
  values[0] = 1.25f;
  EXPECT_FALSE(ec::call_impedance_callback(1, values));  // nothing registered: no call
  ec::set_callback_registered(ec::CallbackSlot::ImpData, true);
  EXPECT_TRUE(ec::call_impedance_callback(2, values));
  // From a runtime worker (the TCP receive task) the call is a blocking job the parser waits for.
  std::atomic<int> from_worker{-1};
  vx_ble_core::core_runtime()->spawn([&]() -> asio::awaitable<void> {
    values[0] = 2.5f;
    from_worker = ec::call_impedance_callback(3, values) ? 1 : 0;
    co_return;
  }()).wait();
  EXPECT_EQ(from_worker.load(), 1);
  EXPECT_EQ(rec.read([&] { return rec.impedance; }),
            (std::vector<std::tuple<std::uint8_t, float, bool>>{{2, 1.25f, false}, {3, 2.5f, false}}));
}

}  // namespace
