// A single-value channel: the sender replaces the value, receivers wait for a change and read
// the latest value (intermediate values may be skipped, the latest never is).
#pragma once

#include "async/wait_list.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace vx_dodo_sdk::async {

namespace detail {
template <class T>
struct WatchShared {
  explicit WatchShared(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  std::size_t receivers = 0;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& o) : s_(o.s_), seen_(o.seen_) {
    std::lock_guard lock(s_->mutex);
    ++s_->receivers;
  }
  WatchReceiver(WatchReceiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
  ~WatchReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    --s_->receivers;
  }

  // Waits until a value newer than the last one read is there; false when the sender is gone
  // and nothing new will come. Cancellable.
  asio::awaitable<bool> changed() {
    auto s = s_;
    co_await detail::park(s->mutex, s->waiters, s, [&] { return s->version != seen_ || s->sender_gone; });
    std::lock_guard lock(s->mutex);
    co_return s->version != seen_;
  }

  // The latest value, marked as read.
  T borrow_and_update() {
    std::lock_guard lock(s_->mutex);
    seen_ = s_->version;
    return s_->value;
  }
  T borrow() const {
    std::lock_guard lock(s_->mutex);
    return s_->value;
  }

 private:
  template <class U>
  friend class WatchSender;
  explicit WatchReceiver(std::shared_ptr<detail::WatchShared<T>> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mutex);
    ++s_->receivers;
    seen_ = s_->version;
  }
  std::shared_ptr<detail::WatchShared<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : s_(std::make_shared<detail::WatchShared<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender(const WatchSender&) = delete;
  ~WatchSender() {
    if (!s_) return;
    std::vector<std::shared_ptr<detail::WaitNode>> woken;
    {
      std::lock_guard lock(s_->mutex);
      s_->sender_gone = true;
      woken = s_->waiters.take_all();
    }
    detail::fire_all(woken);
  }

  // Stores the value and wakes the receivers; returns whether any receiver exists.
  bool send(T value) {
    std::vector<std::shared_ptr<detail::WaitNode>> woken;
    bool any;
    {
      std::lock_guard lock(s_->mutex);
      s_->value = std::move(value);
      ++s_->version;
      any = s_->receivers > 0;
      woken = s_->waiters.take_all();
    }
    detail::fire_all(woken);
    return any;
  }

  T borrow() const {
    std::lock_guard lock(s_->mutex);
    return s_->value;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }

 private:
  std::shared_ptr<detail::WatchShared<T>> s_;
};

}  // namespace vx_dodo_sdk::async
