// The LSL outlet slot: the process-wide place where an outlet would sit for the LSL worker to push
// EEG batches into. Nothing in the SDK creates an outlet, so in practice the slot stays empty and
// the LSL worker never starts; the outlet is a small interface so that tests can fill the slot.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace vx_dodo_sdk::lsl {

// One LSL outlet. push_sample returns a negative value on failure.
class Outlet {
 public:
  virtual ~Outlet() = default;
  virtual int push_sample(std::span<const float> sample, double timestamp, bool pushthrough) = 0;
};

// An outlet with the stream settings it was opened with. Dropping a filled, active record
// releases the outlet and says so.
struct LslOutletRecord {
  std::string stream_name;
  std::string stream_type;
  std::string source_id;
  std::uint32_t channel_count = 0;
  double sample_rate = 0.0;
  std::shared_ptr<Outlet> outlet;
  bool active = false;

  LslOutletRecord() = default;
  LslOutletRecord(LslOutletRecord&& other) noexcept;
  LslOutletRecord& operator=(LslOutletRecord&& other) noexcept;
  LslOutletRecord(const LslOutletRecord&) = delete;
  LslOutletRecord& operator=(const LslOutletRecord&) = delete;
  ~LslOutletRecord();

 private:
  void release();
};

// What the LSL worker needs of the slot for one batch, copied out under its lock.
struct OutletView {
  std::shared_ptr<Outlet> outlet;
  std::uint32_t channel_count = 0;
};

// Whether the slot holds an outlet.
bool lsl_outlet_present();
// The outlet when the slot holds an active one.
std::optional<OutletView> active_outlet();
// Puts `record` into the slot (nullopt empties it); the previous record is dropped after the
// slot's lock is released. Only tests call this.
void replace_lsl_outlet(std::optional<LslOutletRecord> record);

}  // namespace vx_dodo_sdk::lsl
