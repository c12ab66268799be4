// The TCP link against a loopback server run by the test itself.
#include "async/runtime.hpp"
#include "async/time.hpp"
#include "dfu/dfu_flag.hpp"
#include "utils/logging.hpp"
#include "utils/tcp_client.hpp"
#include "utils/tcp_commands.hpp"
#include "vx_ble_core/runtime.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace {
using namespace std::chrono_literals;
using namespace vx_dodo_sdk;
using utils::Bytes;
using utils::TcpClient;
using utils::TcpExitReason;
using Level = log::Level;
constexpr std::string_view kTarget = "vx_dodo_sdk::utils::tcp_client";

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

// A blocking loopback server: one listening socket, accepted connections as plain fds.
class Server {
 public:
  explicit Server(bool v6 = false) : v6_(v6) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ok_ = ok_ && ::listen(fd_, 8) == 0;
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
  }
  ~Server() {
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  TcpClient client() const { return TcpClient(*TcpClient::parse_address(v6_ ? "::1" : "127.0.0.1"), port_); }

  int accept(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return -1;
    int c = ::accept(fd_, nullptr, nullptr);
    conns_.push_back(c);
    return c;
  }
  static void send(int c, const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
      auto n = ::send(c, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  // Reads until `want` bytes arrived, the peer closed, or 5 s passed. Sets *eof on a close.
  static Bytes recv(int c, std::size_t want, bool* eof = nullptr) {
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      std::uint8_t buf[65536];
      auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        if (eof) *eof = n == 0;
        break;
      }
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  static void reset(int c) {
    linger l{1, 0};  // close with RST
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(c, SHUT_RD);
    ::close(c);
  }
  void close(int c) {
    ::close(c);
    conns_.erase(std::remove(conns_.begin(), conns_.end(), c), conns_.end());
  }

 private:
  bool v6_;
  bool ok_ = false;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> conns_;
};

// What the receive task fed to its parser.
struct Fed {
  std::mutex m;
  std::condition_variable cv;
  Bytes bytes;
  bool wait_for_size(std::size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 5s, [&] { return bytes.size() >= n; });
  }
};
struct RecordingParser {
  std::shared_ptr<Fed> fed;
  void receive_data(std::span<const std::uint8_t> b) {
    std::lock_guard l(fed->m);
    fed->bytes.insert(fed->bytes.end(), b.begin(), b.end());
    fed->cv.notify_all();
  }
};

// Exit reasons reported through the process-wide hook.
struct Exits {
  std::mutex m;
  std::condition_variable cv;
  std::vector<TcpExitReason> seen;
  Exits() {
    utils::set_tcp_exit_callback([this](TcpExitReason r) {
      std::lock_guard l(m);
      seen.push_back(r);
      cv.notify_all();
    });
  }
  ~Exits() { utils::set_tcp_exit_callback(nullptr); }
  std::vector<TcpExitReason> wait(std::size_t n, std::chrono::milliseconds t = 5000ms) {
    std::unique_lock l(m);
    cv.wait_for(l, t, [&] { return seen.size() >= n; });
    return seen;
  }
};

asio::awaitable<bool> connect(TcpClient* c) { co_return (co_await c->tcp_connect()).has_value(); }
asio::awaitable<std::string> send_error(TcpClient* c, Bytes b) {
  auto r = co_await c->tcp_send(b);
  co_return r ? std::string() : r.error().text;
}
asio::awaitable<std::string> disconnect(TcpClient* c) {
  auto r = co_await c->tcp_disconnect();
  co_return r ? std::string() : r.error();
}
asio::awaitable<void> listen(TcpClient* c, std::shared_ptr<Fed> fed) {
  c->start_listen(RecordingParser{std::move(fed)});
  co_return;
}

std::vector<std::string> tcp_messages(const log::CaptureScope& cap, Level level) {
  return cap.messages(kTarget, level);
}
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Whether the peer has bytes waiting on `c` (a write to it has begun), within 5 s.
bool readable(int c) {
  pollfd p{c, POLLIN, 0};
  return ::poll(&p, 1, 5000) == 1;
}

// Runs `work` as a task and gives it 5 s: its result, or nullopt (and an aborted task) when it
// has not finished by then. `fail` is done first in that case: whatever unblocks the work.
template <class T>
std::optional<T> within_deadline(asio::awaitable<T> work, const std::function<void()>& fail = [] {}) {
  auto out = std::make_shared<std::optional<T>>();
  auto task = rt()->spawn([](asio::awaitable<T> w, std::shared_ptr<std::optional<T>> o) -> asio::awaitable<void> {
    o->emplace(co_await std::move(w));
  }(std::move(work), out));
  if (task.wait_for(5s) == async::TaskOutcome::Completed) return *out;
  fail();
  task.abort();
  task.wait_for(5s);
  return std::nullopt;
}

asio::awaitable<std::string> locked_send(utils::SharedTcpClient c, Bytes b) {
  auto g = co_await c->lock();
  auto r = co_await g->tcp_send(b);
  co_return r ? std::string() : r.error().text;
}
asio::awaitable<std::string> command(utils::SharedTcpClient c, Bytes b) {
  auto r = co_await utils::send_command_future(std::move(c), 1, std::move(b));
  co_return r ? std::string() : r.error();
}
asio::awaitable<std::string> disconnect_command(utils::SharedTcpClient c) {
  auto r = co_await utils::disconnect_future(std::move(c));
  co_return r ? std::string() : r.error();
}
asio::awaitable<bool> start_stream(utils::SharedTcpClient c, std::shared_ptr<Fed> fed) {
  RecordingParser parser{std::move(fed)};
  auto g = co_await c->lock();
  co_return (co_await g->start_data_stream(std::move(parser))).has_value();
}
utils::SharedTcpClient shared_client(const Server& server) {
  return std::make_shared<async::AsyncLocked<TcpClient>>(server.client());
}
utils::SharedTcpClient copy_of(const utils::SharedTcpClient& c) {
  return run([](utils::SharedTcpClient c) -> asio::awaitable<utils::SharedTcpClient> {
    co_return (co_await c->lock())->share_connection();
  }(c));
}

TEST(TcpLink, ConnectRefusedLeavesBothSlotsEmptyAndTheListenerWaiting) {
  std::uint16_t dead_port;
  { Server s; dead_port = s.port(); }
  TcpClient client(*TcpClient::parse_address("127.0.0.1"), dead_port);
  log::CaptureScope cap;
  auto fed = std::make_shared<Fed>();
  run(listen(&client, fed));
  auto err = run([](TcpClient* c) -> asio::awaitable<std::string> {
    auto r = co_await c->tcp_connect();
    co_return r ? std::string() : r.error().text;
  }(&client));
  EXPECT_EQ(err, "Connection refused (os error 111)");
  EXPECT_EQ(run(send_error(&client, {1})), "No active connection");
  run(listen(&client, fed));
  EXPECT_TRUE(cap.contains("Aborted old parsing task in start_listen"));
  EXPECT_EQ(tcp_messages(cap, Level::Info), (std::vector<std::string>{fmt::format("Connecting to 127.0.0.1:{}", dead_port)}));
}

TEST(TcpLink, DeliversBytesInOrderAcrossArbitrarySplits) {
  Server server;
  auto client = server.client();
  auto fed = std::make_shared<Fed>();
  log::CaptureScope cap;
  run(listen(&client, fed));
  ASSERT_TRUE(run(connect(&client)));
  int c = server.accept();
  ASSERT_GE(c, 0);
  EXPECT_EQ(tcp_messages(cap, Level::Info),
            (std::vector<std::string>{fmt::format("Connecting to 127.0.0.1:{}", server.port()),
                                      fmt::format("Connected to 127.0.0.1:{}", server.port())}));
  // The receive task logs its start on its own thread, at any point of the sequence.
  auto debug = tcp_messages(cap, Level::Debug);
  auto started = std::find(debug.begin(), debug.end(), "Starting receive tcp data");
  ASSERT_NE(started, debug.end());
  debug.erase(started);
  EXPECT_EQ(debug, (std::vector<std::string>{"tcp data stream subscribe", "tcp start_listen done",
                                             "Connection established", "tcp enable_listening"}));
  Bytes all(300000);
  std::mt19937 rng(7);
  for (auto& b : all) b = static_cast<std::uint8_t>(rng());
  std::size_t off = 0;
  while (off < all.size()) {
    std::size_t n = std::min<std::size_t>(all.size() - off, 1 + rng() % 30000);
    Server::send(c, Bytes(all.begin() + off, all.begin() + off + n));
    off += n;
    if (rng() % 4 == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(fed->wait_for_size(all.size()));
  {
    std::lock_guard l(fed->m);
    EXPECT_TRUE(fed->bytes == all);
  }
  // Connecting again while connected changes nothing: no second connection, the same reader.
  ASSERT_TRUE(run(connect(&client)));
  EXPECT_TRUE(cap.contains("Connection already exists."));
  EXPECT_LT(server.accept(100), 0);
  Server::send(c, {1});
  ASSERT_TRUE(fed->wait_for_size(all.size() + 1));
  run(disconnect(&client));
}

TEST(TcpLink, ChunkWithoutReceiverIsLoggedAndLost) {
  Server server;
  auto client = server.client();
  log::CaptureScope cap;
  ASSERT_TRUE(run(connect(&client)));
  int c = server.accept();
  Server::send(c, {1, 2, 250});
  EXPECT_TRUE(eventually([&] { return cap.contains("Failed to send message: SendError([1, 2, 250])"); }));
  run(disconnect(&client));
}

TEST(TcpLink, OnlyLargeReadsAreLogged) {
  Server server;
  auto client = server.client();
  auto fed = std::make_shared<Fed>();
  run(listen(&client, fed));
  ASSERT_TRUE(run(connect(&client)));
  int c = server.accept();
  log::CaptureScope cap;
  // One send of up to 64 KiB arrives on loopback as one segment, hence as one read.
  Server::send(c, Bytes(20479, 1));
  ASSERT_TRUE(fed->wait_for_size(20479));
  Server::send(c, Bytes(20480, 2));
  ASSERT_TRUE(fed->wait_for_size(20479 + 20480));
  EXPECT_EQ(tcp_messages(cap, Level::Warn), std::vector<std::string>{"tcp read 20480 bytes"});
  run(disconnect(&client));
}

TEST(TcpLink, PeerCloseEndsTheReaderAndAnEndedConnectionCanBeReplaced) {
  Server server;
  auto client = server.client();
  auto fed = std::make_shared<Fed>();
  Exits exits;
  log::CaptureScope cap;
  run(listen(&client, fed));
  ASSERT_TRUE(run(connect(&client)));
  server.close(server.accept());
  EXPECT_EQ(exits.wait(1), std::vector<TcpExitReason>{TcpExitReason::Disconnected});
  EXPECT_TRUE(cap.contains("Connection closed by peer."));
  EXPECT_TRUE(eventually([&] { return client.reader_ended(); }));

  // Unchanged: connecting again on the stale client only says so.
  ASSERT_TRUE(run(connect(&client)));
  EXPECT_TRUE(cap.contains("Connection already exists."));
  // Starting the stream again drops the ended connection and really connects.
  ASSERT_TRUE(run([](TcpClient* c, std::shared_ptr<Fed> f) -> asio::awaitable<bool> {
    // A named parser: g++ 12 destroys an aggregate temporary inside a co_await expression twice.
    RecordingParser parser{std::move(f)};
    co_return (co_await c->start_data_stream(std::move(parser))).has_value();
  }(&client, fed)));
  EXPECT_TRUE(cap.contains(fmt::format("Dropping ended connection to 127.0.0.1:{}", server.port())));
  int c2 = server.accept();
  ASSERT_GE(c2, 0);
  Server::send(c2, {9, 8, 7});
  ASSERT_TRUE(fed->wait_for_size(3));
  EXPECT_FALSE(client.reader_ended());
  EXPECT_FALSE(run([](TcpClient* c) -> asio::awaitable<bool> { co_return co_await c->drop_ended_connection(); }(&client)))
      << "a live connection is left alone";
  run(disconnect(&client));
}

TEST(TcpLink, SilenceEndsTheReaderUnlessAFirmwareTransferRuns) {
  // What keeps the link waiting: a transfer to any cap exchanging data (the process-wide count),
  // or one that holds this very link (through its cap's reboot, when the count no longer does).
  for (bool by_hold : {false, true}) {
    SCOPED_TRACE(by_hold ? "a transfer holds this link" : "a transfer to any cap runs");
    Server server;
    Exits exits;
    auto client = server.client();
    log::CaptureScope cap;
    dfu::DfuBusyToken busy;
    busy.set(!by_hold);
    ASSERT_TRUE(run(connect(&client)));
    auto tap = client.connection_tap();
    std::optional<utils::ConnectionTap::Hold> hold;
    if (by_hold) hold.emplace(tap->hold());
    // Short from the next read on, once the link waits: the first read had the long limit.
    utils::set_tcp_read_timeout(150ms);
    Server::send(server.accept(), {1});
    EXPECT_TRUE(eventually([&] {
      auto d = cap.messages(kTarget, Level::Debug);
      return std::count(d.begin(), d.end(), "MCU DFU in progress, continue waiting for data") >= 3;
    }));
    EXPECT_FALSE(client.reader_ended());
    EXPECT_TRUE(exits.wait(1, 1ms).empty());
    EXPECT_FALSE(tap->ended());
    busy.set(false);
    hold.reset();
    EXPECT_EQ(exits.wait(1), std::vector<TcpExitReason>{TcpExitReason::Timeout});
    EXPECT_TRUE(cap.contains("TCP read timeout occurred"));
    EXPECT_TRUE(eventually([&] { return client.reader_ended(); }));
    // Nothing more comes on the connection: a transfer that would hold it now finds it ended.
    {
      auto late = tap->hold();
      EXPECT_FALSE(tap->subscribe().has_value());
    }
    run(disconnect(&client));
    utils::set_tcp_read_timeout(5000ms);
  }
}

TEST(TcpLink, ProductTimeoutIsFiveSeconds) {
  Server server;
  Exits exits;
  auto client = server.client();
  auto start = std::chrono::steady_clock::now();  // before the reader's first read begins
  ASSERT_TRUE(run(connect(&client)));
  server.accept();
  EXPECT_TRUE(exits.wait(1, 4000ms).empty());
  EXPECT_EQ(exits.wait(1, 3000ms), std::vector<TcpExitReason>{TcpExitReason::Timeout});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5000ms);
  run(disconnect(&client));
}

TEST(TcpLink, ResetPeerFailsTheReadAndTheShutdown) {
  Server server;
  Exits exits;
  auto client = server.client();
  log::CaptureScope cap;
  ASSERT_TRUE(run(connect(&client)));
  Server::reset(server.accept());
  EXPECT_EQ(exits.wait(1), std::vector<TcpExitReason>{TcpExitReason::ConnectionError});
  // The exit reason is reported before the warning is written.
  EXPECT_TRUE(eventually([&] { return cap.contains("Failed to read: Connection reset by peer (os error 104)"); }));
  EXPECT_TRUE(eventually([&] { return client.reader_ended(); }));
  EXPECT_EQ(run(disconnect(&client)), "TCP writer shutdown failed: Transport endpoint is not connected (os error 107)");
  EXPECT_TRUE(cap.contains("Writer shutdown error: Transport endpoint is not connected (os error 107)"));
  // The finished reader's handle was still stored: its abort is logged all the same.
  EXPECT_TRUE(cap.contains("Reading task aborted"));
  EXPECT_TRUE(cap.contains("Reader closed"));
  EXPECT_EQ(run(send_error(&client, {1})), "No active connection") << "the client is idle anyway";
}

TEST(TcpLink, ConcurrentSendsNeverInterleave) {
  Server server;
  auto shared = std::make_shared<async::AsyncLocked<TcpClient>>(server.client());
  ASSERT_TRUE(run([](utils::SharedTcpClient s) -> asio::awaitable<bool> {
    auto g = co_await s->lock();
    co_return (co_await g->tcp_connect()).has_value();
  }(shared)));
  int c = server.accept();
  constexpr int kSenders = 8, kFrames = 4;
  constexpr std::size_t kFrame = 100000;
  Bytes received;
  std::thread reader([&] { received = Server::recv(c, kSenders * kFrames * kFrame); });
  // Each sender uses its own share of the connection, so only the writer slot serialises them.
  std::vector<async::TaskHandle> tasks;
  for (int s = 0; s < kSenders; ++s) {
    auto copy = [&] {
      return run([](utils::SharedTcpClient sh) -> asio::awaitable<utils::SharedTcpClient> {
        auto g = co_await sh->lock();
        co_return g->share_connection();
      }(shared));
    }();
    tasks.push_back(rt()->spawn([](utils::SharedTcpClient cl, int id) -> asio::awaitable<void> {
      for (int f = 0; f < kFrames; ++f) {
        co_await utils::tcp_send_task(cl, Bytes(kFrame, static_cast<std::uint8_t>(id * kFrames + f)));
      }
    }(copy, s)));
  }
  for (auto& t : tasks) EXPECT_EQ(t.wait_for(10s), async::TaskOutcome::Completed);
  reader.join();
  ASSERT_EQ(received.size(), kSenders * kFrames * kFrame);
  std::vector<bool> seen(kSenders * kFrames, false);
  for (std::size_t off = 0; off < received.size(); off += kFrame) {
    auto v = received[off];
    EXPECT_TRUE(std::all_of(received.begin() + off, received.begin() + off + kFrame, [&](auto b) { return b == v; }))
        << "frame at " << off << " is not contiguous";
    seen[v] = true;
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));
  run([](utils::SharedTcpClient s) -> asio::awaitable<void> {
    auto g = co_await s->lock();
    co_await g->tcp_disconnect();
  }(shared));
}

TEST(TcpLink, DisconnectStopsTasksClosesTheSocketAndAllowsReconnect) {
  Server server;
  auto client = server.client();
  auto fed = std::make_shared<Fed>();
  const auto port = server.port();
  {
    log::CaptureScope cap;
    EXPECT_EQ(run(disconnect(&client)), "");
    EXPECT_EQ(tcp_messages(cap, Level::Info),
              (std::vector<std::string>{fmt::format("Disconnecting from 127.0.0.1:{}", port),
                                        fmt::format("Stopping TCP stream for 127.0.0.1:{}", port),
                                        fmt::format("TCP stream stopped for 127.0.0.1:{}", port)}));
  }
  run(listen(&client, fed));
  ASSERT_TRUE(run(connect(&client)));
  int c = server.accept();
  {
    log::CaptureScope cap;
    EXPECT_EQ(run(disconnect(&client)), "");
    auto all = cap.messages(kTarget);
    EXPECT_EQ(all, (std::vector<std::string>{fmt::format("Disconnecting from 127.0.0.1:{}", port), "Reading task aborted",
                                             "Parsing task aborted", fmt::format("Stopping TCP stream for 127.0.0.1:{}", port),
                                             "Reader closed", fmt::format("TCP stream stopped for 127.0.0.1:{}", port)}));
  }
  bool eof = false;
  Server::recv(c, 1, &eof);
  EXPECT_TRUE(eof) << "the cap sees the connection end";

  run(listen(&client, fed));
  ASSERT_TRUE(run(connect(&client)));
  int c2 = server.accept();
  Server::send(c2, {4, 5});
  ASSERT_TRUE(fed->wait_for_size(2));
  EXPECT_EQ(run(send_error(&client, {6})), "");
  EXPECT_EQ(Server::recv(c2, 1), Bytes{6});
  run(disconnect(&client));
}

TEST(TcpLink, SharedConnectionFeedsASecondParserAndSendsThroughTheCopy) {
  Server server;
  auto client = server.client();
  auto fed = std::make_shared<Fed>();
  run(listen(&client, fed));
  ASSERT_TRUE(run(connect(&client)));
  int c = server.accept();
  auto copy = client.share_connection();
  auto second = std::make_shared<async::AsyncLocked<RecordingParser>>(RecordingParser{std::make_shared<Fed>()});
  auto second_fed = run([](auto s) -> asio::awaitable<std::shared_ptr<Fed>> { co_return (co_await s->lock())->fed; }(second));
  auto feed = rt()->spawn(utils::run_tcp_parser_feed(client.subscribe_raw_data(), second));
  Server::send(c, {1, 2, 3});
  ASSERT_TRUE(fed->wait_for_size(3));
  ASSERT_TRUE(second_fed->wait_for_size(3));
  rt()->spawn(utils::tcp_send_task(copy, Bytes{42}));
  EXPECT_EQ(Server::recv(c, 1), Bytes{42});
  run(disconnect(&client));
  // The copy shares the slots: after the disconnect its sends find no connection, silently.
  log::CaptureScope cap;
  auto t = rt()->spawn(utils::tcp_send_task(copy, Bytes{43}));
  EXPECT_EQ(t.wait_for(5s), async::TaskOutcome::Completed);
  EXPECT_TRUE(cap.messages(kTarget).empty());
  feed.abort();
}

TEST(TcpLink, Ipv6LiteralIsConnectedAndShownInBrackets) {
  Server server(/*v6=*/true);
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  auto client = server.client();
  log::CaptureScope cap;
  ASSERT_TRUE(run(connect(&client)));
  ASSERT_GE(server.accept(), 0);
  EXPECT_EQ(tcp_messages(cap, Level::Info),
            (std::vector<std::string>{fmt::format("Connecting to ::1:{}", server.port()),
                                      fmt::format("Connected to [::1]:{}", server.port())}));
  run(disconnect(&client));
}

TEST(TcpLink, SendsAfterThePeerEndedTheConnectionFailAtOnceEveryTime) {
  const std::set<std::string> broken{"Broken pipe (os error 32)", "Connection reset by peer (os error 104)"};
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "peer reset" : "peer closed");
    Server server;
    auto client = server.client();
    ASSERT_TRUE(run(connect(&client)));
    int c = server.accept();
    if (reset) {
      Server::reset(c);
    } else {
      server.close(c);
    }
    ASSERT_TRUE(eventually([&] { return client.reader_ended(); })) << "the reader sees the end";
    // After a close, writes may still go into the socket's buffer until the peer's answer (a
    // reset) is in; from the first failure on, every send fails at once with the system's error.
    std::vector<std::string> errors;
    for (int i = 0; i < 100 && (errors.empty() || errors.back().empty()); ++i) {
      errors.push_back(within_deadline(send_error(&client, Bytes(100, 1))).value_or("hung"));
    }
    if (reset) {
      EXPECT_EQ(errors.size(), 1u) << "the reset was in before the first send";
    }
    for (int i = 0; i < 6; ++i) {
      errors.push_back(within_deadline(send_error(&client, Bytes(100, 1))).value_or("hung"));
    }
    for (auto it = errors.end() - 7; it != errors.end(); ++it) EXPECT_TRUE(broken.count(*it)) << *it;
    EXPECT_TRUE(within_deadline(disconnect(&client)).has_value());
    EXPECT_EQ(run(send_error(&client, {1})), "No active connection");
  }
}

TEST(TcpLink, DisconnectInterruptsAWriteToAPeerThatStoppedReading) {
  // The peer never reads: a 16 MiB write fills every buffer on the way and then waits for room.
  const Bytes big(16u << 20, 7);
  const std::string canceled = "Operation canceled (os error 125)";
  for (bool through_copy : {false, true}) {
    for (bool blocking : {false, true}) {
      SCOPED_TRACE(fmt::format("{} write, {} disconnect", through_copy ? "a copy's" : "the client's",
                               blocking ? "blocking" : "awaited"));
      Server server;
      auto shared = shared_client(server);
      ASSERT_TRUE(run(start_stream(shared, std::make_shared<Fed>())));
      int c = server.accept();
      ASSERT_GE(c, 0);
      auto unblock = [&] { Server::reset(c); };
      // The firmware update writes through a copy, holding the writer but not the client lock.
      auto written = std::make_shared<std::string>("not finished");
      auto write = rt()->spawn([](utils::SharedTcpClient target, Bytes b, bool copy,
                                  std::shared_ptr<std::string> out) -> asio::awaitable<void> {
        if (copy) {
          *out = co_await locked_send(std::move(target), std::move(b));
        } else {
          *out = co_await command(std::move(target), std::move(b));
        }
      }(through_copy ? copy_of(shared) : shared, big, through_copy, written));
      ASSERT_TRUE(readable(c)) << "the write has begun";
      // A command queued behind the stuck write must not take its place and get stuck in turn.
      // It is as large as the write: while the write waits, the kernel goes on moving bytes to
      // the peer's buffer and frees some room in ours, which a short command could fit into.
      auto queued_text = std::make_shared<std::string>("not finished");
      auto queued = rt()->spawn(
          [](utils::SharedTcpClient s, Bytes b, std::shared_ptr<std::string> out) -> asio::awaitable<void> {
            *out = co_await command(std::move(s), std::move(b));
          }(shared, big, queued_text));

      std::optional<std::string> disconnected;
      if (blocking) {
        auto done = std::make_shared<std::promise<std::string>>();
        auto result = done->get_future();
        std::thread t([shared, done] {
          auto r = utils::disconnect_blocking(shared);
          done->set_value(r ? std::string() : r.error());
        });
        if (result.wait_for(5s) == std::future_status::ready) {
          disconnected = result.get();
        } else {
          unblock();
        }
        t.join();
      } else {
        disconnected = within_deadline(disconnect_command(shared), unblock);
      }
      EXPECT_EQ(disconnected, std::optional<std::string>("")) << "the disconnect finished in time";
      ASSERT_EQ(write.wait_for(5s), async::TaskOutcome::Completed);
      EXPECT_EQ(*written, through_copy ? canceled : "Failed to send command to TCP server: " + canceled);
      ASSERT_EQ(queued.wait_for(5s), async::TaskOutcome::Completed);
      // Either it came before the disconnect (and met the full buffer) or after it.
      EXPECT_TRUE(*queued_text == "Failed to send command to TCP server: " + canceled ||
                  *queued_text == "Failed to send command to TCP server: No active connection")
          << *queued_text;
      EXPECT_EQ(run(locked_send(shared, {1})), "No active connection");
    }
  }
}

TEST(TcpLink, DisconnectCancelledHalfWayStillEndsTheConnection) {
  Server server;
  auto shared = shared_client(server);
  ASSERT_TRUE(run(start_stream(shared, std::make_shared<Fed>())));
  int c = server.accept();
  ASSERT_GE(c, 0);
  // A copy's write to a peer that does not read holds the writer, so the disconnect is still
  // inside its teardown (the reader already gone) when its awaitable is cancelled.
  auto write = rt()->spawn([](utils::SharedTcpClient copy) -> asio::awaitable<void> {
    (void)co_await locked_send(std::move(copy), Bytes(16u << 20, 7));
  }(copy_of(shared)));
  ASSERT_TRUE(readable(c));
  log::CaptureScope cap;
  auto disconnect = rt()->spawn([](utils::SharedTcpClient s) -> asio::awaitable<void> {
    (void)co_await disconnect_command(std::move(s));
  }(shared));
  ASSERT_TRUE(eventually([&] { return cap.contains("Reader closed"); }));
  disconnect.abort();
  EXPECT_NE(disconnect.wait_for(5s), async::TaskOutcome::Running);
  if (write.wait_for(5s) == async::TaskOutcome::Running) {
    ADD_FAILURE() << "the write still holds the writer";
    Server::reset(c);
    write.wait_for(5s);
  }
  // Whatever became of the awaitable, the client is whole: starting the stream again connects
  // anew and reads what the cap sends.
  auto fed = std::make_shared<Fed>();
  ASSERT_TRUE(run(start_stream(shared, fed)));
  int c2 = server.accept();
  ASSERT_GE(c2, 0) << "no new connection: the old one was kept without a reader";
  Server::send(c2, {3, 1, 4});
  EXPECT_TRUE(fed->wait_for_size(3));
  run(disconnect_command(shared));
}

// Parsers that record into one log what they were fed, in the order it was fed. The first
// parser can be held in its first chunk, so that chunks queue up behind it.
struct Feeds {
  std::mutex m;
  std::condition_variable cv;
  Bytes bytes;
  std::vector<int> by;
  bool hold = true;
  bool held = false;
};
struct TaggedParser {
  std::shared_ptr<Feeds> f;
  int tag;
  void receive_data(std::span<const std::uint8_t> b) {
    std::unique_lock l(f->m);
    if (tag == 1) {
      f->held = true;
      f->cv.notify_all();
      f->cv.wait(l, [&] { return !f->hold; });
    }
    f->bytes.insert(f->bytes.end(), b.begin(), b.end());
    f->by.push_back(tag);
    f->cv.notify_all();
  }
};
asio::awaitable<void> listen_tagged(TcpClient* c, std::shared_ptr<Feeds> f, int tag) {
  c->start_listen(TaggedParser{std::move(f), tag});
  co_return;
}
Bytes counting(std::uint32_t from, std::uint32_t n) {
  Bytes out;
  for (std::uint32_t i = from; i < from + n; ++i) {
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(i >> (8 * k)));
  }
  return out;
}

TEST(TcpLink, ReplacedReceiveTaskHandsOverWithoutRepeatOrGap) {
  Server server;
  auto client = server.client();
  auto feeds = std::make_shared<Feeds>();
  run(listen_tagged(&client, feeds, 1));
  ASSERT_TRUE(run(connect(&client)));
  int c = server.accept();
  auto published = client.subscribe_raw_data();
  std::size_t seen = 0;
  auto wait_published = [&](std::size_t n) {
    return eventually([&] {
      for (auto r = published.try_recv(); r.has_value(); r = published.try_recv()) seen += r->size();
      return seen >= n;
    });
  };
  const Bytes a = counting(0, 20000), b = counting(20000, 20000), d = counting(40000, 20000);
  Server::send(c, a);
  {
    std::unique_lock l(feeds->m);
    ASSERT_TRUE(feeds->cv.wait_for(l, 5s, [&] { return feeds->held; }));
  }
  // The old task is held in its first chunk while the rest of `a`, and `b`, queue behind it.
  run(listen_tagged(&client, feeds, 2));
  Server::send(c, b);
  ASSERT_TRUE(wait_published(a.size() + b.size()));
  {
    std::lock_guard l(feeds->m);
    feeds->hold = false;
    feeds->cv.notify_all();
  }
  Server::send(c, d);
  const std::size_t total = a.size() + b.size() + d.size();
  std::unique_lock l(feeds->m);
  ASSERT_TRUE(feeds->cv.wait_for(l, 5s, [&] { return feeds->bytes.size() >= total; }));
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), d.begin(), d.end());
  EXPECT_TRUE(feeds->bytes == all) << "fed " << feeds->bytes.size() << " bytes of " << total;
  EXPECT_TRUE(std::is_sorted(feeds->by.begin(), feeds->by.end())) << "the new task began before the old one ended";
  EXPECT_EQ(feeds->by.back(), 2);
  l.unlock();
  run(disconnect(&client));
}

TEST(TcpLink, AddressLiteralsOnly) {
  EXPECT_TRUE(TcpClient::parse_address("192.168.4.1"));
  EXPECT_TRUE(TcpClient::parse_address("fe80::1"));
  EXPECT_FALSE(TcpClient::parse_address("localhost"));
  EXPECT_FALSE(TcpClient::parse_address("192.168.4"));
}

}  // namespace
