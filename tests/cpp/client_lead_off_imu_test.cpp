// The device client's lead-off, impedance-mode and IMU calibration commands against a loopback
// cap run by the test: what reaches the wire, in which order, with which pauses, and what the
// client lock lets through meanwhile.
#include "async/runtime.hpp"
#include "async/time.hpp"
#include "eeg_cap/imu_calibration.hpp"
#include "eeg_cap/imu_calibration_commands.hpp"
#include "eeg_cap/lead_off_commands.hpp"
#include "eeg_cap/lead_off_switch.hpp"
#include "proto/eeg_cap/codec.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "utils/logging.hpp"
#include "utils/tcp_client.hpp"
#include "vx_ble_core/runtime.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {
using namespace std::chrono_literals;
using namespace vx_dodo_sdk;
namespace pb = vx_dodo_sdk::generated::eeg_cap_proto;
using Clock = std::chrono::steady_clock;
using eeg_cap::ImuReading;
using eeg_cap::ImuSensor;
using utils::Bytes;
using utils::SharedTcpClient;
using utils::TcpClient;

constexpr std::string_view kClientTarget = "vx_dodo_sdk::python::eeg_cap::py_tcp_client";
constexpr std::string_view kDataTarget = "vx_dodo_sdk::eeg_cap::data";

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

// Work started on the runtime whose result is read later.
template <class T>
struct Started {
  std::shared_ptr<std::optional<T>> out;
  async::TaskHandle task;
};
template <class T>
asio::awaitable<void> store(asio::awaitable<T> work, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(work));
}
template <class T>
Started<T> start(asio::awaitable<T> work) {
  auto out = std::make_shared<std::optional<T>>();
  auto task = rt()->spawn(store(std::move(work), out));
  return {out, task};
}

// When a frame arrived is bracketed: its last byte came after `after` (the reader's last look that
// found nothing waiting) and before `at` (when the reader read it). A reader delayed by a busy
// machine moves `at` later but never `after`.
struct Frame {
  Clock::time_point at;
  Clock::time_point after;
  pb::AppMain msg;
};

// One loopback connection standing in for the cap: every frame it receives, decoded with the
// project's codec, with its arrival time.
class Cap {
 public:
  Cap() {
    listening_since_ = Clock::now();  // no byte can arrive before this
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    reader_ = std::thread([this] { read_loop(); });
  }
  ~Cap() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }

  // A client of this cap, connected.
  SharedTcpClient connected_client() {
    auto client = std::make_shared<async::AsyncLocked<TcpClient>>(
        TcpClient(*TcpClient::parse_address("127.0.0.1"), port_));
    bool ok = run([](SharedTcpClient c) -> asio::awaitable<bool> {
      auto g = co_await c->lock();
      co_return (co_await g->tcp_connect()).has_value();
    }(client));
    EXPECT_TRUE(ok);
    return client;
  }

  std::vector<Frame> wait_frames(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock l(m_);
    cv_.wait_for(l, timeout, [&] { return frames_.size() >= n; });
    return frames_;
  }
  std::vector<Frame> frames() {
    std::lock_guard l(m_);
    return frames_;
  }
  bool ok() const { return ok_; }

 private:
  void read_loop() {
    int conn = -1;
    Bytes buffer;
    auto quiet = listening_since_;  // the last look that found nothing waiting
    while (!stop_) {
      if (conn < 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) == 1) conn = ::accept(fd_, nullptr, nullptr);
        continue;
      }
      std::uint8_t chunk[4096];
      const auto before = Clock::now();  // taken before the look: lateness only loosens it
      auto n = ::recv(conn, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (errno != EINTR) quiet = before;
        pollfd p{conn, POLLIN, 0};
        (void)::poll(&p, 1, 5);  // a short wait: an idle reader looks again soon, which keeps `after` close
        continue;
      }
      if (n <= 0) break;
      auto now = Clock::now();
      buffer.insert(buffer.end(), chunk, chunk + n);
      // Header of 11 bytes (payload length little-endian at 6), payload, CRC of 2.
      while (buffer.size() >= 11) {
        std::size_t len = buffer[6] | (buffer[7] << 8);
        if (buffer.size() < 13 + len) break;
        auto msg = proto::eeg_cap::decode<pb::AppMain>(std::span<const std::uint8_t>(buffer.data() + 11, len));
        EXPECT_TRUE(msg.has_value());
        {
          std::lock_guard l(m_);
          frames_.push_back({now, quiet, msg ? *msg : pb::AppMain{}});
        }
        cv_.notify_all();
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(13 + len));
      }
    }
    if (conn >= 0) ::close(conn);
  }

  int fd_ = -1;
  bool ok_ = false;
  Clock::time_point listening_since_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
};

SharedTcpClient unconnected_client() {
  return std::make_shared<async::AsyncLocked<TcpClient>>(TcpClient(*TcpClient::parse_address("127.0.0.1"), 9));
}

// A command of another caller on the same client: locks, writes, unlocks.
asio::awaitable<bool> other_command(SharedTcpClient client) {
  auto [id, frame] = *proto::eeg_cap::encode_app_to_mcu([] {
    pb::AppMain m;
    m.msg_id = 4242;
    m.device_info_req = pb::BoolValue{true};
    return m;
  }());
  (void)id;
  auto g = co_await client->lock();
  co_return (co_await g->tcp_send(frame)).has_value();
}
bool is_other_command(const Frame& f) { return f.msg.msg_id == 4242 && f.msg.device_info_req.has_value(); }

bool is_stop(const pb::AppMain& m) {
  return m.eeg && m.eeg->enable == pb::BoolValue{false} && !m.eeg->lead_off && m.eeg->mode == pb::EegMode::EEG_MODE_NONE;
}
void expect_lead_off_start(const pb::AppMain& m, int chip, int freq, int current) {
  ASSERT_TRUE(m.eeg && m.eeg->lead_off);
  EXPECT_EQ(static_cast<int>(m.eeg->lead_off->chip), chip);
  EXPECT_EQ(static_cast<int>(m.eeg->lead_off->ac_freq), freq);
  EXPECT_EQ(static_cast<int>(m.eeg->lead_off->current), current);
  EXPECT_EQ(static_cast<int>(m.eeg->lead_off->freq), 0);
  EXPECT_EQ(static_cast<int>(m.eeg->lead_off->gain), 1);
  EXPECT_EQ(m.eeg->mode, pb::EegMode::EEG_MODE_LEAD_OFF);
  EXPECT_EQ(m.eeg->enable, pb::BoolValue{true});
}

// The longest the pause between frames a and b can have been: never shortened by a late read, so
// a pause found shorter than required was surely too short.
std::chrono::milliseconds longest_pause(const Frame& a, const Frame& b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b.at - a.after);
}
// Whether b was surely read before a pause of `p` after a could have ended.
bool within(const Frame& a, const Frame& b, std::chrono::milliseconds p) { return b.at < a.after + p; }

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 5s) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
    if (f()) return true;
  }
  return f();
}

// ---- impedance mode and lead-off check --------------------------------------------------------

TEST(ClientLeadOff, ImpedanceModeWritesStopThenPairAfterThePauseHoldingTheLock) {
  Cap cap;
  ASSERT_TRUE(cap.ok());
  auto client = cap.connected_client();
  auto seq = start(eeg_cap::enable_impedance_mode(client, 2, 4));
  ASSERT_EQ(cap.wait_frames(1).size(), 1u);
  // Issued inside the pause: the sequence holds the lock, so this lands after its last frame.
  ASSERT_TRUE(run(other_command(client)));
  auto frames = cap.wait_frames(4);
  ASSERT_EQ(frames.size(), 4u);
  ASSERT_EQ(seq.task.wait_for(10s), async::TaskOutcome::Completed);

  EXPECT_TRUE(is_stop(frames[0].msg));
  EXPECT_TRUE(is_stop(frames[1].msg));
  expect_lead_off_start(frames[2].msg, 1, 2, 4);
  EXPECT_TRUE(is_other_command(frames[3]));
  const auto n = frames[0].msg.msg_id;
  EXPECT_EQ(frames[1].msg.msg_id, n + 1);
  EXPECT_EQ(frames[2].msg.msg_id, n + 2);
  EXPECT_GE(longest_pause(frames[0], frames[1]), 145ms);
  ASSERT_TRUE(seq.out->has_value() && (*seq.out)->has_value());
  EXPECT_EQ(***seq.out, n + 2);
}

TEST(ClientLeadOff, CancellingImpedanceModeInItsPauseFreesTheLockAndSendsNothingMore) {
  for (int attempt = 1;; ++attempt) {
    Cap cap;
    ASSERT_TRUE(cap.ok());
    auto client = cap.connected_client();
    auto seq = start(eeg_cap::enable_impedance_mode(client, 3, 1));
    auto frames = cap.wait_frames(1);
    ASSERT_EQ(frames.size(), 1u);
    seq.task.abort();
    ASSERT_TRUE(run(other_command(client)));
    frames = cap.wait_frames(2);
    ASSERT_GE(frames.size(), 2u);
    // A busy machine can take the whole pause to abort and send: such a run tells nothing (a lock
    // held to the pause's end looks the same), so it is run again.
    const bool in_the_pause = is_other_command(frames[1]) && within(frames[0], frames[1], 150ms);
    if (!in_the_pause && attempt < 5) continue;
    EXPECT_TRUE(is_other_command(frames[1]));
    EXPECT_TRUE(within(frames[0], frames[1], 150ms)) << "the other command waited for the pause";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(cap.frames().size(), 2u);
    EXPECT_EQ(seq.task.wait_for(10s), async::TaskOutcome::Cancelled);
    break;
  }
}

TEST(ClientLeadOff, LeadOffCheckSendsThePairBuiltAtCallTime) {
  Cap cap;
  ASSERT_TRUE(cap.ok());
  auto client = cap.connected_client();
  auto prepared = eeg_cap::prepare_leadoff_check(client, true, 1, 3);
  auto sent = run(eeg_cap::send_leadoff_check(client, prepared.msg_id, prepared.frames));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, prepared.msg_id);
  auto frames = cap.wait_frames(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(is_stop(frames[0].msg));
  expect_lead_off_start(frames[1].msg, 1, 1, 3);
  EXPECT_EQ(frames[0].msg.msg_id + 1, prepared.msg_id);
  EXPECT_EQ(frames[1].msg.msg_id, prepared.msg_id);
}

// Each awaitable's first step fails with its own text, filled with the link's.
TEST(ClientLeadOff, UnconnectedClientFailsWithEachCommandsText) {
  auto client = unconnected_client();
  auto prepared = eeg_cap::prepare_leadoff_check(client, false, 3, 1);
  struct Case {
    const char* name;
    std::function<std::string()> error;
    const char* want;
  } cases[] = {
      {"start_leadoff_check",
       [&] { return run(eeg_cap::send_leadoff_check(client, prepared.msg_id, prepared.frames)).error(); },
       "Failed to send command to TCP server: No active connection"},
      {"enable_impedance_detection_mode", [&] { return run(eeg_cap::enable_impedance_mode(client, 3, 1)).error(); },
       "Failed to stop EEG stream: No active connection"},
      {"start_imu_gyro_calibration",
       [&] {
         eeg_cap::ImuCommand c{7, {1, 2, 3}};
         return run(eeg_cap::send_imu_command(client, c)).error();
       },
       "Failed to send command to TCP server: No active connection"},
      {"stop_imu_gyro_calibration",
       [&] { return run(eeg_cap::stop_imu_calibration(client, ImuSensor::Gyro, ImuReading{1, 2, 3})).error(); },
       "Failed to send gyro calibration correction: No active connection"},
      {"stop_imu_mag_calibration",
       [&] { return run(eeg_cap::stop_imu_calibration(client, ImuSensor::Mag, ImuReading{1, 2, 3})).error(); },
       "Failed to send mag calibration correction: No active connection"},
      {"set_imu_mag_calibration_advanced",
       [&] { return run(eeg_cap::set_mag_calibration(client, eeg_cap::MagCorrection{})).error(); },
       "Failed to send advanced mag calibration matrix: No active connection"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error(), c.want) << c.name;
}

// ---- chip switch ------------------------------------------------------------------------------

// The switch is asked for from this test's own thread, which belongs to no runtime (as when a
// Python thread feeds a parser): it still goes out, on the background runtime, and the call
// returns without waiting for it.
TEST(ClientLeadOff, ChipSwitchGoesToTheLastInstallersConnectionFromAThreadOfNoRuntime) {
  ASSERT_EQ(async::Runtime::current(), nullptr);
  Cap cap_a, cap_b;
  auto a = cap_a.connected_client();
  auto b = cap_b.connected_client();
  (void)eeg_cap::prepare_leadoff_check(a, true, 3, 1);
  eeg_cap::prepare_impedance_mode(b, true, 2, 3);

  // The slot keeps its callback: every switch reaches B.
  ASSERT_TRUE(eeg_cap::call_lead_off_switch(2, 2, 3));
  ASSERT_TRUE(eeg_cap::call_lead_off_switch(3, 2, 3));
  auto frames = cap_b.wait_frames(4);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(is_stop(frames[0].msg));
  EXPECT_TRUE(is_stop(frames[2].msg));
  // Two tasks may take the lock in either order; each pair stays whole and in id order.
  std::vector<int> chips;
  for (int i : {1, 3}) {
    ASSERT_TRUE(frames[i].msg.eeg && frames[i].msg.eeg->lead_off);
    chips.push_back(static_cast<int>(frames[i].msg.eeg->lead_off->chip));
    expect_lead_off_start(frames[i].msg, chips.back(), 2, 3);
    EXPECT_EQ(frames[i].msg.msg_id, frames[i - 1].msg.msg_id + 1);
  }
  std::sort(chips.begin(), chips.end());
  EXPECT_EQ(chips, (std::vector<int>{2, 3}));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(cap_a.frames().empty());
}

// On a runtime thread the switch starts on that thread's runtime.
TEST(ClientLeadOff, ChipSwitchFromARuntimeThreadStartsThere) {
  Cap cap;
  auto client = cap.connected_client();
  (void)eeg_cap::prepare_leadoff_check(client, true, 3, 1);
  bool called = run([]() -> asio::awaitable<bool> { co_return eeg_cap::call_lead_off_switch(4, 3, 1); }());
  ASSERT_TRUE(called);
  auto frames = cap.wait_frames(2);
  ASSERT_EQ(frames.size(), 2u);
  expect_lead_off_start(frames[1].msg, 4, 3, 1);
}

TEST(ClientLeadOff, FailedSwitchIsSilentWhenQuietAndOneErrorWhenLogged) {
  log::CaptureScope cap;
  const std::string logged = "Failed to send switch_and_start_leadoff_check command in multi-chip polling: No active connection";

  (void)eeg_cap::prepare_leadoff_check(unconnected_client(), true, 3, 1);
  ASSERT_TRUE(eeg_cap::call_lead_off_switch(2, 3, 1));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(cap.messages(kClientTarget, log::Level::Error).empty());

  eeg_cap::prepare_impedance_mode(unconnected_client(), true, 3, 1);
  ASSERT_TRUE(eeg_cap::call_lead_off_switch(2, 3, 1));
  ASSERT_TRUE(eventually([&] { return !cap.messages(kClientTarget, log::Level::Error).empty(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cap.messages(kClientTarget, log::Level::Error), std::vector<std::string>{logged});
}

// ---- IMU calibration --------------------------------------------------------------------------

pb::ImuData gyro_record(ImuReading r) {
  pb::ImuData d;
  d.gyro = pb::ImuValue{r[0], r[1], r[2]};
  return d;
}
pb::ImuData mag_record(ImuReading r) {
  pb::ImuData d;
  d.mag = pb::ImuValue{r[0], r[1], r[2]};
  return d;
}

// Readings whose float running sum drifts from the double one on x: one large value among many
// small ones loses their low bits when accumulated in single precision.
std::vector<ImuReading> drifting_readings(std::size_t m) {
  std::vector<ImuReading> v;
  for (std::size_t i = 0; i < m; ++i) {
    float s = 0.1f + 0.001f * static_cast<float>(i);
    v.push_back(i == 0 ? ImuReading{16777216.0f, -3.0e7f, 1.0e-3f} : ImuReading{s, -s, 0.3f * s});
  }
  return v;
}

TEST(ClientImuCalibration, GyroOffsetIsTheDoubleMeanOfAllButTheLastFifty) {
  struct Case {
    std::size_t m;
    std::optional<std::size_t> n;  // readings averaged; none: aborted
    std::string log;               // the Warn, when aborted
  } cases[] = {
      {40, std::nullopt, "IMU gyro calibration: only 0 samples (need ≥ 10), aborting"},
      {59, std::nullopt, "IMU gyro calibration: only 9 samples (need ≥ 10), aborting"},
      {60, 10, ""},
      {250, 200, ""},
  };
  for (const auto& c : cases) {
    log::CaptureScope cap;
    auto readings = drifting_readings(c.m);
    eeg_cap::begin_gyro_calibration();
    for (const auto& r : readings) eeg_cap::collect_imu_calibration(gyro_record(r));
    // Magnetometer-only records are not gyroscope readings.
    eeg_cap::collect_imu_calibration(mag_record({9, 9, 9}));
    ASSERT_EQ(eeg_cap::gyro_calibration_sample_count(), c.m);
    auto offset = eeg_cap::finish_gyro_calibration();
    EXPECT_EQ(eeg_cap::gyro_calibration_sample_count(), 0u);
    if (!c.n) {
      EXPECT_FALSE(offset) << c.m;
      EXPECT_EQ(cap.messages(kDataTarget, log::Level::Warn), std::vector<std::string>{c.log});
      continue;
    }
    ASSERT_TRUE(offset) << c.m;
    for (int a = 0; a < 3; ++a) {
      long double sum = 0;
      float float_sum = 0;
      for (std::size_t i = 0; i < *c.n; ++i) {
        sum += readings[i][a];
        float_sum += readings[i][a];
      }
      float want = static_cast<float>(sum / static_cast<long double>(*c.n));
      EXPECT_EQ((*offset)[a], want) << "m=" << c.m << " axis " << a;
      if (a == 0) {
        EXPECT_NE(float_sum / static_cast<float>(*c.n), want) << "the case shows no drift";
      }
    }
    auto info = cap.messages(kDataTarget, log::Level::Info);
    ASSERT_FALSE(info.empty());
    EXPECT_NE(info.back().find(" computed from " + std::to_string(*c.n) + " samples"), std::string::npos);
  }
}

TEST(ClientImuCalibration, StartSendsRawOutputAndStartsCollecting) {
  Cap cap;
  auto client = cap.connected_client();
  (void)eeg_cap::finish_gyro_calibration();
  (void)eeg_cap::finish_mag_calibration();
  pb::ImuData both = gyro_record({1, 2, 3});
  both.mag = pb::ImuValue{4, 5, 6};
  eeg_cap::collect_imu_calibration(both);  // idle: not kept
  for (auto sensor : {ImuSensor::Gyro, ImuSensor::Mag}) {
    auto cmd = eeg_cap::start_imu_calibration(sensor);
    ASSERT_TRUE(cmd.has_value());
    auto id = cmd->msg_id;
    auto sent = run(eeg_cap::send_imu_command(client, std::move(*cmd)));
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, id);
    eeg_cap::collect_imu_calibration(both);
  }
  EXPECT_EQ(eeg_cap::gyro_calibration_sample_count(), 2u);  // still collecting while mag ran
  EXPECT_EQ(eeg_cap::mag_calibration_sample_count(), 1u);
  auto frames = cap.wait_frames(2);
  ASSERT_EQ(frames.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const auto& imu = frames[i].msg.imu;
    ASSERT_TRUE(imu && imu->config);
    pb::ImuConfig want;
    (i == 0 ? want.gyro_type : want.mag_type) = pb::ImuDataType::RAW_DATA;
    EXPECT_EQ(*imu->config, want);
    EXPECT_EQ(imu->enable, pb::BoolValue{true});
    EXPECT_FALSE(imu->config_req);
  }
  (void)eeg_cap::finish_gyro_calibration();
  (void)eeg_cap::finish_mag_calibration();
}

// Correction, then calibrated output at least the pause later; the lock is free in between, so
// another command of the client lands between the two.
TEST(ClientImuCalibration, CorrectionThenCalibratedOutputWithTheLockFreeInThePause) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<bool>(SharedTcpClient)> run;
    std::function<void(const pb::ImuCalibrationConfig&)> check;
    pb::ImuDataType gyro_type, mag_type;
  };
  const ImuReading o{0.5f, -1.25f, 3.0e-6f};
  auto resolves_to_offset = [o](SharedTcpClient c, ImuSensor s) -> asio::awaitable<bool> {
    auto r = co_await eeg_cap::stop_imu_calibration(std::move(c), s, o);
    co_return r.has_value() && *r == std::optional<ImuReading>(o);
  };
  const eeg_cap::MagCorrection adv{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::vector<Case> cases = {
      {"gyro", [&](SharedTcpClient c) { return resolves_to_offset(std::move(c), ImuSensor::Gyro); },
       [&](const pb::ImuCalibrationConfig& k) {
         EXPECT_EQ(k, (pb::ImuCalibrationConfig{.gyro = pb::Xyz{o[0], o[1], o[2]}}));
       },
       pb::ImuDataType::CALIBRATED_DATA, pb::ImuDataType::IMU_TYPE_NONE},
      {"mag", [&](SharedTcpClient c) { return resolves_to_offset(std::move(c), ImuSensor::Mag); },
       [&](const pb::ImuCalibrationConfig& k) {
         EXPECT_EQ(k, (pb::ImuCalibrationConfig{.mag_hard_iron = pb::Xyz{o[0], o[1], o[2]}}));
       },
       pb::ImuDataType::IMU_TYPE_NONE, pb::ImuDataType::CALIBRATED_DATA},
      {"advanced",
       [&](SharedTcpClient c) -> asio::awaitable<bool> {
         co_return (co_await eeg_cap::set_mag_calibration(std::move(c), adv)).has_value();
       },
       [&](const pb::ImuCalibrationConfig& k) {
         EXPECT_EQ(k, (pb::ImuCalibrationConfig{.mag_hard_iron = pb::Xyz{1, 2, 3},
                                                .mag_soft_iron_a = pb::Xyz{4, 5, 6},
                                                .mag_soft_iron_b = pb::Xyz{7, 8, 9},
                                                .mag_soft_iron_c = pb::Xyz{10, 11, 12}}));
       },
       pb::ImuDataType::IMU_TYPE_NONE, pb::ImuDataType::CALIBRATED_DATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int attempt = 1;; ++attempt) {
      Cap cap;
      auto client = cap.connected_client();
      auto seq = start(c.run(client));
      ASSERT_EQ(cap.wait_frames(1).size(), 1u);
      ASSERT_TRUE(run(other_command(client)));
      auto frames = cap.wait_frames(3);
      ASSERT_EQ(frames.size(), 3u);
      ASSERT_EQ(seq.task.wait_for(10s), async::TaskOutcome::Completed);
      // A busy machine may send the other command only once the pause is over, behind the output:
      // that run shows nothing about the lock in the pause, so it is run again.
      if (!(is_other_command(frames[1]) && within(frames[0], frames[1], 500ms)) && attempt < 5) continue;
      EXPECT_TRUE(seq.out->value_or(false));

      const auto& corr = frames[0].msg.imu;
      ASSERT_TRUE(corr && corr->config && corr->config->correction);
      c.check(*corr->config->correction);
      EXPECT_FALSE(corr->enable);
      EXPECT_EQ(corr->config->freq, pb::ImuSampleRate::IMU_SR_NONE);

      EXPECT_TRUE(is_other_command(frames[1]));
      EXPECT_TRUE(within(frames[0], frames[1], 500ms)) << "the other command waited for the pause";

      const auto& out = frames[2].msg.imu;
      ASSERT_TRUE(out && out->config);
      EXPECT_EQ(out->config->gyro_type, c.gyro_type);
      EXPECT_EQ(out->config->mag_type, c.mag_type);
      EXPECT_FALSE(out->config->correction);
      EXPECT_EQ(out->enable, pb::BoolValue{true});
      EXPECT_GE(longest_pause(frames[0], frames[2]), 495ms);
      EXPECT_GT(frames[2].msg.msg_id, frames[0].msg.msg_id);
      break;
    }
  }
}

TEST(ClientImuCalibration, StopWithoutOffsetSendsNothingAndCancelInThePauseLeavesOnlyTheCorrection) {
  for (int attempt = 1;; ++attempt) {
    Cap cap;
    auto client = cap.connected_client();
    auto none = run(eeg_cap::stop_imu_calibration(client, ImuSensor::Gyro, std::nullopt));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    auto seq = start(eeg_cap::stop_imu_calibration(client, ImuSensor::Gyro, ImuReading{1, 2, 3}));
    auto frames = cap.wait_frames(1);
    ASSERT_EQ(frames.size(), 1u);
    seq.task.abort();
    // The 500 ms pause cannot have ended before this: the abort surely came inside it. A busy
    // machine may abort only later, which shows nothing: run again.
    if (Clock::now() >= frames[0].after + 500ms && attempt < 5) continue;
    EXPECT_EQ(seq.task.wait_for(10s), async::TaskOutcome::Cancelled);
    std::this_thread::sleep_for(700ms);
    frames = cap.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].msg.imu && frames[0].msg.imu->config && frames[0].msg.imu->config->correction);
    EXPECT_FALSE(seq.out->has_value());
    break;
  }
}

// A forgotten collection cannot grow without bound: it stops at its limit with one Warn, and the
// next collection starts afresh (and may warn again).
TEST(ClientImuCalibration, ACollectionKeepsAtMostItsLimitWithOneWarnEach) {
  log::CaptureScope cap;
  const auto record = mag_record({1, 2, 3});
  for (int collection = 0; collection < 2; ++collection) {
    eeg_cap::begin_mag_calibration();
    for (std::size_t i = 0; i < eeg_cap::kMaxCalibrationReadings + 3; ++i) eeg_cap::collect_imu_calibration(record);
    EXPECT_EQ(eeg_cap::mag_calibration_sample_count(), eeg_cap::kMaxCalibrationReadings);
  }
  std::vector<ImuReading> taken;
  EXPECT_TRUE(eeg_cap::finish_mag_calibration(&taken));
  EXPECT_EQ(taken.size(), eeg_cap::kMaxCalibrationReadings);
  const std::string warn = "IMU mag calibration: 1000000 readings collected, dropping further readings";
  EXPECT_EQ(cap.messages(kDataTarget, log::Level::Warn), (std::vector<std::string>{warn, warn}));
}

}  // namespace
