// CRC-16/MODBUS (reflected polynomial 0xA001, initial value 0xFFFF, no final XOR), the trailer
// of every device frame. Check value: "123456789" -> 0x4B37.
#pragma once

#include <cstdint>
#include <span>

namespace vx_dodo_sdk::proto {

std::uint16_t crc16_modbus(std::span<const std::uint8_t> data, std::uint16_t crc = 0xFFFF);

}  // namespace vx_dodo_sdk::proto
