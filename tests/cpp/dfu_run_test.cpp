// Firmware transfer runs against in-memory caps: how every kind of end leaves the process
// (no transfer task running, no busy count), the inactivity limit per state, refusals, and the
// BLE run over an in-memory link.
#include "async/runtime.hpp"
#include "dfu/ble_dfu.hpp"
#include "dfu/dfu_flag.hpp"
#include "dfu/dfu_run.hpp"
#include "dfu/tcp_dfu.hpp"
#include "proto/crc16.hpp"
#include "proto/eeg_cap/codec.hpp"
#include "proto/eeg_cap/eeg_cap_message.hpp"
#include "utils/logging.hpp"
#include "utils/tcp_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace {
using namespace std::chrono_literals;
using namespace vx_dodo_sdk;
using dfu::DfuState;
using log::Level;
namespace pb = vx_dodo_sdk::generated::eeg_cap_proto;
using Bytes = std::vector<std::uint8_t>;
using Result = Expected<void, std::string>;

// One runtime with four workers, made on the first call and shared by every test in this file.
std::shared_ptr<async::Runtime> rt() {
  static auto r = [] {
    async::Runtime::Options o;
    o.workers = 4;
    return async::Runtime::create(o);
  }();
  return r;
}
// Drives an awaitable to completion on the shared runtime, blocking the test thread, and returns
// its value.
template <class T>
T run(asio::awaitable<T> a) {
  return rt()->block_on(std::move(a));
}

// Polls `f` up to 500 times with 10 ms pauses, so a condition has about five seconds to become
// true; returns false if it never does.
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Deterministic image: byte i is the low 8 bits of (i*131)>>3, so i=1 gives 16, i=2 gives 32 and
// i=16 gives 262, kept as 6. Calling it again with the same size reproduces the bytes the cap must
// have received.
Bytes image(std::size_t n) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131) >> 3);
  return v;
}

// Nothing of a transfer is left once it has ended.
void expect_all_ended() {
  // The task count can lag behind the run's result, so it is polled; the busy count is then
  // checked once.
  EXPECT_TRUE(eventually([] { return dfu::dfu_tasks_running() == 0; })) << dfu::dfu_tasks_running() << " tasks";
  EXPECT_EQ(dfu::dfu_in_progress(), 0u);
}

// Scoped inactivity limit: set for the test, and put back to 60 s when the scope ends so later
// tests see that value.
struct Timeout {
  explicit Timeout(std::chrono::milliseconds t) { dfu::set_dfu_inactivity_timeout(t); }
  ~Timeout() { dfu::set_dfu_inactivity_timeout(60s); }
};

// A scripted cap that answers on a message broadcast. `script` gets each OtaConfig the host
// sent and returns the answers; the default drives a transfer to its end.
struct MemCap {
  using Script = std::function<std::vector<pb::OtaConfigResp>(const pb::OtaConfig&, MemCap&)>;
  // `capacity` sizes the broadcast ring the answers pass through; a small ring lets a slow reader
  // fall behind.
  explicit MemCap(std::size_t capacity = 65536) : out(capacity) {}

  async::BroadcastSender<proto::DeviceMessage> out;
  std::mutex mutex;
  Bytes assembled;
  // Every OtaConfig the host sent, in order, guarded by `mutex` like `assembled`.
  std::vector<pb::OtaConfig> got;
  Script script = normal;

  // Any config that is neither OTA_START nor OTA_REBOOT is taken as a data chunk, so its ota_data
  // must be present. A middle chunk is answered with the new total size as the offset.
  static std::vector<pb::OtaConfigResp> normal(const pb::OtaConfig& c, MemCap& cap) {
    using S = pb::OtaState;
    if (c.cmd == pb::OtaCmd::OTA_START) return {{S::DOWNLOADING, 0}};
    if (c.cmd == pb::OtaCmd::OTA_REBOOT) return {{S::REBOOTED, 0}};
    cap.assembled.insert(cap.assembled.end(), c.ota_data->data.begin(), c.ota_data->data.end());
    if (c.ota_data->finished) return {{S::DOWNLOAD_FINISHED, 0}, {S::REBOOTING, 0}};
    return {{S::DOWNLOADING, static_cast<std::uint32_t>(cap.assembled.size())}};
  }

  // Records the config and runs the script under the lock. The replies are broadcast after the
  // lock is released, each wrapped as a MainApp ota_resp from device "mem".
  void answer(const pb::OtaConfig& cfg) {
    std::vector<pb::OtaConfigResp> replies;
    {
      std::lock_guard lock(mutex);
      got.push_back(cfg);
      replies = script(cfg, *this);
    }
    for (auto& r : replies) {
      pb::MainApp m;
      m.ota_resp = r;
      out.send(proto::DeviceMessage{"mem", proto::eeg_cap::EegCapMessage(std::move(m))});
    }
  }
  // Send hook for the manager. It skips the 11-byte header and the 2-byte CRC trailer, parses with
  // header bytes 8 and 9, and answers on the sender's thread before returning. A frame that does
  // not parse fails the test.
  dfu::DfuSendFn send_fn() {
    return [this](Bytes frame) {
      auto msg = proto::eeg_cap::parse_message(frame[8], frame[9], std::span(frame).subspan(11, frame.size() - 13));
      ASSERT_TRUE(msg.has_value());
      answer(*msg->app2mcu()->ota_cfg);
    };
  }

  // Subscribes before the run starts, so replies broadcast during the first send are not missed,
  // then blocks until run_dfu returns.
  Result transfer(std::size_t size, std::vector<std::string>* states = nullptr) {
    dfu::DfuManager m(true);
    m.set_send_fn(send_fn());
    auto stream = out.subscribe();
    auto shared = std::make_shared<async::AsyncLocked<dfu::DfuManager>>(std::move(m));
    return run(dfu::run_dfu(shared, image(size), dfu::MessageSource(std::move(stream)), dfu::TransferParts{}));
  }
};

// Collects state names from the global state callback while the object lives. The destructor
// removes the callback so later transfers do not write into a destroyed log.
struct StateLog {
  std::mutex mutex;
  std::vector<std::string> states;
  StateLog() {
    dfu::set_dfu_state_callback([this](DfuState s) {
      std::lock_guard lock(mutex);
      states.emplace_back(dfu::dfu_state_string(s));
    });
  }
  ~StateLog() { dfu::set_dfu_state_callback(nullptr); }
  // Copies under the lock, because the callback runs on the transfer's threads.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return states;
  }
};

TEST(DfuRun, CompletesAndLeavesNothingBehind) {
  StateLog states;
  log::CaptureScope cap;
  MemCap mem;
  // The watcher reads only the latest state, so the cap answers the reboot command only once it
  // has seen TransferFinished: on a busy machine Rebooting could replace it first.
  bool watcher_saw_it = false;
  mem.script = [&](const pb::OtaConfig& c, MemCap& m) -> std::vector<pb::OtaConfigResp> {
    using S = pb::OtaState;
    if (c.cmd == pb::OtaCmd::OTA_REBOOT) {
      // Waits up to about five seconds, inside the cap's lock, for the completion record before
      // answering the reboot.
      watcher_saw_it = eventually([&] { return cap.contains("DFU 传输完成！"); });
      return {{S::REBOOTING, 0}, {S::REBOOTED, 0}};
    }
    auto replies = MemCap::normal(c, m);
    if (c.ota_data && c.ota_data->finished) replies.resize(1);  // DOWNLOAD_FINISHED alone
    return replies;
  };
  // 3000 bytes; the reassembled data must equal the image byte for byte.
  auto r = mem.transfer(3000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(mem.assembled, image(3000));
  EXPECT_EQ(states.get(), (std::vector<std::string>{"Starting", "Transferring", "TransferFinished", "Rebooting",
                                                    "Completed"}));
  EXPECT_TRUE(cap.contains("DFU 流程成功完成"));
  EXPECT_TRUE(watcher_saw_it) << "a watcher runs with a state hook";
  expect_all_ended();
}

TEST(DfuRun, LagAlwaysEndsAsAnError) {
  log::CaptureScope cap;
  // Repeated 100 times: the error must come on every run, not only when the timing happens to drop
  // answers.
  for (int i = 0; i < 100; ++i) {
    // Ten answers at once into a ring of four: the read loop loses some and must say so.
    MemCap mem(4);
    // Only OTA_START is answered, with ten NONE states; no other command ever gets a reply.
    mem.script = [](const pb::OtaConfig& c, MemCap&) {
      return c.cmd == pb::OtaCmd::OTA_START ? std::vector<pb::OtaConfigResp>(10, {pb::OtaState::NONE, 0})
                                            : std::vector<pb::OtaConfigResp>{};
    };
    auto r = mem.transfer(2000);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error(), "DFU 流程错误，状态: Error") << "run " << i;
  }
  EXPECT_TRUE(cap.contains("状态为 Error，退出循环"));
  const auto errors = cap.messages("vx_dodo_sdk::dfu::dfu_manager", Level::Error);
  // At least one parse failure recorded by the manager must start with the Lagged marker.
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](auto& e) { return e.rfind("解析消息失败: Lagged(", 0) == 0; }));
  expect_all_ended();
}

TEST(DfuRun, InactivityEndsEachStateItsWay) {
  Timeout limit(150ms);
  using S = pb::OtaState;
  struct Row {
    const char* name;
    MemCap::Script script;
    const char* result;
    const char* logged;  // the record that tells why
  };
  // Builds a script that answers only OTA_START with the given replies and stays silent
  // afterwards, so each row stops in the state its replies reach.
  auto on_start = [](std::vector<pb::OtaConfigResp> r) {
    return [r](const pb::OtaConfig& c, MemCap&) { return c.cmd == pb::OtaCmd::OTA_START ? r : std::vector<pb::OtaConfigResp>{}; };
  };
  // The abort row is recognised by the logged OTA state number rather than by a timeout record.
  // The rebooting row ends as unfinished, not as an error.
  const Row rows[] = {
      {"silent", on_start({}), "DFU 流程错误，状态: Error", "DFU 响应超时，状态: Starting"},
      {"one chunk", on_start({{S::DOWNLOADING, 0}}), "DFU 流程错误，状态: Error", "DFU 响应超时，状态: Transferring"},
      {"finished", on_start({{S::DOWNLOAD_FINISHED, 0}}), "DFU 流程错误，状态: Error",
       "DFU 响应超时，状态: TransferFinished"},
      {"abort", on_start({{S::ABORT, 0}}), "DFU 流程错误，状态: Error", "OTA状态: 5"},
      {"rebooting", on_start({{S::REBOOTING, 0}}), "DFU 流程未完成，状态: Rebooting", "DFU 流程未完成，当前状态: Rebooting"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh capture per row, so a record from an earlier row cannot satisfy the check.
    log::CaptureScope cap;
    MemCap mem;
    mem.script = row.script;
    auto r = mem.transfer(2000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.result);
    EXPECT_TRUE(cap.contains(row.logged));
    expect_all_ended();
  }
}

TEST(DfuRun, EachAnswerRestartsTheInactivityLimit) {
  Timeout limit(600ms);
  MemCap mem;
  // Every answer comes 60 ms late: the whole transfer takes longer than the limit, while each
  // answer leaves a busy machine half a second to spare.
  mem.script = [](const pb::OtaConfig& c, MemCap& cap) {
    auto replies = MemCap::normal(c, cap);
    // The script returns nothing, so answer() broadcasts nothing; the real replies come from a
    // detached thread after the delay.
    std::thread([&cap, replies] {
      std::this_thread::sleep_for(60ms);
      for (auto& r : replies) {
        pb::MainApp m;
        m.ota_resp = r;
        cap.out.send(proto::DeviceMessage{"mem", proto::eeg_cap::EegCapMessage(std::move(m))});
      }
    }).detach();
    return std::vector<pb::OtaConfigResp>{};
  };
  // 7168 bytes of image.
  auto r = mem.transfer(512 * 14);
  ASSERT_TRUE(r) << r.error();
  expect_all_ended();
}

TEST(DfuRun, HostDirectionAndOtherRepliesAreOnlyLogged) {
  log::CaptureScope cap;
  MemCap mem;
  // Before the normal answers to OTA_START, the cap broadcasts a host-direction AppMain and a
  // MainApp that carries only a battery level. The run must log both and still complete.
  mem.script = [](const pb::OtaConfig& c, MemCap& cap) {
    if (c.cmd == pb::OtaCmd::OTA_START) {
      pb::AppMain echo;
      echo.msg_id = 5;
      cap.out.send(proto::DeviceMessage{"mem", proto::eeg_cap::EegCapMessage(std::move(echo))});
      pb::MainApp battery;
      battery.hw_info.emplace();
      battery.hw_info->bat_level = 87;
      cap.out.send(proto::DeviceMessage{"mem", proto::eeg_cap::EegCapMessage(std::move(battery))});
    }
    return MemCap::normal(c, cap);
  };
  ASSERT_TRUE(mem.transfer(2000));
  EXPECT_TRUE(cap.contains("收到非 DFU 消息，跳过处理"));
  // Other device replies are logged as the message's JSON.
  EXPECT_TRUE(cap.contains("recv: {\"hwInfo\":{\"batLevel\":87}}"));
  expect_all_ended();
}

// ---- the TCP setup against a loopback peer that never answers -------------------------------

struct Peer {
  // The zeroed address asks for port 0 on loopback, so the kernel picks a free port; getsockname
  // reads the chosen port back.
  Peer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Peer() {
    for (int c : conns) ::close(c);
    ::close(fd);
  }
  // A client aimed at this peer and already connected. The peer accepts the connection but writes
  // only when a test does.
  utils::SharedTcpClient connected_client() {
    auto client = std::make_shared<async::AsyncLocked<utils::TcpClient>>(
        utils::TcpClient(*utils::TcpClient::parse_address("127.0.0.1"), port));
    connect(client);
    return client;
  }
  // Connects anew, after a disconnect or a connection that ended.
  void connect(const utils::SharedTcpClient& client) {
    // An ended connection is dropped first, so the same client can connect again after its link
    // was lost.
    EXPECT_TRUE(run([](utils::SharedTcpClient c) -> asio::awaitable<bool> {
      auto g = co_await c->lock();
      (void)co_await g->drop_ended_connection();
      co_return (co_await g->tcp_connect()).has_value();
    }(client)));
    pollfd p{fd, POLLIN, 0};
    // Waits up to 5 s for the client's connection and keeps the accepted socket; end_connection
    // needs at least one kept socket.
    if (::poll(&p, 1, 5000) == 1) conns.push_back(::accept(fd, nullptr, nullptr));
  }
  // The cap ends the newest connection: an orderly close, or a reset.
  void end_connection(bool reset) {
    // A zero linger time makes close reset the connection instead of ending it in order.
    if (reset) {
      linger l{1, 0};
      ::setsockopt(conns.back(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(conns.back());
    conns.pop_back();
  }
  int fd;
  std::uint16_t port;
  // Accepted sockets, oldest first; end_connection acts on the newest.
  std::vector<int> conns;
};

class DfuTcpSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    // A per-process directory, so test processes running side by side do not share files.
    dir_ = std::filesystem::temp_directory_path() / ("dfu_run_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ota_ = (dir_ / "fw.ota").string();
    auto img = image(4000);
    // fw.ota holds 4000 bytes of the image. small.ota holds its first 1024 bytes, which both start
    // calls refuse as too small.
    std::ofstream(ota_, std::ios::binary).write(reinterpret_cast<const char*>(img.data()), 4000);
    small_ = (dir_ / "small.ota").string();
    std::ofstream(small_, std::ios::binary).write(reinterpret_cast<const char*>(img.data()), 1024);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Returns once tcp_start_dfu resolves; after a success the transfer goes on in the background.
  static Result start(utils::SharedTcpClient c, std::string path) { return run(dfu::tcp_start_dfu(std::move(c), std::move(path))); }
  static void disconnect(const utils::SharedTcpClient& c) {
    run([](utils::SharedTcpClient c) -> asio::awaitable<void> {
      auto g = co_await c->lock();
      (void)co_await g->tcp_disconnect();
    }(c));
  }
  std::filesystem::path dir_;
  std::string ota_, small_;
};

TEST_F(DfuTcpSetup, RefusesWhatCannotWork) {
  Peer peer;
  // A client that is made but never connected.
  auto never = std::make_shared<async::AsyncLocked<utils::TcpClient>>(
      utils::TcpClient(*utils::TcpClient::parse_address("127.0.0.1"), peer.port));
  const std::string missing = (dir_ / "missing.ota").string();
  struct Row {
    utils::SharedTcpClient client;
    std::string path;
    std::string error;
  };
  // Every row uses the unconnected client, so the errors show the file's existence and size are
  // checked before the connection.
  const Row rows[] = {
      {never, missing, "OTA file does not exist: " + missing},
      {never, small_, "File size is too small"},
      {never, ota_, "No active connection"},
  };
  for (const auto& row : rows) {
    auto r = start(row.client, row.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.error);
  }
  // Refusals spawn no transfer task.
  EXPECT_EQ(dfu::dfu_tasks_running(), 0u) << "nothing started";
}

TEST_F(DfuTcpSetup, OneTransferPerConnectionUntilItEnds) {
  // Both runs must still be waiting while the second starts: a limit a busy machine cannot reach
  // between the steps below.
  Timeout limit(1s);
  Peer peer;
  auto a = peer.connected_client();
  auto b = peer.connected_client();
  log::CaptureScope cap;
  ASSERT_TRUE(start(a, ota_));
  // The run goes on in the background: it reaches Starting a moment after the start resolved.
  EXPECT_TRUE(eventually([] { return dfu::dfu_in_progress() == 1; }));
  // The same connection while its run is still waiting: refused.
  auto again = start(a, ota_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "DFU already in progress");
  ASSERT_TRUE(start(b, ota_)) << "another connection is another target";
  EXPECT_TRUE(eventually([] { return dfu::dfu_in_progress() == 2; }));
  // The peer never answers: both end at the limit, as errors, and free their connections.
  EXPECT_TRUE(eventually([&] {
    auto e = cap.messages("vx_dodo_sdk::utils::tcp_client", Level::Error);
    return std::count(e.begin(), e.end(), "Failed to start TCP DFU: DFU 流程错误，状态: Error") == 2;
  }));
  expect_all_ended();
  // Once both runs have ended, the freed connection takes a new transfer. That transfer also times
  // out against the silent peer, so the task count must fall back to zero.
  ASSERT_TRUE(start(a, ota_));
  EXPECT_TRUE(eventually([&] { return dfu::dfu_tasks_running() == 0; }));
  // Ends both connections with the test.
  for (auto* c : {&a, &b}) disconnect(*c);
}

TEST_F(DfuTcpSetup, ALinkThatEndsEndsTheTransferAndFreesTheConnection) {
  Timeout limit(3600s);  // only the link's end can end these transfers in time
  enum class End { Disconnect, PeerCloses, PeerResets };
  // Each way the link can end gets its own peer and client.
  for (End how : {End::Disconnect, End::PeerCloses, End::PeerResets}) {
    SCOPED_TRACE(static_cast<int>(how));
    Peer peer;  // never answers: the transfers stay in Starting
    auto client = peer.connected_client();
    log::CaptureScope cap;
    ASSERT_TRUE(start(client, ota_));
    ASSERT_TRUE(eventually([] { return dfu::dfu_in_progress() == 1; }));
    if (how == End::Disconnect) {
      disconnect(client);
      // The disconnect waited for the transfer living on the connection.
      EXPECT_EQ(dfu::dfu_in_progress(), 0u);
    } else {
      // Read by the transfer alone (no application stream here): not a lost chunk.
      ASSERT_EQ(::write(peer.conns.back(), "?", 1), 1);
      // An orderly close or a reset, depending on the row.
      peer.end_connection(how == End::PeerResets);
    }
    EXPECT_TRUE(eventually([&] {
      auto e = cap.messages("vx_dodo_sdk::utils::tcp_client", Level::Error);
      return std::count(e.begin(), e.end(), "Failed to start TCP DFU: DFU 流程错误，状态: Error") == 1;
    }));
    // The run records the link's end together with the state it was in.
    EXPECT_TRUE(cap.contains("DFU 连接已断开，状态: Starting"));
    // Ending the link must not show up as a failed send.
    for (const auto& e : cap.messages("vx_dodo_sdk::utils::tcp_client", Level::Error)) {
      EXPECT_EQ(e.rfind("Failed to send message", 0), std::string::npos) << e;
    }
    expect_all_ended();
    // Without a reconnect, the ended link refuses a new transfer.
    auto gone = start(client, ota_);
    ASSERT_FALSE(gone) << "started on a link that has ended";
    EXPECT_EQ(gone.error(), "No active connection");

    // After the reconnect, the same client starts again, and the disconnect ends that transfer
    // well within the long limit.
    peer.connect(client);
    auto again = start(client, ota_);
    EXPECT_TRUE(again) << again.error();
    disconnect(client);
    expect_all_ended();
  }
}

// ---- BLE over an in-memory link -------------------------------------------------------------

// A BLE link whose peripheral is a scripted radio module: written frames are answered through
// the notification taps, as the real link would hand notifications over.
struct MemBle : dfu::BleDfuLink {
  std::mutex mutex;
  // One broadcast sender per peripheral id, each made on first use.
  std::map<std::string, async::BroadcastSender<Bytes>> taps;
  // Only p1 counts as connected; tap refuses any other id.
  std::set<std::string> connected{"p1"};
  Bytes assembled;
  std::vector<Bytes> written;
  // When false, written frames are recorded but never answered.
  bool answer = true;

  // Wraps an encoded BleApp as a notification. The 11-byte header holds the payload length low
  // byte first at offsets 6 and 7. The CRC-16/MODBUS over header and payload follows, low byte
  // first.
  static Bytes ble_frame(const pb::BleApp& m) {
    auto payload = proto::eeg_cap::encode(m);
    Bytes f = {'V', 'L', 'T', 'R', 2, 11, static_cast<std::uint8_t>(payload.size()),
               static_cast<std::uint8_t>(payload.size() >> 8), 1, 2, 0};
    f.insert(f.end(), payload.begin(), payload.end());
    auto crc = proto::crc16_modbus(f);
    f.push_back(static_cast<std::uint8_t>(crc));
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    return f;
  }
  // Makes a sender with room for 64 frames for an unseen id. Callers hold `mutex`, because the map
  // is shared between threads.
  async::BroadcastSender<Bytes>& sender(const std::string& id) {
    return taps.try_emplace(id, 64).first->second;
  }
  void notify(const std::string& id, const Bytes& bytes) {
    std::lock_guard lock(mutex);
    sender(id).send(bytes);
  }
  // Subscribes to the peripheral's notifications, or returns nothing for an unconnected one, which
  // the start reports as no active connection.
  std::optional<Tap> tap(const std::string& id) override {
    std::lock_guard lock(mutex);
    if (!connected.count(id)) return std::nullopt;
    return sender(id).subscribe();
  }
  // Records every written frame, then answers OTA configs on the peripheral's tap. Unlike MemCap's
  // default, the reboot gets REBOOTED alone and the last chunk gets DOWNLOAD_FINISHED alone.
  asio::awaitable<void> write(const std::string& id, Bytes frame) override {
    auto msg = proto::eeg_cap::parse_message(frame[8], frame[9], std::span(frame).subspan(11, frame.size() - 13));
    {
      std::lock_guard lock(mutex);
      written.push_back(frame);
    }
    // Frames that do not parse, or are not addressed to the radio module, are only recorded.
    if (!answer || !msg || !msg->app2ble()) co_return;
    const auto& c = *msg->app2ble()->ota_cfg;
    std::vector<pb::OtaConfigResp> replies;
    using S = pb::OtaState;
    if (c.cmd == pb::OtaCmd::OTA_START) {
      replies = {{S::DOWNLOADING, 0}};
    } else if (c.cmd == pb::OtaCmd::OTA_REBOOT) {
      replies = {{S::REBOOTED, 0}};
    } else {
      assembled.insert(assembled.end(), c.ota_data->data.begin(), c.ota_data->data.end());
      replies = c.ota_data->finished ? std::vector<pb::OtaConfigResp>{{S::DOWNLOAD_FINISHED, 0}}
                                     : std::vector<pb::OtaConfigResp>{{S::DOWNLOADING, static_cast<std::uint32_t>(assembled.size())}};
    }
    for (auto& r : replies) {
      pb::BleApp m;
      m.ota_resp = r;
      notify(id, ble_frame(m));
    }
  }
  // Receivers subscribed across all taps; zero means the transfer has let go of its subscription.
  std::size_t tap_count() {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (auto& [id, s] : taps) n += s.receiver_count();
    return n;
  }
};

class DfuBle : public DfuTcpSetup {
 protected:
  // The in-memory link is installed as the BLE link for each DfuBle test and removed before the
  // temporary files.
  void SetUp() override {
    DfuTcpSetup::SetUp();
    link_ = std::make_shared<MemBle>();
    dfu::set_ble_dfu_link(link_);
  }
  void TearDown() override {
    dfu::set_ble_dfu_link(nullptr);
    DfuTcpSetup::TearDown();
  }
  std::shared_ptr<MemBle> link_;
};

TEST_F(DfuBle, CompletesFromNotificationsWithWholeFramesInOrder) {
  // The whole transfer to p1, using the 4000-byte file.
  auto r = run(dfu::ble_start_dfu("p1", ota_));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(link_->assembled, image(4000));
  // 1 start, ceil(4000 / 180) chunks, 1 reboot, each a whole frame with rising ids.
  ASSERT_EQ(link_->written.size(), 1u + 23u + 1u);
  // Ids must rise strictly from frame to frame, the first being above zero.
  std::uint32_t last = 0;
  for (const auto& f : link_->written) {
    auto m = proto::eeg_cap::parse_message(f[8], f[9], std::span(f).subspan(11, f.size() - 13));
    ASSERT_TRUE(m && m->app2ble());
    EXPECT_GT(m->app2ble()->msg_id, last);
    last = m->app2ble()->msg_id;
  }
  // The run's subscription to p1 is released after it returns.
  EXPECT_TRUE(eventually([&] { return link_->tap_count() == 0; }));
  expect_all_ended();
}

TEST_F(DfuBle, RefusesWhatCannotWork) {
  // The BLE start prefixes file errors with a load failure, unlike the TCP start.
  auto missing = run(dfu::ble_start_dfu("p1", (dir_ / "none.ota").string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to load OTA file: Failed to open file: No such file or directory (os error 2)");
  auto small = run(dfu::ble_start_dfu("p1", small_));
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), "Failed to load OTA file: File size is too small");
  // p2 is not in the link's connected set, so tap refuses it.
  auto unconnected = run(dfu::ble_start_dfu("p2", ota_));
  ASSERT_FALSE(unconnected);
  EXPECT_EQ(unconnected.error(), "BLE DFU failed: No active connection");
}

TEST_F(DfuBle, CancellingTheTransferCleansUpAndFreesThePeripheral) {
  link_->answer = false;  // stays in Starting
  // The first transfer runs in the background on the runtime; its result is discarded because the
  // task is aborted.
  auto task = rt()->spawn([](std::string path) -> asio::awaitable<void> {
    (void)co_await dfu::ble_start_dfu("p1", path);
  }(ota_));
  // One subscriber means the transfer is reading p1's notifications and holds the peripheral.
  ASSERT_TRUE(eventually([&] { return link_->tap_count() == 1; }));
  auto busy = run(dfu::ble_start_dfu("p1", ota_));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "BLE DFU failed: DFU already in progress");
  // The abort must end the task as Cancelled within 5 s and release both the tap and the busy
  // count.
  task.abort();
  EXPECT_EQ(task.wait_for(5s), async::TaskOutcome::Cancelled);
  EXPECT_TRUE(eventually([&] { return link_->tap_count() == 0; }));
  expect_all_ended();
  // Answers again, so the next transfer can complete.
  link_->answer = true;
  EXPECT_TRUE(run(dfu::ble_start_dfu("p1", ota_))) << "the peripheral is free again";
}

}  // namespace
