// The lead-off check: chip windows, evaluation, chip routing, the discard rule, chip cycling, and
// callbacks that re-enter the check. The state and the filter banks are process-wide, so every
// test starts a session and zeroes the filters' delay lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "data_handler/filter.hpp"
#include "eeg_cap/lead_off.hpp"
#include "eeg_cap/lead_off_switch.hpp"
#include "eeg_cap/settings.hpp"
#include "utils/logging.hpp"

namespace eeg = vx_dodo_sdk::eeg_cap;
namespace dh = vx_dodo_sdk::data_handler;
namespace pb = vx_dodo_sdk::generated::eeg_cap_proto;
using vx_dodo_sdk::log::CaptureScope;
using vx_dodo_sdk::log::Level;

namespace {

// Log target of the lead-off messages captured below.
constexpr std::string_view kTarget = "vx_dodo_sdk::eeg_cap::data";
using Frame = std::vector<std::uint8_t>;
using Values = std::array<float, 32>;

// 24-bit big-endian two's-complement counts per channel behind each chip's three status bytes
// (set to a fault pattern: they must not matter).
Frame frame_of(const std::array<std::int32_t, 32>& counts) {
  Frame f;
  for (int chip = 0; chip < 4; ++chip) {
    f.insert(f.end(), {0xC0, 0xFF, 0x13});
    for (int j = 0; j < 8; ++j) {
      const auto v = static_cast<std::uint32_t>(counts[static_cast<std::size_t>(chip * 8 + j)]) & 0xFFFFFFu;
      f.insert(f.end(), {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                         static_cast<std::uint8_t>(v)});
    }
  }
  return f;
}

// All codes are zero, so a window of these has no signal and evaluates to −10 on every channel of
// the chip.
Frame zero_frame() { return frame_of({}); }

// A 31.2 Hz excitation with mains hum and an offset, different per channel.
Frame signal_frame(std::uint32_t n) {
  std::array<std::int32_t, 32> counts{};
  for (std::size_t c = 0; c < 32; ++c) {
    // n is the sample index at 250 samples per second; channel c gets amplitude 2000·(c + 1), a 50
    // Hz term with phase c and an offset of 300·c, so no two channels match.
    const double t = n / 250.0;
    counts[c] = static_cast<std::int32_t>(std::lround(2000.0 * (c + 1) * std::sin(2 * M_PI * 31.2 * t) +
                                                      500.0 * std::sin(2 * M_PI * 50.0 * t + c) + 300.0 * c));
  }
  return frame_of(counts);
}

// Sets lead_off_chip to the raw `chip` value and fills up to four sample slots in order; more than
// four samples would index past the slots.
pb::EegData message(std::uint32_t chip, const std::vector<std::pair<std::uint32_t, Frame>>& samples) {
  pb::EegData d;
  d.lead_off_chip = static_cast<pb::LeadOffChip>(chip);
  std::optional<pb::EegSample>* slots[] = {&d.sample_1, &d.sample_2, &d.sample_3, &d.sample_4};
  for (std::size_t i = 0; i < samples.size(); ++i)
    *slots[i] = pb::EegSample{.timestamp = samples[i].first, .data = samples[i].second};
  return d;
}

// Switch requests and, when asked for, impedance callbacks are recorded under a mutex, because the
// concurrent test makes the check call them from its feeder threads.
class LeadOff : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resets the 50 and 60 Hz filter at 250 Hz, which zeroes the delay lines the whole process
    // shares.
    ASSERT_TRUE(dh::set_env_noise_cfg(dh::NoiseTypes::FIFTY_AND_SIXTY, 250).has_value());
    eeg::set_imp_win_len(250);
    eeg::set_impedance_call_for_testing({});
    eeg::set_lead_off_switch_callback([this](std::uint8_t chip, std::uint8_t freq, std::uint8_t current) {
      std::lock_guard lock(mutex_);
      switches_.emplace_back(chip, freq, current);
    });
    // The arguments are the loop flag, frequency and current; with loop off the check stays on
    // chip 1, at frequency 3 and current 1.
    eeg::begin_lead_off_session(false, 3, 1);
  }
  // Removes both callbacks and restores window length 250 for later tests.
  void TearDown() override {
    eeg::set_impedance_call_for_testing({});
    eeg::set_lead_off_switch_callback(nullptr);
    eeg::set_imp_win_len(250);
  }

  // An impedance callback that records its calls and reports that it ran.
  void record_callbacks() {
    eeg::set_impedance_call_for_testing([this](std::uint8_t chip, const Values& values) {
      std::lock_guard lock(mutex_);
      callbacks_.emplace_back(chip, values);
      return true;
    });
  }

  // `messages` messages of four samples each for `chip`, counters continuing from `counter_`.
  void feed(std::uint32_t chip, int messages, Frame (*make)(std::uint32_t) = [](std::uint32_t) { return zero_frame(); }) {
    for (int m = 0; m < messages; ++m) {
      std::vector<std::pair<std::uint32_t, Frame>> samples;
      for (int i = 0; i < 4; ++i, ++counter_) samples.emplace_back(counter_, make(counter_));
      eeg::process_lead_off_samples(message(chip, samples));
    }
  }

  // Copies taken under the lock, since the callbacks may still be running on other threads.
  std::vector<std::tuple<int, int, int>> switches() {
    std::lock_guard lock(mutex_);
    return switches_;
  }
  std::vector<std::pair<int, Values>> callbacks() {
    std::lock_guard lock(mutex_);
    return callbacks_;
  }

  std::uint32_t counter_ = 0;
  std::mutex mutex_;
  std::vector<std::tuple<int, int, int>> switches_;
  std::vector<std::pair<int, Values>> callbacks_;
};

std::vector<float> slice(const Values& v, std::size_t from, std::size_t to) { return {v.begin() + from, v.begin() + to}; }

TEST(LeadOffFormula, ImpedanceFromRmsAndCurrent) {
  struct Case {
    double rms;
    std::uint8_t current;
    float expected;
  };
  const Case cases[] = {
      {100.0, 1, 13.570225715637207f},   // Cur6nA
      {100.0, 3, -9.97642993927002f},    // Cur6uA
      {100.0, 0, 13.570225715637207f},   // None measures as 6 nA
      {0.0, 1, -10.0f},
      {0.0, 4, -10.0f},
      {100.0, 2, static_cast<float>(100.0 * 1.4142135623730951 / 0.024 / 1000.0 - 10.0)},
      {100.0, 4, static_cast<float>(100.0 * 1.4142135623730951 / 24.0 / 1000.0 - 10.0)},
  };
  for (const auto& c : cases) EXPECT_EQ(eeg::impedance_from_rms(c.rms, c.current), c.expected) << c.rms << " " << int{c.current};
}

// At window 250, the first 62 messages give 248 entries and log at 100 and 200; the 63rd makes
// 252, of which the last 250 (counters 2..251) are evaluated and the window is emptied.
TEST_F(LeadOff, WindowOfChip1FillsThenIsEvaluatedOnThe63rdMessage) {
  record_callbacks();
  CaptureScope capture;
  feed(1, 62);
  auto snap = eeg::lead_off_snapshot();
  EXPECT_EQ(snap.window_lengths[0], 248u);
  EXPECT_EQ(snap.impedance_values, Values{});
  EXPECT_EQ(capture.messages(kTarget), (std::vector<std::string>{"Chip1, len: 100", "Chip1, len: 200"}));
  EXPECT_TRUE(callbacks().empty());

  capture.clear();
  feed(1, 1);
  snap = eeg::lead_off_snapshot();
  EXPECT_EQ(snap.window_lengths[0], 0u);
  // Zero frames give −10 on chip 1's channels 0–7, while the other chips' channels stay 0.
  EXPECT_EQ(slice(snap.impedance_values, 0, 8), std::vector<float>(8, -10.0f));  // no signal
  EXPECT_EQ(slice(snap.impedance_values, 8, 32), std::vector<float>(24, 0.0f));
  EXPECT_EQ(capture.messages(kTarget, Level::Debug),
            std::vector<std::string>{"Chip1, offset:0, len: 250, seqNum from 2 to 251"});
  // The info line lists the chip's eight values to two decimals.
  EXPECT_EQ(capture.messages(kTarget, Level::Info),
            std::vector<std::string>{"run_impedance_callback, [\"-10.00\", \"-10.00\", \"-10.00\", \"-10.00\", "
                                     "\"-10.00\", \"-10.00\", \"-10.00\", \"-10.00\"]"});
  const auto calls = callbacks();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, 1);
  EXPECT_EQ(calls[0].second, snap.impedance_values);
  EXPECT_EQ(snap.current_chip, 1);  // no loop: the same chip again
  EXPECT_TRUE(switches().empty());
}

TEST_F(LeadOff, OnlyTheCurrentChipIsCollected) {
  // The low byte of lead_off_chip names the chip; a byte above 4 names none.
  const std::pair<std::uint32_t, std::size_t> cases[] = {
      {1, 4}, {0x101, 4}, {0xFFFFFF01u, 4}, {0, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {0x105, 0}, {0xFF, 0}};
  // Each case starts a fresh session on chip 1; a message is collected only when its low byte is
  // 1, and nothing is logged either way.
  for (const auto& [chip, expected] : cases) {
    eeg::begin_lead_off_session(false, 3, 1);
    CaptureScope capture;
    feed(chip, 1);
    const auto snap = eeg::lead_off_snapshot();
    EXPECT_EQ(snap.window_lengths, (std::array<std::size_t, 4>{expected, 0, 0, 0})) << chip;
    EXPECT_TRUE(capture.entries().empty()) << chip;
  }
}

// A window of exactly two entries is thrown away when the next sample's counter is strictly below
// its first one, once per allowance; discard_count counts the allowance down.
TEST_F(LeadOff, StaleTwoEntryWindowIsDiscardedOncePerAllowance) {
  auto push = [](std::vector<std::uint32_t> counters) {
    std::vector<std::pair<std::uint32_t, Frame>> s;
    for (auto c : counters) s.emplace_back(c, zero_frame());
    eeg::process_lead_off_samples(message(1, s));
    return eeg::lead_off_snapshot();
  };
  push({100, 101});
  auto snap = push({50, 51});  // older than the window's first entry: the two are thrown away
  EXPECT_EQ(snap.window_lengths[0], 2u);
  // The one discard used up the allowance.
  EXPECT_EQ(snap.discard_count, 0u);
  snap = push({10, 11});  // allowance used up
  EXPECT_EQ(snap.window_lengths[0], 4u);

  // Only exactly two entries, and only a strictly older first sample, are discarded.
  struct Case {
    std::vector<std::uint32_t> before, next;
    std::size_t expected_len;
  };
  const Case cases[] = {
      {{100, 101, 102}, {50}, 4},
      {{100}, {50}, 2},
      {{100, 101}, {100}, 3},
      {{100, 101}, {99}, 1},
      {{0xFFFFFFF0u, 0xFFFFFFF1u}, {3}, 1},  // unsigned comparison: a wrapped counter is older
  };
  // Each case starts a new session, which restores the allowance.
  for (const auto& c : cases) {
    eeg::begin_lead_off_session(false, 3, 1);
    push(c.before);
    EXPECT_EQ(push(c.next).window_lengths[0], c.expected_len) << c.before.size() << " " << c.next[0];
  }
}

// With loop on and window 4, each message fills a window: the check calls back, asks the device to
// switch to the next chip (4 wraps to 1) with freq 2 and current 3, and moves on; the second
// message, still for the old chip, is ignored.
TEST_F(LeadOff, LoopVisitsChipsInTurnAndAsksForEachSwitch) {
  record_callbacks();
  eeg::set_imp_win_len(4);
  eeg::begin_lead_off_session(true, 2, 3);
  CaptureScope capture;
  for (std::uint32_t chip : {1u, 2u, 3u, 4u, 1u}) {
    EXPECT_EQ(eeg::lead_off_snapshot().current_chip, chip);
    feed(chip, 1);
    feed(chip, 1);  // the chip just measured is no longer current: ignored
  }
  EXPECT_EQ(switches(), (std::vector<std::tuple<int, int, int>>{{2, 2, 3}, {3, 2, 3}, {4, 2, 3}, {1, 2, 3}, {2, 2, 3}}));
  const auto calls = callbacks();
  ASSERT_EQ(calls.size(), 5u);
  std::vector<int> chips;
  for (const auto& c : calls) chips.push_back(c.first);
  EXPECT_EQ(chips, (std::vector<int>{1, 2, 3, 4, 1}));
  // After chip 2: its values in 8-15, chip 1's kept, the others still zero.
  EXPECT_EQ(slice(calls[1].second, 0, 16), std::vector<float>(16, -10.0f));
  EXPECT_EQ(slice(calls[1].second, 16, 32), std::vector<float>(16, 0.0f));
  // The next-check line names the chip being moved to: Chip2 twice, after each chip-1 window, and
  // Chip1 once, after chip 4.
  const auto next = capture.messages(kTarget, Level::Info);
  EXPECT_EQ(std::count(next.begin(), next.end(), "run_next_leadoff_check, lead_off_chip: Chip1"), 1);
  EXPECT_EQ(std::count(next.begin(), next.end(), "run_next_leadoff_check, lead_off_chip: Chip2"), 2);
  // No sample came out of order, so the allowance is untouched at 1.
  EXPECT_EQ(eeg::lead_off_snapshot().discard_count, 1u);
}

TEST_F(LeadOff, LoopStaysOnItsChipWhenNoSwitchIsAsked) {
  eeg::set_imp_win_len(4);
  // No impedance callback: the device is never told to switch, so the same chip is measured again.
  eeg::begin_lead_off_session(true, 3, 1);
  CaptureScope capture;
  // Three windows of four are each evaluated and logged, but with no callback no switch follows.
  feed(1, 3);
  EXPECT_EQ(eeg::lead_off_snapshot().current_chip, 1);
  EXPECT_TRUE(switches().empty());
  const auto info = capture.messages(kTarget, Level::Info);
  EXPECT_EQ(std::count_if(info.begin(), info.end(), [](const std::string& m) { return m.starts_with("run_impedance_callback"); }), 3);
  EXPECT_EQ(std::count_if(info.begin(), info.end(), [](const std::string& m) { return m.starts_with("run_next_leadoff_check"); }), 0);

  // A callback but no chip-switch callback installed: the same.
  record_callbacks();
  // With an impedance callback but no switch callback, two more windows stay on chip 1.
  eeg::set_lead_off_switch_callback(nullptr);
  feed(1, 2);
  EXPECT_EQ(callbacks().size(), 2u);
  EXPECT_EQ(eeg::lead_off_snapshot().current_chip, 1);
}

// The callback re-enters the check: its first call clears the windows and takes a snapshot, yet
// the loop still moves to chip 2 and asks for switch {2, 3, 1}; its second call starts session
// (true, 2, 2), which puts the check back on chip 1 with zeroed values and asks for no switch.
TEST_F(LeadOff, CallbackMayClearWindowsOrStartANewCheck) {
  eeg::set_imp_win_len(4);
  eeg::begin_lead_off_session(true, 3, 1);
  std::atomic<int> calls{0};
  eeg::set_impedance_call_for_testing([&](std::uint8_t, const Values&) {
    eeg::clear_imp_eeg_buffers();
    (void)eeg::lead_off_snapshot();
    if (++calls == 2) eeg::begin_lead_off_session(true, 2, 2);
    return true;
  });
  feed(1, 1);  // cleared the windows, then moved on to chip 2
  EXPECT_EQ(eeg::lead_off_snapshot().current_chip, 2);
  feed(2, 1);  // started a new check: it stays on chip 1, and no switch is asked for
  const auto snap = eeg::lead_off_snapshot();
  EXPECT_EQ(snap.current_chip, 1);
  EXPECT_EQ(snap.freq, 2);
  EXPECT_EQ(snap.current, 2);
  EXPECT_EQ(snap.impedance_values, Values{});
  EXPECT_EQ(switches(), (std::vector<std::tuple<int, int, int>>{{2, 3, 1}}));
}

TEST_F(LeadOff, UndecodableEntriesAreSkipped) {
  // Eight good frames alone, then the same eight among three that do not decode: same result.
  eeg::set_imp_win_len(8);
  // Two messages of signal frames 0..7 fill window 8, and each of chip 1's values is finite and
  // above −10.
  feed(1, 2, signal_frame);
  const Values clean = eeg::lead_off_snapshot().impedance_values;
  EXPECT_TRUE(std::all_of(clean.begin(), clean.begin() + 8, [](float v) { return v > -10.0f && std::isfinite(v); }));

  // Filters and session are reset, so the second run starts from the same state as the first.
  ASSERT_TRUE(dh::set_env_noise_cfg(dh::NoiseTypes::FIFTY_AND_SIXTY, 250).has_value());
  eeg::begin_lead_off_session(false, 3, 1);
  // At window 11, eight good frames and three undecodable ones (107 bytes, empty, 109 bytes) fill
  // the window, with the good ones in the same order as before.
  eeg::set_imp_win_len(11);
  const Frame short_frame(107, 0), empty;
  eeg::process_lead_off_samples(message(1, {{0, signal_frame(0)}, {1, short_frame}, {2, signal_frame(1)}, {3, signal_frame(2)}}));
  eeg::process_lead_off_samples(message(1, {{4, signal_frame(3)}, {5, empty}, {6, signal_frame(4)}, {7, signal_frame(5)}}));
  eeg::process_lead_off_samples(message(1, {{8, signal_frame(6)}, {9, Frame(109, 1)}, {10, signal_frame(7)}}));
  // The undecodable entries count toward the window length but not toward the values, which match
  // exactly.
  EXPECT_EQ(eeg::lead_off_snapshot().impedance_values, clean);

  // A window with nothing decodable keeps the values, still calls back and moves on.
  record_callbacks();
  eeg::set_imp_win_len(4);
  eeg::begin_lead_off_session(true, 3, 1);
  // None of the four decodes; the loop still calls back once and moves on to chip 2.
  eeg::process_lead_off_samples(message(1, {{0, empty}, {1, empty}, {2, short_frame}, {3, empty}}));
  const auto snap = eeg::lead_off_snapshot();
  EXPECT_EQ(snap.impedance_values, Values{});
  EXPECT_EQ(callbacks().size(), 1u);
  EXPECT_EQ(snap.current_chip, 2);
}

// At window length 0 each message's samples are evaluated as they arrive: two messages give two
// callbacks, each with −10 on chip 1.
TEST_F(LeadOff, WindowLengthZeroEvaluatesEverySample) {
  record_callbacks();
  eeg::set_imp_win_len(0);
  eeg::process_lead_off_samples(message(1, {{0, zero_frame()}}));
  eeg::process_lead_off_samples(message(1, {{1, zero_frame()}, {2, zero_frame()}}));
  const auto calls = callbacks();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& [chip, values] : calls) EXPECT_EQ(slice(values, 0, 8), std::vector<float>(8, -10.0f));
}

// Clearing empties the windows but keeps the values, the current chip, the loop flag and the
// used-up allowance.
TEST_F(LeadOff, ClearEmptiesTheWindowsOnly) {
  record_callbacks();
  eeg::set_imp_win_len(4);
  eeg::begin_lead_off_session(true, 3, 1);
  feed(1, 1);  // chip 1 measured, chip 2 current
  // Chip 2 is current after chip 1's window, so these entries are collected.
  eeg::process_lead_off_samples(message(2, {{100, zero_frame()}, {101, zero_frame()}}));
  eeg::process_lead_off_samples(message(2, {{50, zero_frame()}}));  // uses the allowance up
  const auto before = eeg::lead_off_snapshot();
  ASSERT_EQ(before.window_lengths[1], 1u);
  ASSERT_EQ(before.discard_count, 0u);
  eeg::clear_imp_eeg_buffers();
  const auto after = eeg::lead_off_snapshot();
  EXPECT_EQ(after.window_lengths, (std::array<std::size_t, 4>{}));
  EXPECT_EQ(after.impedance_values, before.impedance_values);
  EXPECT_EQ(after.current_chip, 2);
  EXPECT_EQ(after.discard_count, 0u);
  EXPECT_EQ(after.loop_check, true);
}

// Four feeders, one per chip, race a thread that clears the windows and restarts the session every
// eighth turn, while the callback clears the windows from inside the check; the joins must finish,
// and the chip must stay within 1..4.
TEST_F(LeadOff, ConcurrentFeedersSessionsAndClearsFinish) {
  eeg::set_imp_win_len(4);
  eeg::begin_lead_off_session(true, 3, 1);
  eeg::set_impedance_call_for_testing([](std::uint8_t, const Values&) {
    eeg::clear_imp_eeg_buffers();
    return true;
  });
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (std::uint32_t chip = 1; chip <= 4; ++chip)
    threads.emplace_back([chip, &stop] {
      for (std::uint32_t n = 0; !stop; n += 4)
        eeg::process_lead_off_samples(
            message(chip, {{n, zero_frame()}, {n + 1, zero_frame()}, {n + 2, zero_frame()}, {n + 3, zero_frame()}}));
    });
  threads.emplace_back([&stop] {
    for (int i = 0; !stop; ++i) {
      if (i % 8 == 0) eeg::begin_lead_off_session(true, 3, 1);
      eeg::clear_imp_eeg_buffers();
      (void)eeg::lead_off_snapshot();
      std::this_thread::yield();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  for (auto& t : threads) t.join();
  const auto snap = eeg::lead_off_snapshot();
  EXPECT_GE(snap.current_chip, 1);
  EXPECT_LE(snap.current_chip, 4);
}

}  // namespace
