#include "data_handler/afe_handler.hpp"

#include "utils/logging.hpp"

namespace vx_dodo_sdk::data_handler {

namespace {
constexpr std::string_view kLogTarget = "vx_dodo_sdk::data_handler::afe_handler";

constexpr std::size_t kFrameLen = 108;
constexpr std::size_t kGroupsPerChip = 9;  // one status word, then eight channels

// Gain by EegSignalGain code 1..7; every other code (GAIN_NONE included) is the cap's default, 6.
double gain_for(std::uint32_t code) {
  constexpr double kGains[] = {1, 2, 4, 6, 8, 12, 24};
  return code - 1 < 7 ? kGains[code - 1] : 6.0;
}
}  // namespace

std::vector<float> decode_afe_frame(std::span<const std::uint8_t> frame, std::int32_t gain_code) {
  if (frame.size() != kFrameLen) {
    VX_ERROR("Invalid EEG data length: {}, expected {}", frame.size(), kFrameLen);
    return {};
  }
  // Microvolts per count, evaluated in exactly this order: other orders round differently.
  const double scale = (9.0 / gain_for(static_cast<std::uint32_t>(gain_code))) * (1.0 / 16777216.0) * 1000000.0;
  std::vector<float> out;
  out.reserve(32);
  for (std::size_t n = 0; n < kFrameLen / 3; ++n) {
    if (n % kGroupsPerChip == 0) continue;  // chip status words carry no sample
    const std::uint8_t* p = frame.data() + 3 * n;
    std::int32_t raw = (std::int32_t{p[0]} << 16) | (std::int32_t{p[1]} << 8) | std::int32_t{p[2]};
    if (p[0] & 0x80) raw -= 16777216;
    out.push_back(static_cast<float>(static_cast<double>(raw) * scale));
  }
  return out;
}

}  // namespace vx_dodo_sdk::data_handler
