/*
 * Keeps per-channel filter state for the whole process in leaked globals, designed at 250 Hz until
 * set_env_noise_cfg names another rate. Section banks hold one stateful record per channel behind
 * one mutex, so each call continues from the previous call's state; SOS banks hold one shared
 * section list read under a shared lock and applied zero-phase by sosfiltfilt, which keeps no
 * state between calls. The noise setting picks the 50 Hz bank, the 60 Hz bank or both. Every path
 * takes its locks in the order set_env_noise_cfg does: the noise setting first, 50 Hz before 60
 * Hz.
 */
#include "data_handler/filter.hpp"

#include <pthread.h>

#include <array>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "data_handler/filter_butterworth.hpp"
#include "data_handler/filter_sos.hpp"

namespace vx_dodo_sdk::data_handler {
namespace {

// The rate of the designs every bank starts with; the fixed SOS banks keep it for good.
constexpr double kStartRate = 250.0;
constexpr unsigned kBankOrder = 4;

// A reader-writer lock that lets a waiting writer in before new readers, so a stream of
// overlapping filter calls cannot starve set_env_noise_cfg (the default pthread lock prefers
// readers). No user read-locks the same lock twice, which that preference would deadlock.
class RwLock {
 public:
  RwLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP is the glibc kind that blocks new readers while
    // a writer waits.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;
  // These four names are the ones std::unique_lock and std::shared_lock call.
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// One record per channel, each keeping its own running state, behind a single mutex: calls on
// channels 0 and 5 of one bank run one after the other. reset() copies a fresh design into every
// channel, discarding that state.
template <class Record>
struct SectionBank {
  std::mutex mutex;
  std::array<Record, kFilterChannels> channels;
  explicit SectionBank(const Record& design) { channels.fill(design); }
  void reset(const Record& design) { channels.fill(design); }
};

// All 32 channels share one list: the lists are equal by construction and filtering never
// writes them, so one design serves every channel.
struct SosBank {
  RwLock lock;
  SosList sections;
  explicit SosBank(SosList s) : sections(std::move(s)) {}
};

struct NoiseSetting {
  RwLock lock;
  // Starts at FIFTY_AND_SIXTY, so both stop bands run until set_env_noise_cfg picks another type.
  NoiseTypes value = NoiseTypes::FIFTY_AND_SIXTY;
};

BandStopFilter band_stop(double fs, double fl, double fu) { return *BandStopFilter::design(fs, fl, fu); }
BandPassFilter band_pass(double fs, double fl, double fu) { return *BandPassFilter::design(fs, fl, fu); }
SosList sos_or_die(Expected<SosList, std::string> r) { return std::move(*r); }  // only for 250 Hz designs

// Each global is created on first use and intentionally leaked: filter calls may still run on
// other threads while the process exits.
NoiseSetting& noise_setting() {
  static auto* s = new NoiseSetting;
  return *s;
}
SosBank& notch_50_bank() {
  static auto* b = new SosBank(design_notch_sos(50.0, kStartRate, 30.0));
  return *b;
}
SosBank& notch_60_bank() {
  static auto* b = new SosBank(design_notch_sos(60.0, kStartRate, 30.0));
  return *b;
}
SectionBank<BandStopFilter>& band_stop_50_bank() {
  static auto* b = new SectionBank<BandStopFilter>(band_stop(kStartRate, 49, 51));
  return *b;
}
SectionBank<BandStopFilter>& band_stop_60_bank() {
  static auto* b = new SectionBank<BandStopFilter>(band_stop(kStartRate, 59, 61));
  return *b;
}
SosBank& sos_band_stop_50_bank() {
  static auto* b = new SosBank(sos_or_die(design_band_stop_sos(kBankOrder, kStartRate, 49, 51)));
  return *b;
}
SosBank& sos_band_stop_60_bank() {
  static auto* b = new SosBank(sos_or_die(design_band_stop_sos(kBankOrder, kStartRate, 59, 61)));
  return *b;
}
SectionBank<BandPassFilter>& eeg_band_pass_bank() {
  static auto* b = new SectionBank<BandPassFilter>(band_pass(kStartRate, 2, 45));
  return *b;
}
SectionBank<BandPassFilter>& impedance_band_pass_bank() {
  static auto* b = new SectionBank<BandPassFilter>(band_pass(kStartRate, 30, 32));
  return *b;
}
SosBank& sos_eeg_band_pass_bank() {
  static auto* b = new SosBank(sos_or_die(design_band_pass_sos(kBankOrder, kStartRate, 2, 45)));
  return *b;
}
SosBank& sos_impedance_band_pass_bank() {
  static auto* b = new SosBank(sos_or_die(design_band_pass_sos(kBankOrder, kStartRate, 30, 32)));
  return *b;
}
// This bank and the three after it are never redesigned, so they stay at 250 Hz whatever rate
// set_env_noise_cfg gets.
SosBank& sos_low_pass_30_bank() {
  static auto* b = new SosBank(sos_or_die(design_low_pass_sos(kBankOrder, kStartRate, 30)));
  return *b;
}
SosBank& sos_high_pass_1_bank() {
  static auto* b = new SosBank(sos_or_die(design_high_pass_sos(kBankOrder, kStartRate, 1)));
  return *b;
}
SosBank& sos_band_pass_8_13_bank() {
  static auto* b = new SosBank(sos_or_die(design_band_pass_sos(kBankOrder, kStartRate, 8, 13)));
  return *b;
}
SosBank& sos_band_stop_50_fixed_bank() {
  static auto* b = new SosBank(sos_or_die(design_band_stop_sos(kBankOrder, kStartRate, 49, 51)));
  return *b;
}

// The message names kFilterChannels as the length and the rejected index.
std::string channel_error(std::uint64_t channel) {
  return fmt::format("index out of bounds: the len is {} but the index is {}", kFilterChannels, channel);
}

bool channel_ok(std::uint64_t channel) { return channel < kFilterChannels; }

template <class Record>
ChannelResult run_section_bank(SectionBank<Record>& bank, std::vector<double> data, std::uint64_t channel) {
  std::lock_guard lock(bank.mutex);
  // The channel is checked after locking; data is filtered in place and returned, and the record's
  // state advances so the next call on that channel continues from here.
  if (!channel_ok(channel)) return unexpected(channel_error(channel));
  bank.channels[channel].filter(data);
  return data;
}

ChannelResult run_sos_bank(SosBank& bank, std::span<const double> data, std::uint64_t channel) {
  // A shared lock lets calls run together; only set_env_noise_cfg excludes them while it swaps the
  // sections. The result is a new vector from sosfiltfilt.
  std::shared_lock lock(bank.lock);
  if (!channel_ok(channel)) return unexpected(channel_error(channel));
  return sosfiltfilt(data, bank.sections);
}

// The two zero-phase noise functions: one bank, or 50 Hz then 60 Hz on its output.
ChannelResult run_noise_sos(SosBank& bank50, SosBank& bank60, std::span<const double> data, std::uint64_t channel) {
  // The noise lock is held for the whole call, so the chosen type and the sections it selects
  // cannot change midway; run_sos_bank's own lock nests inside it.
  std::shared_lock noise(noise_setting().lock);
  const NoiseTypes type = noise_setting().value;
  if (type == NoiseTypes::SIXTY) return run_sos_bank(bank60, data, channel);
  if (type == NoiseTypes::FIFTY) return run_sos_bank(bank50, data, channel);
  // Both bank locks are held at once, 50 Hz first, so the two passes use sections of the same
  // design rate.
  std::shared_lock lock50(bank50.lock);
  std::shared_lock lock60(bank60.lock);
  if (!channel_ok(channel)) return unexpected(channel_error(channel));
  auto first = sosfiltfilt(data, bank50.sections);
  // A failed first pass is returned as it is, skipping the 60 Hz pass.
  if (!first) return first;
  return sosfiltfilt(*first, bank60.sections);
}

}  // namespace

ChannelResult remove_env_noise(std::vector<double> data, std::uint64_t channel) {
  // Holding the noise lock keeps set_env_noise_cfg from changing the type or resetting states
  // during the call.
  std::shared_lock noise(noise_setting().lock);
  const NoiseTypes type = noise_setting().value;
  if (type == NoiseTypes::FIFTY) return run_section_bank(band_stop_50_bank(), std::move(data), channel);
  if (type == NoiseTypes::SIXTY) return run_section_bank(band_stop_60_bank(), std::move(data), channel);
  auto& b50 = band_stop_50_bank();
  auto& b60 = band_stop_60_bank();
  // Both mutexes are held for the two passes, so each call advances the 50 Hz and 60 Hz states of
  // the channel together. Example: channel 3 goes through b50's record 3, then b60's record 3.
  std::lock_guard lock50(b50.mutex);
  std::lock_guard lock60(b60.mutex);
  if (!channel_ok(channel)) return unexpected(channel_error(channel));
  b50.channels[channel].filter(data);
  b60.channels[channel].filter(data);
  return data;
}

// Both band passes are stateful, so consecutive calls on one channel form one continuous run until
// set_env_noise_cfg resets it.
ChannelResult apply_eeg_filter(std::vector<double> data, std::uint64_t channel) {
  return run_section_bank(eeg_band_pass_bank(), std::move(data), channel);
}

ChannelResult apply_impendance_filter(std::vector<double> data, std::uint64_t channel) {
  return run_section_bank(impedance_band_pass_bank(), std::move(data), channel);
}

// The functions from here on are zero-phase and keep no state between calls; the two noise ones
// follow the noise setting.
ChannelResult remove_env_noise_notch(std::span<const double> data, std::uint64_t channel) {
  return run_noise_sos(notch_50_bank(), notch_60_bank(), data, channel);
}

ChannelResult remove_env_noise_sosfiltfilt(std::span<const double> data, std::uint64_t channel) {
  return run_noise_sos(sos_band_stop_50_bank(), sos_band_stop_60_bank(), data, channel);
}

ChannelResult apply_eeg_sosfiltfilt(std::span<const double> data, std::uint64_t channel) {
  return run_sos_bank(sos_eeg_band_pass_bank(), data, channel);
}

ChannelResult apply_impendance_sosfiltfilt(std::span<const double> data, std::uint64_t channel) {
  return run_sos_bank(sos_impedance_band_pass_bank(), data, channel);
}

ChannelResult apply_lowpass_filter(std::span<const double> data, std::uint64_t channel) {
  return run_sos_bank(sos_low_pass_30_bank(), data, channel);
}

ChannelResult apply_highpass_filter(std::span<const double> data, std::uint64_t channel) {
  return run_sos_bank(sos_high_pass_1_bank(), data, channel);
}

ChannelResult apply_bandpass_filter(std::span<const double> data, std::uint64_t channel) {
  return run_sos_bank(sos_band_pass_8_13_bank(), data, channel);
}

ChannelResult apply_bandstop_filter(std::span<const double> data, std::uint64_t channel) {
  return run_sos_bank(sos_band_stop_50_fixed_bank(), data, channel);
}

Expected<void, std::string> set_env_noise_cfg(NoiseTypes noise_type, double fs) {
  // Design everything first: a refused rate must leave every bank as it was.
  auto sos_bs50 = design_band_stop_sos(kBankOrder, fs, 49, 51);
  // Only the SOS designs report failure here, so they are checked before the notch and section
  // designs are made.
  if (!sos_bs50) return unexpected(std::move(sos_bs50).error());
  auto sos_bs60 = design_band_stop_sos(kBankOrder, fs, 59, 61);
  if (!sos_bs60) return unexpected(std::move(sos_bs60).error());
  auto sos_bp_eeg = design_band_pass_sos(kBankOrder, fs, 2, 45);
  if (!sos_bp_eeg) return unexpected(std::move(sos_bp_eeg).error());
  auto sos_bp_imp = design_band_pass_sos(kBankOrder, fs, 30, 32);
  if (!sos_bp_imp) return unexpected(std::move(sos_bp_imp).error());
  SosList notch50 = design_notch_sos(50.0, fs, 30.0);
  SosList notch60 = design_notch_sos(60.0, fs, 30.0);
  const BandStopFilter bs50 = band_stop(fs, 49, 51);
  const BandStopFilter bs60 = band_stop(fs, 59, 61);
  const BandPassFilter bp_eeg = band_pass(fs, 2, 45);
  const BandPassFilter bp_imp = band_pass(fs, 30, 32);

  // Locks follow a fixed order, the noise setting first, matching the order the readers use.
  NoiseSetting& noise = noise_setting();
  std::unique_lock l0(noise.lock);
  // The type is written before the banks are swapped, but every lock is held until return, so no
  // reader sees one without the other.
  noise.value = noise_type;
  SosBank& n50 = notch_50_bank();
  std::unique_lock l1(n50.lock);
  SosBank& n60 = notch_60_bank();
  std::unique_lock l2(n60.lock);
  auto& b50 = band_stop_50_bank();
  std::unique_lock l3(b50.mutex);
  auto& b60 = band_stop_60_bank();
  std::unique_lock l4(b60.mutex);
  SosBank& s50 = sos_band_stop_50_bank();
  std::unique_lock l5(s50.lock);
  SosBank& s60 = sos_band_stop_60_bank();
  std::unique_lock l6(s60.lock);
  auto& eeg = eeg_band_pass_bank();
  std::unique_lock l7(eeg.mutex);
  auto& imp = impedance_band_pass_bank();
  std::unique_lock l8(imp.mutex);
  SosBank& seeg = sos_eeg_band_pass_bank();
  std::unique_lock l9(seeg.lock);
  SosBank& simp = sos_impedance_band_pass_bank();
  std::unique_lock l10(simp.lock);

  n50.sections = std::move(notch50);
  n60.sections = std::move(notch60);
  // reset() drops every channel's running state along with the old design.
  b50.reset(bs50);
  b60.reset(bs60);
  s50.sections = std::move(*sos_bs50);
  s60.sections = std::move(*sos_bs60);
  eeg.reset(bp_eeg);
  imp.reset(bp_imp);
  seeg.sections = std::move(*sos_bp_eeg);
  simp.sections = std::move(*sos_bp_imp);
  return {};
}

// Shared lock: waits while set_env_noise_cfg holds the setting.
NoiseTypes env_noise_type() {
  std::shared_lock lock(noise_setting().lock);
  return noise_setting().value;
}

ChannelResult filter_impedance_samples(std::span<const float> samples, std::uint64_t channel) {
  std::vector<double> out;
  {
    std::shared_lock noise(noise_setting().lock);
    const NoiseTypes type = noise_setting().value;
    auto& b50 = band_stop_50_bank();
    auto& b60 = band_stop_60_bank();
    // Default-constructed locks own nothing, so only the banks the type uses are locked, 50 Hz
    // before 60 Hz.
    std::unique_lock<std::mutex> lock50, lock60;
    if (type != NoiseTypes::SIXTY) lock50 = std::unique_lock(b50.mutex);
    if (type != NoiseTypes::FIFTY) lock60 = std::unique_lock(b60.mutex);
    // Checked before any filtering, which also keeps the impedance bank's index below in range.
    if (!channel_ok(channel)) return unexpected(channel_error(channel));
    if (type == NoiseTypes::SIXTY) {
      // filter_converting takes the float samples and yields doubles, so the first stop band does
      // the conversion and the later stages filter that vector in place.
      out = b60.channels[channel].filter_converting(samples);
    } else {
      out = b50.channels[channel].filter_converting(samples);
      if (type == NoiseTypes::FIFTY_AND_SIXTY) b60.channels[channel].filter(out);
    }
  }
  // The noise locks end with the block above, so the impedance mutex is never held together with
  // them.
  auto& imp = impedance_band_pass_bank();
  std::lock_guard lock(imp.mutex);
  imp.channels[channel].filter(out);
  return out;
}

}  // namespace vx_dodo_sdk::data_handler
