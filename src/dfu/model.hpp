// The firmware image file: read whole into memory before a transfer starts.
#pragma once

#include "utils/expected.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vx_dodo_sdk::dfu {

// Images must be larger than this; the main controller's start command carries the first
// 40 bytes, and anything this small is not a firmware image.
inline constexpr std::uint64_t kMinImageSize = 1024;
// The start command carries the size as an unsigned 32-bit field.
inline constexpr std::uint64_t kMaxImageSize = 0xFFFFFFFFull;

// The file's bytes, or the error text: "Failed to open file: {}", "Failed to open file: not a
// regular file", "File size is too small", "File size is too large", or a system error's text.
// The content is not validated.
Expected<std::vector<std::uint8_t>, std::string> load_dfu_file(const std::string& path);

}  // namespace vx_dodo_sdk::dfu
