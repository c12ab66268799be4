/*
 * Log records shared by every callback dispatcher, each naming its dispatcher. report replays what
 * one offer found in the order it happened: one restart record per rebuilt queue, then the start
 * failure that dropped the item, and last the drop caused by a full queue.
 */
#include "utils/callback_dispatcher.hpp"

#include "utils/logging.hpp"

namespace vx_dodo_sdk::utils::dispatcher_log {

namespace {
constexpr std::string_view kLogTarget = "vx_dodo_sdk::utils::callback_dispatcher";
}

void full(const char* name) {
  VX_WARN("⚠️  {} callback dispatcher is full (lagging callback). Dropping sample to prevent memory overflow!", name);
}
void restarting(const char* name) { VX_WARN("Restarting {} callback dispatcher after send failure", name); }
void stopped(const char* name) { VX_WARN("{} callback dispatcher stopped", name); }
void cannot_start(const char* name, const char* what) {
  VX_ERROR("Cannot start the {} callback dispatcher, dropping the item: {}", name, what);
}
void report(const DispatchReport& report) {
  for (int i = 0; i < report.restarts; ++i) restarting(report.name);
  // A start failure and a full queue both end the offer, so a single report never carries both.
  if (report.cannot_start) cannot_start(report.name, report.cannot_start->c_str());
  if (report.full) full(report.name);
}

}  // namespace vx_dodo_sdk::utils::dispatcher_log
