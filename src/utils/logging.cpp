/*
 * Keeps the process's log state in atomics: a sink slot filled once, the user's maximum level, and
 * a count of live capture scopes, from which the effective ceiling read by enabled() is derived.
 * write hands each record first to every capture scope under the registry lock, then to the sink
 * if the record passes the maximum level and a sink is installed. Capture scopes add and remove
 * themselves in the registry, and the ceiling is recomputed after every change to the maximum or
 * the capture count.
 */
#include "utils/logging.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace vx_dodo_sdk::log {

// Starts at Off, so enabled() refuses every level until set_max_level or a capture scope raises
// it.
std::atomic<std::uint8_t> g_effective_ceiling{static_cast<std::uint8_t>(Level::Off)};

namespace {

// kInstalling lets the one winning installer store the pointer before any reader, which waits for
// kInstalled, loads it.
enum SinkSlotState : int { kEmpty = 0, kInstalling = 1, kInstalled = 2 };

std::atomic<int> g_sink_state{kEmpty};
std::atomic<Sink*> g_sink{nullptr};
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Off)};

// Capture scopes are test-only; leaked so that threads logging during exit never see a
// destroyed registry.
struct CaptureRegistry {
  std::mutex mutex;
  std::vector<CaptureScope*> scopes;
};
CaptureRegistry& captures() {
  static auto* registry = new CaptureRegistry();
  return *registry;
}
std::atomic<int> g_capture_count{0};

void recompute_ceiling() {
  std::uint8_t ceiling = g_max_level.load();
  if (g_capture_count.load() > 0) ceiling = static_cast<std::uint8_t>(Level::Trace);
  g_effective_ceiling.store(ceiling);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

bool install_sink(Sink* sink) {
  int expected = kEmpty;
  if (g_sink_state.compare_exchange_strong(expected, kInstalling)) {
    g_sink.store(sink);
    g_sink_state.store(kInstalled);
    return true;
  }
  while (g_sink_state.load() == kInstalling) std::this_thread::yield();
  return false;
}

bool sink_installed() { return g_sink_state.load() == kInstalled; }

void set_max_level(Level level) {
  g_max_level.store(static_cast<std::uint8_t>(level));
  recompute_ceiling();
}

Level max_level() { return static_cast<Level>(g_max_level.load()); }

bool enabled_for_target(Level level, std::string_view target) {
  if (g_capture_count.load(std::memory_order_relaxed) > 0) return true;
  if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  if (g_sink_state.load(std::memory_order_acquire) != kInstalled) return false;
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink && sink->accepts(level, target);
}

void write(Level level, std::string_view target, std::string_view message, const char* file, int line) {
  Record record{level, target, message, file, line};
  // Captures see the record before the level check, so they collect every level; the registry lock
  // is held while each scope takes its own, so no scope can be removed mid-call.
  if (g_capture_count.load(std::memory_order_relaxed) > 0) {
    std::lock_guard lock(captures().mutex);
    for (auto* scope : captures().scopes) scope->add(record);
  }
  // The sink is filtered by the user's maximum, not the raised ceiling, so a live capture does not
  // widen what the sink receives.
  if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) return;
  if (g_sink_state.load(std::memory_order_acquire) != kInstalled) return;
  if (Sink* sink = g_sink.load(std::memory_order_acquire)) sink->write(record);
}

CaptureScope::CaptureScope() {
  std::lock_guard lock(captures().mutex);
  captures().scopes.push_back(this);
  g_capture_count.fetch_add(1);
  recompute_ceiling();
}

CaptureScope::~CaptureScope() {
  std::lock_guard lock(captures().mutex);
  auto& scopes = captures().scopes;
  scopes.erase(std::remove(scopes.begin(), scopes.end(), this), scopes.end());
  g_capture_count.fetch_sub(1);
  recompute_ceiling();
}

void CaptureScope::add(const Record& record) {
  std::lock_guard lock(mutex_);
  // Copies target and message, since the Record's views point into the caller's text.
  entries_.push_back({record.level, std::string(record.target), std::string(record.message)});
}

std::vector<CaptureScope::Entry> CaptureScope::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> CaptureScope::messages(std::string_view target, Level level) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (!target.empty() && e.target != target) continue;
    if (level != Level::Off && e.level != level) continue;
    out.push_back(e.message);
  }
  return out;
}

bool CaptureScope::contains(std::string_view message) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.message == message; });
}

void CaptureScope::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace vx_dodo_sdk::log
