#include "proto/crc16.hpp"

#include <array>

namespace vx_dodo_sdk::proto {

namespace {

constexpr std::array<std::uint16_t, 256> make_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    table[i] = crc;
  }
  return table;
}

constexpr auto kTable = make_table();
static_assert(kTable[1] == 0xC0C1);

constexpr std::uint16_t step(std::uint16_t crc, std::uint8_t byte) {
  return static_cast<std::uint16_t>((crc >> 8) ^ kTable[(crc ^ byte) & 0xFF]);
}

// Advancing a register through 2^k zero bytes is linear over GF(2); each such map is kept as two
// byte-indexed tables (low and high byte of the register).
constexpr int kPowers = 8 * sizeof(std::size_t);
struct ZeroAdvance {
  std::uint16_t lo[kPowers][256];
  std::uint16_t hi[kPowers][256];
};

const ZeroAdvance& zero_advance() {
  static const ZeroAdvance* tables = [] {
    auto* z = new ZeroAdvance;
    auto apply = [&](int k, std::uint16_t x) {
      return static_cast<std::uint16_t>(z->lo[k][x & 0xFF] ^ z->hi[k][x >> 8]);
    };
    for (unsigned v = 0; v < 256; ++v) {
      z->lo[0][v] = step(static_cast<std::uint16_t>(v), 0);
      z->hi[0][v] = step(static_cast<std::uint16_t>(v << 8), 0);
    }
    for (int k = 1; k < kPowers; ++k) {
      for (unsigned v = 0; v < 256; ++v) {
        z->lo[k][v] = apply(k - 1, apply(k - 1, static_cast<std::uint16_t>(v)));
        z->hi[k][v] = apply(k - 1, apply(k - 1, static_cast<std::uint16_t>(v << 8)));
      }
    }
    return z;
  }();
  return *tables;
}

}  // namespace

std::uint16_t crc16_modbus(std::span<const std::uint8_t> data, std::uint16_t crc) {
  for (std::uint8_t byte : data) crc = step(crc, byte);
  return crc;
}

void crc16_modbus_running(std::span<const std::uint8_t> data, std::uint16_t crc, std::uint16_t* out) {
  for (std::uint8_t byte : data) *out++ = crc = step(crc, byte);
}

std::uint16_t crc16_modbus_window(std::uint16_t before, std::uint16_t after, std::size_t length) {
  // Two passes over the same bytes, one from `before` and one from 0xFFFF, end apart by the
  // difference of their starts advanced through `length` zero bytes.
  const auto& z = zero_advance();
  std::uint16_t diff = static_cast<std::uint16_t>(before ^ 0xFFFF);
  for (int k = 0; length != 0 && diff != 0; ++k, length >>= 1) {
    if (length & 1) diff = static_cast<std::uint16_t>(z.lo[k][diff & 0xFF] ^ z.hi[k][diff >> 8]);
  }
  return static_cast<std::uint16_t>(after ^ diff);
}

}  // namespace vx_dodo_sdk::proto
