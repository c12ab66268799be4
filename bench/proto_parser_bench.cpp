// Frame-parser throughput on a realistic EEG stream: MainApp messages carrying four samples of
// one 108-byte AFE frame each, fed in 81920-byte chunks (the TCP link's read size). Printed
// beside a memcpy of the same bytes and beside python3-protobuf with a Python CRC decoding the
// same stream, all measured in this run.
//
// Then adversarial junk: a header prefix every 8 bytes, each announcing 256 B, 4 KiB or 64 KiB.
// Each candidate fails its CRC and the next one starts 8 bytes on; the cost per input byte must
// not grow with the announced length (target: at least 0.25 of the clean stream's MB/s, with a
// sink that takes no record of the parser, as Python loggers set above Error). The log volume
// with Error records taken is printed as log bytes per input byte. The same streams go through
// MessageParser.receive_data from Python (bench/proto_parser_face.py), against the clean stream
// through the same face.
#include "eeg_cap/data.hpp"
#include "proto/crc16.hpp"
#include "proto/eeg_cap/codec.hpp"
#include "proto/msg_builder.hpp"
#include "proto/msg_parser.hpp"

#include "utils/logging.hpp"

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

// Counts what it is given; takes the parser's records only while `take` is set.
struct CountingSink : vx_dodo_sdk::log::Sink {
  bool take = false;
  std::size_t bytes = 0, records = 0;
  void write(const vx_dodo_sdk::log::Record& r) override {
    bytes += r.message.size() + 1;
    ++records;
  }
  bool accepts(vx_dodo_sdk::log::Level, std::string_view target) override {
    return take || target != "vx_dodo_sdk::proto::msg_parser";
  }
};

constexpr std::size_t kAnnounced[] = {256, 4096, 65535};

std::vector<std::uint8_t> stray_prefixes(std::size_t announced, std::size_t size) {
  const std::uint8_t unit[8] = {'V', 'L', 'T', 'R', 2, 11, static_cast<std::uint8_t>(announced),
                                static_cast<std::uint8_t>(announced >> 8)};
  std::vector<std::uint8_t> out;
  out.reserve(size);
  while (out.size() + 8 <= size) out.insert(out.end(), unit, unit + 8);
  return out;
}

void feed(proto::MsgParser& parser, const std::vector<std::uint8_t>& stream, std::size_t chunk) {
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    parser.receive_data(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));
  }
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
  static CountingSink counting;
  vx_dodo_sdk::log::install_sink(&counting);
  vx_dodo_sdk::log::set_max_level(vx_dodo_sdk::log::Level::Debug);  // as the Python bridge does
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

  // ---- adversarial: stray header prefixes ----
  const double clean_rate = mb / parse_s;
  constexpr std::size_t kStraySize = 4 << 20, kLoggedSize = 256 << 10;
  bool met = true;
  fmt::print("\nstray prefix every 8 bytes (records not taken; log volume with Error records taken):\n");
  auto row = [&](std::string label, std::size_t announced, std::size_t chunk) {
    auto junk = stray_prefixes(announced, kStraySize);
    counting.take = false;
    double s = best_seconds(3, [&] {
      proto::MsgParser parser("bench", proto::MsgType::EEGCap);
      feed(parser, junk, chunk);
    });
    auto logged = stray_prefixes(announced, kLoggedSize);
    counting.take = true;
    counting.bytes = counting.records = 0;
    {
      proto::MsgParser parser("bench", proto::MsgType::EEGCap);
      feed(parser, logged, chunk);
    }
    counting.take = false;
    const double rate = static_cast<double>(junk.size()) / 1e6 / s;
    met = met && rate >= 0.25 * clean_rate;
    fmt::print("  {:34}: {:9.1f} MB/s   /clean = {:.2f} (target >= 0.25)   log bytes per input byte = {:.1f}\n",
               label, rate, rate / clean_rate, static_cast<double>(counting.bytes) / static_cast<double>(logged.size()));
  };
  for (std::size_t announced : kAnnounced) row(fmt::format("announcing {} B", announced), announced, kChunk);
  row("announcing 65535 B, 256 B chunks", 65535, 256);

  // The public face: MessageParser.receive_data from Python, loggers above Error.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                              static_cast<std::streamsize>(stream.size()));
  std::string face = fmt::format("PYTHONPATH={1}/python {2} {0}/bench/proto_parser_face.py {3} {4} {5} {6} {7} {8}",
                                 VX_SOURCE_DIR, VX_BINARY_DIR, VX_PYTHON, path, kChunk, kStraySize,
                                 kAnnounced[0], kAnnounced[1], kAnnounced[2]);
  fmt::print("\nMessageParser.receive_data from Python, loggers above Error:\n");
  int face_rows = 0;
  if (FILE* p = popen(face.c_str(), "r")) {
    char name[64];
    double rate = 0, face_clean = 0;
    while (std::fscanf(p, "%63s %lf", name, &rate) == 2) {
      ++face_rows;
      if (std::string(name) == "clean") {
        face_clean = rate;
        fmt::print("  {:34}: {:9.1f} MB/s\n", name, rate);
      } else {
        met = met && face_clean > 0 && rate >= 0.25 * face_clean;
        fmt::print("  {:34}: {:9.1f} MB/s   /clean = {:.2f} (target >= 0.25)\n", name, rate,
                   face_clean > 0 ? rate / face_clean : 0.0);
      }
    }
    pclose(p);
  }
  if (face_rows != 1 + static_cast<int>(std::size(kAnnounced))) {
    met = false;
    fmt::print("  not available\n");
  }
  if (!std::getenv("VX_BENCH_KEEP")) std::remove(path.c_str());
  fmt::print("adversarial target {}\n", met ? "met" : "MISSED");
  return 0;
}
