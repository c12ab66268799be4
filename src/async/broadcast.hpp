// A bounded multi-consumer broadcast channel: every receiver sees, in order, every value sent
// after it subscribed. Sending never waits: when the ring is full the oldest entry is dropped
// and each receiver that had not read it learns, once, how many it lost (a lag count), then
// continues with the oldest entry still held. A send with no receiver keeps nothing.
//
// Memory: an entry's payload is released as soon as every receiver counted at its send has
// read it (or has been dropped), so a ring of 16384 large chunks costs only what is unread.
// The channel closes when the last sender copy is gone; receivers then drain what is left and
// see Closed.
#pragma once

#include "async/wait_list.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace vx_dodo_sdk::async {

enum class RecvStatus : std::uint8_t { Value, Lagged, Closed, Empty };

// What one receive gave: a value, the number of entries lost (Lagged), the end of the
// channel (Closed), or, from try_recv only, nothing yet (Empty).
template <class T>
struct BroadcastRecv {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> value;
  std::uint64_t lagged = 0;

  bool has_value() const { return status == RecvStatus::Value; }
  T& operator*() { return *value; }
  T* operator->() { return &*value; }
};

namespace detail {

template <class T>
struct BroadcastShared {
  struct Slot {
    std::optional<T> value;
    std::size_t unread;  // receivers that still have to read this entry
  };
  explicit BroadcastShared(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<Slot> ring;
  std::uint64_t head = 0;  // sequence number of ring.front()
  std::uint64_t tail = 0;  // sequence number of the next send
  std::size_t receivers = 0;
  std::size_t senders = 0;
  WaitList waiters;

  bool closed() const { return senders == 0; }

  // Entries at the front that nobody has left to read are gone for good.
  void trim() {
    while (!ring.empty() && ring.front().unread == 0) {
      ring.pop_front();
      ++head;
    }
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : s_(std::make_shared<detail::BroadcastShared<T>>(capacity)) {
    if (capacity == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
    s_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
  }
  BroadcastSender(BroadcastSender&& o) noexcept : s_(std::move(o.s_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Returns how many receivers will see `value`; 0 means nobody was subscribed and the value
  // was dropped.
  std::size_t send(T value) { return send_or_keep(value); }

  // Like send, but leaves `value` untouched when nobody is subscribed, so that the caller
  // can still report what was dropped.
  std::size_t send_or_keep(T& value) {
    std::vector<std::shared_ptr<detail::WaitNode>> woken;
    std::size_t n;
    {
      std::lock_guard lock(s_->mutex);
      n = s_->receivers;
      if (n == 0) return 0;
      if (s_->ring.size() == s_->capacity) {
        s_->ring.pop_front();  // lagging receivers find out on their next receive
        ++s_->head;
      }
      s_->ring.push_back({std::move(value), n});
      ++s_->tail;
      woken = s_->waiters.take_all();
    }
    detail::fire_all(woken);
    return n;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(s_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(s_->mutex);
    return s_->receivers;
  }

 private:
  void release() {
    if (!s_) return;
    std::vector<std::shared_ptr<detail::WaitNode>> woken;
    {
      std::lock_guard lock(s_->mutex);
      if (--s_->senders == 0) woken = s_->waiters.take_all();
    }
    detail::fire_all(woken);
    s_.reset();
  }
  std::shared_ptr<detail::BroadcastShared<T>> s_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
      next_ = o.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  BroadcastRecv<T> try_recv() {
    std::lock_guard lock(s_->mutex);
    return take_locked();
  }

  // Waits for the next entry. Cancellable: an aborted receive consumes nothing. The receiver
  // must stay where it is (not moved) while a receive is pending.
  asio::awaitable<BroadcastRecv<T>> recv() {
    auto s = s_;
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        auto r = take_locked();
        if (r.status != RecvStatus::Empty) co_return r;
      }
      co_await detail::park(s->mutex, s->waiters, s,
                            [&] { return next_ != s->tail || s->closed(); });
      // A send on another thread may have woken this receive before the task's abort reached
      // it (an abort goes through the task's strand, behind nothing the send did): it still
      // consumes nothing, so a replaced reader never handles what came for its successor.
      co_await detail::throw_if_aborted();
    }
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastShared<T>> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mutex);
    ++s_->receivers;
    next_ = s_->tail;
  }

  BroadcastRecv<T> take_locked() {
    BroadcastRecv<T> r;
    auto& s = *s_;
    if (next_ < s.head) {
      r.status = RecvStatus::Lagged;
      r.lagged = s.head - next_;
      next_ = s.head;
      return r;
    }
    if (next_ == s.tail) {
      r.status = s.closed() ? RecvStatus::Closed : RecvStatus::Empty;
      return r;
    }
    auto& slot = s.ring[next_ - s.head];
    ++next_;
    r.status = RecvStatus::Value;
    if (--slot.unread == 0) {
      r.value.emplace(std::move(*slot.value));  // last reader: no copy needed
      slot.value.reset();
      s.trim();
    } else {
      r.value.emplace(*slot.value);
    }
    return r;
  }

  void release() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      auto& s = *s_;
      for (std::uint64_t seq = std::max(next_, s.head); seq < s.tail; ++seq) {
        auto& slot = s.ring[seq - s.head];
        if (--slot.unread == 0) slot.value.reset();
      }
      --s.receivers;
      s.trim();
    }
    s_.reset();
  }

  std::shared_ptr<detail::BroadcastShared<T>> s_;
  std::uint64_t next_ = 0;
};

}  // namespace vx_dodo_sdk::async
