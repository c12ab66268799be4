#include "dfu/dfu_flag.hpp"

#include <atomic>

namespace vx_dodo_sdk::dfu {
namespace {
// A plain byte in spirit: no ordering with anything else is needed, only a torn-free load.
std::atomic<std::uint8_t> g_dfu_in_progress{0};
}  // namespace

std::uint8_t dfu_in_progress() { return g_dfu_in_progress.load(std::memory_order_relaxed); }
void set_dfu_in_progress(std::uint8_t value) { g_dfu_in_progress.store(value, std::memory_order_relaxed); }

}  // namespace vx_dodo_sdk::dfu
