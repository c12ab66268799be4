#include "eeg_cap/lead_off.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data_handler/afe_handler.hpp"
#include "data_handler/filter.hpp"
#include "eeg_cap/callback_slots.hpp"
#include "eeg_cap/lead_off_switch.hpp"
#include "eeg_cap/settings.hpp"
#include "utils/logging.hpp"

namespace vx_dodo_sdk::eeg_cap {

namespace {

constexpr std::string_view kLogTarget = "vx_dodo_sdk::eeg_cap::data";

constexpr std::size_t kChips = 4;
constexpr std::size_t kChannelsPerChip = 8;
constexpr std::size_t kChannels = kChips * kChannelsPerChip;
// Lead-off frames are decoded at gain 1: the excitation is measured unamplified.
constexpr std::int32_t kLeadOffGainCode = 1;
constexpr std::uint8_t kInitialFreq = 3;     // Ac31p2hz
constexpr std::uint8_t kInitialCurrent = 1;  // Cur6nA

// One lead-off sample of the current chip: its counter and the chip's eight channels, or nothing
// when the frame did not decode (such an entry fills the window but adds nothing to the series).
struct WindowEntry {
  std::uint32_t counter = 0;
  std::optional<std::array<float, kChannelsPerChip>> channels;
};

struct LeadOffState {
  std::mutex mutex;
  std::uint8_t current_chip = 1;
  std::uint8_t freq = kInitialFreq;
  std::uint8_t current = kInitialCurrent;
  bool loop_check = false;
  std::uint64_t discard_count = 1;
  // Bumped by every new session, so a window evaluated before it cannot move the new check on.
  std::uint64_t session = 0;
  std::array<std::vector<WindowEntry>, kChips> windows;
  std::array<float, kChannels> impedance_values{};
};

LeadOffState& state() {
  static auto* s = new LeadOffState;
  return *s;
}

struct ImpedanceCallOverride {
  std::mutex mutex;
  ImpedanceCall call;
};
ImpedanceCallOverride& impedance_call_override() {
  static auto* o = new ImpedanceCallOverride;
  return *o;
}

bool run_impedance_callback(std::uint8_t chip, const std::array<float, kChannels>& values) {
  ImpedanceCall call;
  {
    std::lock_guard lock(impedance_call_override().mutex);
    call = impedance_call_override().call;
  }
  return call ? call(chip, values) : call_impedance_callback(chip, values);
}

std::string_view chip_text(std::uint8_t chip) {
  switch (chip) {
    case 1: return "Chip1";
    case 2: return "Chip2";
    case 3: return "Chip3";
    case 4: return "Chip4";
    default: return "None";
  }
}

double excitation_current_ua(std::uint8_t current_code) {
  switch (current_code) {
    case 2: return 0.024;
    case 3: return 6.0;
    case 4: return 24.0;
    default: return 0.006;  // None and Cur6nA
  }
}

std::uint8_t chip_of(const generated::eeg_cap_proto::EegData& data) {
  const auto chip = static_cast<std::uint8_t>(static_cast<std::uint32_t>(data.lead_off_chip) & 0xFFu);
  return chip > kChips ? 0 : chip;
}

std::uint8_t next_chip(std::uint8_t chip) { return static_cast<std::uint8_t>(chip % kChips + 1); }

// The message's samples, in order, with the chip's channels decoded. Runs without the state's
// mutex: the decoder logs a frame it cannot read.
std::vector<WindowEntry> decode_entries(const generated::eeg_cap_proto::EegData& data, std::size_t first) {
  std::vector<WindowEntry> entries;
  for (const auto* sample : {&data.sample_1, &data.sample_2, &data.sample_3, &data.sample_4}) {
    if (!sample->has_value()) continue;
    WindowEntry entry{.counter = (*sample)->timestamp, .channels = std::nullopt};
    const std::vector<float> values = data_handler::decode_afe_frame((*sample)->data, kLeadOffGainCode);
    if (values.size() == kChannels) {
      std::array<float, kChannelsPerChip> chip_values{};
      std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(first), kChannelsPerChip, chip_values.begin());
      entry.channels = chip_values;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Filters each channel series of a full window and stores the impedances of channels first ..
// first + 7. The filter records keep their delay lines across windows. A window without any
// decoded entry leaves the values and the filter states as they were.
void evaluate_window(LeadOffState& s, const std::vector<WindowEntry>& window, std::size_t first) {
  std::array<std::vector<float>, kChannelsPerChip> series;
  for (const auto& entry : window) {
    if (!entry.channels) continue;
    for (std::size_t j = 0; j < kChannelsPerChip; ++j) series[j].push_back((*entry.channels)[j]);
  }
  if (series[0].empty()) return;
  for (std::size_t j = 0; j < kChannelsPerChip; ++j) {
    const std::size_t channel = first + j;
    const auto filtered = data_handler::filter_impedance_samples(series[j], channel);
    if (!filtered) continue;
    double sum = 0.0;
    for (double y : *filtered) sum += y * y;
    const double rms = std::sqrt(sum / static_cast<double>(filtered->size()));
    s.impedance_values[channel] = impedance_from_rms(rms, s.current);
  }
}

std::string format_first_eight(const std::array<float, kChannels>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < kChannelsPerChip; ++i) {
    if (i != 0) text += ", ";
    text += fmt::format("\"{:.2f}\"", values[i]);
  }
  text += "]";
  return text;
}

}  // namespace

float impedance_from_rms(double rms_uv, std::uint8_t current_code) {
  return static_cast<float>(rms_uv * 1.4142135623730951 / excitation_current_ua(current_code) / 1000.0 - 10.0);
}

void set_impedance_call_for_testing(ImpedanceCall call) {
  std::lock_guard lock(impedance_call_override().mutex);
  std::swap(impedance_call_override().call, call);
}

void begin_lead_off_session(bool loop_check, std::uint8_t freq, std::uint8_t current) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.loop_check = loop_check;
  s.discard_count = 1;
  s.current_chip = 1;
  s.freq = freq;
  s.current = current;
  s.impedance_values.fill(0.0f);
  for (auto& window : s.windows) window.clear();
  ++s.session;
}

void clear_imp_eeg_buffers() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  for (auto& window : s.windows) window.clear();
}

LeadOffSnapshot lead_off_snapshot() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  LeadOffSnapshot snap;
  snap.current_chip = s.current_chip;
  snap.freq = s.freq;
  snap.current = s.current;
  snap.loop_check = s.loop_check;
  snap.discard_count = s.discard_count;
  for (std::size_t i = 0; i < kChips; ++i) snap.window_lengths[i] = s.windows[i].size();
  snap.impedance_values = s.impedance_values;
  return snap;
}

void process_lead_off_samples(const generated::eeg_cap_proto::EegData& data) {
  auto& s = state();
  const std::uint8_t chip = chip_of(data);
  {
    std::lock_guard lock(s.mutex);
    if (chip != s.current_chip) return;
  }
  const std::size_t first = (chip - 1u) * kChannelsPerChip;
  std::vector<WindowEntry> entries = decode_entries(data, first);
  // A window length of 0 would evaluate empty windows: it acts as 1.
  const std::uint64_t win_len = std::max<std::uint64_t>(imp_win_len(), 1);

  // What the locked part decided, logged and acted on once the mutex is released.
  std::optional<std::size_t> progress_len;
  bool evaluated = false;
  std::size_t eval_len = 0;
  std::uint32_t from_counter = 0, to_counter = 0;
  std::array<float, kChannels> values{};
  std::uint8_t freq = 0, current = 0;
  bool loop_check = false;
  std::uint64_t session = 0;
  {
    std::lock_guard lock(s.mutex);
    // The chip may have moved on while the frames were decoded.
    if (chip != s.current_chip) return;
    auto& window = s.windows[chip - 1u];
    // After a switch the device may still send a couple of samples of the old measurement:
    // a two-entry window followed by an older counter is thrown away, once per allowance.
    if (data.sample_1 && s.discard_count != 0 && window.size() == 2 &&
        window.front().counter > data.sample_1->timestamp) {
      s.discard_count -= 1;
      window.clear();
    }
    for (auto& entry : entries) window.push_back(std::move(entry));

    const std::size_t len = window.size();
    if (len < win_len) {
      if (len % 50 == 0) progress_len = len;
    } else {
      if (len > win_len) window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(len - win_len));
      evaluated = true;
      eval_len = window.size();
      from_counter = window.front().counter;
      to_counter = window.back().counter;
      freq = s.freq;
      current = s.current;
      evaluate_window(s, window, first);
      window.clear();
      values = s.impedance_values;
      loop_check = s.loop_check;
      session = s.session;
    }
  }

  if (progress_len) {
    VX_INFO("{}, len: {}", chip_text(chip), *progress_len);
    return;
  }
  if (!evaluated) return;

  VX_DEBUG("{}, offset:{}, len: {}, seqNum from {} to {}", chip_text(chip), first, eval_len, from_counter,
           to_counter);
  VX_INFO("run_impedance_callback, {}", format_first_eight(values));
  if (!run_impedance_callback(chip, values) || !loop_check) return;

  // The check moves to the next chip only once the device has been asked to switch; otherwise the
  // same chip is measured again (the device keeps sending it). A session started meanwhile, by
  // the callback itself or another thread, is left alone.
  const std::uint8_t next = next_chip(chip);
  {
    std::lock_guard lock(s.mutex);
    if (s.session != session || s.current_chip != chip) return;
  }
  VX_INFO("run_next_leadoff_check, lead_off_chip: {}", chip_text(next));
  if (!call_lead_off_switch(next, freq, current)) return;
  std::lock_guard lock(s.mutex);
  if (s.session != session || s.current_chip != chip) return;
  s.current_chip = next;
  s.discard_count = 1;
  s.windows[next - 1u].clear();
}

}  // namespace vx_dodo_sdk::eeg_cap
