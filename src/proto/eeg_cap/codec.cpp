/*
 * Encodes and decodes protocol-buffer wire data by walking a MessageDesc field table, where each
 * FieldDesc gives a number, a kind and accessors into the message object. Encoding takes two
 * passes: encoded_len measures the written fields, and encode_to writes them into a buffer that
 * must hold that many bytes, since writing checks no bound. Decoding reads each key, looks its
 * number up, merges known fields in place and skips unknown ones, with a depth budget bounding
 * nesting. A failure fills one DecodeError whose stack gains a (message, field) pair per level on
 * the way out.
 */
#include "proto/eeg_cap/codec.hpp"

#include <fmt/format.h>

#include <cstring>

namespace vx_dodo_sdk::proto::eeg_cap {

// Names used in decode error text such as "invalid wire type: Varint (expected LengthDelimited)";
// a value outside the six enumerators gives "?".
std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

// Escapes only '"' and '\\' in the description: description bad "x" with one pair (Msg, f) renders
// as DecodeError { description: "bad \"x\"", stack: [("Msg", "f")] }.
std::string DecodeError::debug() const {
  std::string out = "DecodeError { description: \"";
  for (char c : description) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\", stack: [";
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("(\"{}\", \"{}\")", stack[i].first, stack[i].second);
  }
  out += "] }";
  return out;
}

namespace {

// ---- encoding -------------------------------------------------------------------------------

constexpr std::size_t varint_len(std::uint64_t v) {
  // Seven payload bits per byte: 127 takes 1 byte, 128 and 300 take 2, and the largest 64-bit
  // value takes 10.
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Low seven bits first, with the high bit set on every byte but the last: 300 goes out as 0xAC
// 0x02.
std::uint8_t* put_varint(std::uint8_t* out, std::uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(v);
  return out;
}

// The field number shifted past the three wire-type bits: field 2 as LengthDelimited (2) gives key
// 18, one varint byte.
std::uint64_t key_of(const FieldDesc& f, WireType type) {
  return (static_cast<std::uint64_t>(f.number) << 3) | static_cast<std::uint64_t>(type);
}

// Enumerations go out sign-extended to 64 bits, so a negative value takes ten bytes.
std::uint64_t enum_wire(std::int32_t v) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

template <class T>
const T& at(const FieldDesc& f, const void* message) {
  return *static_cast<const T*>(f.member_of(message));
}

// Only for fields that are written (field_written).
std::size_t field_len(const FieldDesc& f, const void* message) {
  // Key, length prefix and payload: a 3-byte string in field 1 costs 1 + 1 + 3 = 5 bytes.
  auto delimited = [&](std::size_t n) {
    return varint_len(key_of(f, WireType::LengthDelimited)) + varint_len(n) + n;
  };
  switch (f.kind) {
    case FieldKind::UInt32:
      return varint_len(key_of(f, WireType::Varint)) + varint_len(at<std::uint32_t>(f, message));
    case FieldKind::Enum:
      return varint_len(key_of(f, WireType::Varint)) + varint_len(enum_wire(at<std::int32_t>(f, message)));
    // One value byte, matching put_message, which writes 1 for every written bool.
    case FieldKind::Bool: return varint_len(key_of(f, WireType::Varint)) + 1;
    case FieldKind::Float: return varint_len(key_of(f, WireType::ThirtyTwoBit)) + 4;
    case FieldKind::String: return delimited(at<std::string>(f, message).size());
    case FieldKind::Bytes: return delimited(at<pb::Bytes>(f, message).size());
    case FieldKind::Message:
      // Measured recursively here and again by put_message for its length prefix.
      return delimited(encoded_len(*f.message, f.message->optional_value(f.member_of(message))));
  }
  return 0;
}

std::uint8_t* put_bytes(std::uint8_t* out, const FieldDesc& f, const void* data, std::size_t n) {
  out = put_varint(out, key_of(f, WireType::LengthDelimited));
  out = put_varint(out, n);
  // memcpy is skipped for an empty payload, whose data pointer may be null.
  if (n) std::memcpy(out, data, n);
  return out + n;
}

std::uint8_t* put_message(const MessageDesc& desc, const void* message, std::uint8_t* out) {
  for (const auto& f : desc.fields) {
    if (!field_written(f, message)) continue;
    switch (f.kind) {
      case FieldKind::UInt32:
        out = put_varint(put_varint(out, key_of(f, WireType::Varint)), at<std::uint32_t>(f, message));
        break;
      case FieldKind::Enum:
        out = put_varint(put_varint(out, key_of(f, WireType::Varint)), enum_wire(at<std::int32_t>(f, message)));
        break;
      case FieldKind::Bool:
        out = put_varint(out, key_of(f, WireType::Varint));
        *out++ = 1;
        break;
      case FieldKind::Float: {
        const float v = at<float>(f, message);
        out = put_varint(out, key_of(f, WireType::ThirtyTwoBit));
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        // The float's bits go out least significant byte first, so the encoding is little-endian
        // on any host.
        for (int i = 0; i < 4; ++i) *out++ = static_cast<std::uint8_t>(bits >> (8 * i));
        break;
      }
      case FieldKind::String: {
        const auto& s = at<std::string>(f, message);
        out = put_bytes(out, f, s.data(), s.size());
        break;
      }
      case FieldKind::Bytes: {
        const auto& b = at<pb::Bytes>(f, message);
        out = put_bytes(out, f, b.data(), b.size());
        break;
      }
      case FieldKind::Message: {
        const void* sub = f.message->optional_value(f.member_of(message));
        // The prefix comes from encoded_len, which walks the same written fields as the
        // put_message call after it.
        out = put_varint(out, key_of(f, WireType::LengthDelimited));
        out = put_varint(out, encoded_len(*f.message, sub));
        out = put_message(*f.message, sub, out);
        break;
      }
    }
  }
  return out;
}

// ---- decoding -------------------------------------------------------------------------------

struct Reader {
  // p advances as bytes are consumed; end stays the end of the whole input even inside a nested
  // message, whose bound travels as stop.
  const std::uint8_t* p;
  const std::uint8_t* end;
  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
};

// Failures are reported through one DecodeError that the callers on the way out extend with
// their (message, field) pair; the functions below return false once it is filled.
bool fail(DecodeError& err, std::string description) {
  err.description = std::move(description);
  return false;
}

bool read_varint(Reader& r, std::uint64_t& value, DecodeError& err) {
  std::uint64_t v = 0;
  // At most ten bytes are read, and running out of input or still having the continuation bit
  // after ten bytes fails. For example 0xAC 0x02 gives 0x2C | (2 << 7) = 300.
  for (int i = 0; i < 10; ++i) {
    if (r.p == r.end) break;
    std::uint8_t byte = *r.p++;
    v |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      // The tenth byte may only contribute the top bit of a 64-bit value.
      if (i == 9 && byte > 1) break;
      value = v;
      return true;
    }
  }
  return fail(err, "invalid varint");
}

bool read_key(Reader& r, std::uint32_t& number, WireType& type, DecodeError& err) {
  std::uint64_t key;
  if (!read_varint(r, key, err)) return false;
  // Keys wider than 32 bits are refused, so the field number after the shift fits in 29 bits.
  if (key > 0xFFFFFFFFull) return fail(err, fmt::format("invalid key value: {}", key));
  auto wt = static_cast<std::uint32_t>(key & 7);
  if (wt > 5) return fail(err, fmt::format("invalid wire type value: {}", wt));
  number = static_cast<std::uint32_t>(key >> 3);
  if (number == 0) return fail(err, "invalid tag value: 0");
  type = static_cast<WireType>(wt);
  return true;
}

bool expect_wire_type(WireType found, WireType expected, DecodeError& err) {
  if (found == expected) return true;
  return fail(err, fmt::format("invalid wire type: {} (expected {})", wire_type_name(found),
                               wire_type_name(expected)));
}

// depth counts the levels still allowed; a message or group may only be entered above 0.
bool skip_field(Reader& r, WireType type, std::uint32_t number, int depth, DecodeError& err) {
  // The depth check comes before the wire type, so at depth 0 even an unknown scalar field fails.
  if (depth == 0) return fail(err, "recursion limit reached");
  std::uint64_t len = 0;
  switch (type) {
    case WireType::Varint: {
      std::uint64_t ignored;
      if (!read_varint(r, ignored, err)) return false;
      break;
    }
    case WireType::ThirtyTwoBit: len = 4; break;
    case WireType::SixtyFourBit: len = 8; break;
    case WireType::LengthDelimited:
      if (!read_varint(r, len, err)) return false;
      break;
    case WireType::StartGroup:
      // A group nests by keys, not by length; each level inside it counts against the limit.
      for (;;) {
        std::uint32_t inner_number;
        WireType inner_type;
        if (!read_key(r, inner_number, inner_type, err)) return false;
        if (inner_type == WireType::EndGroup) {
          if (inner_number != number) return fail(err, "unexpected end group tag");
          break;
        }
        if (!skip_field(r, inner_type, inner_number, depth - 1, err)) return false;
      }
      break;
    case WireType::EndGroup:
      return fail(err, "unexpected end group tag");
  }
  // One bounds check serves the fixed-size and length-delimited cases; varints and groups leave
  // len at 0 and pass.
  if (len > r.remaining()) return fail(err, "buffer underflow");
  r.p += len;
  return true;
}

// Accepts only well-formed UTF-8 sequences of one to four bytes. For example E2 82 AC decodes to
// U+20AC, while C0 80 fails at its lead byte.
bool is_utf8(const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint32_t cp;
    // Starting two-byte leads at 0xC2 already rules out overlong two-byte forms, so the later
    // check covers only three- and four-byte ones.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      std::uint8_t cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

bool merge_fields(const MessageDesc& desc, void* message, Reader& r, const std::uint8_t* stop,
                  int depth, DecodeError& err);

bool read_length(Reader& r, std::uint64_t& len, DecodeError& err) {
  if (!read_varint(r, len, err)) return false;
  // The length is bounded by the whole remaining input, not by an enclosing message's end; the
  // caller checks that end afterwards.
  if (len > r.remaining()) return fail(err, "buffer underflow");
  return true;
}

bool merge_value(const FieldDesc& f, WireType type, void* message, Reader& r, int depth,
                 DecodeError& err) {
  void* slot = f.member(message);
  switch (f.kind) {
    case FieldKind::UInt32:
    case FieldKind::Enum:
    case FieldKind::Bool: {
      // A varint value is cut to its low 32 bits rather than refused: a uint32 of 2^32 + 5 is
      // stored as 5, and enum_wire's ten-byte -1 reads back as -1. A repeated field overwrites, so
      // the last value wins.
      if (!expect_wire_type(type, WireType::Varint, err)) return false;
      std::uint64_t v;
      if (!read_varint(r, v, err)) return false;
      if (f.kind == FieldKind::UInt32) {
        *static_cast<std::uint32_t*>(slot) = static_cast<std::uint32_t>(v);
      } else if (f.kind == FieldKind::Enum) {
        *static_cast<std::int32_t*>(slot) = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
      } else {
        *static_cast<bool*>(slot) = v != 0;
      }
      return true;
    }
    case FieldKind::Float: {
      if (!expect_wire_type(type, WireType::ThirtyTwoBit, err)) return false;
      if (r.remaining() < 4) return fail(err, "buffer underflow");
      std::uint32_t bits = static_cast<std::uint32_t>(r.p[0]) | (static_cast<std::uint32_t>(r.p[1]) << 8) |
                           (static_cast<std::uint32_t>(r.p[2]) << 16) |
                           (static_cast<std::uint32_t>(r.p[3]) << 24);
      std::memcpy(slot, &bits, 4);
      r.p += 4;
      return true;
    }
    case FieldKind::String: {
      if (!expect_wire_type(type, WireType::LengthDelimited, err)) return false;
      std::uint64_t len;
      if (!read_length(r, len, err)) return false;
      // Validated before assignment, so a string that fails leaves the field as it was.
      if (!is_utf8(r.p, len)) return fail(err, "invalid string value: data is not UTF-8 encoded");
      static_cast<std::string*>(slot)->assign(reinterpret_cast<const char*>(r.p), len);
      r.p += len;
      return true;
    }
    case FieldKind::Bytes: {
      if (!expect_wire_type(type, WireType::LengthDelimited, err)) return false;
      std::uint64_t len;
      if (!read_length(r, len, err)) return false;
      static_cast<pb::Bytes*>(slot)->assign(r.p, r.p + len);
      r.p += len;
      return true;
    }
    case FieldKind::Message: {
      if (!expect_wire_type(type, WireType::LengthDelimited, err)) return false;
      // Depth is checked before the length is read, and the body is merged with one level less.
      if (depth == 0) return fail(err, "recursion limit reached");
      std::uint64_t len;
      if (!read_length(r, len, err)) return false;
      // The body's fields are read against the whole input and checked against the declared
      // end afterwards, so a value that runs across it reports "delimited length exceeded".
      const std::uint8_t* stop = r.p + len;
      void* sub = f.message->optional_emplace(slot);
      if (!merge_fields(*f.message, sub, r, stop, depth - 1, err)) return false;
      // The loop in merge_fields ends once r.p reaches or passes stop, so inequality here means
      // the last value ran past the declared end.
      if (r.p != stop) return fail(err, "delimited length exceeded");
      return true;
    }
  }
  return true;
}

// Stops at the first larger number, so this relies on desc.fields being sorted by ascending field
// number.
const FieldDesc* find_field(const MessageDesc& desc, std::uint32_t number) {
  for (const auto& f : desc.fields) {
    if (f.number == number) return &f;
    if (f.number > number) break;
  }
  return nullptr;
}

bool merge_fields(const MessageDesc& desc, void* message, Reader& r, const std::uint8_t* stop,
                  int depth, DecodeError& err) {
  // The top level passes the input's end as stop; a nested message passes its declared end.
  while (r.p < stop) {
    std::uint32_t number;
    WireType type;
    if (!read_key(r, number, type, err)) return false;
    const FieldDesc* f = find_field(desc, number);
    if (!f) {
      // Unknown fields are skipped, not kept, so re-encoding the message drops them.
      if (!skip_field(r, type, number, depth, err)) return false;
      continue;
    }
    if (!merge_value(*f, type, message, r, depth, err)) {
      // Each level adds its own pair on the way out, innermost first; a failure while skipping an
      // unknown field adds no pair at this level.
      err.stack.emplace_back(desc.name, f->name);
      return false;
    }
  }
  return true;
}

}  // namespace

std::size_t encoded_len(const MessageDesc& desc, const void* message) {
  std::size_t n = 0;
  for (const auto& f : desc.fields) {
    if (field_written(f, message)) n += field_len(f, message);
  }
  return n;
}

void encode_to(const MessageDesc& desc, const void* message, std::uint8_t* out) {
  put_message(desc, message, out);
}

Expected<void, DecodeError> decode_into(const MessageDesc& desc, void* message,
                                        std::span<const std::uint8_t> data) {
  Reader r{data.data(), data.data() + data.size()};
  DecodeError err;
  // Starts with kRecursionLimit levels and merges over the message's current contents, so fields
  // read before a failure stay set.
  if (!merge_fields(desc, message, r, r.end, kRecursionLimit, err)) return unexpected(std::move(err));
  return {};
}

}  // namespace vx_dodo_sdk::proto::eeg_cap
