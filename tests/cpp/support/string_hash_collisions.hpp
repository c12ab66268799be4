// Distinct strings that share one value of libstdc++'s std::hash<std::string>, as anyone on a
// network can compute them: that hash is a Murmur-style mix with a fixed seed, and each of its
// steps can be inverted. For strings of one length whose bytes agree after a given 8-byte block,
// solving for that block makes the hash state after it the same, whatever came before; the rest
// of the hash is then the same too. Header-only, shared by the tests and the benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vx_test::string_hash_collisions {

inline constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
inline constexpr std::uint64_t kSeed = 0xc70f6907ULL;

inline std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse

inline std::uint64_t inverse(std::uint64_t a) {  // of an odd number, modulo 2^64
  std::uint64_t x = a;
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}

inline std::uint64_t load(const char* p) {  // little-endian, as the hash reads on x86 and arm64
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// The 8 bytes that, following `head` (a multiple of 8 bytes long) in a string of `length` bytes,
// bring the hash's state to `state`. Two strings built so, of one length and with the same bytes
// after the block, hash alike.
inline std::string block_for(std::string_view head, std::size_t length, std::uint64_t state) {
  std::uint64_t h = kSeed ^ (length * kMul);
  for (std::size_t i = 0; i + 8 <= head.size(); i += 8) {
    h ^= shift_mix(load(head.data() + i) * kMul) * kMul;
    h *= kMul;
  }
  const std::uint64_t mixed = (state * inverse(kMul)) ^ h;  // what the block must mix to
  std::uint64_t word = shift_mix(mixed * inverse(kMul)) * inverse(kMul);
  std::string block(8, '\0');
  for (auto& c : block) {
    c = static_cast<char>(word & 0xff);
    word >>= 8;
  }
  return block;
}

}  // namespace vx_test::string_hash_collisions
