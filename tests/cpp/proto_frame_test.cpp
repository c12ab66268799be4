/*
 * Checks the frame-building side of the protocol: the CRC-16/MODBUS functions against known values
 * and against each other, the ByteList formatter that cuts long dumps, the EEG-cap encoders' exact
 * frame bytes and log records, the payload length limit, and the shared message-id counter. Log
 * output is caught with CaptureScope and compared record by record under the encoder's target, so
 * the wording of those records is part of what is tested. Tests that use message_id_counter()
 * change process-wide state, so each sets the counter before reading it.
 */
#include "proto/byte_list.hpp"
#include "proto/crc16.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "proto/msg_builder.hpp"
#include "proto_test_util.hpp"
#include "utils/logging.hpp"

#include <gtest/gtest.h>

#include <random>

#include <algorithm>
#include <string>
#include <thread>

namespace {

namespace pe = vx_dodo_sdk::proto::eeg_cap;
namespace pb = vx_dodo_sdk::generated::eeg_cap_proto;
namespace proto = vx_dodo_sdk::proto;
using vx_dodo_sdk::log::CaptureScope;
using vx_dodo_sdk::log::Level;
using proto_test::hex;
using proto_test::to_hex;

// Log target of the EEG-cap encoders; the Info records of encode_app_to_mcu and encode_app_to_ble
// are looked up under it.
constexpr std::string_view kEncodeTarget =
    "vx_dodo_sdk::proto::eeg_cap::msg_builder::eeg_cap_msg_builder";

TEST(ProtoCrc, CheckValues) {
  const std::string check = "123456789";
  // 0x4B37 is the published CRC-16/MODBUS check value for the ASCII digits 1 to 9.
  EXPECT_EQ(proto::crc16_modbus({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}),
            0x4B37);
  // With no bytes the register never moves, so the result is the 0xFFFF start value.
  EXPECT_EQ(proto::crc16_modbus({}), 0xFFFF);
}

TEST(ProtoByteList, LongListsAreCutWithTheirLength) {
  const std::vector<std::uint8_t> bytes = {0x56, 0x4c, 0x54};
  struct Case {
    std::size_t size, shown;
    const char* text;
  };
  // Cases in order: no limit, a limit equal to the size, a limit one short (cut with "..." and the
  // total), a zero limit on one byte, and an empty list, which prints "[]" with no count.
  for (auto c : {Case{3, SIZE_MAX, "[56, 4c, 54]"}, Case{3, 3, "[56, 4c, 54]"}, Case{3, 2, "[56, 4c, ...] (3 bytes in all)"},
                 Case{1, 0, "[...] (1 bytes in all)"}, Case{0, 0, "[]"}}) {
    proto::ByteList list{std::span(bytes).first(c.size), proto::ByteList::LowerHex, c.shown};
    EXPECT_EQ(fmt::format("{}", list), c.text) << c.size << " " << c.shown;
  }
}

TEST(ProtoCrc, WindowFromRunningRegistersMatchesADirectPass) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> stream(70000);
  for (auto& b : stream) b = static_cast<std::uint8_t>(rng());
  std::vector<std::uint16_t> run(stream.size() + 1);
  run[0] = 0x1234;  // any start: only the two ends of a window matter
  // Writes the register after each byte into run[1..], so run[i] is the register after the first i
  // bytes and run[0] is the one before the stream.
  proto::crc16_modbus_running(stream, run[0], run.data() + 1);
  struct Window {
    std::size_t from, length;
  };
  // Windows cover empty ones, a single byte, the last byte of the stream, and lengths past 65535,
  // so the window math must not depend on a 16-bit length.
  for (auto w : {Window{0, 0}, Window{5, 0}, Window{0, 1}, Window{3, 9}, Window{100, 255}, Window{1, 4096},
                 Window{17, 65546}, Window{0, 69999}, Window{69999, 1}}) {
    auto direct = proto::crc16_modbus(std::span(stream).subspan(w.from, w.length));
    // The window CRC is computed from only the registers at its two ends and its length, and must
    // equal a direct pass over the same bytes.
    EXPECT_EQ(proto::crc16_modbus_window(run[w.from], run[w.from + w.length], w.length), direct)
        << w.from << "+" << w.length;
  }
}

TEST(ProtoFrame, EncodersProduceKnownFrames) {
  CaptureScope capture;
  pb::AppMain start;
  start.msg_id = 5;
  start.eeg.emplace().enable = pb::BoolValue{true};
  start.eeg->mode = pb::EegMode::EEG_MODE_NORMAL;
  auto mcu = pe::encode_app_to_mcu(start);
  ASSERT_TRUE(mcu);
  // first holds the msg_id that went into the frame; the empty AppBle below gives 0.
  EXPECT_EQ(mcu->first, 5u);
  EXPECT_EQ(to_hex(mcu->second),
            "56 4C 54 52 02 0B 0A 00 02 00 00 08 05 1A 06 32 02 08 01 38 01 61 16");

  auto ble = pe::encode_app_to_ble(pb::AppBle{});
  ASSERT_TRUE(ble);
  EXPECT_EQ(ble->first, 0u);
  EXPECT_EQ(to_hex(ble->second), "56 4C 54 52 02 0B 00 00 02 01 00 13 4B");

  // Each encode writes one Info record with the message as JSON; unset fields are left out, so the
  // empty AppBle logs "{}".
  EXPECT_EQ(capture.messages(kEncodeTarget, Level::Info),
            (std::vector<std::string>{
                R"(encode_app_to_mcu: {"msgId":5,"eeg":{"enable":{"value":true},"mode":"EEG_MODE_NORMAL"}})",
                "encode_app_to_ble: {}"}));
  // The builder is made on the first encode of the process, after that encode's Info record;
  // ctest runs each test in a process of its own, so this one sees it.
  auto entries = capture.entries();
  auto made = std::find_if(entries.begin(), entries.end(),
                           [](const auto& e) { return e.target == "vx_dodo_sdk::proto::msg_builder"; });
  if (made != entries.end()) {
    EXPECT_EQ(made->level, Level::Debug);
    EXPECT_EQ(made->message,
              "BuilderType: EEGCap, Project ID: 0x0B, Header version: 2, header_prefix: [56, 4C, 54, 52, 02, 0B]");
    // Index 1 means the builder's Debug record sits between the two encoders' Info records.
    EXPECT_EQ(made - entries.begin(), 1);
  }
}

TEST(ProtoFrame, PayloadLengthBound) {
  std::vector<std::uint8_t> max(65535, 0xAB);
  // 65535 is the largest payload the two-byte length field can carry.
  auto frame = proto::build_frame(max, 0);
  ASSERT_TRUE(frame);
  // 65535 payload bytes plus 13 bytes of framing: the 11-byte header and the 2-byte CRC.
  EXPECT_EQ(frame->size(), 65548u);
  // Bytes 6 and 7 hold the payload length, low byte first, so both are 0xFF here.
  EXPECT_EQ((*frame)[6], 0xFF);
  EXPECT_EQ((*frame)[7], 0xFF);

  std::vector<std::uint8_t> over(65536);
  EXPECT_EQ(proto::build_frame(over, 0).error(),
            "Payload of 65536 bytes does not fit in one frame (at most 65535 bytes)");

  pb::AppMain chunk;
  chunk.ota_cfg.emplace().ota_data.emplace().data.assign(70000, 1);
  // 70000 data bytes make the encoded payload longer than 65535, so the encoder's frame build
  // fails and it returns an empty result.
  EXPECT_FALSE(pe::encode_app_to_mcu(chunk));
}

TEST(ProtoFrame, LogRecordsSkipFirmwareChunksAndHidePassword) {
  CaptureScope capture;
  pb::AppMain chunk;
  chunk.msg_id = 3;
  chunk.ota_cfg.emplace().ota_data.emplace().data = {1, 2, 3};
  pb::AppMain announce;
  announce.msg_id = 4;
  announce.ota_cfg.emplace().cmd = pb::OtaCmd::OTA_START;
  pb::AppBle wifi;
  wifi.msg_id = 9;
  wifi.wifi_config.emplace().wpa_config =
      pb::WpaConfig{pb::WiFiSecurity::SECURITY_WPA2_MIXED_PSK, "lab", "hunter2"};
  pb::MainApp unused;
  pb::AppMain unnamed;
  unnamed.eeg.emplace().mode = static_cast<pb::EegMode>(9);

  ASSERT_TRUE(pe::encode_app_to_mcu(chunk));
  ASSERT_TRUE(pe::encode_app_to_mcu(announce));
  auto framed = pe::encode_app_to_ble(wifi);
  ASSERT_TRUE(framed);
  ASSERT_TRUE(pe::encode_app_to_mcu(unnamed));  // still framed, logged with empty text

  // The firmware chunk (msg_id 3) has no record at all, the OTA_START announcement does, the Wi-Fi
  // password is masked as "***", and the enum value 9, which has no name, gives an empty text
  // while the frame is still built.
  EXPECT_EQ(capture.messages(kEncodeTarget, Level::Info),
            (std::vector<std::string>{
                R"(encode_app_to_mcu: {"msgId":4,"otaCfg":{"cmd":"OTA_START"}})",
                R"(encode_app_to_ble: {"msgId":9,"wifiConfig":{"wpaConfig":{"security":"SECURITY_WPA2_MIXED_PSK","ssid":"lab","password":"***"}}})",
                "encode_app_to_mcu: "}));
  // The mask must hold in every captured record, whatever its target or level.
  for (const auto& e : capture.entries()) EXPECT_EQ(e.message.find("hunter2"), std::string::npos);
  // The frame itself carries the password.
  std::string bytes(framed->second.begin(), framed->second.end());
  EXPECT_NE(bytes.find("hunter2"), std::string::npos);
}

TEST(ProtoMessageId, LeadOffCommandAndWrap) {
  auto& counter = proto::message_id_counter();
  // With the counter at 7 the command draws two ids, 7 and 8, one per frame.
  counter = 7;
  CaptureScope capture;
  auto [id, frames] = pe::switch_and_start_leadoff_check(1, 2, 1);
  // The returned id is that of the second frame; the log below shows the first used 7.
  EXPECT_EQ(id, 8u);
  EXPECT_EQ(to_hex(frames),
            "56 4C 54 52 02 0B 06 00 02 00 00 08 07 1A 02 32 00 7E D9 "
            "56 4C 54 52 02 0B 14 00 02 00 00 08 08 1A 10 1A 08 08 01 10 02 18 01 28 01 32 02 08 "
            "01 38 02 AD 45");
  // Two ids were taken, so the counter has moved from 7 to 9.
  EXPECT_EQ(counter.load(), 9u);
  auto logged = capture.messages(kEncodeTarget, Level::Info);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], R"(encode_app_to_mcu: {"msgId":7,"eeg":{"enable":{}}})");

  counter = 4294967295u;
  // next_message_id returns the current value and then adds one, wrapping from 4294967295 to 0.
  EXPECT_EQ(proto::next_message_id(), 4294967295u);
  EXPECT_EQ(proto::next_message_id(), 0u);
  // The wrap hands out 0 like any other id, and the counter goes on from 1.
  EXPECT_EQ(counter.load(), 1u);
  pb::AppMain zero;  // id 0 is left off the wire
  zero.hw_info_req = pb::BoolValue{true};
  // first still reports 0 for a message whose id is 0.
  EXPECT_EQ(pe::encode_app_to_mcu(zero)->first, 0u);
}

TEST(ProtoMessageId, DistinctUnderEightThreads) {
  constexpr int kThreads = 8, kPerThread = 20000;
  proto::message_id_counter() = 1;
  std::vector<std::vector<std::uint32_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) taken[t].push_back(proto::next_message_id());
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::uint32_t> all;
  for (auto& v : taken) {
    // A thread's own calls happen in order, so its ids rise even though other threads draw in
    // between.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));  // each thread sees its ids rise
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  // No duplicates among the 160000 sorted ids; with the lowest at 1 and the highest at 160000 this
  // means each value from 1 to 160000 was handed out exactly once.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.front(), 1u);
  EXPECT_EQ(all.back(), static_cast<std::uint32_t>(kThreads * kPerThread));
}

}  // namespace
