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

}  // namespace

std::uint16_t crc16_modbus(std::span<const std::uint8_t> data, std::uint16_t crc) {
  for (std::uint8_t byte : data) crc = static_cast<std::uint16_t>((crc >> 8) ^ kTable[(crc ^ byte) & 0xFF]);
  return crc;
}

}  // namespace vx_dodo_sdk::proto
