// Frame-parser throughput on a realistic EEG stream: MainApp messages carrying four samples of
// one 108-byte AFE frame each, fed in 81920-byte chunks (the TCP link's read size). Printed
// beside a memcpy of the same bytes and beside python3-protobuf with a Python CRC decoding the
// same stream, all measured in this run.
#include "eeg_cap/data.hpp"
#include "proto/crc16.hpp"
#include "proto/eeg_cap/codec.hpp"
#include "proto/msg_builder.hpp"
#include "proto/msg_parser.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

namespace pb = vx_dodo_sdk::generated::eeg_cap_proto;
namespace proto = vx_dodo_sdk::proto;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 81920;
constexpr int kMessages = 20000;

std::vector<std::uint8_t> eeg_stream() {
  std::vector<std::uint8_t> stream;
  std::uint32_t counter = 0;
  for (int i = 0; i < kMessages; ++i) {
    pb::MainApp m;
    auto& data = m.eeg.emplace().data.emplace();
    for (auto* s : {&data.sample_1, &data.sample_2, &data.sample_3, &data.sample_4}) {
      pb::EegSample sample{++counter, pb::Bytes(108)};
      for (std::size_t b = 0; b < 108; ++b) sample.data[b] = static_cast<std::uint8_t>(counter * 31 + b * 7);
      *s = std::move(sample);
    }
    data.freq = pb::EegSampleRate::EEG_SR_2000Hz;
    data.gain = pb::EegSignalGain::EEG_GAIN_24;
    auto payload = vx_dodo_sdk::proto::eeg_cap::encode(m);
    auto frame = proto::build_frame(payload, 2).value();
    frame[8] = 0;  // from the main controller
    auto crc = proto::crc16_modbus(std::span(frame).first(frame.size() - 2));
    frame[frame.size() - 2] = static_cast<std::uint8_t>(crc);
    frame[frame.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  return stream;
}

template <class F>
double best_seconds(int rounds, F&& f) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  auto stream = eeg_stream();
  const double mb = static_cast<double>(stream.size()) / 1e6;

  long delivered = 0;
  vx_dodo_sdk::eeg_cap::set_device_message_observer(
      [&](const std::string&, const vx_dodo_sdk::proto::eeg_cap::EegCapMessage&) { ++delivered; });
  double parse_s = best_seconds(5, [&] {
    proto::MsgParser parser("bench", proto::MsgType::EEGCap);
    for (std::size_t at = 0; at < stream.size(); at += kChunk) {
      parser.receive_data(std::span(stream).subspan(at, std::min(kChunk, stream.size() - at)));
    }
  });
  vx_dodo_sdk::eeg_cap::set_device_message_observer(nullptr);
  if (delivered != 5L * kMessages) {
    std::fprintf(stderr, "parser delivered %ld of %d messages\n", delivered / 5, kMessages);
    return 1;
  }

  std::vector<std::uint8_t> sink(kChunk);
  volatile std::uint8_t keep = 0;
  double copy_s = best_seconds(5, [&] {
    for (std::size_t at = 0; at < stream.size(); at += kChunk) {
      std::size_t n = std::min(kChunk, stream.size() - at);
      std::memcpy(sink.data(), stream.data() + at, n);
      keep = keep + sink[n - 1];
    }
  });

  // The Python reference decodes the same bytes from a file.
  std::string path = std::string(VX_BINARY_DIR) + "/proto_parser_bench_stream.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                              static_cast<std::streamsize>(stream.size()));
  std::string cmd = fmt::format("PYTHONPATH={0}/tests VX_BUILD_DIR={1} {2} {0}/bench/proto_parser_ref.py {3} {4}",
                                VX_SOURCE_DIR, VX_BINARY_DIR, VX_PYTHON, path, kChunk);
  double py_s = 0;
  long py_count = 0;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf %ld", &py_s, &py_count) != 2) py_s = 0;
    pclose(p);
  }
  if (!std::getenv("VX_BENCH_KEEP")) std::remove(path.c_str());

  const double wire_rate_mb = 2000.0 / 4 * static_cast<double>(stream.size()) / kMessages / 1e6;
  fmt::print("stream: {} messages, {:.2f} MB (4 x 108-byte AFE frames per message)\n", kMessages, mb);
  fmt::print("MsgParser      : {:9.1f} MB/s {:11.0f} msgs/s\n", mb / parse_s, kMessages / parse_s);
  fmt::print("memcpy         : {:9.1f} MB/s   parser/memcpy = {:.3f}\n", mb / copy_s, copy_s / parse_s);
  if (py_s > 0 && py_count == kMessages) {
    fmt::print("python3-protobuf + Python CRC: {:9.2f} MB/s {:11.0f} msgs/s   parser/python = {:.1f}x\n",
               mb / py_s, kMessages / py_s, py_s / parse_s);
  } else {
    fmt::print("python reference: not available\n");
  }
  fmt::print("cap wire rate at 2000 Hz: {:.3f} MB/s   parser/wire = {:.0f}x (target >= 400x, >= 100 MB/s)\n",
             wire_rate_mb, mb / parse_s / wire_rate_mb);
  return 0;
}
