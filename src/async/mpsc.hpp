// A bounded multi-producer, single-consumer queue. Senders wait for room (send) or give up
// at once (try_send); the receiver waits for items. Closing, by the receiver or by the last
// sender going away, stops new sends but never drops what is buffered: the receiver drains
// every queued item before it sees the end.
#pragma once

#include "async/wait_list.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace vx_dodo_sdk::async {

enum class TrySend : std::uint8_t { Sent, Full, Closed };

namespace detail {
template <class T>
struct MpscShared {
  explicit MpscShared(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_closed = false;
  WaitList room_waiters;  // senders waiting for room
  WaitList item_waiters;  // the receiver
  bool closed() const { return receiver_closed || senders == 0; }
};
}  // namespace detail

template <class T>
class MpscReceiver;

template <class T>
class MpscSender {
 public:
  MpscSender(const MpscSender& o) : s_(o.s_) {
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  MpscSender(MpscSender&& o) noexcept : s_(std::move(o.s_)) {}
  MpscSender& operator=(MpscSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~MpscSender() {
    if (!s_) return;
    std::vector<std::shared_ptr<detail::WaitNode>> woken;
    {
      std::lock_guard lock(s_->mutex);
      if (--s_->senders == 0) woken = s_->item_waiters.take_all();
    }
    detail::fire_all(woken);
  }

  // Gives the item back when the queue is full or closed.
  TrySend try_send(T& item) {
    std::shared_ptr<detail::WaitNode> woken;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->closed()) return TrySend::Closed;
      if (s_->items.size() >= s_->capacity) return TrySend::Full;
      s_->items.push_back(std::move(item));
      woken = s_->item_waiters.pop();
    }
    if (woken) woken->fire({});
    return TrySend::Sent;
  }
  TrySend try_send(T&& item) { return try_send(item); }

  // Waits for room. Returns false (the item is dropped) when the queue is closed.
  asio::awaitable<bool> send(T item) {
    auto s = s_;
    for (;;) {
      switch (try_send(item)) {
        case TrySend::Sent: co_return true;
        case TrySend::Closed: co_return false;
        case TrySend::Full: break;
      }
      co_await detail::park(s->mutex, s->room_waiters, s,
                            [&] { return s->closed() || s->items.size() < s->capacity; });
    }
  }

  bool is_closed() const {
    std::lock_guard lock(s_->mutex);
    return s_->closed();
  }

 private:
  template <class U>
  friend std::pair<MpscSender<U>, MpscReceiver<U>> make_mpsc(std::size_t);
  explicit MpscSender(std::shared_ptr<detail::MpscShared<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::MpscShared<T>> s_;
};

template <class T>
class MpscReceiver {
 public:
  MpscReceiver(MpscReceiver&&) noexcept = default;
  MpscReceiver& operator=(MpscReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~MpscReceiver() { close(); }

  // The next item; nullopt once the queue is closed and drained. Cancellable.
  asio::awaitable<std::optional<T>> recv() {
    auto s = s_;
    for (;;) {
      bool closed = false;
      auto item = take(closed);
      if (item || closed) co_return item;
      co_await detail::park(s->mutex, s->item_waiters, s, [&] { return !s->items.empty() || s->closed(); });
    }
  }

  // nullopt with `closed` false: nothing queued yet.
  std::optional<T> try_recv(bool* closed = nullptr) {
    bool c = false;
    auto item = take(c);
    if (closed) *closed = c;
    return item;
  }

  // Refuses further sends; queued items stay readable.
  void close() {
    if (!s_) return;
    std::vector<std::shared_ptr<detail::WaitNode>> woken;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver_closed = true;
      woken = s_->room_waiters.take_all();
    }
    detail::fire_all(woken);
  }

 private:
  template <class U>
  friend std::pair<MpscSender<U>, MpscReceiver<U>> make_mpsc(std::size_t);
  explicit MpscReceiver(std::shared_ptr<detail::MpscShared<T>> s) : s_(std::move(s)) {}

  std::optional<T> take(bool& closed) {
    std::shared_ptr<detail::WaitNode> woken;
    std::optional<T> item;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->items.empty()) {
        item.emplace(std::move(s_->items.front()));
        s_->items.pop_front();
        woken = s_->room_waiters.pop();
      } else {
        closed = s_->closed();
      }
    }
    if (woken) woken->fire({});
    return item;
  }

  std::shared_ptr<detail::MpscShared<T>> s_;
};

template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> make_mpsc(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("mpsc capacity must be at least 1");
  auto s = std::make_shared<detail::MpscShared<T>>(capacity);
  return {MpscSender<T>(s), MpscReceiver<T>(s)};
}

}  // namespace vx_dodo_sdk::async
