/*
 * Drives MsgParser with hand-built byte streams and checks what it delivers and what it logs. The
 * parser takes bytes through receive_data in chunks of any size, finds frames by their header
 * prefix, waits for the announced length, checks the CRC, decodes the payload and hands each
 * message both to the device message observer and to its broadcast channel. ParserHarness
 * subscribes to the channel and installs the observer, then compares the two so that every test
 * also checks both paths agree. Error, Warn, Debug and Trace records under the parser's log target
 * are compared by text, so message wording, junk dumps and their cut lengths are part of the
 * contract.
 */
#include "eeg_cap/data.hpp"
#include "proto/crc16.hpp"
#include "proto/eeg_cap/codec.hpp"
#include "proto/msg_parser.hpp"
#include "proto_test_util.hpp"
#include "utils/logging.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

namespace pe = vx_dodo_sdk::proto::eeg_cap;
namespace pb = vx_dodo_sdk::generated::eeg_cap_proto;
using vx_dodo_sdk::async::RecvStatus;
using vx_dodo_sdk::log::CaptureScope;
using vx_dodo_sdk::log::Level;
using vx_dodo_sdk::proto::DeviceMessage;
using vx_dodo_sdk::proto::MsgParser;
using vx_dodo_sdk::proto::MsgType;
using Bytes = std::vector<std::uint8_t>;

// Log target of MsgParser; all record checks in this file filter on it.
constexpr std::string_view kTarget = "vx_dodo_sdk::proto::msg_parser";

// A frame written out by hand (not by the product's builder), for any product type.
Bytes frame(const Bytes& payload, std::uint8_t source = 0, std::uint8_t destination = 2,
            std::uint8_t project = 11, std::uint8_t version = 2) {
  // Header layout: four prefix bytes, header version, project id, payload length low then high
  // byte, source, destination, and a zero byte, 11 bytes in all.
  Bytes f = {'V', 'L', 'T', 'R', version, project, static_cast<std::uint8_t>(payload.size()),
             static_cast<std::uint8_t>(payload.size() >> 8), source, destination, 0};
  f.insert(f.end(), payload.begin(), payload.end());
  // The CRC covers the header and the payload and is appended low byte first, so a frame is
  // payload size plus 13 bytes.
  auto crc = vx_dodo_sdk::proto::crc16_modbus(f);
  f.push_back(static_cast<std::uint8_t>(crc));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  return f;
}

Bytes battery(std::uint32_t id) {  // MainApp{msg_id, hw_info{bat_level}}
  pb::MainApp m;
  m.msg_id = id;
  // The battery level is set from the id, id % 100, so each frame's payload is built from the id;
  // with the header and CRC a battery frame is 19 bytes.
  m.hw_info = pb::HardwareInfo{id % 100};
  return frame(pe::encode(m));
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Records what the handler and the broadcast saw, in order.
class ParserHarness {
 public:
  // Subscribing in the initializer list means no broadcast sent by this parser is missed; a
  // message sent while nobody is subscribed is not kept for a later receiver.
  explicit ParserHarness(MsgType type = MsgType::EEGCap)
      : parser_("cap-1", type), receiver_(parser_.subscribe()) {
    // The observer is process-wide, so it is set here and cleared in the destructor; otherwise a
    // later parser would call into a destroyed harness.
    vx_dodo_sdk::eeg_cap::set_device_message_observer(
        [this](const std::string& id, const pe::EegCapMessage& m) {
          EXPECT_EQ(id, "cap-1");
          handled_.push_back(m);
        });
  }
  ~ParserHarness() { vx_dodo_sdk::eeg_cap::set_device_message_observer(nullptr); }

  void feed(const Bytes& data) { parser_.receive_data(data); }

  // msg_ids of the messages broadcast so far; checks that the handler saw the same ones first.
  std::vector<std::uint32_t> ids() {
    // Drains every value already in the channel without waiting; any status other than Value ends
    // the loop.
    for (;;) {
      auto r = receiver_.try_recv();
      if (r.status != RecvStatus::Value) break;
      EXPECT_EQ(r->device_id, "cap-1");
      broadcast_.push_back(r->message);
    }
    // broadcast_ grows across calls, so this compares the whole history of both paths, order
    // included.
    EXPECT_EQ(handled_, broadcast_);
    std::vector<std::uint32_t> out;
    // Each message is a variant; visit takes msg_id from whichever alternative it holds.
    for (const auto& m : broadcast_) out.push_back(m.visit([](const auto& x) { return x.msg_id; }));
    return out;
  }

  MsgParser& parser() { return parser_; }

 private:
  MsgParser parser_;
  vx_dodo_sdk::async::BroadcastReceiver<DeviceMessage> receiver_;
  std::vector<pe::EegCapMessage> handled_, broadcast_;
};

std::vector<std::string> records(const CaptureScope& c, Level level) {
  return c.messages(kTarget, level);
}

TEST(ProtoParser, DeliversFramesInOrderAcrossChunks) {
  CaptureScope capture;
  ParserHarness h;
  // An empty chunk is refused with an Error record and changes nothing else.
  h.feed({});
  EXPECT_EQ(records(capture, Level::Error), std::vector<std::string>{"Data should not be empty"});

  h.feed(cat({battery(1), battery(2)}));
  EXPECT_EQ(h.ids(), (std::vector<std::uint32_t>{1, 2}));
  // Two whole frames in one chunk leave nothing buffered.
  EXPECT_EQ(h.parser().buffered(), 0u);

  // Split: inside the header, inside the payload, then the rest.
  auto f = battery(3);
  capture.clear();
  // Byte 5 lies inside the 11-byte header and byte 14 inside the payload, which runs from byte 11
  // to 16.
  h.feed(Bytes(f.begin(), f.begin() + 5));
  h.feed(Bytes(f.begin() + 5, f.begin() + 14));
  // Nothing new until the frame is complete.
  EXPECT_EQ(h.ids().size(), 2u);
  h.feed(Bytes(f.begin() + 14, f.end()));
  EXPECT_EQ(h.ids(), (std::vector<std::uint32_t>{1, 2, 3}));
  // A frame split across chunks is normal, so only Trace records may appear for it.
  for (const auto& e : capture.entries()) {
    if (e.target == kTarget) {
      EXPECT_EQ(e.level, Level::Trace) << e.message;
    }
  }
}

TEST(ProtoParser, JunkBeforeAFrame) {
  CaptureScope capture;
  ParserHarness h;
  h.feed(cat({Bytes{1, 2, 3, 4, 5}, battery(1)}));
  EXPECT_EQ(h.ids(), std::vector<std::uint32_t>{1});
  // The junk before the prefix is reported once at Warn, with its index and bytes, and is then
  // dropped.
  EXPECT_EQ(records(capture, Level::Warn),
            std::vector<std::string>{"Found header at index: 5, unexpected_data: [01, 02, 03, 04, 05]"});

  // Junk and only the first eight bytes of a frame: the header's rest is waited for.
  auto f = battery(2);
  // Eight bytes is short of the 11-byte header, so the parser must keep them instead of treating
  // them as junk.
  h.feed(cat({Bytes{9, 9, 9, 9, 9}, Bytes(f.begin(), f.begin() + 8)}));
  h.feed(Bytes(f.begin() + 8, f.end()));
  EXPECT_EQ(h.ids(), (std::vector<std::uint32_t>{1, 2}));
}

TEST(ProtoParser, DamagedFrameIsDroppedAndTheNextOneFound) {
  CaptureScope capture;
  ParserHarness h;
  auto bad = battery(1);
  // Byte 12 is inside the payload, so only the CRC check can catch the change.
  bad[12] ^= 0x40;
  h.feed(cat({bad, battery(2)}));
  EXPECT_EQ(h.ids(), std::vector<std::uint32_t>{2});
  auto errors = records(capture, Level::Error);
  // A CRC failure gives two records: a detailed one with the expected length and the candidate
  // bytes, then a short one.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("CRC16 verification failed, expected: ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find(", expected_length: 19, buffer: [56, 4c, 54, 52, 02, 0b, 06, 00, 00, 02, 00, 08, 41,"),
            std::string::npos) << errors[0];
  EXPECT_EQ(errors[1], "CRC verification failed");
  // The bytes of the refused frame are dropped without a Warn junk record.
  EXPECT_TRUE(records(capture, Level::Warn).empty());
}

TEST(ProtoParser, StrayPrefixWithHugeLengthIsResolvedByCrc) {
  ParserHarness h;
  // The announced length bytes are 0x60, 0xEA, low byte first.
  Bytes stray = {'V', 'L', 'T', 'R', 2, 11, 0x60, 0xEA};  // announces 60000 bytes
  h.feed(stray);
  std::uint32_t id = 0;
  Bytes real;
  while (real.size() < 60013) real = cat({real, battery(++id)});
  for (std::size_t i = 0; i < real.size(); i += 4096) {
    h.feed(Bytes(real.begin() + i, real.begin() + std::min(real.size(), i + 4096)));
  }
  auto ids = h.ids();
  // Every real frame, including those inside the stray prefix's span, must come out; after the CRC
  // failure the parser searches those bytes again instead of discarding them.
  ASSERT_EQ(ids.size(), id);
  EXPECT_EQ(ids.back(), id);
}

TEST(ProtoParser, StrayPrefixStreamIsResolvedAndItsRecordsCutTheDump) {
  CaptureScope capture;
  ParserHarness h;
  // A prefix every 8 bytes, each announcing 65535 payload bytes, then real frames.
  constexpr int kStray = 100;
  Bytes stream;
  // Each stray prefix is followed at once by the next one, so each failed candidate of 65548 bytes
  // overlaps the next prefix.
  for (int i = 0; i < kStray; ++i) stream = cat({stream, Bytes{'V', 'L', 'T', 'R', 2, 11, 0xFF, 0xFF}});
  std::uint32_t id = 0;
  while (stream.size() < kStray * 8 + 65548 + 100) stream = cat({stream, battery(++id)});
  for (std::size_t i = 0; i < stream.size(); i += 64) {
    h.feed(Bytes(stream.begin() + i, stream.begin() + std::min(stream.size(), i + 64)));
  }
  auto ids = h.ids();
  ASSERT_EQ(ids.size(), id);
  EXPECT_EQ(ids.back(), id);

  auto errors = records(capture, Level::Error);
  // Each stray prefix fails its CRC once and gives the usual pair of records.
  ASSERT_EQ(errors.size(), 2u * kStray);
  for (std::size_t i = 0; i < errors.size(); i += 2) {
    EXPECT_EQ(errors[i].rfind("CRC16 verification failed, expected: ", 0), 0u);
    // The dump starts with the stray header and the next prefix's first byte, 0x56.
    EXPECT_NE(errors[i].find(", expected_length: 65548, buffer: [56, 4c, 54, 52, 02, 0b, ff, ff, 56,"),
              std::string::npos);
    // 1024 bytes written out, then the length of the whole candidate.
    const std::string tail = ", ...] (65548 bytes in all)";
    ASSERT_GT(errors[i].size(), tail.size());
    EXPECT_EQ(errors[i].substr(errors[i].size() - tail.size()), tail);
    // At most four characters per byte for 1024 bytes, plus room for the text around them, so the
    // dump is cut and not the full 65548 bytes.
    EXPECT_LT(errors[i].size(), 1024u * 4 + 200);
    EXPECT_EQ(errors[i + 1], "CRC verification failed");
  }
  EXPECT_TRUE(records(capture, Level::Warn).empty()) << "skipped stray bytes are quiet";
}

TEST(ProtoParser, BytesWithoutPrefix) {
  CaptureScope capture;
  ParserHarness h;
  // Eleven bytes is exactly one header length; the parser waits for more before judging them.
  h.feed(Bytes(11, 0));  // not longer than the header: waits, Trace only
  EXPECT_EQ(h.parser().buffered(), 11u);
  EXPECT_TRUE(records(capture, Level::Warn).empty());
  EXPECT_EQ(records(capture, Level::Trace), std::vector<std::string>{"Buffer length: 11"});

  h.feed(Bytes(9, 0xEE));
  // With 20 bytes and no prefix the parser gives up on them: two Warn records, the second naming
  // the prefix it looks for, and the buffer is emptied.
  EXPECT_EQ(records(capture, Level::Warn).size(), 2u);
  EXPECT_EQ(records(capture, Level::Warn)[1], "header_prefix: [56, 4C, 54, 52, 02, 0B]");
  EXPECT_EQ(h.parser().buffered(), 0u);

  // A partial prefix at the end survives the drop and completes with the next chunk.
  auto f = battery(4);
  // The last three bytes are the start of the prefix, so they are kept while the 17 bytes before
  // them are dropped.
  h.feed(cat({Bytes(17, 0xEE), Bytes(f.begin(), f.begin() + 3)}));
  EXPECT_EQ(h.parser().buffered(), 3u);
  h.feed(Bytes(f.begin() + 3, f.end()));
  EXPECT_EQ(h.ids(), std::vector<std::uint32_t>{4});
}

TEST(ProtoParser, BufferBound) {
  CaptureScope capture;
  ParserHarness h;
  // The frame is delivered and the 100000 zeros stay buffered.
  h.feed(cat({battery(1), Bytes(100000, 0)}));  // zeros after a frame wait in the buffer
  ASSERT_EQ(h.parser().buffered(), 100000u);
  h.feed(Bytes(81920, 0));
  // 100000 + 81920 = 181920 is over the 163840-byte bound, so the chunk is refused with an Error
  // record.
  EXPECT_EQ(records(capture, Level::Error),
            std::vector<std::string>{"Buffer is out of space. (BUFFER_MAX_SIZE = 163840), buffer "
                                     "length: 100000, data len: 81920"});
  // After the refusal the buffer and the expected frame length are both reset.
  EXPECT_EQ(h.parser().buffered(), 0u);
  EXPECT_EQ(h.parser().expected_len(), 0u);

  // An empty buffer plus exactly BUFFER_MAX_SIZE bytes reaches the bound without passing it, so no
  // new Error record appears.
  h.feed(Bytes(MsgParser::BUFFER_MAX_SIZE, 0));  // exactly the room: accepted
  EXPECT_EQ(records(capture, Level::Error).size(), 1u);
}

TEST(ProtoParser, ChunkLargerThanTheBufferIsTakenInSlices) {
  CaptureScope capture;
  ParserHarness h;
  Bytes big;
  std::uint32_t id = 0;
  while (big.size() < 3 * MsgParser::BUFFER_MAX_SIZE) big = cat({big, battery(++id), Bytes(50, 0x55)});
  h.feed(big);
  auto ids = h.ids();
  ASSERT_EQ(ids.size(), id);
  // A chunk over the bound is not refused as a whole; it is taken in slices that fit, and every
  // frame in it is delivered.
  EXPECT_TRUE(records(capture, Level::Error).empty());
  // Whatever is left after the call still fits in the buffer.
  EXPECT_LE(h.parser().buffered(), MsgParser::BUFFER_MAX_SIZE);

  // All junk past the bound is dropped in slices as well, and the parser goes on.
  h.feed(Bytes(MsgParser::BUFFER_MAX_SIZE * 2 + 7, 0x11));
  h.feed(battery(99999));
  // The frame after the oversized junk chunk is still found, so dropping junk slices leaves the
  // parser in a working state.
  EXPECT_EQ(h.ids().back(), 99999u);
}

TEST(ProtoParser, FullBufferOfEmptyFramesInOneCall) {
  ParserHarness h;
  // Source 1 and destination 2 with no payload: a 13-byte frame.
  auto empty = frame({}, 1, 2);  // BleApp with nothing set
  Bytes all;
  while (all.size() + empty.size() <= MsgParser::BUFFER_MAX_SIZE) all = cat({all, empty});
  // As many 13-byte frames as fit in 163840 bytes, 12603 of them, so the parser must handle a full
  // buffer of frames in one call.
  ASSERT_GT(all.size() / empty.size(), 12600u);
  h.feed(all);
  EXPECT_EQ(h.ids().size(), all.size() / empty.size());
  EXPECT_EQ(h.parser().buffered(), 0u);
}

TEST(ProtoParser, RefusedFramesOfOtherProductsAndModules) {
  struct Case {
    MsgType type;
    Bytes stream;
    std::string error;
  };
  // Its first four bytes differ from the VLTR prefix used by the other cases.
  Bytes obrin = {'V', 't', 'Q', 'P', 0, 0, 2, 0, 1, 2, 3, 4};
  const std::vector<Case> cases = {
      {MsgType::Kelo, frame({}, 0, 2, 12), "Failed to parse message, error: UnknownProtoType(Kelo)"},
      {MsgType::Pellix,
       [] {  // header version 1: eight-byte header, CRC over everything before it
         // Eight header bytes: prefix, version 1, project, a one-byte length of 1, then the single
         // payload byte 0x42.
         Bytes f = {'V', 'L', 'T', 'R', 1, 1, 1, 0, 0x42};
         auto crc = vx_dodo_sdk::proto::crc16_modbus(f);
         f.push_back(crc & 0xFF);
         f.push_back(crc >> 8);
         return f;
       }(),
       "Failed to parse message, error: UnsupportedHeaderVersion(Pellix, 1)"},
      {MsgType::EEGCap, frame({}, 0, 1), "Failed to parse message, error: InvalidModule(EEGCap, 0, 1)"},
      {MsgType::Obrin, obrin, "CRC verification failed"},
      {MsgType::Halvorn, Bytes{'V', 'L', 'T', 'R', 0, 0, 0, 0, 0, 0}, "CRC verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    CaptureScope capture;
    ParserHarness h(c.type);
    // Feeding one byte per call checks that the parser never reads past what it has been given.
    for (std::size_t i = 0; i < c.stream.size(); ++i) h.feed({c.stream[i]});  // never over-reads
    EXPECT_TRUE(h.ids().empty());
    auto errors = records(capture, Level::Error);
    ASSERT_FALSE(errors.empty());
    // Only the last Error record is compared, since a CRC failure gives a detailed record first.
    EXPECT_EQ(errors.back(), c.error);
  }
}

TEST(ProtoParser, ParserTypeIsLogged) {
  CaptureScope capture;
  MsgParser parser("x", MsgType::EEGCap);
  // Construction alone writes one Debug record with the product settings the parser uses.
  EXPECT_EQ(capture.messages(kTarget, Level::Debug),
            std::vector<std::string>{"ParserType: EEGCap, Project ID: 0x0B, Header version: 2, "
                                     "header_prefix: [56, 4C, 54, 52, 02, 0B], header_length: 11"});
}

TEST(ProtoParser, CopiesBufferAloneAndShareTheChannel) {
  MsgParser parser("cap", MsgType::EEGCap);
  {
    // Sent with nobody subscribed: kept nowhere.
    parser.receive_data(battery(1));
    auto late = parser.subscribe();
    // The message sent before subscribing was not kept for the late receiver.
    EXPECT_EQ(late.try_recv().status, RecvStatus::Empty);
  }
  auto rx = parser.subscribe();
  auto f = battery(2);
  parser.receive_data(Bytes(f.begin(), f.begin() + 10));
  // The copy gets its own buffer, here the first 10 bytes of frame 2, but sends on the same
  // channel as the original.
  MsgParser copy(parser);
  EXPECT_EQ(copy.buffered(), 10u);
  copy.receive_data(Bytes(f.begin() + 10, f.end()));
  parser.receive_data(battery(3));  // the original's half frame is junk to it now
  std::vector<std::uint32_t> ids;
  for (auto r = rx.try_recv(); r.status == RecvStatus::Value; r = rx.try_recv()) {
    // Both parsers' messages arrive on the one receiver: 2 from the copy, 3 from the original.
    ids.push_back(r->message.mcu2app()->msg_id);
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 3}));
  {
    MsgParser gone = std::move(parser);
  }
  MsgParser keep = std::move(copy);
  // Destroying one of the two senders does not close the channel; try_recv reports Empty, not a
  // closed channel.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);  // one sender left: still open
}

// What a stream yields: the delivered msg_ids and the records of refused frames.
struct Outcome {
  std::vector<std::uint32_t> ids;
  std::vector<std::string> refusals;
  bool operator==(const Outcome&) const = default;
};

// Feeds stream in pieces cut at the given positions, which must rise; a cut at or before the
// previous one adds no empty chunk.
Outcome run(const Bytes& stream, const std::vector<std::size_t>& cuts) {
  CaptureScope capture;
  ParserHarness h;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    if (cut > from) h.feed(Bytes(stream.begin() + from, stream.begin() + cut));
    from = cut;
  }
  if (from < stream.size()) h.feed(Bytes(stream.begin() + from, stream.end()));
  Outcome out{h.ids(), {}};
  for (const auto& m : records(capture, Level::Error)) {
    // Only refusal records are kept, so differences in Trace or Warn records between cuttings do
    // not count.
    if (m.rfind("CRC", 0) == 0 || m.rfind("Failed to parse", 0) == 0) out.refusals.push_back(m);
  }
  return out;
}

TEST(ProtoParser, ChunkBoundariesNeverChangeTheOutcome) {
  auto bad = battery(2);
  bad[13] ^= 1;
  // Two false starts: a prefix broken at its fourth byte, then a full prefix cut off after its
  // version byte.
  Bytes junk_with_magic = {'V', 'L', 'T', 0x00, 'V', 'L', 'T', 'R', 2};
  Bytes stream = cat({Bytes{0xAA, 'V'}, battery(1), junk_with_magic, bad, battery(3),
                      frame({}, 0, 1), frame({}, 0, 2, 12), Bytes{1, 2, 3}, battery(4),
                      frame(pb::Bytes{0x08}), battery(5), Bytes{'V', 'L'}});
  auto whole = run(stream, {});
  ASSERT_EQ(whole.ids, (std::vector<std::uint32_t>{1, 3, 4, 5}));
  // Bad CRC (two records), bad module pair, undecodable payload; the other product's frame
  // does not carry this parser's prefix, so it is only junk here.
  ASSERT_EQ(whole.refusals.size(), 4u);

  std::vector<std::size_t> every_byte;
  for (std::size_t i = 1; i < stream.size(); ++i) {
    // Cutting at any single byte must give the same ids and the same refusal records as one whole
    // chunk.
    EXPECT_EQ(run(stream, {i}), whole) << "split at " << i;
    every_byte.push_back(i);
  }
  // Also one byte per call across the whole stream.
  EXPECT_EQ(run(stream, every_byte), whole);

  Bytes short_stream = cat({Bytes{7, 'V', 'L'}, battery(1), bad, Bytes{'V'}, battery(3)});
  auto short_whole = run(short_stream, {});
  for (std::size_t i = 1; i < short_stream.size(); ++i) {
    for (std::size_t j = i + 1; j < short_stream.size(); ++j) {
      // On a shorter stream, every pair of cut positions is tried as well.
      ASSERT_EQ(run(short_stream, {i, j}), short_whole) << "splits at " << i << ", " << j;
    }
  }
}

}  // namespace
