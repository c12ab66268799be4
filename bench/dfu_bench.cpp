// Firmware transfer throughput: a 16 MiB image to a loopback responder that asks for the next
// offset as soon as a chunk arrives, beside the same request/answer exchange driven by a plain
// blocking-socket loop (same frames, same codec, same responder), measured in the same run.
// Prints MB/s, microseconds per chunk and the ratio ours / reference (target: >= 0.3).
#include "async/runtime.hpp"
#include "dfu/dfu_manager.hpp"
#include "dfu/tcp_dfu.hpp"
#include "proto/crc16.hpp"
#include "proto/eeg_cap/codec.hpp"
#include "proto/eeg_cap/eeg_cap_message.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "proto/msg_builder.hpp"
#include "utils/tcp_client.hpp"
#include "vx_ble_core/runtime.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

using namespace vx_dodo_sdk;
namespace pb = vx_dodo_sdk::generated::eeg_cap_proto;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// 16 << 20 is 16,777,216 bytes, which at kChunk bytes per request makes 32,768 chunks, each
// needing one round trip.
constexpr std::size_t kImageSize = 16u << 20;
constexpr std::size_t kChunk = 512;

// A xorshift generator with a fixed seed fills the image, keeping the low byte of each state, so
// every run sends the same bytes and both transfers can be compared with it byte for byte.
Bytes make_image() {
  Bytes v(kImageSize);
  std::uint32_t x = 2463534242u;
  for (auto& b : v) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

// Builds the responder's reply by hand: an 11-byte header whose bytes 6 and 7 hold the payload
// length low byte first, then the payload, then a CRC-16/MODBUS over all of it, low byte first;
// the length field caps payloads at 65,535 bytes.
Bytes main_app_frame(const pb::MainApp& m) {
  auto payload = proto::eeg_cap::encode(m);
  Bytes f = {'V', 'L', 'T', 'R', 2, 11, static_cast<std::uint8_t>(payload.size()),
             static_cast<std::uint8_t>(payload.size() >> 8), 0, 2, 0};
  f.insert(f.end(), payload.begin(), payload.end());
  auto crc = proto::crc16_modbus(f);
  f.push_back(static_cast<std::uint8_t>(crc));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  return f;
}

// Loops because send may write less than asked; MSG_NOSIGNAL turns a closed peer into an error
// result instead of a signal, and false means the peer is gone.
bool write_all(int fd, const Bytes& b) {
  std::size_t done = 0;
  while (done < b.size()) {
    auto n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads whole frames from a blocking socket; returns the decoded message or nullopt at the end.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  // Frames are laid out as in main_app_frame: 11 header bytes, len payload bytes and 2 CRC bytes,
  // so a 512-byte payload needs 525 buffered bytes. The CRC bytes are not passed to parse_message,
  // and frames it rejects are skipped.
  std::optional<proto::eeg_cap::EegCapMessage> next() {
    for (;;) {
      if (buf_.size() - pos_ >= 11) {
        const std::size_t len = buf_[pos_ + 6] | (buf_[pos_ + 7] << 8);
        if (buf_.size() - pos_ >= 13 + len) {
          auto frame = std::span(buf_).subspan(pos_, 13 + len);
          pos_ += 13 + len;
          auto m = proto::eeg_cap::parse_message(frame[8], frame[9], frame.subspan(11, len));
          // Once every buffered byte is consumed the buffer is emptied, so it does not grow across
          // tens of thousands of frames.
          if (pos_ == buf_.size()) buf_.clear(), pos_ = 0;
          if (m) return std::move(*m);
          continue;
        }
      }
      std::uint8_t tmp[65536];
      auto n = ::recv(fd_, tmp, sizeof tmp, 0);
      // Zero from recv means the peer closed and a negative value means an error; both end the
      // stream with nullopt.
      if (n <= 0) return std::nullopt;
      buf_.insert(buf_.end(), tmp, tmp + n);
    }
  }

 private:
  int fd_;
  Bytes buf_;
  std::size_t pos_ = 0;
};

// The cap: one connection, asks for the next offset as soon as a chunk arrives.
class Responder {
 public:
  // Binds to port 0 on loopback so the system picks a free port, read back with getsockname, and
  // starts serving one connection on its own thread at once.
  Responder() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Joining here means a Responder is destroyed only after its connection has ended.
  ~Responder() {
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // The image as received, once the connection has ended.
  Bytes image() {
    // Joining serve makes image_ complete and no longer written; the empty thread put in its place
    // gives the destructor something to join.
    thread_.join();
    thread_ = std::thread([] {});
    return image_;
  }

 private:
  // Answers each configuration request with one frame: OTA_START allocates a zeroed image of
  // file_size bytes, OTA_REBOOT answers REBOOTED and ends the loop, and any other command is taken
  // as a chunk copied in at its offset. Messages without ota_cfg get no answer.
  void serve() {
    int c = ::accept(listener_, nullptr, nullptr);
    // TCP_NODELAY sends each small answer at once instead of holding it back to join later data,
    // which would stall an exchange of one answer per chunk.
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    FrameReader in(c);
    while (auto m = in.next()) {
      const auto* app = m->app2mcu();
      if (!app || !app->ota_cfg) continue;
      const auto& cfg = *app->ota_cfg;
      pb::MainApp reply;
      reply.ota_resp.emplace();
      if (cfg.cmd == pb::OtaCmd::OTA_START) {
        image_.assign(cfg.file_size, 0);
        reply.ota_resp->state = pb::OtaState::DOWNLOADING;
      } else if (cfg.cmd == pb::OtaCmd::OTA_REBOOT) {
        reply.ota_resp->state = pb::OtaState::REBOOTED;
      } else {
        const auto& d = *cfg.ota_data;
        std::copy(d.data.begin(), d.data.end(), image_.begin() + d.offset);
        // The next offset asked for is the end of this chunk: the last chunk, 512 bytes at
        // 16,776,704, gives 16,777,216, equal to the image size, so the state becomes
        // DOWNLOAD_FINISHED.
        const std::uint32_t next = d.offset + static_cast<std::uint32_t>(d.data.size());
        reply.ota_resp->state = next < image_.size() ? pb::OtaState::DOWNLOADING : pb::OtaState::DOWNLOAD_FINISHED;
        reply.ota_resp->offset = next;
      }
      if (!write_all(c, main_app_frame(reply))) break;
      if (reply.ota_resp->state == pb::OtaState::REBOOTED) break;
    }
    ::close(c);
  }

  int listener_;
  std::uint16_t port_;
  std::thread thread_;
  Bytes image_;
};

// n is kChunk or whatever remains; the last flag is set when the chunk reaches the image end, as
// for offset 16,776,704.
Bytes chunk_frame(const Bytes& image, std::uint32_t off) {
  pb::AppMain m;
  m.msg_id = proto::next_message_id();
  const std::size_t n = std::min(kChunk, image.size() - off);
  m.ota_cfg.emplace();
  m.ota_cfg->ota_data.emplace(pb::OtaData{off, Bytes(image.begin() + off, image.begin() + off + n), off + n >= image.size()});
  return proto::eeg_cap::encode_app_to_mcu(std::move(m))->second;
}

// The plain loop: connect, start, then send each chunk asked for and read the answer, blocking.
double reference(const Bytes& image) {
  // The responder is created first so its port is known before connecting.
  Responder cap;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(cap.port());
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  FrameReader in(fd);
  // Timing starts before OTA_START, so the reference covers the whole exchange up to the reboot
  // answer.
  auto start = Clock::now();
  pb::AppMain s;
  s.msg_id = proto::next_message_id();
  s.ota_cfg.emplace();
  s.ota_cfg->cmd = pb::OtaCmd::OTA_START;
  s.ota_cfg->file_size = static_cast<std::uint32_t>(image.size());
  // The start request carries the first 40 image bytes at offset 0 together with the file size.
  s.ota_cfg->ota_data.emplace(pb::OtaData{0, Bytes(image.begin(), image.begin() + 40), false});
  write_all(fd, proto::eeg_cap::encode_app_to_mcu(std::move(s))->second);
  // Each DOWNLOADING answer names the offset to send next; DOWNLOAD_FINISHED is followed by a
  // reboot request, and any other state, REBOOTED included, ends the loop.
  while (auto m = in.next()) {
    const auto& r = *m->mcu2app()->ota_resp;
    if (r.state == pb::OtaState::DOWNLOADING) {
      write_all(fd, chunk_frame(image, r.offset));
    } else if (r.state == pb::OtaState::DOWNLOAD_FINISHED) {
      pb::AppMain reboot;
      reboot.msg_id = proto::next_message_id();
      reboot.ota_cfg.emplace();
      reboot.ota_cfg->cmd = pb::OtaCmd::OTA_REBOOT;
      write_all(fd, proto::eeg_cap::encode_app_to_mcu(std::move(reboot))->second);
    } else {
      break;
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  // cap.image() waits for the responder thread, so the check sees the finished image; a difference
  // is only reported and the time is still returned.
  if (cap.image() != image) std::fprintf(stderr, "reference: image differs\n");
  return secs;
}

// Connects outside the timed span, then times tcp_start_dfu until the state callback reports
// Success or Error, against a fresh responder.
double ours(const Bytes& image, const std::string& path, async::Runtime& runtime) {
  Responder cap;
  auto client = std::make_shared<async::AsyncLocked<utils::TcpClient>>(
      utils::TcpClient(*utils::TcpClient::parse_address("127.0.0.1"), cap.port()));
  auto* rt = &runtime;
  rt->block_on([](utils::SharedTcpClient c) -> asio::awaitable<void> {
    auto g = co_await c->lock();
    (void)co_await g->tcp_connect();
  }(client));
  std::promise<void> done;
  // The promise is fulfilled on the first terminal state, which the wait below blocks for; the
  // callback is reset before done goes out of scope.
  dfu::set_dfu_state_callback([&done](dfu::DfuState s) {
    if (s == dfu::DfuState::Success || s == dfu::DfuState::Error) done.set_value();
  });
  auto start = Clock::now();
  auto started = rt->block_on(dfu::tcp_start_dfu(client, path));
  if (!started) std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
  done.get_future().wait();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  dfu::set_dfu_state_callback(nullptr);
  rt->block_on([](utils::SharedTcpClient c) -> asio::awaitable<void> {
    auto g = co_await c->lock();
    (void)co_await g->tcp_disconnect();
  }(client));
  if (cap.image() != image) std::fprintf(stderr, "ours: image differs\n");
  return secs;
}

}  // namespace

int main() {
  const Bytes image = make_image();
  // The image goes to a temporary file named with the process id, since tcp_start_dfu takes a
  // path.
  const auto path = (std::filesystem::temp_directory_path() / ("dfu_bench_" + std::to_string(::getpid()) + ".ota")).string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  // Ceiling division: 16,777,216 / 512 gives 32,768 chunks, the divisor of the per-chunk times.
  const double chunks = static_cast<double>((image.size() + kChunk - 1) / kChunk);
  const double mb = static_cast<double>(image.size()) / 1e6;

  // The product's runtime (one worker per processor), and one of two workers: the difference is
  // what the hand-overs between worker threads cost per chunk.
  auto wide = async::Runtime::create();
  async::Runtime::Options two;
  two.workers = 2;
  auto narrow = async::Runtime::create(two);
  // Best of three each, alternating, so all see the same machine.
  double ref = 1e9, our = 1e9, our2 = 1e9;
  for (int i = 0; i < 3; ++i) {
    ref = std::min(ref, reference(image));
    our = std::min(our, ours(image, path, *wide));
    our2 = std::min(our2, ours(image, path, *narrow));
  }
  std::filesystem::remove(path);
  std::printf("dfu 16 MiB, 512-byte chunks, one answer per chunk over loopback\n");
  // Microseconds per chunk are seconds over chunks times 1e6, so 3.2768 s prints 100.0; the ratio
  // ref / our is our throughput over the reference's, as both move the same bytes: ref 2 s and
  // ours 4 s gives 0.50.
  std::printf("  reference (blocking loop) : %8.2f MB/s  %7.1f us/chunk\n", mb / ref, ref / chunks * 1e6);
  std::printf("  tcp_start_dfu (%2zu workers): %8.2f MB/s  %7.1f us/chunk  ratio %5.2f  (target >= 0.30)\n",
              wide->worker_count(), mb / our, our / chunks * 1e6, ref / our);
  std::printf("  tcp_start_dfu ( 2 workers): %8.2f MB/s  %7.1f us/chunk  ratio %5.2f\n", mb / our2,
              our2 / chunks * 1e6, ref / our2);
  return 0;
}
