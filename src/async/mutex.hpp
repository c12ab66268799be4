// An async mutex that serves waiters first come, first served: an unlock hands the lock
// directly to the oldest waiter, so a newcomer can never overtake the line. A waiter whose
// task is aborted leaves the line without ever holding the lock; a holder whose task is
// aborted releases it when its frame unwinds (the guard is RAII).
#pragma once

#include "async/wait_list.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vx_dodo_sdk::async {

namespace detail {
struct MutexShared {
  std::mutex mutex;
  bool locked = false;
  WaitList waiters;

  void unlock() {
    std::shared_ptr<WaitNode> next;
    {
      std::lock_guard lock(mutex);
      next = waiters.pop();
      if (!next) locked = false;  // otherwise ownership passes to `next` as it is
    }
    if (next) next->fire({});
  }
};
}  // namespace detail

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : s_(std::move(o.s_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (auto s = std::move(s_)) s->unlock();
    }
    bool owns_lock() const { return s_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::MutexShared> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::MutexShared> s_;
  };

  AsyncMutex() : s_(std::make_shared<detail::MutexShared>()) {}

  asio::awaitable<Guard> lock() {
    auto s = s_;
    co_await detail::park(s->mutex, s->waiters, s, [&] {
      if (s->locked || !s->waiters.empty()) return false;
      s->locked = true;
      return true;
    });
    // Either we took it above or an unlock handed it over.
    co_return Guard(s);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lock(s_->mutex);
    if (s_->locked || !s_->waiters.empty()) return std::nullopt;
    s_->locked = true;
    return Guard(s_);
  }

  std::size_t waiters() const {
    std::lock_guard lock(s_->mutex);
    return s_->waiters.size();
  }

  bool is_locked() const {
    std::lock_guard lock(s_->mutex);
    return s_->locked;
  }

 private:
  std::shared_ptr<detail::MutexShared> s_;
};

// A value that is only reached through an AsyncMutex.
template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() { lock_.unlock(); }

   private:
    friend class AsyncLocked;
    Guard(AsyncMutex::Guard g, T* v) : lock_(std::move(g)), value_(v) {}
    AsyncMutex::Guard lock_;
    T* value_;
  };

  AsyncLocked() = default;
  explicit AsyncLocked(T value) : value_(std::move(value)) {}

  asio::awaitable<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }
  // The value without the lock: only for what the value's constructor fixed and nothing ever
  // changes (a shared handle it was built with). Everything else goes through lock().
  const T& unlocked() const { return value_; }
  std::optional<Guard> try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return Guard(std::move(*g), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace vx_dodo_sdk::async
