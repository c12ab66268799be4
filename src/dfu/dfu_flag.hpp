// How many firmware transfers to a main controller are between their start and the end of the
// data exchange (Starting, Transferring, TransferFinished). While any is, a silent TCP link is
// expected (a cap is busy writing flash) and every TCP reader keeps waiting instead of ending.
//
// A count, not a flag: with two transfers running, the first one to finish must not make the
// other cap's reader give up on its next silence.
#pragma once

#include <cstdint>

namespace vx_dodo_sdk::dfu {

// The number of transfers holding a token (0 at start). Readers only test it for non-zero.
std::uint32_t dfu_in_progress();

// One transfer's share of the count: counted once while held, released when dropped.
class DfuBusyToken {
 public:
  DfuBusyToken() = default;
  ~DfuBusyToken() { set(false); }
  DfuBusyToken(DfuBusyToken&& other) noexcept : held_(other.held_) { other.held_ = false; }
  DfuBusyToken& operator=(DfuBusyToken&& other) noexcept {
    if (this != &other) {
      set(false);
      held_ = other.held_;
      other.held_ = false;
    }
    return *this;
  }
  DfuBusyToken(const DfuBusyToken&) = delete;
  DfuBusyToken& operator=(const DfuBusyToken&) = delete;

  // Holds or releases; repeating the current value changes nothing.
  void set(bool held);
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

}  // namespace vx_dodo_sdk::dfu
