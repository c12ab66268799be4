#include "data_handler/afe_handler.hpp"

namespace vx_dodo_sdk::data_handler {

// Filled in by the EEG pipeline.
std::vector<float> decode_afe_frame(std::span<const std::uint8_t>, std::int32_t) { return {}; }

}  // namespace vx_dodo_sdk::data_handler
