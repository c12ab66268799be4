/*
 * Computes SipHash over a byte string read as little-endian 64-bit words under a two-word key, and
 * supplies one key per process drawn from std::random_device. One template takes the compression
 * and finalisation round counts, so the 1-3 and 2-4 forms run the same code over State's four
 * lanes.
 */
#include "utils/keyed_hash.hpp"

#include <bit>
#include <cstring>
#include <random>

namespace vx_dodo_sdk::utils::keyed_hash {

namespace {

std::uint64_t load_le(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  // Reads from the last byte down, so p[0] lands in the lowest byte: bytes 01 02 give 0x0201, and
  // an n of 0 gives 0.
  for (std::size_t i = n; i-- > 0;) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

std::uint64_t load_word(const char* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else {
    return load_le(p, 8);
  }
}

struct State {
  std::uint64_t v0, v1, v2, v3;
  template <int N>
  void rounds() {
    for (int i = 0; i < N; ++i) {
      v0 += v1;
      v1 = std::rotl(v1, 13);
      v1 ^= v0;
      v0 = std::rotl(v0, 32);
      v2 += v3;
      v3 = std::rotl(v3, 16);
      v3 ^= v2;
      v0 += v3;
      v3 = std::rotl(v3, 21);
      v3 ^= v0;
      v2 += v1;
      v1 = std::rotl(v1, 17);
      v1 ^= v2;
      v2 = std::rotl(v2, 32);
    }
  }
  template <int C>
  void absorb(std::uint64_t m) {
    v3 ^= m;
    rounds<C>();
    v0 ^= m;
  }
};

Key draw_key() {
  std::random_device source;
  // Two draws make each word, the first shifted into the high 32 bits.
  auto word = [&] { return static_cast<std::uint64_t>(source()) << 32 | source(); };
  Key k;
  k.k0 = word();
  k.k1 = word();
  return k;
}

template <int C, int D>
std::uint64_t siphash(const Key& key, std::string_view data) {
  State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
          key.k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = data.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.absorb<C>(load_word(data.data() + i));
  // The final word carries the length's low byte in its top byte and the 0 to 7 leftover bytes
  // below it: 13 bytes absorb one whole word, then 13 << 56 with five tail bytes.
  s.absorb<C>(static_cast<std::uint64_t>(data.size()) << 56 | load_le(data.data() + whole, data.size() - whole));
  s.v2 ^= 0xff;
  s.rounds<D>();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t siphash13(const Key& key, std::string_view data) noexcept { return siphash<1, 3>(key, data); }

std::uint64_t siphash24(const Key& key, std::string_view data) noexcept { return siphash<2, 4>(key, data); }

const Key& process_key() {
  static const Key key = draw_key();
  return key;
}

}  // namespace vx_dodo_sdk::utils::keyed_hash
