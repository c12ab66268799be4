// The device client's commands and sequences from many threads at once on one client: frames
// never interleave, a sequence's frames stay together, and the sample rate follows only the
// configurations that were written.
#include "eeg_cap/device_commands.hpp"
#include "eeg_cap/settings.hpp"
#include "utils/tcp_commands.hpp"
#include "vx_ble_core/runtime.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {
using namespace std::chrono_literals;
using namespace vx_dodo_sdk;
using utils::Bytes;

// Parser for the data stream that accepts every chunk and drops it, since the test checks only
// what the client sends.
struct NoParser {
  bool receive_data(std::span<const std::uint8_t>) { return true; }
};

// A loopback listener; the test reads the accepted connection itself.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  Listener() {
    // The zeroed address leaves the port at 0, so bind takes a free port chosen by the system, and
    // getsockname then reads that port back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int accept() {
    pollfd p{fd, POLLIN, 0};
    // Waits at most 5000 ms for a pending connection and returns -1 if none arrives, so a client
    // that never connects fails the test instead of hanging it.
    return ::poll(&p, 1, 5000) == 1 ? ::accept(fd, nullptr, nullptr) : -1;
  }
};

// Everything the peer sends until it closes (or 10 s pass).
Bytes read_all(int c) {
  Bytes out;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{c, POLLIN, 0};
    // The 50 ms poll keeps the deadline checked even while the peer is silent; a recv result of 0
    // means the client closed, which ends the read.
    if (::poll(&p, 1, 50) != 1) continue;
    std::uint8_t buf[65536];
    auto n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::string hex(const Bytes& b, std::size_t from) {
  std::string s;
  for (std::size_t i = from; i < b.size(); ++i) s += fmt::format("{:02x}", b[i]);
  return s;
}

// The stream cut into frames by their length field alone; each payload without its id field,
// as hex. A frame that does not start with the magic (interleaved bytes) fails the test.
std::vector<std::string> bodies(const Bytes& stream) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < stream.size()) {
    EXPECT_GE(stream.size() - i, 13u);
    if (stream.size() - i < 13) break;
    EXPECT_EQ(std::string(stream.begin() + i, stream.begin() + i + 4), "VLTR") << "at byte " << i;
    // The length is little-endian in bytes 6 and 7, and the payload starts at byte 11 and is
    // followed by two trailing bytes, so a frame spans 11 + len + 2 bytes: a 4-byte payload gives
    // a 17-byte frame, and 13 is the smallest frame.
    std::size_t len = stream[i + 6] | (stream[i + 7] << 8);
    Bytes payload(stream.begin() + i + 11, stream.begin() + i + 11 + len);
    std::size_t p = 0;
    if (!payload.empty() && payload[0] == 0x08) {  // skip the id's varint
      p = 1;
      while (payload[p] & 0x80) ++p;
      ++p;
    }
    out.push_back(hex(payload, p));
    i += 11 + len + 2;
  }
  return out;
}

// Expected hex bodies, with the id removed, of the stop, start and battery-level frames; the check
// below rejects any other body outside a sequence.
const std::string kStop = "1a023200";
const std::string kStart = "1a06320208013801";
const std::string kBattery = "3a020801";

TEST(DeviceCommands, ConcurrentCommandsAndSequencesNeverInterleave) {
  Listener server;
  auto client = std::make_shared<async::AsyncLocked<utils::TcpClient>>(
      utils::TcpClient(*utils::TcpClient::parse_address("127.0.0.1"), server.port));
  auto rt = vx_ble_core::core_runtime();
  std::thread peer;
  Bytes received;
  ASSERT_TRUE(rt->block_on(utils::start_data_stream_future(client, NoParser{})).has_value());
  int conn = server.accept();
  ASSERT_GE(conn, 0);
  // The peer reads on its own thread so the socket is drained while the four threads write, and it
  // returns once the client closes the connection.
  peer = std::thread([&] { received = read_all(conn); });

  // Each thread sends kSends battery commands plus one three-frame sequence, so 4 threads give 4 ×
  // 53 = 212 frames.
  constexpr int kThreads = 4, kSends = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread runs one sequence between its single commands.
      for (int i = 0; i < kSends; ++i) {
        if (i == kSends / 2) {
          // Thread t asks for a rate index of 1 + t % 4, so the four threads write indexes 1 to 4.
          auto settings = eeg_cap::EegSettings{static_cast<std::uint8_t>(1 + t % 4), 4, 1};
          auto id = rt->block_on(eeg_cap::update_eeg_config_future(client, settings));
          EXPECT_TRUE(id.has_value());
        }
        auto [id, frame] = eeg_cap::number_and_frame(eeg_cap::command_message(eeg_cap::Command::GetBatteryLevel));
        EXPECT_TRUE(rt->block_on(utils::send_command_future(client, id, frame)).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  // Disconnecting closes the client side, which lets read_all see the end of the stream so the
  // peer thread can be joined.
  ASSERT_TRUE(rt->block_on(utils::disconnect_future(client)).has_value());
  peer.join();
  ::close(conn);

  auto frames = bodies(received);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kThreads * (kSends + 3)));
  int sequences = 0;
  // Any frame that is not a battery frame must open a sequence: the stop, then a configuration,
  // then the start, with no other thread's frame between them; i then jumps past the two frames
  // that follow.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i] == kBattery) continue;
    ASSERT_EQ(frames[i], kStop) << i;
    ASSERT_LT(i + 2, frames.size());
    EXPECT_EQ(frames[i + 1].substr(0, 4), "1a0a") << "the configuration follows the stop";
    EXPECT_EQ(frames[i + 2], kStart) << "the start follows the configuration";
    i += 2;
    ++sequences;
  }
  EXPECT_EQ(sequences, kThreads);
}

TEST(DeviceCommands, FailedConfigurationLeavesTheRateAlone) {
  auto client = std::make_shared<async::AsyncLocked<utils::TcpClient>>(
      utils::TcpClient(*utils::TcpClient::parse_address("127.0.0.1"), 9));
  auto rt = vx_ble_core::core_runtime();
  // A known rate is stored first so the final check shows that neither failed path overwrote it.
  eeg_cap::eeg_sample_rate_hz().store(250);
  auto r = rt->block_on(eeg_cap::set_eeg_config_future(client, {4, 4, 1}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to send EEG configuration: No active connection");
  auto s = rt->block_on(eeg_cap::start_streaming_after_connect(client, eeg_cap::EegSettings{3, 4, 1}));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "Failed to send EEG configuration: No active connection");
  EXPECT_EQ(eeg_cap::eeg_sample_rate_hz().load(), 250u);
}

TEST(DeviceCommands, MergedSettingsAndRates) {
  using eeg_cap::EegSettings;
  // With all three fields empty there is nothing to merge; fields that are given win, and empty
  // ones take 1, 4 and 1 in order, as the second and third cases show.
  EXPECT_EQ(eeg_cap::merge_eeg_settings({}, {}, {}), std::nullopt);
  EXPECT_EQ(eeg_cap::merge_eeg_settings({}, 7, {}), (EegSettings{1, 7, 1}));
  EXPECT_EQ(eeg_cap::merge_eeg_settings(0, {}, 0), (EegSettings{0, 4, 0}));
  // Indexes 0 and 1 both mean 250 Hz, and each index after that doubles the rate.
  const std::pair<std::uint8_t, std::uint64_t> rates[] = {{0, 250}, {1, 250}, {2, 500}, {3, 1000}, {4, 2000}};
  for (auto [fs, hz] : rates) EXPECT_EQ(eeg_cap::eeg_rate_hz(fs), hz) << int(fs);
}

}  // namespace
