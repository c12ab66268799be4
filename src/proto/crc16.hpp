// CRC-16/MODBUS (reflected polynomial 0xA001, initial value 0xFFFF, no final XOR), the trailer
// of every device frame. Check value: "123456789" -> 0x4B37.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vx_dodo_sdk::proto {

std::uint16_t crc16_modbus(std::span<const std::uint8_t> data, std::uint16_t crc = 0xFFFF);

// Writes the register after each byte of `data` (starting from `crc`) to out[0..data.size()).
void crc16_modbus_running(std::span<const std::uint8_t> data, std::uint16_t crc, std::uint16_t* out);

// The CRC of a window of `length` bytes, from the running registers of any one pass over the
// stream just before and just after the window. The register is affine in its start value, so
// the difference of the two only needs advancing through `length` zero bytes: the cost does not
// depend on `length` beyond its bit count, which lets a parser check many overlapping candidates.
std::uint16_t crc16_modbus_window(std::uint16_t before, std::uint16_t after, std::size_t length);

}  // namespace vx_dodo_sdk::proto
