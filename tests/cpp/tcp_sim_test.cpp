// The TCP link with the real frame parser against the simulated cap (a separate Python process
// speaking the protocol through python3-protobuf): commands out, decoded EEG stream in.
#include "async/runtime.hpp"
#include "async/time.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "proto/msg_parser.hpp"
#include "utils/tcp_client.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
using namespace std::chrono_literals;
using namespace vx_dodo_sdk;
namespace pb = vx_dodo_sdk::generated::eeg_cap_proto;

// `python3 -m sim` as a child process, streaming once asked to; closing its stdin ends it.
class SimProcess {
 public:
  // Starts the simulator as a child process and reads the first line it prints, "port N", into
  // port_. If either pipe fails or that line never comes, port_ stays 0, which the tests assert
  // against.
  explicit SimProcess(std::vector<std::string> faults = {}) {
    const char* src = std::getenv("VX_SOURCE_DIR");
    const char* py = std::getenv("VX_PYTHON");
    std::string source = src ? src : VX_SOURCE_FALLBACK;
    std::string python = py ? py : "/usr/bin/python3";
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    // Child side: the pipe ends become stdin and stdout before exec, and 127 is the exit status if
    // execv fails.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string path = source + "/tests";
      ::setenv("PYTHONPATH", path.c_str(), 1);
      // Fault flags are appended after the fixed arguments.
      std::vector<std::string> argv = {python, "-m", "sim", "--until-stdin-closes"};
      argv.insert(argv.end(), faults.begin(), faults.end());
      std::vector<char*> cargv;
      // execv needs non-const char*, so these point into the strings of argv, which stay alive
      // until the exec.
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(python.c_str(), cargv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {};
    // Only the first line is read. Closing the FILE also closes the parent's read end of the
    // child's stdout.
    if (f && std::fgets(line, sizeof line, f)) std::sscanf(line, "port %hu", &port_);
    if (f) std::fclose(f);
  }
  // stdin is closed before waitpid: the simulator runs until its stdin closes, so waiting first
  // would hang.
  ~SimProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

struct Seen {
  std::uint32_t reply_id = 0;
  std::vector<std::uint32_t> counters;
  // Becomes false once any sample slot is empty or its data is not 108 bytes long.
  bool frames_ok = true;
};

// Connects with the real parser, starts EEG, collects `samples` sample counters, disconnects.
Seen stream_from(std::uint16_t port, std::size_t samples) {
  auto rt = async::Runtime::create(async::Runtime::Options{.workers = 2});
  proto::MsgParser parser("127.0.0.1:sim", proto::MsgType::EEGCap);
  // The subscription is taken on this parser before a copy of it is handed to the client's
  // listener.
  auto messages = parser.subscribe();
  utils::TcpClient client(*utils::TcpClient::parse_address("127.0.0.1"), port);
  return rt->block_on([](utils::TcpClient* c, proto::MsgParser copy, async::BroadcastReceiver<proto::DeviceMessage>* rx,
                         std::size_t want) -> asio::awaitable<Seen> {
    c->start_listen(std::move(copy));
    EXPECT_TRUE((co_await c->tcp_connect()).has_value());
    pb::AppMain start;
    start.msg_id = 77;
    start.eeg.emplace().enable = pb::BoolValue{true};
    auto frame = proto::eeg_cap::encode_app_to_mcu(start);
    EXPECT_TRUE(frame.has_value());
    EXPECT_TRUE((co_await c->tcp_send(frame->second)).has_value());
    Seen s;
    // The loop stops early if the receiver reports no more items.
    while (s.counters.size() < want) {
      auto item = co_await rx->recv();
      if (!item.has_value()) break;
      auto* m = item->message.mcu2app();
      if (!m) continue;
      if (m->msg_id == 77) s.reply_id = 77;
      if (!m->eeg || !m->eeg->data) continue;
      // Each EEG message carries four sample slots, and a sample's timestamp serves as its running
      // counter.
      for (auto* sample : {&m->eeg->data->sample_1, &m->eeg->data->sample_2, &m->eeg->data->sample_3,
                           &m->eeg->data->sample_4}) {
        if (!*sample || (*sample)->data.size() != 108) s.frames_ok = false;
        if (*sample) s.counters.push_back((*sample)->timestamp);
      }
    }
    co_await c->tcp_disconnect();
    co_return s;
  }(&client, parser, &messages, samples));
}

TEST(TcpWithSimulatedCap, CommandsGoOutAndTheEegStreamIsDecodedDespiteDamage) {
  struct Case {
    std::vector<std::string> faults;
    std::uint32_t frames_lost_every;  // every n-th frame the cap writes is damaged (0: none)
  };
  // Only the bad-CRC case loses frames; split and junk input must still decode to an unbroken
  // stream.
  const Case cases[] = {{{}, 0}, {{"--split"}, 0}, {{"--junk"}, 0}, {{"--bad-crc-every", "3"}, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults.empty() ? std::string("clean") : c.faults[0]);
    SimProcess sim(c.faults);
    ASSERT_NE(sim.port(), 0) << "the simulated cap did not start";
    auto seen = stream_from(sim.port(), 80);
    EXPECT_TRUE(seen.frames_ok);
    ASSERT_GE(seen.counters.size(), 80u);
    if (c.frames_lost_every == 0) {
      EXPECT_EQ(seen.reply_id, 77u);
      // A clean stream must give consecutive counters, e.g. 11, 12, 13.
      for (std::size_t i = 1; i < seen.counters.size(); ++i) EXPECT_EQ(seen.counters[i], seen.counters[i - 1] + 1);
    } else {
      // The reply is the cap's first frame; then one EEG message (4 samples) in every n is refused.
      for (std::size_t i = 1; i < seen.counters.size(); ++i) {
        // If a refused message held samples 12 to 15, the counter jumps from 11 to 16, a step of
        // 5. The subtraction is unsigned, so a backward step wraps to a huge value and fails.
        auto step = seen.counters[i] - seen.counters[i - 1];
        EXPECT_TRUE(step == 1 || step == 5) << "at " << i << ": step " << step;
      }
    }
  }
}

TEST(TcpWithSimulatedCap, LargeBurstArrivesWholeAndInOrder) {
  // 3000 messages of four samples each means 12000 counters are expected, starting at 0.
  constexpr std::size_t kMessages = 3000;  // about 1.5 MB written at once
  SimProcess sim({"--burst-on-connect", std::to_string(kMessages)});
  ASSERT_NE(sim.port(), 0);
  auto seen = stream_from(sim.port(), kMessages * 4);
  EXPECT_TRUE(seen.frames_ok);
  ASSERT_GE(seen.counters.size(), kMessages * 4);
  EXPECT_EQ(seen.counters.front(), 0u);
  // ASSERT rather than EXPECT stops at the first gap instead of reporting thousands of failures.
  for (std::size_t i = 1; i < seen.counters.size(); ++i) ASSERT_EQ(seen.counters[i], seen.counters[i - 1] + 1);
}

}  // namespace
