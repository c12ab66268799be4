// Firmware transfers to the main controller of the simulated cap (a separate Python process
// that checks every command with python3-protobuf and hashlib), over the real TCP link.
#include "async/runtime.hpp"
#include "dfu/dfu_flag.hpp"
#include "dfu/dfu_manager.hpp"
#include "dfu/dfu_run.hpp"
#include "dfu/tcp_dfu.hpp"
#include "eeg_cap/data.hpp"
#include "proto/msg_parser.hpp"
#include "support/sim_process.hpp"
#include "utils/logging.hpp"
#include "utils/tcp_client.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace {
using namespace std::chrono_literals;
using namespace vx_dodo_sdk;
using dfu::DfuState;
using log::Level;
using sim_support::SimProcess;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kLinkTarget = "vx_dodo_sdk::utils::tcp_client";

std::shared_ptr<async::Runtime> rt() {
  static auto r = [] {
    async::Runtime::Options o;
    o.workers = 4;
    return async::Runtime::create(o);
  }();
  return r;
}
template <class T>
T run(asio::awaitable<T> a) {
  return rt()->block_on(std::move(a));
}
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// What the hooks saw: state strings and progress percentages.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> states;
  std::vector<float> pcts;
  // Called with each state as it is recorded, on the transfer's thread (set before a transfer).
  std::function<void(const std::string&)> on_state;
  Seen() {
    dfu::set_dfu_state_callback([this](DfuState s) {
      std::lock_guard lock(mutex);
      states.emplace_back(dfu::dfu_state_string(s));
      if (on_state) on_state(states.back());
    });
    dfu::set_dfu_progress_callback([this](const dfu::DfuProgress& p) {
      std::lock_guard lock(mutex);
      pcts.push_back(p.pct);
    });
  }
  ~Seen() {
    dfu::set_dfu_state_callback(nullptr);
    dfu::set_dfu_progress_callback(nullptr);
  }
  std::vector<std::string> state_list() {
    std::lock_guard lock(mutex);
    return states;
  }
  bool has(const std::string& s) {
    auto v = state_list();
    return std::find(v.begin(), v.end(), s) != v.end();
  }
};

class DfuSim : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("dfu_sim_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    for (auto& c : clients_) disconnect(c);
    EXPECT_TRUE(eventually([] { return dfu::dfu_tasks_running() == 0; })) << dfu::dfu_tasks_running();
    EXPECT_EQ(dfu::dfu_in_progress(), 0u);
    utils::set_tcp_read_timeout(5000ms);
    dfu::set_dfu_inactivity_timeout(60s);
    std::filesystem::remove_all(dir_);
  }
  // An image file of `n` bytes; returns (path, its SHA-256).
  std::pair<std::string, std::string> image(std::size_t n, int seed = 1) {
    Bytes v(n);
    std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed);
    for (auto& b : v) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
    auto p = (dir_ / ("fw" + std::to_string(seed) + ".ota")).string();
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(n));
    return {p, dfu::sha256_hex(v)};
  }
  // Connected with the application's own receive task on a real parser, as the clients do.
  utils::SharedTcpClient connect(const SimProcess& sim) {
    auto client = std::make_shared<async::AsyncLocked<utils::TcpClient>>(
        utils::TcpClient(*utils::TcpClient::parse_address("127.0.0.1"), sim.port()));
    EXPECT_TRUE(run([](utils::SharedTcpClient c) -> asio::awaitable<bool> {
      proto::MsgParser parser("app", proto::MsgType::EEGCap);
      auto g = co_await c->lock();
      co_return (co_await g->start_data_stream(std::move(parser))).has_value();
    }(client)));
    clients_.push_back(client);
    return client;
  }
  static void disconnect(const utils::SharedTcpClient& c) {
    run([](utils::SharedTcpClient c) -> asio::awaitable<void> {
      auto g = co_await c->lock();
      (void)co_await g->tcp_disconnect();
    }(c));
  }
  // The application starts its stream again: an ended connection is dropped, a new one made.
  static bool restart_stream(const utils::SharedTcpClient& c) {
    return run([](utils::SharedTcpClient c) -> asio::awaitable<bool> {
      proto::MsgParser parser("app", proto::MsgType::EEGCap);
      auto g = co_await c->lock();
      co_return (co_await g->start_data_stream(std::move(parser))).has_value();
    }(c));
  }
  static bool reader_ended(const utils::SharedTcpClient& c) {
    return run([](utils::SharedTcpClient c) -> asio::awaitable<bool> { co_return (co_await c->lock())->reader_ended(); }(c));
  }
  static Expected<void, std::string> start(const utils::SharedTcpClient& c, const std::string& path) {
    return run(dfu::tcp_start_dfu(c, path));
  }
  static bool logged(log::CaptureScope& cap, std::string_view target, Level level, const std::string& text) {
    auto m = cap.messages(target, level);
    return std::find(m.begin(), m.end(), text) != m.end();
  }

  std::filesystem::path dir_;
  std::vector<utils::SharedTcpClient> clients_;
};

TEST_F(DfuSim, TransfersTheImageExactly) {
  Seen seen;
  SimProcess sim;
  auto client = connect(sim);
  auto [path, sha] = image(100 * 1024 + 17);
  log::CaptureScope cap;
  ASSERT_TRUE(start(client, path));
  auto done = sim.wait_for_line("ota rebooted ");
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, "ota rebooted " + sha + " 102417");
  EXPECT_TRUE(eventually([&] { return seen.has("Completed"); }));
  EXPECT_EQ(seen.state_list(), (std::vector<std::string>{"Starting", "Transferring", "TransferFinished", "Rebooting",
                                                         "Completed"}));
  EXPECT_FALSE(sim.wait_for_line("ota violation", 0ms)) << sim.lines().front();
  EXPECT_TRUE(logged(cap, kLinkTarget, Level::Info, "Starting TCP DFU..."));
}

TEST_F(DfuSim, ServesRepeatedAndOutOfOrderOffsets) {
  Seen seen;
  SimProcess sim({"--ota-fault", "repeat"});
  auto client = connect(sim);
  auto [path, sha] = image(5000);
  ASSERT_TRUE(start(client, path));
  auto done = sim.wait_for_line("ota rebooted ");
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, "ota rebooted " + sha + " 5000");
  EXPECT_FALSE(sim.wait_for_line("ota violation", 0ms)) << "the same bytes again";
  EXPECT_TRUE(eventually([&] { return seen.has("Completed"); }));
  auto states = seen.state_list();
  EXPECT_EQ(std::count(states.begin(), states.end(), "Transferring"), 1);
}

TEST_F(DfuSim, AnOffsetAtTheEndRebootsAtOnce) {
  Seen seen;
  SimProcess sim({"--ota-fault", "end-offset"});
  auto client = connect(sim);
  ASSERT_TRUE(start(client, image(3000).first));
  EXPECT_TRUE(eventually([&] { return seen.has("Completed"); }));
  EXPECT_FALSE(seen.has("TransferFinished"));
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.pcts.back(), 100.0f);
}

TEST_F(DfuSim, AbortThenSilenceEndsAtTheLimit) {
  dfu::set_dfu_inactivity_timeout(1500ms);  // a busy machine never stretches a step to it
  SimProcess sim({"--ota-fault", "abort"});
  auto client = connect(sim);
  log::CaptureScope cap;
  ASSERT_TRUE(start(client, image(3000).first));
  EXPECT_TRUE(eventually([&] {
    return logged(cap, kLinkTarget, Level::Error, "Failed to start TCP DFU: DFU 流程错误，状态: Error");
  }));
  EXPECT_TRUE(logged(cap, "vx_dodo_sdk::dfu::dfu_manager", Level::Warn, "OTA状态: 5"));
  EXPECT_TRUE(logged(cap, "vx_dodo_sdk::dfu::dfu_manager", Level::Error, "DFU 响应超时，状态: Transferring"));
  EXPECT_EQ(dfu::dfu_in_progress(), 0u);
}

TEST_F(DfuSim, OtherRepliesAreLoggedAndChangeNothing) {
  Seen seen;
  SimProcess sim({"--ota-fault", "battery"});
  auto client = connect(sim);
  log::CaptureScope cap;
  ASSERT_TRUE(start(client, image(3000).first));
  EXPECT_TRUE(eventually([&] { return seen.has("Completed"); }));
  EXPECT_TRUE(logged(cap, "vx_dodo_sdk::dfu::dfu_manager", Level::Info, "recv: {\"hwInfo\":{\"batLevel\":42}}"));
  EXPECT_EQ(seen.state_list().size(), 5u);
}

TEST_F(DfuSim, EegBesideTheTransferIsHandledOnce) {
  std::mutex mutex;
  std::map<std::uint32_t, int> handled;  // sample counter -> times through the handler
  eeg_cap::set_device_message_observer([&](const std::string&, const proto::eeg_cap::EegCapMessage& m) {
    if (auto* main = m.mcu2app(); main && main->eeg && main->eeg->data && main->eeg->data->sample_1) {
      std::lock_guard lock(mutex);
      ++handled[main->eeg->data->sample_1->timestamp];
    }
  });
  Seen seen;
  SimProcess sim({"--stream"});
  auto client = connect(sim);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(start(client, image(60000, round).first));
    ASSERT_TRUE(eventually([&] {
      auto s = seen.state_list();
      return std::count(s.begin(), s.end(), "Completed") == round + 1;
    }));
    // "Completed" is told while the run still tidies up and holds its claim on the cap.
    ASSERT_TRUE(eventually([] { return dfu::dfu_tasks_running() == 0; }));
  }
  // EEG after the transfers still goes through, once.
  std::size_t before = 0;
  {
    std::lock_guard lock(mutex);
    before = handled.size();
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return handled.size() >= before + 5;
  }));
  eeg_cap::set_device_message_observer(nullptr);
  std::lock_guard lock(mutex);
  ASSERT_GT(handled.size(), 5u);
  for (auto& [counter, times] : handled) EXPECT_EQ(times, 1) << "sample " << counter;
}

// Whether a read timed out while the link still waited for the transfers: looked at as the
// `count`-th transfer finishes sending, while it still holds the link waiting. Afterwards an idle
// link may time out as usual, which a busy machine may well let happen before a later look.
struct TimeoutsWhileWaiting {
  TimeoutsWhileWaiting(Seen& seen, const log::CaptureScope& cap, int count) : seen(seen) {
    std::lock_guard lock(seen.mutex);
    seen.on_state = [this, &cap, count](const std::string& s) {
      if (s != "TransferFinished" || ++finished != count) return;
      const auto warns = cap.messages(kLinkTarget, Level::Warn);
      std::lock_guard l(mutex);
      timed_out = std::find(warns.begin(), warns.end(), "TCP read timeout occurred") != warns.end();
    };
  }
  ~TimeoutsWhileWaiting() {
    std::lock_guard lock(seen.mutex);
    seen.on_state = nullptr;
  }
  std::optional<bool> result() {
    std::lock_guard l(mutex);
    return timed_out;
  }
  Seen& seen;
  int finished = 0;  // on the transfers' threads, under the Seen's lock
  std::mutex mutex;
  std::optional<bool> timed_out;
};

TEST_F(DfuSim, SilenceWhileTransferringKeepsTheLinkOpen) {
  Seen seen;
  SimProcess sim({"--ota-silence", "0.7"});
  auto client = connect(sim);
  log::CaptureScope cap;
  TimeoutsWhileWaiting timeouts(seen, cap, 1);
  ASSERT_TRUE(start(client, image(20000).first));
  // Short from the transfer's first reads on: set before, a busy machine could let the idle link
  // time out before the transfer began.
  utils::set_tcp_read_timeout(200ms);
  EXPECT_TRUE(eventually([&] { return seen.has("Completed"); }));
  EXPECT_TRUE(logged(cap, kLinkTarget, Level::Debug, "MCU DFU in progress, continue waiting for data"));
  EXPECT_EQ(timeouts.result(), false);
}

TEST_F(DfuSim, CapThatClosesAfterTheRebootCommandEndsAsUnfinished) {
  // Long enough that a busy machine never stretches a step of the transfer to it.
  dfu::set_dfu_inactivity_timeout(1500ms);
  Seen seen;
  SimProcess sim({"--ota-fault", "close-after-reboot"});
  auto client = connect(sim);
  log::CaptureScope cap;
  ASSERT_TRUE(start(client, image(3000).first));
  EXPECT_TRUE(eventually([&] {
    return logged(cap, kLinkTarget, Level::Error, "Failed to start TCP DFU: DFU 流程未完成，状态: Rebooting");
  }));
  EXPECT_FALSE(seen.has("Error"));
}

TEST_F(DfuSim, ATransferEndsWithItsLink) {
  // Far beyond every wait here: only the link's end can end these transfers in time.
  dfu::set_dfu_inactivity_timeout(3600s);
  struct Row {
    const char* name;
    std::vector<std::string> sim_args;
    const char* disconnect_at;  // the client disconnects once the transfer is in this state
    const char* outcome;  // the run's end, as logged
    const char* last_state;
  };
  const Row rows[] = {
      {"the client disconnects", {"--ota-silence", "3600"}, "Transferring",
       "Failed to start TCP DFU: DFU 流程错误，状态: Error", "Error"},
      // The transfer holds the silent link open through the reboot, and lets go when told.
      {"the client disconnects while the cap reboots", {"--ota-reboot-delay", "3600"}, "Rebooting",
       "Failed to start TCP DFU: DFU 流程未完成，状态: Rebooting", "Rebooting"},
      {"the cap closes mid-transfer", {"--ota-fault", "close-mid-transfer"}, nullptr,
       "Failed to start TCP DFU: DFU 流程错误，状态: Error", "Error"},
      // A cap that reboots may close its link as it goes: unfinished, not an error.
      {"the cap closes on the reboot command", {"--ota-fault", "close-after-reboot"}, nullptr,
       "Failed to start TCP DFU: DFU 流程未完成，状态: Rebooting", "Rebooting"},
      // Its last answer was read before its close: the transfer completes.
      {"the cap closes after REBOOTED", {"--ota-fault", "close-after-rebooted"}, nullptr, nullptr, "Completed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Seen seen;
    SimProcess sim(row.sim_args);
    auto client = connect(sim);
    log::CaptureScope cap;
    ASSERT_TRUE(start(client, image(20000).first));
    if (row.disconnect_at) {
      ASSERT_TRUE(eventually([&] { return seen.has(row.disconnect_at); }));
      disconnect(client);
    }
    ASSERT_TRUE(eventually([&] {
      auto states = seen.state_list();
      return !states.empty() && states.back() == row.last_state;
    }));
    EXPECT_TRUE(eventually([] { return dfu::dfu_tasks_running() == 0; })) << dfu::dfu_tasks_running();
    EXPECT_EQ(dfu::dfu_in_progress(), 0u);
    if (row.outcome) {
      EXPECT_TRUE(eventually([&] { return logged(cap, kLinkTarget, Level::Error, row.outcome); }));
    } else {
      EXPECT_TRUE(logged(cap, "vx_dodo_sdk::dfu::dfu_manager", Level::Info, "DFU 流程成功完成"));
    }
    // The connection is free for the next transfer once the application has connected again.
    ASSERT_TRUE(restart_stream(client));
    auto again = start(client, image(20000, 2).first);
    EXPECT_TRUE(again) << again.error();
    disconnect(client);
  }
}

// A cap takes longer to come back from its reboot than the link's read timeout. The link is read
// on for as long as the transfer waits on it, bounded by the transfer's own inactivity limit;
// once the transfer is over, the next silence ends the reader as a plain read timeout.
TEST_F(DfuSim, ASlowRebootIsWaitedForUpToTheInactivityLimit) {
  struct Row {
    const char* name;
    const char* reboot_delay;  // seconds from the reboot command to REBOOTED
    std::chrono::milliseconds inactivity;
    const char* run_end;  // the run's last word, target dfu_manager
  };
  const Row rows[] = {
      {"REBOOTED 2 s after the reboot command", "2", 15s, "DFU 流程成功完成"},
      {"REBOOTED never comes", "3600", 2500ms, "DFU 流程未完成，当前状态: Rebooting"},
      // Too late for the transfer: read by the reader it held, then of no effect.
      {"REBOOTED just after the inactivity limit", "4", 2500ms, "DFU 流程未完成，当前状态: Rebooting"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dfu::set_dfu_inactivity_timeout(row.inactivity);
    Seen seen;
    SimProcess sim({"--ota-reboot-delay", row.reboot_delay});
    auto client = connect(sim);
    log::CaptureScope cap;
    // Short from the first answer on: the transfer's start comes before OTA_START goes out, so the
    // idle link's pending read still has the long limit.
    {
      std::lock_guard lock(seen.mutex);
      seen.on_state = [](const std::string& s) {
        if (s == "Starting") utils::set_tcp_read_timeout(1000ms);
      };
    }
    ASSERT_TRUE(start(client, image(20000).first));
    const bool ended = eventually(
        [&] { return logged(cap, "vx_dodo_sdk::dfu::dfu_manager", Level::Off, row.run_end); }, row.inactivity + 10s);
    EXPECT_TRUE(ended);
    if (!ended) {
      disconnect(client);
      continue;
    }
    // Then, with the transfer gone, the link times out as it always has.
    EXPECT_TRUE(eventually([&] { return reader_ended(client); }));
    EXPECT_TRUE(eventually([] { return dfu::dfu_tasks_running() == 0; })) << dfu::dfu_tasks_running();
    EXPECT_EQ(dfu::dfu_in_progress(), 0u);
    std::vector<std::string> order;
    for (const auto& e : cap.entries()) {
      if (e.message == row.run_end || e.message == "TCP read timeout occurred") order.push_back(e.message);
    }
    EXPECT_EQ(order, (std::vector<std::string>{row.run_end, "TCP read timeout occurred"}));
    EXPECT_TRUE(logged(cap, kLinkTarget, Level::Debug, "MCU DFU in progress, continue waiting for data"));
    EXPECT_FALSE(seen.has("Error"));
    {
      std::lock_guard lock(seen.mutex);
      seen.on_state = nullptr;
    }
    utils::set_tcp_read_timeout(5000ms);
    // The transfer let the connection go: the next one starts once the application reconnects.
    ASSERT_TRUE(restart_stream(client));
    auto again = start(client, image(20000, 2).first);
    EXPECT_TRUE(again) << again.error();
    disconnect(client);
  }
}

TEST_F(DfuSim, OneCapFinishingFirstKeepsTheOtherLinkWaiting) {
  Seen seen;
  SimProcess quick;
  SimProcess slow({"--ota-silence", "1.0"});
  auto a = connect(quick);
  auto b = connect(slow);
  log::CaptureScope cap;
  TimeoutsWhileWaiting timeouts(seen, cap, 2);
  ASSERT_TRUE(start(b, image(20000, 2).first));
  ASSERT_TRUE(start(a, image(3000, 3).first));
  utils::set_tcp_read_timeout(200ms);  // from the transfers' first reads on
  ASSERT_TRUE(quick.wait_for_line("ota rebooted "));
  auto done = slow.wait_for_line("ota rebooted ", 15s);
  ASSERT_TRUE(done) << "the slow cap's link survived its silence after the quick one finished";
  EXPECT_TRUE(eventually([&] { return timeouts.result().has_value(); }));
  EXPECT_EQ(timeouts.result(), false);
  EXPECT_TRUE(eventually([&] {
    auto s = seen.state_list();
    return std::count(s.begin(), s.end(), "Completed") == 2;
  }));
}

}  // namespace
