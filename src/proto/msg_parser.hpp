// The streaming frame parser of one device. Bytes arrive in chunks of any size; receive_data
// buffers them (at most BUFFER_MAX_SIZE), finds frames by their header prefix, checks the CRC,
// decodes EEGCap payloads, hands each message to the device-message handler and then
// broadcasts it. Junk, damaged frames and other products' frames are logged and skipped; the
// parser resynchronises on the next prefix and never stops.
//
// Where a chunk boundary falls never changes which frames come out: a header split after junk
// is waited for, and a trailing partial prefix survives when junk is dropped. A chunk larger
// than the whole buffer is taken in slices under the same bound.
//
// One caller at a time (no lock of its own). A copy buffers on its own and broadcasts on the
// same channel.
#pragma once

#include "async/broadcast.hpp"
#include "proto/eeg_cap/eeg_cap_message.hpp"
#include "proto/enums.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vx_dodo_sdk::proto {

struct DeviceMessage {
  std::string device_id;
  eeg_cap::EegCapMessage message;
};

class MsgParser {
 public:
  static constexpr std::size_t BUFFER_MAX_SIZE = 163840;
  static constexpr std::size_t kBroadcastCapacity = 65536;

  MsgParser(std::string device_id, MsgType msg_type);
  MsgParser(const MsgParser& other);
  MsgParser& operator=(const MsgParser&) = delete;
  MsgParser(MsgParser&&) noexcept = default;

  void receive_data(std::span<const std::uint8_t> data);

  // Every DeviceMessage broadcast after this call (lag counts after 65536 unread).
  async::BroadcastReceiver<DeviceMessage> subscribe() const { return sender_.subscribe(); }

  // Broadcast only, never hand messages to the device-message handler: for a parser that reads
  // beside the application's own (a firmware transfer's), so that nothing is handled twice.
  void set_broadcast_only(bool on) { broadcast_only_ = on; }

  const std::string& device_id() const { return device_id_; }
  MsgType msg_type() const { return msg_type_; }
  std::size_t header_len() const { return header_len_; }
  std::size_t buffered() const { return buffer_.size() - start_; }
  std::size_t expected_len() const { return expected_len_; }

 private:
  std::span<const std::uint8_t> view() const {
    return {buffer_.data() + start_, buffer_.size() - start_};
  }
  void consume(std::size_t n) { start_ += n; }
  void compact();
  void compact_if_worth();
  void clear();
  std::uint16_t frame_crc(std::size_t length) const;
  std::size_t find_prefix() const;
  std::size_t partial_prefix_tail() const;
  void drop_junk();
  void append_and_run(std::span<const std::uint8_t> data);
  void run_frames();
  void resync();

  std::string device_id_;
  std::vector<std::uint8_t> header_prefix_;
  std::vector<std::uint8_t> buffer_;
  // crc_run_[i]: the CRC register after buffer_[0, i) in one running pass (its start value is
  // arbitrary), so that any candidate frame's CRC comes from its two ends in constant time.
  std::vector<std::uint16_t> crc_run_;
  std::size_t start_ = 0;  // consumed bytes at the front, removed once they outweigh the rest
  async::BroadcastSender<DeviceMessage> sender_;
  std::size_t header_len_;
  std::size_t expected_len_ = 0;
  MsgType msg_type_;
  std::uint8_t header_version_;
  bool quiet_skip_ = false;  // bytes after a refused frame are skipped without a record
  bool broadcast_only_ = false;
};

}  // namespace vx_dodo_sdk::proto
