// A string hash for tables keyed by what a peer sends. An unkeyed hash lets anyone on the link
// compute as many distinct keys with one hash value as they like (libstdc++'s std::hash of a
// string has a fixed seed and each of its steps can be inverted), and every lookup among such
// keys then walks all of them. This one is SipHash-1-3 under a 128-bit key drawn from the
// system's random source once per process: keys that collide cannot be computed without it, and
// the hash itself gives no practical way to learn it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>

namespace vx_dodo_sdk::utils::keyed_hash {

struct Key {
  std::uint64_t k0 = 0, k1 = 0;
};

// SipHash-1-3 (one compression and three finalisation rounds), words read little-endian.
std::uint64_t siphash13(const Key& key, std::string_view data) noexcept;
// The original SipHash-2-4, the same function with more rounds: what published test vectors
// give, to check the shared code against.
std::uint64_t siphash24(const Key& key, std::string_view data) noexcept;

// The process's key: drawn on first use, then fixed until the process ends.
const Key& process_key();

// A hasher for unordered containers: SipHash-1-3 under the process's key. It keeps its own copy
// of the key, so hashing reads no shared state.
class StringHash {
 public:
  StringHash() : key_(process_key()) {}
  std::size_t operator()(std::string_view s) const noexcept {
    return static_cast<std::size_t>(siphash13(key_, s));
  }

 private:
  Key key_;
};

}  // namespace vx_dodo_sdk::utils::keyed_hash

#ifdef __GLIBCXX__
// Hashing a string costs enough that libstdc++'s containers should keep each node's hash, as they
// do for std::hash of a string: a lookup then compares hashes before keys and never hashes a
// stored key again, and a table of a few entries is searched without hashing at all. This trait
// is libstdc++'s documented way to ask for that.
template <>
struct std::__is_fast_hash<vx_dodo_sdk::utils::keyed_hash::StringHash> : std::false_type {};
#endif
