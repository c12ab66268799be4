/*
 * Owns the process-wide outlet slot and the record type that sits in it. A record's moves carry
 * the outlet and active flag over and clear the flag in the source, so a moved-from record logs
 * nothing when dropped. Readers copy what they need out under the slot's mutex. Replacement swaps
 * under the mutex and drops the old record only after unlocking, so its stop message is logged
 * without the lock held.
 */
#include "lsl/outlet.hpp"

#include "utils/logging.hpp"

#include <utility>

namespace vx_dodo_sdk::lsl {

namespace {

constexpr std::string_view kLogTarget = "vx_dodo_sdk::lsl";

struct OutletSlot {
  std::mutex mutex;
  std::optional<LslOutletRecord> record;
};

OutletSlot& slot() {
  static auto* s = new OutletSlot;
  return *s;
}

}  // namespace

LslOutletRecord::LslOutletRecord(LslOutletRecord&& other) noexcept
    : stream_name(std::move(other.stream_name)),
      stream_type(std::move(other.stream_type)),
      source_id(std::move(other.source_id)),
      channel_count(other.channel_count),
      sample_rate(other.sample_rate),
      outlet(std::move(other.outlet)),
      active(std::exchange(other.active, false)) {}

LslOutletRecord& LslOutletRecord::operator=(LslOutletRecord&& other) noexcept {
  if (this != &other) {
    // Releases the current outlet first, so assigning over a live record logs its stop before the
    // new contents arrive.
    release();
    stream_name = std::move(other.stream_name);
    stream_type = std::move(other.stream_type);
    source_id = std::move(other.source_id);
    channel_count = other.channel_count;
    sample_rate = other.sample_rate;
    outlet = std::move(other.outlet);
    active = std::exchange(other.active, false);
  }
  return *this;
}

LslOutletRecord::~LslOutletRecord() { release(); }

void LslOutletRecord::release() {
  // Logs only when an outlet was both present and active, so an empty, inactive or moved-from
  // record is silent.
  const bool was_live = outlet && active;
  outlet.reset();
  active = false;
  if (was_live) VX_INFO("LSL outlet stopped");
}

bool lsl_outlet_present() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  // Counts an outlet even when it is inactive, unlike active_outlet.
  return s.record && s.record->outlet;
}

std::optional<OutletView> active_outlet() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.record || !s.record->active || !s.record->outlet) return std::nullopt;
  return OutletView{s.record->outlet, s.record->channel_count};
}

void replace_lsl_outlet(std::optional<LslOutletRecord> record) {
  auto& s = slot();
  {
    std::lock_guard lock(s.mutex);
    std::swap(s.record, record);
  }
  // `record` now holds the previous content; it is dropped (and logs) here, unlocked.
}

}  // namespace vx_dodo_sdk::lsl
