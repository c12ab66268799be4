// The process-wide per-channel filter banks (32 channels each) and environmental-noise removal.
//
// Section banks (band_stop_50/60, eeg_band_pass, impedance_band_pass) hold one Butterworth record
// per channel whose delay line persists between calls; each is guarded by a mutex. SOS banks
// (notch_50/60, sos_band_stop_50/60, sos_eeg_band_pass, sos_impedance_band_pass and the four
// fixed 250 Hz banks) hold one section list shared by all channels and filter zero-phase, without
// state; each is guarded by a reader-writer lock. Every bank, and the noise-type setting, is
// created on first use at fs = 250 Hz and lives until the process ends.
//
// Lock order, for every user (each takes the subset it needs, in this order, and releases in
// reverse): env_noise_type, notch_50, notch_60, band_stop_50, band_stop_60, sos_band_stop_50,
// sos_band_stop_60, eeg_band_pass, impedance_band_pass, sos_eeg_band_pass,
// sos_impedance_band_pass. The fixed banks are never written, so their read locks sit outside it.
//
// Nothing here logs, and no call holds a lock after it returns. A channel index of 32 or more
// fails after the locks are taken and changes nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "data_handler/enums.hpp"
#include "utils/expected.hpp"

namespace vx_dodo_sdk::data_handler {

inline constexpr std::size_t kFilterChannels = 32;

using ChannelResult = Expected<std::vector<double>, std::string>;

// Stateful section banks: filter `data` in place with the channel's record and return it.
ChannelResult remove_env_noise(std::vector<double> data, std::uint64_t channel);
ChannelResult apply_eeg_filter(std::vector<double> data, std::uint64_t channel);
ChannelResult apply_impendance_filter(std::vector<double> data, std::uint64_t channel);

// Zero-phase SOS banks: return a new vector; fail like sosfiltfilt when `data` is too short.
ChannelResult remove_env_noise_notch(std::span<const double> data, std::uint64_t channel);
ChannelResult remove_env_noise_sosfiltfilt(std::span<const double> data, std::uint64_t channel);
ChannelResult apply_eeg_sosfiltfilt(std::span<const double> data, std::uint64_t channel);
ChannelResult apply_impendance_sosfiltfilt(std::span<const double> data, std::uint64_t channel);
ChannelResult apply_lowpass_filter(std::span<const double> data, std::uint64_t channel);
ChannelResult apply_highpass_filter(std::span<const double> data, std::uint64_t channel);
ChannelResult apply_bandpass_filter(std::span<const double> data, std::uint64_t channel);
ChannelResult apply_bandstop_filter(std::span<const double> data, std::uint64_t channel);

// Stores the noise type and redesigns the ten rate-dependent banks for `fs`, zeroing every delay
// line of the section banks. The new designs are built before anything is locked or replaced: a
// rate the designs refuse (fs <= 0, NaN, or a band edge at or above fs/2) returns the error and
// leaves the noise type and every bank as they were.
Expected<void, std::string> set_env_noise_cfg(NoiseTypes noise_type, double fs);

NoiseTypes env_noise_type();

// The impedance path's filtering of one channel's 32-bit samples: the mains band-stop record(s)
// chosen by the noise type (converting to 64 bits on the way), then, with those locks released,
// the 30-32 Hz band-pass record. Shares its delay lines with remove_env_noise and
// apply_impendance_filter.
ChannelResult filter_impedance_samples(std::span<const float> samples, std::uint64_t channel);

}  // namespace vx_dodo_sdk::data_handler
