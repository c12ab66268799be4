// Records for the discovery engine whose keys share one value of libstdc++'s unkeyed string
// hash (support/string_hash_collisions.hpp), as anyone on the link could send them. They follow
// how the engine files what it caches: a record set's entries by [index of the data kind][the
// data: a TXT string as a 4-byte big-endian length and its bytes, an address as its 16 bytes]
// [4-byte interface, 0 unless link-local], and the record sets by lower-case name. The *_key
// functions give those keys, to check that the records do collide.
#pragma once

#include "support/string_hash_collisions.hpp"
#include "utils/dns_message.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vx_test::mdns_colliding_records {

namespace dns = vx_dodo_sdk::utils::dns;
inline constexpr std::uint64_t kState = 0x5eed5eed5eed5eedULL;  // any value

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string kind(const dns::RData& data) { return std::string(1, static_cast<char>(data.index())); }

inline std::string txt_key(const std::string& text) { return kind(dns::TxtData{}) + be32(static_cast<std::uint32_t>(text.size())) + text + be32(0); }

inline std::string address_key(const std::array<std::uint8_t, 16>& a) {
  return kind(dns::AaaaData{}) + std::string(reinterpret_cast<const char*>(a.data()), a.size()) + be32(0);
}

// TXT strings "sn=" + 8 digits + 8 solved bytes, for one instance.
inline std::vector<std::string> txt_strings(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08d", i % 100000000);
    const std::string text = std::string("sn=") + digits;
    const std::string head = kind(dns::TxtData{}) + be32(19) + text;  // two words
    out.push_back(text + string_hash_collisions::block_for(head, head.size() + 8 + 4, kState));
  }
  return out;
}

// Global IPv6 addresses 2001:d??:.. of one host: bytes 3 to 6 count, 7 to 14 are solved, the
// last is 1.
inline std::vector<std::array<std::uint8_t, 16>> ipv6_addresses(int n) {
  std::vector<std::array<std::uint8_t, 16>> out;
  for (int i = 0; i < n; ++i) {
    std::array<std::uint8_t, 16> a{0x20, 0x01, 0x0d, static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
                                   static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    a[15] = 1;
    const std::string head = kind(dns::AaaaData{}) + std::string(reinterpret_cast<const char*>(a.data()), 7);
    const std::string block = string_hash_collisions::block_for(head, 21, kState);
    std::copy(block.begin(), block.end(), a.begin() + 7);
    out.push_back(a);
  }
  return out;
}

// Instance names of `type` whose lower-case forms collide, as sent: a label of 8 capital letters
// and 8 solved bytes (none of them a capital, '.' or '\', so that lower-casing and the text form
// leave them be), then the type.
inline std::vector<std::string> instance_names(int n, std::string_view type) {
  std::vector<std::string> out;
  const std::size_t length = 16 + 1 + type.size();
  for (std::uint64_t i = 0; static_cast<int>(out.size()) < n; ++i) {
    std::string head(8, 'a');
    for (std::uint64_t k = 0, v = i; k < 8; ++k, v /= 26) head[7 - k] = static_cast<char>('a' + v % 26);
    const std::string block = string_hash_collisions::block_for(head, length, kState);
    if (std::any_of(block.begin(), block.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '.' || c == '\\'; }))
      continue;
    for (auto& c : head) c = static_cast<char>(c - 'a' + 'A');
    out.push_back(head + block + "." + std::string(type));
  }
  return out;
}

}  // namespace vx_test::mdns_colliding_records
