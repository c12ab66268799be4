// Enumerations of the data handler that Python also sees.
#pragma once

#include <cstdint>
#include <string_view>

namespace vx_dodo_sdk::data_handler {

// The mains frequency that environmental-noise removal takes out.
enum class NoiseTypes : std::uint8_t { FIFTY = 0, SIXTY = 1, FIFTY_AND_SIXTY = 2 };

// Only the low 8 bits of a value count; anything but 1 and 2 means FIFTY (so 258 is
// FIFTY_AND_SIXTY and -1 is FIFTY).
constexpr NoiseTypes noise_type_from_value(std::int64_t value) {
  switch (static_cast<std::uint8_t>(value)) {
    case 1: return NoiseTypes::SIXTY;
    case 2: return NoiseTypes::FIFTY_AND_SIXTY;
    default: return NoiseTypes::FIFTY;
  }
}

constexpr std::string_view noise_type_repr(NoiseTypes t) {
  switch (t) {
    case NoiseTypes::SIXTY: return "NoiseTypes.SIXTY";
    case NoiseTypes::FIFTY_AND_SIXTY: return "NoiseTypes.FIFTY_AND_SIXTY";
    default: return "NoiseTypes.FIFTY";
  }
}

}  // namespace vx_dodo_sdk::data_handler
