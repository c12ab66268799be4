// The protocol's enumeration classes for Python: MsgType and the eight device settings. Each
// instance holds the protocol value as one byte; faces that take such an argument use
// `EegSampleRateClass::extract(obj, "fs")` (ints are refused) or `extract_optional`.
#pragma once

#include "proto/enums.hpp"
#include "python/kit/enum_class.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vx_dodo_sdk::python::proto {

namespace kit = vx_dodo_sdk::python::kit;

// MsgType's rows are the core's, in its declaration order (its names are string literals, so
// their data() is NUL-terminated).
inline constexpr auto kMsgTypeRows = [] {
  std::array<kit::EnumRow, vx_dodo_sdk::proto::kMsgTypeRows.size()> rows{};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = vx_dodo_sdk::proto::kMsgTypeRows[i];
    rows[i] = {row.name.data(), static_cast<std::uint8_t>(row.value)};
  }
  return rows;
}();
inline constexpr kit::EnumRow kEegSampleRateRows[] = {
    {"SR_None", 0}, {"SR_250Hz", 1}, {"SR_500Hz", 2}, {"SR_1000Hz", 3}, {"SR_2000Hz", 4},
};
inline constexpr kit::EnumRow kEegSignalGainRows[] = {
    {"GAIN_NONE", 0}, {"GAIN_1", 1}, {"GAIN_2", 2}, {"GAIN_4", 3},
    {"GAIN_6", 4},    {"GAIN_8", 5}, {"GAIN_12", 6}, {"GAIN_24", 7},
};
inline constexpr kit::EnumRow kEegSignalSourceRows[] = {
    {"SIGNAL_NONE", 0}, {"NORMAL", 1}, {"SHORTED", 2}, {"MVDD", 3}, {"TEST_SIGNAL", 4},
};
inline constexpr kit::EnumRow kImuSampleRateRows[] = {{"SR_NONE", 0}, {"SR_50Hz", 1}, {"SR_100Hz", 2}};
inline constexpr kit::EnumRow kWiFiSecurityRows[] = {
    {"SECURITY_NONE", 0}, {"SECURITY_OPEN", 1}, {"SECURITY_WPA2_MIXED_PSK", 2},
};
// The row with value 0 is named "None" in these three: reachable only through getattr.
inline constexpr kit::EnumRow kLeadOffChipRows[] = {
    {"None", 0}, {"Chip1", 1}, {"Chip2", 2}, {"Chip3", 3}, {"Chip4", 4},
};
inline constexpr kit::EnumRow kLeadOffFreqRows[] = {
    {"None", 0}, {"Dc", 1}, {"Ac7p8hz", 2}, {"Ac31p2hz", 3}, {"AcFdr4", 4},
};
inline constexpr kit::EnumRow kLeadOffCurrentRows[] = {
    {"None", 0}, {"Cur6nA", 1}, {"Cur24nA", 2}, {"Cur6uA", 3}, {"Cur24uA", 4},
};

#define VX_PROTO_ENUM(Name, rows)                                                            \
  inline constexpr kit::EnumDef k##Name##Def{"vx_dodo_sdk._vx_dodo_sdk." #Name, #Name "(value)\n--\n\n", \
                                             rows};                                          \
  using Name##Class = kit::EnumClass<k##Name##Def>;

VX_PROTO_ENUM(MsgType, kMsgTypeRows)
VX_PROTO_ENUM(EegSampleRate, kEegSampleRateRows)
VX_PROTO_ENUM(EegSignalGain, kEegSignalGainRows)
VX_PROTO_ENUM(EegSignalSource, kEegSignalSourceRows)
VX_PROTO_ENUM(ImuSampleRate, kImuSampleRateRows)
VX_PROTO_ENUM(WiFiSecurity, kWiFiSecurityRows)
VX_PROTO_ENUM(LeadOffChip, kLeadOffChipRows)
VX_PROTO_ENUM(LeadOffFreq, kLeadOffFreqRows)
VX_PROTO_ENUM(LeadOffCurrent, kLeadOffCurrentRows)
#undef VX_PROTO_ENUM

// The setting arguments of the device-client methods and data functions, by their parameter
// names: "fs", "gain", "signal". The optional forms give nothing for a missing argument or None.
inline std::uint8_t extract_eeg_sample_rate(PyObject* o) { return EegSampleRateClass::extract(o, "fs"); }
inline std::uint8_t extract_eeg_signal_gain(PyObject* o) { return EegSignalGainClass::extract(o, "gain"); }
inline std::uint8_t extract_eeg_signal_source(PyObject* o) {
  return EegSignalSourceClass::extract(o, "signal");
}
inline std::optional<std::uint8_t> extract_optional_eeg_sample_rate(PyObject* o) {
  return EegSampleRateClass::extract_optional(o, "fs");
}
inline std::optional<std::uint8_t> extract_optional_eeg_signal_gain(PyObject* o) {
  return EegSignalGainClass::extract_optional(o, "gain");
}
inline std::optional<std::uint8_t> extract_optional_eeg_signal_source(PyObject* o) {
  return EegSignalSourceClass::extract_optional(o, "signal");
}

}  // namespace vx_dodo_sdk::python::proto
