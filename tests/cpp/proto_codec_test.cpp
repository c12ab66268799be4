/*
 * Round-trip checks for the EEG cap protobuf codec, read against the standard wire format, where
 * each byte key packs a field number and a wire type. encode and decode are checked byte for byte,
 * including lenient decoding and errors that carry a description plus a path of (message, field)
 * pairs. parse_message routes a payload by its source and destination modules, and the to_json
 * family renders messages as JSON text. The helpers hex and to_hex turn spaced hex text into bytes
 * and back, so every expectation reads as wire bytes.
 */
#include "proto/eeg_cap/codec.hpp"
#include "proto/eeg_cap/eeg_cap_message.hpp"
#include "proto/eeg_cap/json.hpp"
#include "proto_test_util.hpp"
#include "utils/logging.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace pe = vx_dodo_sdk::proto::eeg_cap;
namespace pb = vx_dodo_sdk::generated::eeg_cap_proto;
using proto_test::hex;
using proto_test::to_hex;
using Stack = std::vector<std::pair<std::string_view, std::string_view>>;

// Builds a start command with enable wrapped as true and mode set, shared by the encode and JSON
// tests so that both pin the same message.
pb::AppMain start_eeg(std::uint32_t id) {
  pb::AppMain m;
  m.msg_id = id;
  m.eeg.emplace().enable = pb::BoolValue{true};
  m.eeg->mode = pb::EegMode::EEG_MODE_NORMAL;
  return m;
}

// Presence is explicit: a sub-message that has been emplaced is written even when its body is
// empty, while a default AppMain encodes to no bytes at all.
TEST(ProtoEncode, ExplicitPresenceAndDefaults) {
  pb::AppMain stop;
  stop.msg_id = 6;
  stop.eeg.emplace().enable = pb::BoolValue{false};
  pb::AppMain empty_eeg;
  empty_eeg.eeg.emplace();
  pb::AppMain hw;
  hw.hw_info_req = pb::BoolValue{true};
  pb::AppBle band;
  band.wifi_config.emplace().band_40mhz = pb::UInt32Value{0};
  pb::AppBle band7;
  band7.wifi_config.emplace().band_40mhz = pb::UInt32Value{7};
  pb::MainApp negative;
  negative.err = static_cast<pb::ConfigErr>(-1);

  // For msg_id 5, "08 05" is field 1 as a varint. "1A 06" is field 3, six bytes long, which holds
  // the eeg body: a two-byte enable wrapper and then the mode.
  EXPECT_EQ(to_hex(pe::encode(start_eeg(5))), "08 05 1A 06 32 02 08 01 38 01");
  // A BoolValue of false still writes its wrapper, "32 00", because the wrapper is present; only
  // the false value inside it is dropped as a default.
  EXPECT_EQ(to_hex(pe::encode(stop)), "08 06 1A 02 32 00");
  EXPECT_EQ(to_hex(pe::encode(empty_eeg)), "1A 00");
  EXPECT_EQ(to_hex(pe::encode(pb::AppMain{})), "");
  EXPECT_EQ(to_hex(pe::encode(hw)), "3A 02 08 01");
  // The same rule holds for UInt32Value{0}: an empty wrapper body, whereas 7 adds "08 07" inside
  // it.
  EXPECT_EQ(to_hex(pe::encode(band)), "22 02 0A 00");
  EXPECT_EQ(to_hex(pe::encode(band7)), "22 04 0A 02 08 07");
  // A negative enumeration is sign-extended to ten bytes.
  EXPECT_EQ(to_hex(pe::encode(negative)), "10 FF FF FF FF FF FF FF FF FF 01");
}

TEST(ProtoEncode, FloatsCompareWithZeroNotBits) {
  pb::ImuConfig c;
  c.acc_coefficient = -0.0f;
  c.gyro_coefficient = std::numeric_limits<float>::quiet_NaN();
  c.mag_coefficient = 1.5f;
  auto bytes = pe::encode(c);
  // -0.0f compares equal to zero, so it is left out even though its bits are not zero. NaN
  // compares unequal to zero, so field 7 is written as fixed32 with bits 7FC00000 in little-endian
  // order, and 1.5f follows as 3FC00000.
  EXPECT_EQ(to_hex(bytes), "3D 00 00 C0 7F 45 00 00 C0 3F");
  auto back = pe::decode<pb::ImuConfig>(bytes);
  ASSERT_TRUE(back);
  // The acceleration field was never on the wire, so it decodes to the default of positive zero
  // and not to -0.0f.
  EXPECT_EQ(back->acc_coefficient, 0.0f);
  EXPECT_FALSE(std::signbit(back->acc_coefficient));
  EXPECT_TRUE(std::isnan(back->gyro_coefficient));
}

TEST(ProtoDecode, Leniencies) {
  auto skip = pe::decode<pb::AppMain>(hex("08 05 10 07"));  // unknown field 2
  ASSERT_TRUE(skip);
  EXPECT_EQ(skip->msg_id, 5u);
  EXPECT_EQ(pe::encode(*skip), hex("08 05"));

  auto wide = pe::decode<pb::AppMain>(hex("08 85 80 80 80 10 3A 02 08 02"));  // 2^32 + 5, value 2
  ASSERT_TRUE(wide);
  // The varint overflows 32 bits and only its low 32 bits are kept, which gives 5. The wrapper's
  // value of 2 is nonzero, so it reads as true.
  EXPECT_EQ(wide->msg_id, 5u);
  EXPECT_EQ(wide->hw_info_req, pb::BoolValue{true});

  auto mode9 = pe::decode<pb::MainApp>(hex("1A 02 20 09"));
  ASSERT_TRUE(mode9);
  // On decode, an enumeration value that has no name is kept as its raw number rather than being
  // rejected.
  EXPECT_EQ(static_cast<int>(mode9->eeg->mode), 9);

  // Empty bodies are set-to-default; a repeated sub-message merges field by field.
  auto merged = pe::decode<pb::AppBle>(hex("22 00 22 02 0A 00 22 04 12 02 12 00"));
  ASSERT_TRUE(merged);
  // The second occurrence set band_40mhz. The third occurrence only carries wpa_config, and
  // merging it leaves the earlier field in place.
  EXPECT_EQ(merged->wifi_config->band_40mhz, pb::UInt32Value{0});
  ASSERT_TRUE(merged->wifi_config->wpa_config.has_value());

  // Unknown fields of every wire type, a group with nested content included, are skipped.
  auto unknown =
      pe::decode<pb::AppMain>(hex("11 01 02 03 04 05 06 07 08 15 01 02 03 04 12 01 FF "
                                  "13 08 01 1B 1C 14 08 09"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->msg_id, 9u);

  // An empty payload on the 1-to-2 route decodes to a default BleApp and is not treated as an
  // error.
  auto empty = pe::parse_message(1, 2, {});
  ASSERT_TRUE(empty);
  ASSERT_NE(empty->ble2app(), nullptr);
  EXPECT_EQ(*empty->ble2app(), pb::BleApp{});
}

// The stack lists the innermost message first and ends with MainApp, the root that is decoded.
struct DecodeErrorCase {
  const char* name;
  const char* input;
  std::string description;
  Stack stack;
};

// Keys that the root cannot resolve to a field fail with an empty stack. Failures inside a field
// name every enclosing field, as the ImuValue and EegSample cases show.
TEST(ProtoDecode, ErrorsCarryDescriptionAndPath) {
  const std::vector<DecodeErrorCase> cases = {
      {"truncated varint", "08", "invalid varint", {{"MainApp", "msg_id"}}},
      {"length past end", "1A 05 32", "buffer underflow", {{"MainApp", "eeg"}}},
      {"wrong wire type", "0D 00 00 00 00", "invalid wire type: ThirtyTwoBit (expected Varint)",
       {{"MainApp", "msg_id"}}},
      {"end group on a known field", "0C", "invalid wire type: EndGroup (expected Varint)",
       {{"MainApp", "msg_id"}}},
      {"eleven-byte varint", "08 FF FF FF FF FF FF FF FF FF FF 01", "invalid varint",
       {{"MainApp", "msg_id"}}},
      {"varint over 64 bits", "08 FF FF FF FF FF FF FF FF FF 02", "invalid varint",
       {{"MainApp", "msg_id"}}},
      {"key over 32 bits", "80 80 80 80 10", "invalid key value: 4294967296", {}},
      {"wire type 7", "0F", "invalid wire type value: 7", {}},
      {"tag 0", "00", "invalid tag value: 0", {}},
      {"stray end group", "4C", "unexpected end group tag", {}},
      {"mismatched end group", "4B 24", "unexpected end group tag", {}},
      {"unterminated group", "4B", "invalid varint", {}},
      {"unknown fixed64 short", "49 01 02", "buffer underflow", {}},
      {"float short", "22 07 12 05 12 03 15 00 00", "buffer underflow",
       {{"ImuValue", "cord_x"}, {"ImuData", "accel"}, {"ImuAcqResponse", "data"},
        {"MainApp", "imu"}}},
      {"value across nested end", "1A 02 20 80 01", "delimited length exceeded",
       {{"MainApp", "eeg"}}},
      {"bad utf-8", "32 03 0A 01 FF", "invalid string value: data is not UTF-8 encoded",
       {{"DeviceInfo", "model"}, {"MainApp", "device_info"}}},
      {"surrogate", "32 05 0A 03 ED A0 80", "invalid string value: data is not UTF-8 encoded",
       {{"DeviceInfo", "model"}, {"MainApp", "device_info"}}},
      {"truncated sample data", "1A 08 12 06 0A 04 12 05 01 02", "buffer underflow",
       {{"EegSample", "data"}, {"EegData", "sample_1"}, {"EegAcqResponse", "data"},
        {"MainApp", "eeg"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pe::decode<pb::MainApp>(hex(c.input));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description, c.description);
    EXPECT_EQ(r.error().stack, c.stack);
  }
  // debug() renders the description and the stack in a struct-like text form that the logging test
  // below also relies on.
  auto r = pe::decode<pb::MainApp>(hex("1A 05 32"));
  EXPECT_EQ(r.error().debug(),
            R"(DecodeError { description: "buffer underflow", stack: [("MainApp", "eeg")] })");
}

// Unknown groups nest by keys alone; each level counts against the limit of 100.
TEST(ProtoDecode, RecursionLimitOnNestedGroups) {
  // 0x48 0x01 puts field 9 as a varint inside the innermost group, and 0x4C closes one group per
  // level.
  auto nested = [](int depth, bool with_value) {
    std::vector<std::uint8_t> out(depth, 0x4B);  // field 9, start group
    if (with_value) out.insert(out.end(), {0x48, 0x01});
    out.insert(out.end(), depth, 0x4C);
    return out;
  };
  EXPECT_TRUE(pe::decode<pb::MainApp>(nested(100, false)));
  // A value inside the groups costs one more level: 99 groups with a value pass, while 100 groups
  // with a value fail.
  EXPECT_TRUE(pe::decode<pb::MainApp>(nested(99, true)));
  // Input nested very deep is rejected with the same recursion error and no other.
  for (auto input : {nested(101, false), nested(100, true), nested(5000, false)}) {
    auto r = pe::decode<pb::MainApp>(input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description, "recursion limit reached");
  }
}

TEST(ProtoParseMessage, RoutesByModulePair) {
  struct Case {
    std::uint8_t source, destination;
    int direction;  // -1: InvalidModule
  };
  // The table shows that destination 1 is reached only from source 2. Source 2 sent anywhere other
  // than 1 or 2 gives direction 2, and destination 2 from a source other than 1 or 2 gives
  // direction 3.
  for (auto c : std::vector<Case>{{2, 1, 0}, {2, 2, -1}, {2, 0, 2}, {2, 9, 2}, {0, 1, -1},
                                  {1, 1, -1}, {1, 2, 1}, {0, 2, 3}, {7, 2, 3}}) {
    SCOPED_TRACE(testing::Message() << int(c.source) << "->" << int(c.destination));
    auto r = pe::parse_message(c.source, c.destination, hex("08 05"));
    if (c.direction < 0) {
      ASSERT_FALSE(r);
      // The rejected pair is reported together with the module name in the error's debug text.
      EXPECT_EQ(r.error().debug(), fmt::format("InvalidModule(EEGCap, {}, {})", c.source, c.destination));
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(static_cast<int>(r->direction()), c.direction);
    }
  }
}

// A failed parse_message logs to two targets: the entry trace with its bytes in decimal, and an
// error that names the fully qualified generated type.
TEST(ProtoParseMessage, DecodeFailureIsLoggedWithTypeAndPayload) {
  vx_dodo_sdk::log::CaptureScope capture;
  auto r = pe::parse_message(0, 2, hex("08"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(),
            R"(DecodingError(DecodeError { description: "invalid varint", stack: [("MainApp", "msg_id")] }))");
  EXPECT_EQ(capture.messages("vx_dodo_sdk::proto::enums", vx_dodo_sdk::log::Level::Error),
            std::vector<std::string>{
                "Decoding error for type vx_dodo_sdk::generated::eeg_cap_proto::MainApp: [8]"});
  EXPECT_EQ(capture.messages("vx_dodo_sdk::proto::eeg_cap::msg_builder"),
            std::vector<std::string>{"parse_message: 0, 2, [8]"});
}

TEST(ProtoJson, Examples) {
  pb::AppMain stop;
  stop.msg_id = 7;
  stop.eeg.emplace().enable = pb::BoolValue{false};
  pb::AppMain empty_eeg;
  empty_eeg.eeg.emplace();
  pb::EegSample s3{3, {1, 2, 3}};
  pb::EegSample s2{0, {1, 2}};
  pb::Xyz xyz{0.1f, -0.0f, 1e-7f};
  pb::Xyz nan{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0};
  pb::WiFiConfig wifi;
  wifi.band_40mhz = pb::UInt32Value{0};
  wifi.wpa_config = pb::WpaConfig{pb::WiFiSecurity::SECURITY_WPA2_MIXED_PSK, "lab", ""};
  pb::DeviceInfo info;
  info.model = "a\nb\tc\x01\"\\\b\f\r\x1f é";
  pb::MainApp hw;
  hw.msg_id = 7;
  hw.hw_info = pb::HardwareInfo{85};

  // The JSON uses lowerCamelCase names and enumeration names, and it omits fields that hold their
  // default value.
  EXPECT_EQ(*pe::to_json(start_eeg(5)),
            R"({"msgId":5,"eeg":{"enable":{"value":true},"mode":"EEG_MODE_NORMAL"}})");
  // A false wrapper renders as an empty object, which mirrors its empty body on the wire.
  EXPECT_EQ(*pe::to_json(stop), R"({"msgId":7,"eeg":{"enable":{}}})");
  EXPECT_EQ(*pe::message_to_json(pe::EegCapMessage(start_eeg(5))),
            R"({"App2Mcu":{"msgId":5,"eeg":{"enable":{"value":true},"mode":"EEG_MODE_NORMAL"}}})");
  EXPECT_EQ(*pe::message_to_json(pe::EegCapMessage(pb::BleApp{})), R"({"Ble2App":{}})");
  EXPECT_EQ(*pe::message_to_json(pe::EegCapMessage(hw)), R"({"Mcu2App":{"msgId":7,"hwInfo":{"batLevel":85}}})");
  EXPECT_EQ(*pe::to_json(empty_eeg), R"({"eeg":{}})");
  // Bytes render as standard base64: 1, 2, 3 becomes "AQID". A zero timestamp is omitted.
  EXPECT_EQ(*pe::to_json(s3), R"({"timestamp":3,"data":"AQID"})");
  EXPECT_EQ(*pe::to_json(s2), R"({"data":"AQI="})");
  // -0.0f is omitted as a default, in the same way the encoder omits it.
  EXPECT_EQ(*pe::to_json(xyz), R"({"x":0.1,"z":1e-7})");
  // NaN and infinity render as null, and z is omitted because it is zero.
  EXPECT_EQ(*pe::to_json(nan), R"({"x":null,"y":null})");
  EXPECT_EQ(*pe::to_json(wifi),
            R"({"band40mhz":{},"wpaConfig":{"security":"SECURITY_WPA2_MIXED_PSK","ssid":"lab"}})");
  EXPECT_EQ(*pe::to_json(info), R"({"model":"a\nb\tc\u0001\"\\\b\f\r\u001f é"})");
}

// Only ble_app_to_json masks the password as "***"; message_to_json prints it as it is.
TEST(ProtoJson, LogSerializersRedactThePasswordOnly) {
  pb::BleApp answer;
  answer.wifi_config.emplace().wpa_config = pb::WpaConfig{pb::WiFiSecurity::SECURITY_OPEN, "lab", "pw"};
  EXPECT_EQ(*pe::ble_app_to_json(answer),
            R"({"wifiConfig":{"wpaConfig":{"security":"SECURITY_OPEN","ssid":"lab","password":"***"}}})");
  EXPECT_EQ(*pe::message_to_json(pe::EegCapMessage(answer)),
            R"({"Ble2App":{"wifiConfig":{"wpaConfig":{"security":"SECURITY_OPEN","ssid":"lab","password":"pw"}}}})");
  answer.wifi_config->wpa_config->password.clear();  // nothing to hide: left out as usual
  EXPECT_EQ(*pe::ble_app_to_json(answer),
            R"({"wifiConfig":{"wpaConfig":{"security":"SECURITY_OPEN","ssid":"lab"}}})");
}

TEST(ProtoJson, UnnamedEnumerationFailsWholeRendering) {
  pb::MainApp mode9;
  mode9.msg_id = 1;
  mode9.eeg.emplace().mode = static_cast<pb::EegMode>(9);
  pb::MainApp err;
  err.err = static_cast<pb::ConfigErr>(-1);
  // err is written before eeg, so its invalid value is the one reported, and nothing is rendered.
  err.eeg.emplace().mode = static_cast<pb::EegMode>(9);  // the first in writing order wins
  EXPECT_EQ(pe::to_json(mode9).error(), "Invalid variant 9");
  EXPECT_EQ(pe::to_json(err).error(), "Invalid variant -1");
  EXPECT_EQ(pe::message_to_json(pe::EegCapMessage(err)).error(), "Invalid variant -1");
}

// Digits are the shortest that still round-trip. Decimal notation covers values from 1e-6 up to
// just below 1e13, and whole numbers gain ".0"; outside that range an exponent form is used, with
// no "+" and no ".0".
TEST(ProtoJson, FloatFormatting) {
  const std::vector<std::pair<float, std::string>> cases = {
      {1.0f, "1.0"},           {0.25f, "0.25"},         {0.1f, "0.1"},
      {-2.5f, "-2.5"},         {1e-6f, "0.000001"},     {1.5e-6f, "0.0000015"},
      {9.999999e-7f, "9.999999e-7"}, {1e-7f, "1e-7"},   {1.5e-7f, "1.5e-7"},
      {1e12f, "1000000000000.0"}, {9.999999e12f, "9999999000000.0"}, {1e13f, "1e13"},
      {1.2345e20f, "1.2345e20"}, {-1e13f, "-1e13"},     {123456.79f, "123456.79"},
      {16777216.0f, "16777216.0"}, {3.4028235e38f, "3.4028235e38"},
      {1.17549435e-38f, "1.1754944e-38"}, {1e-45f, "1e-45"}, {0.3f, "0.3"},
      {100.0f, "100.0"},       {-0.000123f, "-0.000123"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(pe::json_float(value), text) << value;
    if (text != "null") {
      // Parsing each expected text back must give the same float, so the shortest digits lose no
      // precision.
      EXPECT_EQ(std::strtof(text.c_str(), nullptr), value) << text;
    }
  }
}

}  // namespace
