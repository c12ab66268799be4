// DNS messages as multicast DNS carries them: a strict parser and an encoder.
//
// The parser reads only what lies inside the datagram: compression pointers must point before
// the lowest offset the name has visited so far (which also rules out loops), labels are at most
// 63 octets and names at most 255 on the wire, every count and rdlength is checked against the
// end. A message that breaks any bound is refused whole, with the reason. PTR, SRV, TXT, A and
// AAAA records are decoded; records of other types are skipped by their length.
//
// Names are kept as text: labels joined by '.', with a trailing '.', and a '.' or '\' inside a
// label escaped by '\'. Names compare without regard to ASCII case.
#pragma once

#include "utils/expected.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vx_dodo_sdk::utils::dns {

namespace type {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t PTR = 12;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
inline constexpr std::uint16_t SRV = 33;
inline constexpr std::uint16_t ANY = 255;
}  // namespace type
inline constexpr std::uint16_t kClassIn = 1;
// The header flag saying that more of the message follows: in a multicast DNS query, that its
// known-answer list goes on in the next datagram.
inline constexpr std::uint16_t kFlagTruncated = 0x0200;

struct PtrData {
  std::string target;
  bool operator==(const PtrData&) const = default;
};
struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;
  bool operator==(const SrvData&) const = default;
};
struct TxtData {
  std::vector<std::string> strings;  // raw character-strings, bytes as received
  bool operator==(const TxtData&) const = default;
};
struct AData {
  std::array<std::uint8_t, 4> addr{};
  bool operator==(const AData&) const = default;
};
struct AaaaData {
  std::array<std::uint8_t, 16> addr{};
  bool operator==(const AaaaData&) const = default;
};
using RData = std::variant<PtrData, SrvData, TxtData, AData, AaaaData>;

std::uint16_t type_of(const RData& data);

struct Question {
  std::string name;
  std::uint16_t qtype = type::PTR;
  bool unicast_response = false;  // the top bit of the class (QU)
  bool operator==(const Question&) const = default;
};

struct Record {
  std::string name;
  std::uint32_t ttl = 0;
  bool cache_flush = false;  // the top bit of the class
  RData data;
  std::uint16_t rtype() const { return type_of(data); }
  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // 0x8400 for an authoritative response
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
  bool is_response() const { return (flags & 0x8000) != 0; }
  bool operator==(const Message&) const = default;
};

enum class ParseError : std::uint8_t {
  ShortHeader,    // fewer than 12 octets
  Truncated,      // a count, name, field or rdlength runs past the end
  BadPointer,     // a compression pointer not strictly before what the name has visited
  TooManyJumps,   // more pointer jumps than a name can need
  LabelTooLong,   // a length octet of 64..191 (over 63, and not a pointer)
  NameTooLong,    // more than 255 octets on the wire
  BadRdata,       // rdata of a known type that does not fit its rdlength
};
inline constexpr std::size_t kParseErrorKinds = 7;
std::string_view to_string(ParseError e);

Expected<Message, ParseError> parse(std::span<const std::uint8_t> datagram);

// Encodes with name compression. Fails (empty result) for a name that cannot be written:
// an empty label inside it, a label over 63 octets, or over 255 octets in all.
std::vector<std::uint8_t> encode(const Message& message);

// Writes a message entry by entry within a size limit, so that a long message can be split into
// datagrams that fit: an entry that would pass the limit is refused and leaves what was written
// as it was (names written later never point into a refused entry). Questions come first;
// once an answer is written no question can follow.
class MessageBuilder {
 public:
  enum class Added { Yes, NoRoom, Unwritable };
  MessageBuilder(std::uint16_t flags, std::size_t limit);
  ~MessageBuilder();
  MessageBuilder(MessageBuilder&&) noexcept;
  MessageBuilder& operator=(MessageBuilder&&) noexcept;

  Added question(const Question& q);
  Added answer(const Record& r);
  void set_flags(std::uint16_t flags);
  std::size_t questions() const;
  std::size_t answers() const;
  bool empty() const { return questions() == 0 && answers() == 0; }
  std::size_t size() const;
  // The message as written; the builder starts again empty, with the same flags and limit.
  std::vector<std::uint8_t> take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Splits a name in text form into its raw labels (escapes resolved); false when malformed.
bool split_name(std::string_view name, std::vector<std::string>& labels);
// Joins raw labels into the text form.
std::string join_labels(const std::vector<std::string>& labels);

bool names_equal(std::string_view a, std::string_view b);
// The lower-case form used as a map key.
std::string name_key(std::string_view name);

}  // namespace vx_dodo_sdk::utils::dns
