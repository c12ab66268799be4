// What a reader of a lossy stream (async/lossy_queue.hpp) owes its user: every item the stream
// dropped is counted in a Warning record. A flood would otherwise write one record per loss,
// so records go out at most once per interval; and the count still owed when the flood ends
// goes out at the next tick, not whenever the next loss happens (which may be never).
#pragma once

#include "async/select.hpp"
#include "async/time.hpp"
#include "async/wait_list.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

namespace vx_dodo_sdk::ble {

class LossReport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::seconds(1);

  // Adds `lost` to the count owed; returns the count to report now, when a record is due.
  std::optional<std::uint64_t> add(std::uint64_t lost, Clock::time_point now) {
    owed_ += lost;
    if (owed_ == 0 || (last_ && now - *last_ < kInterval)) return std::nullopt;
    last_ = now;
    return std::exchange(owed_, 0);
  }
  // When the owed count falls due; nothing when none is owed.
  std::optional<Clock::time_point> due() const {
    if (owed_ == 0) return std::nullopt;
    return last_ ? *last_ + kInterval : Clock::time_point{};
  }
  // The owed count whatever the time: the stream has ended.
  std::uint64_t flush() { return std::exchange(owed_, 0); }

 private:
  std::uint64_t owed_ = 0;
  std::optional<Clock::time_point> last_;
};

namespace detail {
// The stream's next item into `out`, as a branch of a select whose result is only that it ended.
// (With the item as the branch's result, g++ takes the empty one that asio hands a cancelled
// branch for an uninitialised read.) An aborted recv takes no item, so `out` holds one only if
// the recv completed.
template <class Rx, class Item>
asio::awaitable<void> recv_into(Rx& rx, std::optional<Item>& out) {
  out = co_await rx.recv();
}

// recv_reporting while a count is owed: the wait for an item is cut at the count's due time.
template <class Rx, class Warn>
auto recv_until_due(Rx& rx, LossReport& report, Warn warn) -> decltype(rx.recv()) {
  for (;;) {
    bool closed = false;
    if (auto item = rx.try_recv(&closed)) co_return item;
    if (closed) {
      if (auto n = report.flush() + rx.take_lost()) warn(n);
      co_return std::nullopt;
    }
    auto due = report.due();
    if (!due) co_return co_await rx.recv();
    decltype(rx.try_recv()) got;
    auto out = co_await async::select(recv_into(rx, got), async::sleep_for(*due - LossReport::Clock::now()));
    if (out.a.completed()) {
      if (got) co_return std::move(got);
      continue;  // ended: the next round finds it closed and settles the count
    }
    if (out.a.error && !out.a.cancelled()) std::rethrow_exception(out.a.error);
    co_await async::detail::throw_if_aborted();  // the task itself was stopped, not the wait
    if (auto n = report.add(rx.take_lost(), LossReport::Clock::now())) warn(*n);
  }
}
}  // namespace detail

// The stream's next item (nothing once it has ended and drained), reporting its losses through
// `warn(count)` on the way. While nothing is owed this is the stream's own recv(): the hot path
// of a busy stream pays for no frame or clock of its own. (A stream that ends has nothing left
// to count then: a loss needs a full stream, whose items come before the end.)
template <class Rx, class Warn>
auto recv_reporting(Rx& rx, LossReport& report, Warn warn) -> decltype(rx.recv()) {
  if (auto lost = rx.take_lost(); lost || report.due()) {
    if (auto n = report.add(lost, LossReport::Clock::now())) warn(*n);
  }
  if (!report.due()) return rx.recv();
  return detail::recv_until_due(rx, report, std::move(warn));
}

}  // namespace vx_dodo_sdk::ble
