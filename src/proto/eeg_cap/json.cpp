/*
 * Renders messages as compact JSON by walking a descriptor's field table. write_object emits one
 * key per written field, formats each kind, and recurses into sub-message descriptors, while
 * append_json_float and append_base64 produce the float and bytes text. Floats take to_chars'
 * shortest scientific digits and are then laid out again in plain or exponent form. An unnamed
 * enumeration number aborts the walk with an error string, and to_json drops the partial text.
 */
#include "proto/eeg_cap/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace vx_dodo_sdk::proto::eeg_cap {

void append_json_float(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0.0f) {  // only reached for a float written on its own
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "1.2345e+20", then laid out again.
  char sci[32];
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));
  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  auto e_pos = text.find('e');
  std::string digits;
  // For example, 123.45f gives "1.2345e+02": digits "12345", exponent 2.
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  // from_chars accepts a leading '-' but not '+', hence the strip above.
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (negative) out.push_back('-');
  const int n = static_cast<int>(digits.size());
  // Plain notation for 1e-6 <= |v| < 1e13, judged on the shortest decimal form.
  if (exponent >= -6 && exponent < 13) {
    if (exponent >= 0) {
      // Trace 1.0f: "1e+00" gives digits "1" and exponent 0, so n <= 1 and the output is "1", no
      // zeros, then ".0". 1e12f pads twelve zeros.
      if (n <= exponent + 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
        out += ".0";
      } else {
        // For 123.45f this writes three digits before the point and "45" after it.
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(exponent + 1));
      }
    } else {
      // Trace 0.1f: "1e-01" writes "0.", then -(-1)-1 = 0 zeros, then "1". 1e-6f gets five zeros.
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  // Exponent form, e.g. 1.5e-7f becomes "1.5e-7". The exponent is printed again from the parsed
  // int, so the '+' and leading zeros drop.
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out += fmt::format("{}", exponent);
}

std::string json_float(float value) {
  std::string out;
  append_json_float(out, value);
  return out;
}

void append_base64(std::string& out, std::span<const std::uint8_t> data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t start = out.size();
  // Four output characters for each started group of three bytes: 4 bytes reserve (4+2)/3*4 = 8.
  out.resize(start + (data.size() + 2) / 3 * 4);
  char* p = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==". Two give three characters and "=".
  if (std::size_t rest = data.size() - i) {
    std::uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
}

namespace {

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    // Read as unsigned, so bytes from 0x80 up, such as UTF-8 sequences, are copied unchanged
    // instead of counting as negative in the < 0x20 test.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u00{:02x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

template <class T>
const T& at(const FieldDesc& f, const void* message) {
  return *static_cast<const T*>(f.member_of(message));
}

// Returns false with error set when an enumeration holds a number without a name.
bool write_object(std::string& out, const MessageDesc& desc, const void* message,
                  const JsonOptions& options, std::string& error) {
  out.push_back('{');
  bool first = true;
  for (const auto& f : desc.fields) {
    // field_written decides what is left out, so zero scalars and unset sub-messages get no key at
    // all.
    if (!field_written(f, message)) continue;
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out += f.json_name;
    out += "\":";
    switch (f.kind) {
      case FieldKind::UInt32: out += fmt::format("{}", at<std::uint32_t>(f, message)); break;
      // A Bool that reaches here is true, since false is a zero scalar and is not written.
      case FieldKind::Bool: out += "true"; break;
      case FieldKind::Float: append_json_float(out, at<float>(f, message)); break;
      case FieldKind::String:
        if (f.secret && options.redact_secrets) {
          out += "\"***\"";
        } else {
          append_string(out, at<std::string>(f, message));
        }
        break;
      case FieldKind::Bytes: {
        out.push_back('"');
        append_base64(out, at<pb::Bytes>(f, message));
        out.push_back('"');
        break;
      }
      case FieldKind::Enum: {
        auto v = at<std::int32_t>(f, message);
        auto name = f.enumeration->name_of(v);
        if (name.empty()) {
          error = fmt::format("Invalid variant {}", v);
          return false;
        }
        out.push_back('"');
        out += name;
        out.push_back('"');
        break;
      }
      case FieldKind::Message:
        // optional_value yields the sub-message held in the field's std::optional. A nested error
        // returns at once and leaves out half-built, which to_json discards.
        if (!write_object(out, *f.message, f.message->optional_value(f.member_of(message)), options,
                          error)) {
          return false;
        }
        break;
    }
  }
  out.push_back('}');
  return true;
}

}  // namespace

Expected<std::string, std::string> to_json(const MessageDesc& desc, const void* message,
                                           JsonOptions options) {
  std::string out;
  std::string error;
  if (!write_object(out, desc, message, options, error)) return unexpected(std::move(error));
  return out;
}

}  // namespace vx_dodo_sdk::proto::eeg_cap
