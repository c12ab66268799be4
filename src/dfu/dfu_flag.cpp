#include "dfu/dfu_flag.hpp"

#include <atomic>

namespace vx_dodo_sdk::dfu {
namespace {
// Relaxed: readers only need a torn-free value, no ordering with anything else.
std::atomic<std::uint32_t> g_dfu_in_progress{0};
}  // namespace

std::uint32_t dfu_in_progress() { return g_dfu_in_progress.load(std::memory_order_relaxed); }

void DfuBusyToken::set(bool held) {
  if (held == held_) return;
  held_ = held;
  if (held) {
    g_dfu_in_progress.fetch_add(1, std::memory_order_relaxed);
  } else {
    g_dfu_in_progress.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace vx_dodo_sdk::dfu
