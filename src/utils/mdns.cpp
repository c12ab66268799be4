#include "utils/mdns.hpp"

#include "utils/logging.hpp"
#include "vx_ble_core/runtime.hpp"

#include <fmt/format.h>

#include <mutex>

namespace vx_dodo_sdk::utils::mdns {

namespace {

constexpr std::string_view kLogTarget = "vx_dodo_sdk::utils::mdns";
using mdns_querier::Event;
using SteadyClock = std::chrono::steady_clock;

// The daemon lock: held only while one request (browse or stop) is issued.
std::mutex& daemon_lock() {
  static auto* m = new std::mutex;
  return *m;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::string since(SteadyClock::time_point start) {
  return format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start));
}

std::string failed(std::string_view cause) { return fmt::format("Failed to scan for mDNS service: {}", cause); }

// Logs a resolved service and its addresses; false (with a Warn) when it has none to use.
bool log_resolved(const ResolvedService& s, SteadyClock::time_point start) {
  VX_DEBUG("At {}: Resolved a new service: \n{}\n host: {}\n port: {}", since(start), s.fullname, s.hostname,
           s.port);
  if (s.addresses.empty()) {
    VX_WARN("No address found for service: {}", s.fullname);
    return false;
  }
  for (const auto& a : s.addresses) VX_INFO("Resolved Address: {}", a.to_scoped_string());
  return true;
}

// A browse of the cap's service type, or the scan's failure text.
Expected<BrowseReceiver, std::string> open_browse() {
  auto daemon = mdns_daemon();
  if (!daemon) return unexpected(failed(daemon.error()));
  Expected<BrowseReceiver, std::string> browse = [&] {
    std::lock_guard lock(daemon_lock());
    return browse_service(**daemon);
  }();
  if (!browse) return unexpected(failed(browse.error()));
  return browse;
}

std::string_view kind_name(const Event& e) {
  switch (e.index()) {
    case 0: return "SearchStarted";
    case 1: return "ServiceFound";
    case 3: return "ServiceRemoved";
    default: return "";
  }
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  const auto ns = static_cast<double>(d.count());
  const char* unit = "ns";
  double v = ns;
  if (ns >= 1e9) { v = ns / 1e9; unit = "s"; }
  else if (ns >= 1e6) { v = ns / 1e6; unit = "ms"; }
  else if (ns >= 1e3) { v = ns / 1e3; unit = "µs"; }
  std::string s = fmt::format("{:.3f}", v);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + unit;
}

std::string txt_value(const ResolvedService& service, std::string_view key) {
  const auto* p = service.get_property(key);
  if (!p || !p->value || !valid_utf8(*p->value)) return {};
  return *p->value;
}

Expected<std::shared_ptr<Daemon>, std::string> create_mdns_daemon() { return Daemon::create(); }

Expected<std::shared_ptr<Daemon>, std::string> mdns_daemon() {
  // Created once, by the first user; concurrent first users wait in the static's guard. Kept
  // (and never destroyed) for the life of the process, failure included.
  static auto* holder = new Expected<std::shared_ptr<Daemon>, std::string>(create_mdns_daemon());
  return *holder;
}

Expected<BrowseReceiver, std::string> browse_service(Daemon& daemon) { return daemon.browse(kServiceType); }

namespace {

// How the two scans write their Debug record of the events they pass over.
enum class EventRecord { Detailed, KindOnly };

// The next resolved service that has an address, logged; nullopt once the browse has ended
// ("Receiver disconnected" when it was found closed before waiting). Other events are logged and
// passed over.
asio::awaitable<std::optional<ResolvedService>> next_usable_service(BrowseReceiver& rx, SteadyClock::time_point start,
                                                                    EventRecord record) {
  for (;;) {
    if (rx.is_closed()) {
      VX_INFO("Receiver disconnected");
      co_return std::nullopt;
    }
    std::optional<Event> event = co_await rx.recv();
    if (!event) {
      VX_WARN("Error receiving event: {}", "receiving on a closed channel");
      co_return std::nullopt;
    }
    if (auto* r = std::get_if<mdns_querier::ServiceResolved>(&*event)) {
      if (log_resolved(r->service, start)) co_return std::move(r->service);
      continue;
    }
    if (std::holds_alternative<mdns_querier::SearchStopped>(*event)) {
      VX_INFO("SearchStopped");
      continue;
    }
    if (record == EventRecord::Detailed) {
      VX_DEBUG("At {}: {}", since(start), mdns_querier::debug_string(*event));
    } else {
      VX_DEBUG("At {:.3f}s: {}", std::chrono::duration<double>(SteadyClock::now() - start).count(), kind_name(*event));
    }
  }
}

}  // namespace

asio::awaitable<Expected<std::pair<std::string, std::uint16_t>, std::string>> scan_mdns_once(
    std::optional<std::string> with_sn) {
  using Result = Expected<std::pair<std::string, std::uint16_t>, std::string>;
  VX_INFO("Starting mdns scan");
  const auto start = SteadyClock::now();
  auto browse = open_browse();
  if (!browse) co_return Result(unexpected(std::move(browse.error())));
  while (auto found = co_await next_usable_service(*browse, start, EventRecord::Detailed)) {
    const ResolvedService& s = *found;
    if (with_sn) {
      if (s.get_property("model")) VX_INFO("Model: {}", txt_value(s, "model"));
      if (s.get_property("sn")) {
        const std::string sn = txt_value(s, "sn");
        VX_INFO("SN: {}", sn);
        if (sn != *with_sn) continue;
      }
    }
    co_return Result(std::pair<std::string, std::uint16_t>(s.addresses.front().to_plain_string(), s.port));
  }
  co_return Result(unexpected(failed("No service found")));
}

asio::awaitable<void> start_mdns_scan_task(ScanResultSink sink) {
  VX_INFO("Starting mdns scan");
  vx_ble_core::core_spawn(run_mdns_scan_loop(std::move(sink)));
  co_return;
}

asio::awaitable<void> run_mdns_scan_loop(ScanResultSink sink) {
  VX_DEBUG("Starting mdns scan with callback");
  const auto start = SteadyClock::now();
  auto browse = open_browse();
  if (!browse) {
    VX_ERROR("{}", browse.error());
    co_return;
  }
  while (auto found = co_await next_usable_service(*browse, start, EventRecord::KindOnly)) {
    const ResolvedService& s = *found;
    ScanResult result;
    result.model = txt_value(s, "model");
    result.sn = txt_value(s, "sn");
    if (s.get_property("model")) VX_INFO("Model: {}", result.model);
    if (s.get_property("sn")) VX_INFO("SN: {}", result.sn);
    result.fullname = s.fullname;
    result.hostname = s.hostname;
    result.addr = s.addresses.front().to_scoped_string();
    result.port = s.port;
    // Python runs in a plain blocking job, never in this task's frame. The job is named
    // before the co_await: g++ 12 destroys a capturing temporary inside one twice.
    auto job = [sink, result = std::move(result)]() mutable { sink(std::move(result)); };
    co_await vx_ble_core::core_spawn_blocking(std::move(job));
  }
  VX_INFO("mdns scan stopped");
}

void log_stop_mdns_scan() {
  VX_INFO("Stopping mdns scan");
  VX_DEBUG("Clearing mdns scan result callback");
}

asio::awaitable<void> stop_mdns_scan() {
  auto daemon = mdns_daemon();
  if (!daemon) {
    VX_WARN("Failed to stop browsing: {}", daemon.error());
    co_return;
  }
  Expected<void, std::string> r = [&] {
    std::lock_guard lock(daemon_lock());
    return (*daemon)->stop_browse(kServiceType);
  }();
  if (!r) VX_WARN("Failed to stop browsing: {}", r.error());
}

}  // namespace vx_dodo_sdk::utils::mdns
