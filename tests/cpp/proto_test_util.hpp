// Small helpers shared by the proto_* suites.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace proto_test {

// "08 05 1A" -> {0x08, 0x05, 0x1A}
inline std::vector<std::uint8_t> hex(std::string_view text) {
  // Tokens are split on whitespace and each is read as base 16; std::stoul throws on a token with
  // no hex digits.
  std::vector<std::uint8_t> out;
  std::istringstream in{std::string(text)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Uppercase, one space between bytes, no trailing space; an empty vector gives an empty string.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

}  // namespace proto_test
