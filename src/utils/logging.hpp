// The native log facade. Every record carries the module path of its origin as its target;
// one process-wide sink (the Python logging bridge, installed at import) receives them.
// Formatting happens only when a record passes the process-wide ceiling, so disabled
// levels cost one atomic load, and when the sink says it may take the record's target at that
// level: a record nobody will take is neither formatted nor are the macro's arguments evaluated.
//
// Usage, in a .cpp file:
//   namespace { constexpr std::string_view kLogTarget = "vx_dodo_sdk::utils::tcp_client"; }
//   VX_INFO("Connecting to {}", address);
//
// Rule: never call these while holding a lock that another thread may need while it waits
// for the interpreter lock; the sink may take it.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vx_dodo_sdk::log {

// Ordered from least to most verbose, so "level <= ceiling" means enabled.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  const char* file = nullptr;  // source location, when the record came through the macros
  int line = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
  // Whether a record of `target` at `level` may be taken, asked before it is formatted. Must be
  // cheap and never block; when in doubt, true (write may still drop it).
  virtual bool accepts(Level level, std::string_view target) { return true; }
};

// Installs the process's only sink (never removed). Returns false, and keeps nothing, when a
// sink is already installed; a concurrent installer is waited for.
bool install_sink(Sink* sink);
bool sink_installed();

// The process-wide ceiling: records more verbose than it are dropped before formatting.
void set_max_level(Level level);
Level max_level();

// The ceiling that gates formatting: the process maximum, raised to Trace while a test capture
// is alive.
extern std::atomic<std::uint8_t> g_effective_ceiling;

inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= g_effective_ceiling.load(std::memory_order_relaxed);
}

// Whether a record of `target` at `level` would reach anyone: a live capture, or the sink at a
// level it takes for that target.
bool enabled_for_target(Level level, std::string_view target);
inline bool enabled_for(Level level, std::string_view target) {
  return enabled(level) && enabled_for_target(level, target);
}

void write(Level level, std::string_view target, std::string_view message, const char* file = nullptr,
           int line = 0);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled_for(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

// Formats and writes without asking again (the macros asked before evaluating the arguments).
template <class... Args>
void write_formatted(Level level, std::string_view target, const char* file, int line,
                     fmt::format_string<Args...> format, Args&&... args) {
  write(level, target, fmt::format(format, std::forward<Args>(args)...), file, line);
}

template <class... Args>
void log_at(Level level, std::string_view target, const char* file, int line, fmt::format_string<Args...> format,
            Args&&... args) {
  if (!enabled_for(level, target)) return;
  write_formatted(level, target, file, line, format, std::forward<Args>(args)...);
}

// Test support: collects every record at any level while alive, beside the installed sink.
// Several may be alive at once (each sees every record).
class CaptureScope {
 public:
  struct Entry {
    Level level;
    std::string target;
    std::string message;
  };
  CaptureScope();
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

  std::vector<Entry> entries() const;
  // Messages of one target (all targets when empty), optionally of one level.
  std::vector<std::string> messages(std::string_view target = {}, Level level = Level::Off) const;
  bool contains(std::string_view message) const;
  void clear();

 private:
  friend void write(Level, std::string_view, std::string_view, const char*, int);
  void add(const Record& record);
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace vx_dodo_sdk::log

// The arguments are evaluated only for a record someone will take.
#define VX_LOG(level, ...)                                                                           \
  (::vx_dodo_sdk::log::enabled_for(level, kLogTarget)                                               \
       ? ::vx_dodo_sdk::log::write_formatted(level, kLogTarget, __FILE__, __LINE__, __VA_ARGS__)    \
       : void())
#define VX_ERROR(...) VX_LOG(::vx_dodo_sdk::log::Level::Error, __VA_ARGS__)
#define VX_WARN(...) VX_LOG(::vx_dodo_sdk::log::Level::Warn, __VA_ARGS__)
#define VX_INFO(...) VX_LOG(::vx_dodo_sdk::log::Level::Info, __VA_ARGS__)
#define VX_DEBUG(...) VX_LOG(::vx_dodo_sdk::log::Level::Debug, __VA_ARGS__)
#define VX_TRACE(...) VX_LOG(::vx_dodo_sdk::log::Level::Trace, __VA_ARGS__)
