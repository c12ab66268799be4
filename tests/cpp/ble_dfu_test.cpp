// Firmware transfers to a radio module over the BLE link itself, against the in-memory central:
// the answers arrive as notifications, the frames leave as 20-byte writes.
#include "ble/commands.hpp"
#include "ble/lib.hpp"
#include "ble/memory_central.hpp"
#include "dfu/ble_dfu.hpp"
#include "dfu/dfu_flag.hpp"
#include "dfu/dfu_run.hpp"
#include "proto/crc16.hpp"
#include "proto/eeg_cap/codec.hpp"
#include "proto/msg_parser.hpp"
#include "vx_ble_core/callbacks.hpp"
#include "vx_ble_core/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace {
using namespace std::chrono_literals;
using namespace vx_dodo_sdk;
using namespace vx_dodo_sdk::ble;
namespace pb = vx_dodo_sdk::generated::eeg_cap_proto;

const Uuid kService = *Uuid::parse("0d740001-d26f-4dbb-95e8-a4f5c55c57a9");
const Uuid kRx = *Uuid::parse("0d740003-d26f-4dbb-95e8-a4f5c55c57a9");
const Uuid kTx = *Uuid::parse("0d740002-d26f-4dbb-95e8-a4f5c55c57a9");
const PeripheralId kCap = *PeripheralId::parse("aa:bb:cc:dd:ee:01");
const PeripheralId kOther = *PeripheralId::parse("aa:bb:cc:dd:ee:02");

template <class T>
T run(asio::awaitable<T> work) {
  return vx_ble_core::core_block_on(std::move(work));
}

bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

Bytes image(std::size_t n) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131) >> 3);
  return v;
}

Bytes ble_frame(const pb::BleApp& m) {
  auto payload = proto::eeg_cap::encode(m);
  Bytes f = {'V', 'L', 'T', 'R', 2, 11, static_cast<std::uint8_t>(payload.size()),
             static_cast<std::uint8_t>(payload.size() >> 8), 1, 2, 0};
  f.insert(f.end(), payload.begin(), payload.end());
  auto crc = proto::crc16_modbus(f);
  f.push_back(static_cast<std::uint8_t>(crc));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  return f;
}

// The radio module behind the in-memory central: it reassembles the host's frames from the
// write chunks with a parser of its own (a chunk of another write inside a frame breaks that
// frame's checksum, and the frame is lost), and answers OTA commands through notifications.
struct RadioModule {
  std::shared_ptr<MemoryCentral> world;
  proto::MsgParser parser{"radio", proto::MsgType::EEGCap};
  async::BroadcastReceiver<proto::DeviceMessage> decoded = [this] {
    parser.set_broadcast_only(true);
    return parser.subscribe();
  }();
  std::mutex mutex;
  std::vector<pb::AppBle> got;
  Bytes assembled;
  std::size_t notifications = 0;
  bool answer = true;
  std::function<void(std::size_t write_no)> on_chunk;  // called per write chunk, before parsing
  std::size_t chunks = 0;

  void write(const MemoryCentral::Write& w) {
    std::vector<Bytes> replies;
    std::function<void(std::size_t)> chunk_hook;
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex);
      n = ++chunks;
      chunk_hook = on_chunk;
      parser.receive_data(w.data);
      for (auto r = decoded.try_recv(); r.status == async::RecvStatus::Value; r = decoded.try_recv()) {
        const pb::AppBle* m = r->message.app2ble();
        if (!m) continue;
        got.push_back(*m);
        if (answer && m->ota_cfg) replies.push_back(reply(*m->ota_cfg));
      }
      notifications += replies.size();
    }
    if (chunk_hook) chunk_hook(n);
    for (auto& f : replies) EXPECT_TRUE(world->notify(w.id, kRx, f));
  }

  Bytes reply(const pb::OtaConfig& c) {
    using S = pb::OtaState;
    pb::BleApp m;
    if (c.cmd == pb::OtaCmd::OTA_START) {
      m.ota_resp = pb::OtaConfigResp{S::DOWNLOADING, 0};
    } else if (c.cmd == pb::OtaCmd::OTA_REBOOT) {
      m.ota_resp = pb::OtaConfigResp{S::REBOOTED, 0};
    } else {
      assembled.insert(assembled.end(), c.ota_data->data.begin(), c.ota_data->data.end());
      m.ota_resp = c.ota_data->finished ? pb::OtaConfigResp{S::DOWNLOAD_FINISHED, 0}
                                        : pb::OtaConfigResp{S::DOWNLOADING, static_cast<std::uint32_t>(assembled.size())};
    }
    return ble_frame(m);
  }
};

MemoryCentral::PeripheralSpec cap_spec(PeripheralId id) {
  MemoryCentral::PeripheralSpec s;
  s.id = id;
  s.properties = PeripheralProperties{"Cap", -42, {kService}};
  s.characteristics = {{kRx, kService, kNotify, {}}, {kTx, kService, kWrite | kWriteWithoutResponse, {}}};
  return s;
}

class BleDfu : public ::testing::Test {
 protected:
  void SetUp() override {
    dfu::set_dfu_inactivity_timeout(5s);  // a lost frame fails the test in seconds
    world = MemoryCentral::create();
    world->set_adapters({"hci0 (memory)"});
    world->add_peripheral(cap_spec(kCap));
    world->add_peripheral(cap_spec(kOther));
    radio = std::make_shared<RadioModule>();
    radio->world = world;
    world->on_write([r = radio](const MemoryCentral::Write& w) { r->write(w); });
    set_manager_factory(world->factory());
    vx_ble_core::received_data_callback().set([this](std::string, Bytes) { received.fetch_add(1); });
    ASSERT_TRUE(run(init_adapter()));
    run(connect_ble(kCap.to_string()));
    ASSERT_TRUE(eventually([&] { return has_notification_listener(kCap.to_string()); }));

    dir = std::filesystem::temp_directory_path() / ("ble_dfu_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ota = (dir / "radio.ota").string();
    std::ofstream(ota, std::ios::binary).write(reinterpret_cast<const char*>(image(4000).data()), 4000);
  }
  void TearDown() override {
    world->on_write(nullptr);
    world->end_all();
    EXPECT_TRUE(eventually([&] { return !has_notification_listener(kCap.to_string()); }));
    vx_ble_core::received_data_callback().clear();
    set_manager_factory(nullptr);
    dfu::set_dfu_inactivity_timeout(60s);
    std::filesystem::remove_all(dir);
  }
  void expect_all_ended() {
    EXPECT_TRUE(eventually([] { return dfu::dfu_tasks_running() == 0; })) << dfu::dfu_tasks_running() << " tasks";
    EXPECT_EQ(dfu::dfu_in_progress(), 0u);
  }

  // A transfer the radio does not answer (it stays in Starting), once its OTA_START is out.
  using Outcome = std::shared_ptr<std::optional<Expected<void, std::string>>>;
  vx_ble_core::TaskHandle start_unanswered(Outcome out) {
    radio->answer = false;
    auto task = vx_ble_core::core_spawn([](std::string id, std::string path, Outcome out) -> asio::awaitable<void> {
      out->emplace(co_await dfu::ble_start_dfu(id, path));
    }(kCap.to_string(), ota, std::move(out)));
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(radio->mutex);
      return radio->got.size() == 1;
    }));
    return task;
  }
  // The transfer ended as its link dropped, all of it; the radio answers from now on.
  void expect_ended_by_the_drop(const Outcome& out) {
    ASSERT_TRUE(out->has_value());
    ASSERT_FALSE(**out);
    EXPECT_EQ((*out)->error(), "BLE DFU failed: DFU 流程错误，状态: Error");
    expect_all_ended();
    std::lock_guard lock(radio->mutex);
    radio->answer = true;
  }

  std::shared_ptr<MemoryCentral> world;
  std::shared_ptr<RadioModule> radio;
  std::atomic<std::size_t> received{0};
  std::filesystem::path dir;
  std::string ota;
};

TEST_F(BleDfu, CompletesFromNotificationsWithWholeFramesBesideARadioCommand) {
  // Mid-way through a data frame's chunks a radio command is sent: it must wait for the whole
  // frame, or the module loses one of the two.
  radio->on_chunk = [id = kCap.to_string()](std::size_t n) {
    if (n != 45) return;
    vx_ble_core::core_spawn([](std::string id) -> asio::awaitable<void> {
      (void)co_await send_ble_command(std::move(id), device_info_request());
    }(id));
  };
  auto r = run(dfu::ble_start_dfu(kCap.to_string(), ota));
  ASSERT_TRUE(r) << r.error();

  std::lock_guard lock(radio->mutex);
  EXPECT_EQ(radio->assembled, image(4000));
  // OTA_START, ceil(4000 / 180) data frames, OTA_REBOOT and the command, each decoded whole.
  ASSERT_EQ(radio->got.size(), 1u + 23u + 1u + 1u);
  std::uint32_t last = 0;
  std::size_t commands = 0;
  for (const auto& m : radio->got) {
    if (m.device_info_req) {
      ++commands;
      continue;
    }
    EXPECT_GT(m.msg_id, last) << "OTA frames out of order";
    last = m.msg_id;
  }
  EXPECT_EQ(commands, 1u);
  EXPECT_TRUE(eventually([&] { return received.load() == radio->notifications; }))
      << "the received-data callback still gets every notification";
  expect_all_ended();
}

TEST_F(BleDfu, RefusesABusyOrUnconnectedPeripheralAndCancellationFreesIt) {
  radio->answer = false;  // stays in Starting
  auto task = vx_ble_core::core_spawn([](std::string id, std::string path) -> asio::awaitable<void> {
    (void)co_await dfu::ble_start_dfu(id, path);
  }(kCap.to_string(), ota));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(radio->mutex);
    return radio->got.size() == 1;  // OTA_START is out
  }));
  struct Case {
    std::string id;
    std::string error;
  };
  for (const auto& c : {Case{kCap.to_string(), "BLE DFU failed: DFU already in progress"},
                        Case{"AA:BB:CC:DD:EE:01", "BLE DFU failed: DFU already in progress"},
                        Case{kOther.to_string(), "BLE DFU failed: No active connection"},
                        Case{"bogus", "BLE DFU failed: No active connection"}}) {
    auto r = run(dfu::ble_start_dfu(c.id, ota));
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error) << c.id;
  }
  task.abort();
  EXPECT_EQ(task.wait_for(5s), async::TaskOutcome::Cancelled);
  expect_all_ended();  // the read loop held the tap

  {
    std::lock_guard lock(radio->mutex);
    radio->answer = true;
    radio->assembled.clear();
  }
  auto again = run(dfu::ble_start_dfu(kCap.to_string(), ota));
  EXPECT_TRUE(again) << "the peripheral is free again: " << again.error();
}

TEST_F(BleDfu, ADisconnectEndsTheTransferAtOnceAndARetryIsAccepted) {
  dfu::set_dfu_inactivity_timeout(3600s);  // only the disconnect can end it in time
  auto result = std::make_shared<Outcome::element_type>();
  auto task = start_unanswered(result);
  run(disconnect_ble(kCap.to_string()));
  ASSERT_EQ(task.wait_for(30s), async::TaskOutcome::Completed);
  expect_ended_by_the_drop(result);

  run(connect_ble(kCap.to_string()));
  ASSERT_TRUE(eventually([&] { return has_notification_listener(kCap.to_string()); }));
  auto again = run(dfu::ble_start_dfu(kCap.to_string(), ota));
  EXPECT_TRUE(again) << again.error();
}

TEST_F(BleDfu, AQuickReconnectAfterADropStillEndsTheTransfer) {
  // The received-data callback is busy when the link drops, and the app connects again as soon
  // as it hears of the drop: the new link's listener takes over while the old one still delivers.
  dfu::set_dfu_inactivity_timeout(3600s);  // only the drop can end it in time
  struct Hold {
    std::mutex mutex;
    std::condition_variable cv;
    bool busy = false, open = false;
    std::vector<int> states;
  };
  auto hold = std::make_shared<Hold>();
  vx_ble_core::received_data_callback().set([hold](std::string, Bytes) {
    std::unique_lock lock(hold->mutex);
    hold->busy = true;
    hold->cv.notify_all();
    hold->cv.wait(lock, [&] { return hold->open; });
  });
  vx_ble_core::connection_state_callback().set([hold](std::string, std::uint8_t v) {
    std::lock_guard lock(hold->mutex);
    hold->states.push_back(v);
  });
  auto has = [&](auto pred) {
    return eventually([&] {
      std::lock_guard lock(hold->mutex);
      return pred(*hold);
    });
  };
  auto result = std::make_shared<Outcome::element_type>();
  auto task = start_unanswered(result);
  ASSERT_TRUE(world->notify(kCap, kRx, {0}));
  ASSERT_TRUE(has([](Hold& h) { return h.busy; }));
  run(disconnect_ble(kCap.to_string()));
  ASSERT_TRUE(has([](Hold& h) { return h.states == std::vector<int>{2, 3}; }));
  run(connect_ble(kCap.to_string()));
  {
    std::lock_guard lock(hold->mutex);
    hold->open = true;
    hold->cv.notify_all();
  }
  const auto outcome = task.wait_for(10s);
  vx_ble_core::connection_state_callback().clear();
  if (outcome != async::TaskOutcome::Completed) {
    task.abort();
    (void)task.wait_for(5s);
    FAIL() << "the transfer outlived its link";
  }
  expect_ended_by_the_drop(result);
  auto again = run(dfu::ble_start_dfu(kCap.to_string(), ota));
  EXPECT_TRUE(again) << again.error();
}

}  // namespace

namespace {

// Holds the central's event listener on a scan report until released: events behind it wait.
struct ListenerHold {
  std::mutex mutex;
  std::condition_variable cv;
  bool held = false, open = false;
  int passes = 0;
  void pass() {
    std::unique_lock lock(mutex);
    held = true;
    ++passes;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// A transfer ends with its link even when the link's end is handled only after the next link is
// up (the central's listener behind on a scan callback that takes its time, the received-data
// callback busy so the old link's notification listener outlives it). Two ways the app gets there:
// its own disconnect and connect at once, or a connect right after a drop it has not heard of yet.
TEST_F(BleDfu, AReconnectBeforeTheDropIsReportedStillEndsTheTransfer) {
  struct Case {
    const char* name;
    bool app_disconnects;  // else the peripheral drops
    std::vector<int> states;  // reported from the transfer's start on
  };
  for (const auto& c : {Case{"disconnect_ble, connect_ble", true, {2, 0, 1}},
                        Case{"drop, connect_ble", false, {0, 1}}}) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(radio->mutex);
      radio->got.clear();
      radio->assembled.clear();
    }
    dfu::set_dfu_inactivity_timeout(3600s);  // only the end of its link can end it in time
    auto hold = std::make_shared<ListenerHold>();
    vx_ble_core::scan_result_callback().set([hold](vx_ble_core::ScanResult) { hold->pass(); });
    ASSERT_TRUE(start_scan_with_uuids({}));
    CentralEvent adv;
    adv.kind = CentralEvent::Kind::ManufacturerData;
    adv.id = kOther;
    adv.manufacturer_data = {{0x4C56, {1, 0}}};
    world->emit(adv);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(hold->mutex);
      return hold->held;
    }));
    auto states = std::make_shared<std::pair<std::mutex, std::vector<int>>>();
    vx_ble_core::connection_state_callback().set([states](std::string, std::uint8_t v) {
      std::lock_guard lock(states->first);
      states->second.push_back(v);
    });
    auto busy = std::make_shared<ListenerHold>();
    vx_ble_core::received_data_callback().set([busy](std::string, Bytes) { busy->pass(); });

    auto result = std::make_shared<Outcome::element_type>();
    auto task = start_unanswered(result);
    ASSERT_TRUE(world->notify(kCap, kRx, {0}));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(busy->mutex);
      return busy->held;
    }));
    if (c.app_disconnects) {
      run(disconnect_ble(kCap.to_string()));
    } else {
      auto p = run(get_central()->peripheral(kCap));
      ASSERT_TRUE(p);
      ASSERT_TRUE(run((*p)->disconnect()));
    }
    run(connect_ble(kCap.to_string()));
    busy->release();
    hold->release();
    const auto outcome = task.wait_for(10s);
    // Once a report behind the old link's end has passed, that end has been handled: it is not
    // reported over the new link.
    world->emit(adv);
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(hold->mutex);
      return hold->passes == 2;
    }));
    stop_scan();
    vx_ble_core::connection_state_callback().clear();
    {
      std::lock_guard lock(states->first);
      EXPECT_EQ(states->second, c.states);
    }
    if (outcome != async::TaskOutcome::Completed) {
      task.abort();
      (void)task.wait_for(5s);
      ADD_FAILURE() << "the transfer outlived its link";
      continue;
    }
    expect_ended_by_the_drop(result);
    // The new link's own tap is open: a transfer on it runs to the end.
    vx_ble_core::received_data_callback().clear();
    auto again = run(dfu::ble_start_dfu(kCap.to_string(), ota));
    EXPECT_TRUE(again) << again.error();
  }
}

}  // namespace
