// A bounded multi-producer, single-consumer queue whose producers never wait: they are threads
// that must not stall (a platform's event loop), so an item that finds the queue full is
// dropped, and counted, and the consumer takes the count to report it (take_lost).
//
// Items offered with a key carry a state the consumer must end up knowing (a link that went
// down, an adapter that lost power), so they are never dropped. While the queue is at its bound,
// such an item replaces the one with the same key that still waits, and goes to the tail: the
// queue outgrows its bound by at most one item per key, and the consumer still gets the latest
// state of each key, after everything offered before it.
//
// Closing, by the receiver or by the last sender going away, stops new offers but never drops
// what is queued: the receiver drains every item before it sees the end.
#pragma once

#include "async/mpsc.hpp"
#include "async/wait_list.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

namespace vx_dodo_sdk::async {

namespace detail {
template <class T, class Key>
struct LossyShared {
  struct Entry {
    T item;
    std::optional<Key> key;
  };
  explicit LossyShared(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  const std::size_t capacity;
  std::deque<Entry> entries;
  std::size_t keyed = 0;  // entries with a key, so that unkeyed traffic never scans
  std::size_t senders = 1;
  bool receiver_closed = false;
  WaitList item_waiters;  // the receiver
  std::atomic<std::uint64_t> lost{0};
  bool closed() const { return receiver_closed || senders == 0; }
};
}  // namespace detail

template <class T, class Key>
class LossyReceiver;

// Closes a queue on its receiver's behalf from any thread or task, also while the receiver waits
// or after it is gone: offers are refused from then on, and the receiver drains what is queued
// and then sees the end.
template <class T, class Key>
class LossyCloser {
 public:
  void close() const {
    auto s = s_.lock();
    if (!s) return;
    std::vector<std::shared_ptr<detail::WaitNode>> woken;
    {
      std::lock_guard lock(s->mutex);
      s->receiver_closed = true;
      woken = s->item_waiters.take_all();
    }
    detail::fire_all(woken);
  }

 private:
  friend class LossyReceiver<T, Key>;
  explicit LossyCloser(std::weak_ptr<detail::LossyShared<T, Key>> s) : s_(std::move(s)) {}
  std::weak_ptr<detail::LossyShared<T, Key>> s_;
};

template <class T, class Key = std::monostate>
class LossySender {
 public:
  LossySender(const LossySender& o) : s_(o.s_) {
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  LossySender(LossySender&& o) noexcept : s_(std::move(o.s_)) {}
  LossySender& operator=(LossySender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~LossySender() {
    if (!s_) return;
    std::vector<std::shared_ptr<detail::WaitNode>> woken;
    {
      std::lock_guard lock(s_->mutex);
      if (--s_->senders == 0) woken = s_->item_waiters.take_all();
    }
    detail::fire_all(woken);
  }

  // Full: the item was dropped and counted.
  TrySend offer(T item) { return push(std::move(item), std::nullopt); }
  // Never Full (see the header).
  TrySend offer_kept(T item, Key key) { return push(std::move(item), std::move(key)); }

  bool is_closed() const {
    std::lock_guard lock(s_->mutex);
    return s_->closed();
  }

 private:
  template <class U, class K>
  friend std::pair<LossySender<U, K>, LossyReceiver<U, K>> make_lossy_queue(std::size_t);
  explicit LossySender(std::shared_ptr<detail::LossyShared<T, Key>> s) : s_(std::move(s)) {}

  TrySend push(T item, std::optional<Key> key) {
    std::shared_ptr<detail::WaitNode> woken;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->closed()) return TrySend::Closed;
      auto& q = s_->entries;
      if (q.size() >= s_->capacity) {
        if (!key) {
          s_->lost.fetch_add(1, std::memory_order_relaxed);
          return TrySend::Full;
        }
        if (s_->keyed > 0) {
          for (auto it = q.rbegin(); it != q.rend(); ++it) {
            if (it->key == key) {
              q.erase(std::next(it).base());
              --s_->keyed;
              break;
            }
          }
        }
      }
      if (key) ++s_->keyed;
      q.emplace_back(std::move(item), std::move(key));
      woken = s_->item_waiters.pop();
    }
    if (woken) woken->fire({});
    return TrySend::Sent;
  }

  std::shared_ptr<detail::LossyShared<T, Key>> s_;
};

template <class T, class Key = std::monostate>
class LossyReceiver {
 public:
  LossyReceiver(LossyReceiver&&) noexcept = default;
  LossyReceiver& operator=(LossyReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~LossyReceiver() { close(); }

  // The next item; nullopt once the queue is closed and drained. Cancellable: an aborted wait
  // takes no item.
  asio::awaitable<std::optional<T>> recv() {
    auto s = s_;
    for (;;) {
      bool closed = false;
      auto item = take(closed);
      if (item || closed) co_return item;
      co_await detail::park(s->mutex, s->item_waiters, s, [&] { return !s->entries.empty() || s->closed(); });
    }
  }

  // nullopt with `closed` false: nothing queued yet.
  std::optional<T> try_recv(bool* closed = nullptr) {
    bool c = false;
    auto item = take(c);
    if (closed) *closed = c;
    return item;
  }

  // How many items were dropped since the last call.
  std::uint64_t take_lost() {
    // Read first: asked after every item, and the producers' line should stay theirs.
    if (s_->lost.load(std::memory_order_relaxed) == 0) return 0;
    return s_->lost.exchange(0, std::memory_order_relaxed);
  }

  LossyCloser<T, Key> closer() const { return LossyCloser<T, Key>(s_); }

  // Refuses further offers; queued items stay readable.
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->receiver_closed = true;
  }

 private:
  template <class U, class K>
  friend std::pair<LossySender<U, K>, LossyReceiver<U, K>> make_lossy_queue(std::size_t);
  explicit LossyReceiver(std::shared_ptr<detail::LossyShared<T, Key>> s) : s_(std::move(s)) {}

  std::optional<T> take(bool& closed) {
    std::lock_guard lock(s_->mutex);
    if (s_->entries.empty()) {
      closed = s_->closed();
      return std::nullopt;
    }
    auto& front = s_->entries.front();
    if (front.key) --s_->keyed;
    std::optional<T> item(std::move(front.item));
    s_->entries.pop_front();
    return item;
  }

  std::shared_ptr<detail::LossyShared<T, Key>> s_;
};

template <class T, class Key = std::monostate>
std::pair<LossySender<T, Key>, LossyReceiver<T, Key>> make_lossy_queue(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("lossy queue capacity must be at least 1");
  auto s = std::make_shared<detail::LossyShared<T, Key>>(capacity);
  return {LossySender<T, Key>(s), LossyReceiver<T, Key>(s)};
}

}  // namespace vx_dodo_sdk::async
