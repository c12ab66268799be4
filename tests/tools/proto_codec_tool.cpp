// Drives the device-protocol codec from pytest, which compares it with python3-protobuf.
//
//   proto_codec_tool codec      stdin lines "<AppMain|MainApp|AppBle|BleApp> <hex or ->",
//                               stdout per line "ok <re-encoded hex or -> <json>" (json is
//                               "!<error>" when rendering fails) or "err <decode error debug>"
//   proto_codec_tool frames     stdin: one hex line per chunk fed to one EEGCap parser;
//                               stdout: "<direction> <payload re-encoded hex>" per message
//   proto_codec_tool floats     stdin: 32-bit float bit patterns in hex, one per line;
//                               stdout: their JSON number text
//   proto_codec_tool fuzz SEED N  N seeded random mutations of valid frames and payloads
//                               through the parser and the decoder (for the sanitizer builds)
#include "eeg_cap/data.hpp"
#include "proto/eeg_cap/codec.hpp"
#include "proto/eeg_cap/eeg_cap_message.hpp"
#include "proto/eeg_cap/json.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "proto/msg_builder.hpp"
#include "proto/msg_parser.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>

namespace {

namespace pe = vx_dodo_sdk::proto::eeg_cap;
namespace pb = vx_dodo_sdk::generated::eeg_cap_proto;
namespace proto = vx_dodo_sdk::proto;
using Bytes = std::vector<std::uint8_t>;

// Two hex digits per byte; "-" stands for an empty payload, and a trailing odd digit is not read.
Bytes from_hex(const std::string& text) {
  Bytes out;
  if (text == "-") return out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Inverse of from_hex in lowercase, with empty giving "-" so an empty re-encoding stays one token
// on the output line.
std::string to_hex(const Bytes& bytes) {
  if (bytes.empty()) return "-";
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Decodes input as message type M; a decode failure yields "err " and the error's debug text,
// otherwise the payload is re-encoded to hex and rendered, with a rendering failure shown as "!"
// plus its error in place of the JSON.
template <class M>
std::string round_trip(const Bytes& input) {
  auto m = pe::decode<M>(input);
  if (!m) return "err " + m.error().debug();
  auto json = pe::to_json(*m);
  return "ok " + to_hex(pe::encode(*m)) + " " + (json ? *json : "!" + json.error());
}

int codec() {
  std::string type, hex;
  // Input is read as whitespace-separated pairs, so line breaks do not matter; an unknown type
  // name ends the run with status 2, leaving later pairs unread.
  while (std::cin >> type >> hex) {
    Bytes input = from_hex(hex);
    std::string out;
    if (type == "AppMain") out = round_trip<pb::AppMain>(input);
    else if (type == "MainApp") out = round_trip<pb::MainApp>(input);
    else if (type == "AppBle") out = round_trip<pb::AppBle>(input);
    else if (type == "BleApp") out = round_trip<pb::BleApp>(input);
    else return 2;
    std::cout << out << '\n';
  }
  return 0;
}

int frames() {
  // One parser serves every line, so a frame split across lines is joined before its message
  // appears.
  proto::MsgParser parser("tool", proto::MsgType::EEGCap);
  auto rx = parser.subscribe();
  std::string hex;
  while (std::cin >> hex) {
    parser.receive_data(from_hex(hex));
    // After each chunk, every message already parsed is drained until try_recv comes back empty.
    for (auto r = rx.try_recv(); r.has_value(); r = rx.try_recv()) {
      std::cout << pe::direction_name(r->message.direction()) << ' '
                << r->message.visit([](const auto& m) { return to_hex(pe::encode(m)); }) << '\n';
    }
  }
  return 0;
}

int floats() {
  std::string hex;
  while (std::cin >> hex) {
    // The hex text is the raw bit pattern, reinterpreted through memcpy: "3f800000" gives the
    // float 1.0.
    auto bits = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
    float value;
    std::memcpy(&value, &bits, 4);
    std::cout << pe::json_float(value) << '\n';
  }
  return 0;
}

// Applies 1 to 4 random edits (1 + pick(3)); pick(n) draws from 0..n inclusive, so pick(5) chooses
// among cases 0 to 5, with 5 landing in default.
Bytes mutate(Bytes in, std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
  int edits = 1 + static_cast<int>(pick(3));
  for (int e = 0; e < edits; ++e) {
    switch (pick(5)) {
      case 0:
        // Flips one bit, chosen from 0..7, of one byte.
        if (!in.empty()) in[pick(in.size() - 1)] ^= static_cast<std::uint8_t>(1u << pick(7));
        break;
      case 1:
        if (!in.empty()) in[pick(in.size() - 1)] = static_cast<std::uint8_t>(pick(255));
        break;
      case 2: in.insert(in.begin() + static_cast<std::ptrdiff_t>(pick(in.size())), static_cast<std::uint8_t>(pick(255))); break;
      case 3:
        if (!in.empty()) in.erase(in.begin() + static_cast<std::ptrdiff_t>(pick(in.size() - 1)));
        break;
      // Truncates to a length from 0 up to the current size, so the buffer may come out empty.
      case 4: in.resize(pick(in.size())); break;
      default: {  // splice a copy of a piece of itself
        if (in.empty()) break;
        // a is any index and n is at most 16 and never past the end, so the piece lies inside the
        // buffer; it is copied first because a vector may not be given a range of its own elements
        // to insert.
        std::size_t a = pick(in.size() - 1), n = pick(std::min<std::size_t>(16, in.size() - a));
        Bytes piece(in.begin() + static_cast<std::ptrdiff_t>(a), in.begin() + static_cast<std::ptrdiff_t>(a + n));
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(pick(in.size())), piece.begin(), piece.end());
      }
    }
  }
  return in;
}

int fuzz(unsigned seed, long iterations) {
  std::mt19937 rng(seed);
  // A corpus of valid payloads and frames covering every top-level type and deep nesting.
  pb::AppMain cmd;
  cmd.msg_id = 77;
  auto& imu = cmd.imu.emplace().config.emplace();
  imu.correction.emplace().mag_soft_iron_b = pb::Xyz{1.5f, -2.0f, 3.25f};
  imu.acc_coefficient = 0.5f;
  cmd.eeg.emplace().lead_off = pb::EegLeadOffConfig{pb::LeadOffChip::CHIP_2, {}, {}, {}, {}};
  cmd.ota_cfg.emplace().file_md5 = "d41d8cd98f00b204e9800998ecf8427e";
  pb::MainApp data;
  auto& eeg = data.eeg.emplace().data.emplace();
  eeg.sample_1 = pb::EegSample{1, Bytes(108, 0x5A)};
  eeg.sample_4 = pb::EegSample{4, Bytes(108, 0xA5)};
  data.device_info = pb::DeviceInfo{"cap", "sn-1", {1, 2, 3, 4, 5, 6}, "h1", "f2"};
  pb::AppBle wifi;
  wifi.wifi_config.emplace().wpa_config = pb::WpaConfig{pb::WiFiSecurity::SECURITY_OPEN, "lab", "pw"};
  wifi.wifi_config->band_40mhz = pb::UInt32Value{1};
  pb::BleApp status;
  status.wifi_status = pb::WiFiStatus::CONN_SUCCESS;
  status.ota_resp = pb::OtaConfigResp{pb::OtaState::DOWNLOADING, 4096};

  struct Seed {
    Bytes payload;
    std::uint8_t source, destination;
  };
  // Each seed keeps the source and destination it is parsed with, so mutated payloads are decoded
  // under the same routing as the originals.
  std::vector<Seed> seeds = {{pe::encode(cmd), 2, 0},
                             {pe::encode(data), 0, 2},
                             {pe::encode(wifi), 2, 1},
                             {pe::encode(status), 1, 2}};
  Bytes stream;
  for (const auto& s : seeds) {
    // build_frame is given only the destination; byte 8 of the result is then set to the seed's
    // source.
    auto f = proto::build_frame(s.payload, s.destination).value();
    f[8] = s.source;
    stream.insert(stream.end(), f.begin(), f.end());
  }

  // Frames of other products' header formats, so that every parser type meets its own prefix.
  auto foreign = [](Bytes head, std::size_t payload_len) {
    // A foreign frame is its header prefix, one length byte, a zero byte and payload_len + 5
    // counting bytes.
    head.push_back(static_cast<std::uint8_t>(payload_len));
    head.push_back(0);
    for (std::size_t i = 0; i < payload_len + 5; ++i) head.push_back(static_cast<std::uint8_t>(i));
    return head;
  };
  for (const auto& f : {foreign({'V', 'L', 'T', 'R', 0, 0}, 3), foreign({'V', 't', 'Q', 'P'}, 4),
                        foreign({'V', 'L', 'T', 'R', 1, 5}, 2), foreign({'V', 'L', 'T', 'R', 2, 12}, 1),
                        foreign({'V', 'L', 'T', 'R', 2, 9, 1}, 6)}) {
    stream.insert(stream.end(), f.begin(), f.end());
  }

  std::vector<proto::MsgParser> parsers;
  std::size_t eeg_cap = 0;
  // One parser per message-type row; eeg_cap remembers where the EEGCap one lands.
  for (const auto& row : proto::kMsgTypeRows) {
    if (row.value == proto::MsgType::EEGCap) eeg_cap = parsers.size();
    parsers.emplace_back("fuzz", row.value);
  }
  long delivered = 0;
  // The observer counts messages delivered while fuzzing and renders each to JSON to exercise that
  // path; it captures delivered by reference.
  vx_dodo_sdk::eeg_cap::set_device_message_observer(
      [&](const std::string&, const pe::EegCapMessage& m) {
        ++delivered;
        (void)pe::message_to_json(m);
      });
  for (long i = 0; i < iterations; ++i) {
    // Seeds are used in turn: iteration 5 takes seeds[1].
    const auto& s = seeds[i % seeds.size()];
    auto payload = mutate(s.payload, rng);
    if (auto m = pe::parse_message(s.source, s.destination, payload)) {
      (void)pe::message_to_json(*m);
      (void)m->visit([](const auto& x) { return pe::encode(x); });
    }
    // The parser gets a mutated stream in random chunks.
    auto bytes = mutate(stream, rng);
    // Three iterations in four go to the EEGCap parser, and every fourth goes to a parser picked
    // at random from all types.
    auto& parser = i % 4 ? parsers[eeg_cap] : parsers[rng() % parsers.size()];
    std::size_t at = 0;
    while (at < bytes.size()) {
      // Chunks are 1 to 64 bytes, so frames are split at arbitrary points.
      std::size_t n = std::min(bytes.size() - at, 1 + static_cast<std::size_t>(rng() % 64));
      parser.receive_data(std::span(bytes).subspan(at, n));
      at += n;
    }
  }
  // Removed before returning because the lambda refers to delivered, a local of this function.
  vx_dodo_sdk::eeg_cap::set_device_message_observer(nullptr);
  std::cout << "delivered " << delivered << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Unties the C++ streams from C stdio for faster bulk reading and writing.
  std::ios::sync_with_stdio(false);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "codec") return codec();
  if (mode == "frames") return frames();
  if (mode == "floats") return floats();
  // fuzz runs only when given exactly a seed and an iteration count.
  if (mode == "fuzz" && argc == 4) return fuzz(static_cast<unsigned>(std::atoi(argv[2])), std::atol(argv[3]));
  std::cerr << "usage: proto_codec_tool codec | frames | fuzz SEED N\n";
  return 2;
}
