// The proto3 binary codec of the cap's schema, driven by the field tables of schema.hpp.
//
// Encoding writes fields in ascending number, leaves out zero scalars (a float equal to 0.0, so
// also -0.0) and writes every set sub-message, empty or not, after sizing the output exactly.
// Decoding takes fields in any order, merges repeated sub-messages, skips unknown fields of any
// wire type (groups included), keeps enumeration numbers that have no name, and refuses a
// defined field that arrives with the wrong wire type. A failure carries the description and
// the path of enclosing (message, field) pairs, innermost first.
#pragma once

#include "proto/eeg_cap/schema.hpp"
#include "utils/expected.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx_dodo_sdk::proto::eeg_cap {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};
std::string_view wire_type_name(WireType type);

struct DecodeError {
  std::string description;
  // (message name, field name) of every field around the failing value, innermost first.
  std::vector<std::pair<std::string_view, std::string_view>> stack;

  // `DecodeError { description: "invalid varint", stack: [("AppMain", "msg_id")] }`
  std::string debug() const;
  bool operator==(const DecodeError&) const = default;
};

// Sub-messages nested deeper than this below the top-level message are refused; the schema
// itself is four levels deep, so only nested unknown groups get there.
inline constexpr int kRecursionLimit = 100;

std::size_t encoded_len(const MessageDesc& desc, const void* message);
// Writes exactly encoded_len(desc, message) bytes at out.
void encode_to(const MessageDesc& desc, const void* message, std::uint8_t* out);
// Merges the fields in data into message (a value of desc's type).
Expected<void, DecodeError> decode_into(const MessageDesc& desc, void* message,
                                        std::span<const std::uint8_t> data);

template <class Message>
pb::Bytes encode(const Message& message) {
  const auto& desc = message_desc<Message>();
  pb::Bytes out(encoded_len(desc, &message));
  encode_to(desc, &message, out.data());
  return out;
}

template <class Message>
Expected<Message, DecodeError> decode(std::span<const std::uint8_t> data) {
  Message message{};
  auto result = decode_into(message_desc<Message>(), &message, data);
  if (!result) return unexpected(std::move(result.error()));
  return message;
}

}  // namespace vx_dodo_sdk::proto::eeg_cap
