#include "proto/msg_parser.hpp"

#include "proto/byte_list.hpp"
#include "proto/crc16.hpp"
#include "proto/device_message_sink.hpp"
#include "utils/logging.hpp"

#include <algorithm>
#include <cstring>

namespace vx_dodo_sdk::proto {

namespace {
constexpr std::string_view kLogTarget = "vx_dodo_sdk::proto::msg_parser";

struct HeaderSetup {
  std::uint8_t version;
  std::size_t length;
  std::vector<std::uint8_t> prefix;
};

HeaderSetup header_setup(MsgType type) {
  auto t = static_cast<std::uint8_t>(type);
  switch (type) {
    case MsgType::Halvorn: return {0, 0, {'V', 'L', 'T', 'R', 0, 0}};
    case MsgType::Obrin: return {0, 8, {'V', 't', 'Q', 'P'}};
    case MsgType::Pellix:
    case MsgType::Quenna:
    case MsgType::QuennaV1_5:
    case MsgType::Dravik:
    case MsgType::DravikV2: return {1, 8, {'V', 'L', 'T', 'R', 1, t}};
    case MsgType::EEGCap:
    case MsgType::Kelo: return {2, 11, {'V', 'L', 'T', 'R', 2, t}};
    default: return {2, 12, {'V', 'L', 'T', 'R', 2, t, 1}};
  }
}

ByteList hex(std::span<const std::uint8_t> b) { return {b, ByteList::UpperHex}; }
ByteList lhex(std::span<const std::uint8_t> b) { return {b, ByteList::LowerHex}; }
ByteList dec(std::span<const std::uint8_t> b) { return {b, ByteList::Decimal}; }
// A damaged frame in a record: a working cap's frames are far shorter, a stray header can
// announce 64 KiB.
constexpr std::size_t kFrameDumpMax = 1024;
ByteList frame_dump(std::span<const std::uint8_t> b) { return {b, ByteList::LowerHex, kFrameDumpMax}; }

}  // namespace

MsgParser::MsgParser(std::string device_id, MsgType msg_type)
    : device_id_(std::move(device_id)), sender_(kBroadcastCapacity), msg_type_(msg_type) {
  auto setup = header_setup(msg_type);
  header_version_ = setup.version;
  header_len_ = setup.length;
  header_prefix_ = std::move(setup.prefix);
  VX_DEBUG(
      "ParserType: {}, Project ID: 0x{:02X}, Header version: {}, header_prefix: {}, "
      "header_length: {}",
      msg_type_name(msg_type), static_cast<unsigned>(msg_type), header_version_,
      hex(header_prefix_), header_len_);
  buffer_.reserve(BUFFER_MAX_SIZE);
  crc_run_.reserve(BUFFER_MAX_SIZE + 1);
  crc_run_.push_back(0xFFFF);
}

MsgParser::MsgParser(const MsgParser& other)
    : device_id_(other.device_id_),
      header_prefix_(other.header_prefix_),
      buffer_(other.buffer_.begin() + static_cast<std::ptrdiff_t>(other.start_), other.buffer_.end()),
      crc_run_(other.crc_run_.begin() + static_cast<std::ptrdiff_t>(other.start_), other.crc_run_.end()),
      sender_(other.sender_),
      header_len_(other.header_len_),
      expected_len_(other.expected_len_),
      msg_type_(other.msg_type_),
      header_version_(other.header_version_),
      quiet_skip_(other.quiet_skip_),
      broadcast_only_(other.broadcast_only_) {}

void MsgParser::compact() {
  if (start_ == 0) return;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
  crc_run_.erase(crc_run_.begin(), crc_run_.begin() + static_cast<std::ptrdiff_t>(start_));
  start_ = 0;
}

// Moving the unread bytes costs as much as they are long; doing it only once at least as many
// bytes have been consumed keeps it at a constant cost per input byte, however long the frame
// being waited for and however small the chunks.
void MsgParser::compact_if_worth() {
  if (start_ > 0 && start_ >= buffered()) compact();
}

void MsgParser::clear() {
  buffer_.clear();
  crc_run_.assign(1, 0xFFFF);
  start_ = 0;
  expected_len_ = 0;
}

std::uint16_t MsgParser::frame_crc(std::size_t length) const {
  return crc16_modbus_window(crc_run_[start_], crc_run_[start_ + length], length);
}

std::size_t MsgParser::find_prefix() const {
  auto v = view();
  auto it = std::search(v.begin(), v.end(), header_prefix_.begin(), header_prefix_.end());
  return it == v.end() ? std::string::npos : static_cast<std::size_t>(it - v.begin());
}

// The longest tail of the buffer that could still become a prefix once more bytes arrive.
std::size_t MsgParser::partial_prefix_tail() const {
  auto v = view();
  for (std::size_t k = std::min(v.size(), header_prefix_.size() - 1); k > 0; --k) {
    if (std::memcmp(v.data() + v.size() - k, header_prefix_.data(), k) == 0) return k;
  }
  return 0;
}

// Drops every buffered byte that cannot start a frame (the buffer holds no whole prefix).
void MsgParser::drop_junk() {
  auto v = view();
  std::size_t drop = v.size() - partial_prefix_tail();
  if (!quiet_skip_) {
    VX_WARN("Proto header is mismatch, drop the message, buffer: {}", hex(v.first(drop)));
    VX_WARN("header_prefix: {}", hex(header_prefix_));
  }
  consume(drop);
  expected_len_ = 0;
}

void MsgParser::receive_data(std::span<const std::uint8_t> data) {
  if (data.empty()) {
    VX_ERROR("Data should not be empty");
    return;
  }
  if (data.size() > BUFFER_MAX_SIZE) {
    // Only a caller handing over more than the whole buffer gets here (Python can): take it in
    // slices so that no frame in it is lost to the bound.
    while (!data.empty()) {
      if (buffered() == BUFFER_MAX_SIZE) drop_junk();  // a full buffer after the loop is junk
      std::size_t take = std::min(data.size(), BUFFER_MAX_SIZE - buffered());
      append_and_run(data.first(take));
      data = data.subspan(take);
    }
    compact_if_worth();
    return;
  }
  if (buffered() + data.size() > BUFFER_MAX_SIZE) {
    VX_ERROR("Buffer is out of space. (BUFFER_MAX_SIZE = {}), buffer length: {}, data len: {}",
             BUFFER_MAX_SIZE, buffered(), data.size());
    clear();
    return;
  }
  append_and_run(data);
  compact_if_worth();
}

void MsgParser::append_and_run(std::span<const std::uint8_t> data) {
  compact_if_worth();
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  const std::size_t at = crc_run_.size();
  crc_run_.resize(at + data.size());
  crc16_modbus_running(data, crc_run_[at - 1], crc_run_.data() + at);
  run_frames();
}

void MsgParser::resync() {
  consume(std::min(header_prefix_.size(), buffered()));
  expected_len_ = 0;
  quiet_skip_ = true;
}

void MsgParser::run_frames() {
  const std::size_t prefix_len = header_prefix_.size();
  // The length field follows the prefix; a type whose header is shorter still needs it.
  const std::size_t header_need = std::max(header_len_, prefix_len + 2);
  for (;;) {
    if (expected_len_ == 0) {
      if (buffered() <= header_len_) {
        VX_TRACE("Buffer length: {}", buffered());
        return;
      }
      std::size_t p = find_prefix();
      if (p == std::string::npos) {
        drop_junk();
        return;
      }
      if (p > 0) {
        if (!quiet_skip_) {
          VX_WARN("Found header at index: {}, unexpected_data: {}", p, hex(view().first(p)));
        }
        consume(p);
      }
      quiet_skip_ = false;
      if (buffered() < header_need) {
        VX_TRACE("Buffer length: {}", buffered());
        return;
      }
      auto v = view();
      std::size_t payload_len = v[prefix_len] | (static_cast<std::size_t>(v[prefix_len + 1]) << 8);
      expected_len_ = header_len_ + payload_len + 2;
    }
    if (expected_len_ > buffered()) {
      VX_TRACE("Expected length: {}, buffer length: {}", expected_len_, buffered());
      return;
    }

    auto frame = view().first(expected_len_);
    if (header_version_ == 0) {
      VX_WARN("CRC32 verification is not implemented for Obrin protocol");
      VX_ERROR("CRC verification failed");
      resync();
      continue;
    }
    std::uint16_t stored = static_cast<std::uint16_t>(frame[expected_len_ - 2] |
                                                      (frame[expected_len_ - 1] << 8));
    // A stray prefix in junk can announce up to 64 KiB; its CRC must not cost as much as it
    // announces, since the next candidate may begin a few bytes later.
    std::uint16_t computed = frame_crc(expected_len_ - 2);
    if (stored != computed) {
      VX_ERROR("CRC16 verification failed, expected: {:04X}, calculated: {:04X}, expected_length: {}, buffer: {}",
               stored, computed, expected_len_, frame_dump(frame));
      VX_ERROR("CRC verification failed");
      resync();
      continue;
    }
    VX_TRACE("CRC verification passed, buffer: {}", lhex(frame));

    auto payload = frame.subspan(header_len_, expected_len_ - 2 - header_len_);
    Expected<eeg_cap::EegCapMessage, ParseError> result =
        unexpected(ParseError{ParseError::Kind::UnsupportedHeaderVersion, msg_type_, 1});
    if (header_version_ == 2) {
      std::uint8_t source = frame[header_len_ - 3];
      std::uint8_t destination = frame[header_len_ - 2];
      VX_TRACE("Source module: {}, Destination module: {}, payload: {}", source, destination,
               dec(payload));
      if (msg_type_ != MsgType::EEGCap) {
        result = unexpected(ParseError{ParseError::Kind::UnknownProtoType, msg_type_});
      } else {
        result = eeg_cap::parse_message(source, destination, payload);
      }
    }
    if (!result) {
      VX_ERROR("Failed to parse message, error: {}", result.error().debug());
      resync();
      continue;
    }

    if (!broadcast_only_) {
      if (auto sink = device_message_sink()) sink(device_id_, *result);
    }
    sender_.send(DeviceMessage{device_id_, std::move(*result)});
    consume(expected_len_);
    expected_len_ = 0;

    // Leftovers without a prefix wait for the next call.
    if (buffered() < prefix_len || find_prefix() == std::string::npos) return;
    VX_TRACE("parsing next message");
  }
}

}  // namespace vx_dodo_sdk::proto
