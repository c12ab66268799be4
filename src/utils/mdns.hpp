// DNS-SD discovery of caps: one-shot scans, background scan loops reporting to a sink, and the
// stop that ends them. Caps announce "_veltaro-eeg._tcp.local."; the browser is our own daemon
// (utils/mdns_daemon), created on first use and kept until the process ends.
//
// Waits are async receives on a browse's channel, so a scan or a loop pins no worker, and a
// cancelled scan ends its browse (and, with the last browse, its queries) at once.
#pragma once

#include "utils/expected.hpp"
#include "utils/mdns_daemon.hpp"
#include "utils/mdns_querier.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vx_dodo_sdk::utils::mdns {

using mdns_querier::BrowseReceiver;
using mdns_querier::Daemon;
using mdns_querier::ResolvedService;

inline constexpr std::string_view kServiceType = "_veltaro-eeg._tcp.local.";

// One reported cap, as the scan loop hands it to its sink.
struct ScanResult {
  std::string fullname;
  std::string hostname;
  std::string addr;  // scoped form
  std::uint16_t port = 0;
  std::string sn;
  std::string model;
};

// Called for each resolved cap on a blocking-pool thread, awaited by the loop. Throwing ends
// the loop as a failed task.
using ScanResultSink = std::function<void(ScanResult)>;

// The process-wide daemon, created on first use (concurrent first users wait for the one
// creation); a failed creation is final and every later call returns the same cause.
Expected<std::shared_ptr<Daemon>, std::string> mdns_daemon();
Expected<std::shared_ptr<Daemon>, std::string> create_mdns_daemon();
Expected<BrowseReceiver, std::string> browse_service(Daemon& daemon);

// The TXT value rule: looked up without regard to case; missing, value-less or not UTF-8 -> "".
std::string txt_value(const ResolvedService& service, std::string_view key);
// "1.234s", "12.3ms", "45µs", "7ns".
std::string format_duration(std::chrono::nanoseconds d);

// Waits for one cap (with the given "sn", or without any "sn") and returns its plain address
// and port; the error is the full user-facing text.
asio::awaitable<Expected<std::pair<std::string, std::uint16_t>, std::string>> scan_mdns_once(
    std::optional<std::string> with_sn);

// Logs the start and starts one run_mdns_scan_loop (detached) by the spawn rule.
asio::awaitable<void> start_mdns_scan_task(ScanResultSink sink);
asio::awaitable<void> run_mdns_scan_loop(ScanResultSink sink);

// The two records that open a stop, logged by the caller before it clears its callback.
void log_stop_mdns_scan();
// Asks the daemon (created if need be) to stop browsing; a failure is only logged.
asio::awaitable<void> stop_mdns_scan();

}  // namespace vx_dodo_sdk::utils::mdns
