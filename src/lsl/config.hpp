// The LSL stream settings offered to Python: plain value holders that no operation takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vx_dodo_sdk::lsl {

struct LslConfig {
  std::string stream_name = "Veltaro-EEG-32Ch";
  std::string stream_type = "EEG";
  std::uint64_t channel_count = 32;
  double sample_rate = 250.0;
  std::string source_id = "veltaro-eeg-32ch-001";
};

struct LslInletConfig {
  std::optional<std::string> stream_name;
  std::string stream_type = "Markers";
  double resolve_timeout = 5.0;  // seconds
};

}  // namespace vx_dodo_sdk::lsl
