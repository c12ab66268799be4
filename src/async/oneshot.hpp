// A single value handed from one producer to one consumer. A sender that goes away without
// sending ends the wait with nothing.
#pragma once

#include "async/wait_list.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vx_dodo_sdk::async {

namespace detail {
template <class T>
struct OneshotShared {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // False (value dropped) when the receiver is gone. A sender sends once.
  bool send(T value) {
    std::vector<std::shared_ptr<detail::WaitNode>> woken;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->receiver_gone) return false;
      s_->value.emplace(std::move(value));
      s_->sender_gone = true;
      woken = s_->waiters.take_all();
    }
    detail::fire_all(woken);
    s_.reset();
    return true;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotShared<T>> s) : s_(std::move(s)) {}
  void drop() {
    if (!s_) return;
    std::vector<std::shared_ptr<detail::WaitNode>> woken;
    {
      std::lock_guard lock(s_->mutex);
      s_->sender_gone = true;
      woken = s_->waiters.take_all();
    }
    detail::fire_all(woken);
    s_.reset();
  }
  std::shared_ptr<detail::OneshotShared<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  // The receiver it replaces is gone: its sender's send() reports that.
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      leave();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotReceiver() { leave(); }

  // The value, or nullopt when the sender went away without one. Cancellable.
  asio::awaitable<std::optional<T>> recv() {
    auto s = s_;
    co_await detail::park(s->mutex, s->waiters, s, [&] { return s->sender_gone; });
    std::lock_guard lock(s->mutex);
    co_return std::exchange(s->value, std::nullopt);
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mutex);
    return std::exchange(s_->value, std::nullopt);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotShared<T>> s) : s_(std::move(s)) {}
  void leave() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->receiver_gone = true;
  }
  std::shared_ptr<detail::OneshotShared<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneshotShared<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace vx_dodo_sdk::async
