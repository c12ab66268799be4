// The one suspension point every channel and lock of this folder is built on: a coroutine
// checks a condition under its owner's mutex and, when it does not hold, parks in a WaitList
// until a waker pops it. Parking is cancellable: a terminal cancellation (a task abort)
// takes the waiter out of the list and resumes it with operation_aborted, so an aborted task
// never keeps a place in a line or receives an item it would drop.
//
// Guarantees: a waiter is completed exactly once, by whoever removes it from the list under
// the owner's mutex (a waker or its cancellation); completions are always posted to the
// waiter's own executor, never run inside the waker, so wakers may hold no lock of ours and
// may run on any thread.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace vx_dodo_sdk::async::detail {

class WaitNode {
 public:
  virtual ~WaitNode() = default;
  // Posts the parked coroutine's resumption. Called once, without the owner's mutex.
  virtual void fire(std::error_code ec) = 0;

 private:
  friend class WaitList;
  bool queued_ = false;  // guarded by the owner's mutex
  std::list<std::shared_ptr<WaitNode>>::iterator pos_;
};

// FIFO of parked coroutines; guarded by its owner's mutex.
class WaitList {
 public:
  void push(std::shared_ptr<WaitNode> node) {
    node->queued_ = true;
    nodes_.push_back(std::move(node));
    nodes_.back()->pos_ = std::prev(nodes_.end());
  }
  std::shared_ptr<WaitNode> pop() {
    if (nodes_.empty()) return nullptr;
    auto node = std::move(nodes_.front());
    nodes_.pop_front();
    node->queued_ = false;
    return node;
  }
  std::vector<std::shared_ptr<WaitNode>> take_all() {
    std::vector<std::shared_ptr<WaitNode>> all;
    all.reserve(nodes_.size());
    while (auto n = pop()) all.push_back(std::move(n));
    return all;
  }
  bool remove(WaitNode& node) {
    if (!node.queued_) return false;
    node.queued_ = false;
    nodes_.erase(node.pos_);
    return true;
  }
  bool empty() const { return nodes_.empty(); }
  std::size_t size() const { return nodes_.size(); }

 private:
  std::list<std::shared_ptr<WaitNode>> nodes_;
};

inline void fire_all(std::vector<std::shared_ptr<WaitNode>>& nodes, std::error_code ec = {}) {
  for (auto& n : nodes) n->fire(ec);
  nodes.clear();
}

template <class Handler>
class HandlerNode final : public WaitNode {
 public:
  explicit HandlerNode(Handler h) : handler_(std::move(h)) {}
  void fire(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler_);
    asio::post(ex, [h = std::move(handler_), ec]() mutable {
      // The slot still holds our cancellation hook; the next operation must not see it.
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(ec);
    });
  }

 private:
  Handler handler_;
};

struct CancelHook {
  CancelHook(std::shared_ptr<WaitNode> n, std::mutex* m, WaitList* l, std::shared_ptr<void> k)
      : node(std::move(n)), mutex(m), list(l), keep_alive(std::move(k)) {}
  std::shared_ptr<WaitNode> node;
  std::mutex* mutex;
  WaitList* list;
  std::shared_ptr<void> keep_alive;  // the owner of mutex and list
  void operator()(asio::cancellation_type type) {
    if (!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial))) return;
    bool removed;
    {
      std::lock_guard lock(*mutex);
      removed = list->remove(*node);
    }
    if (removed) node->fire(asio::error::operation_aborted);
  }
};

// Suspends until `ready()` (called under `mutex`) returns true, or until a waker pops this
// waiter from `list`. `ready` runs once, at the start; a woken caller re-checks its own state.
// `keep_alive` must own `mutex` and `list`. Throws system_error(operation_aborted) on abort,
// unless `cancellable` is false: then only a waker ends the wait, and an abort that arrives
// meanwhile stays recorded in the task's cancellation state for its caller to act on.
template <class Ready>
asio::awaitable<void> park(std::mutex& mutex, WaitList& list, std::shared_ptr<void> keep_alive,
                           Ready ready, bool cancellable = true) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto node = std::make_shared<HandlerNode<decltype(handler)>>(std::move(handler));
        // The hook goes in before the node becomes visible to wakers: a waker's completion
        // clears the slot, and must find the hook already there.
        if (cancellable && slot.is_connected()) {
          slot.template emplace<CancelHook>(node, &mutex, &list, keep_alive);
        }
        std::unique_lock lock(mutex);
        if (ready()) {
          lock.unlock();
          node->fire({});
          return;
        }
        list.push(node);
      },
      asio::use_awaitable);
}

// Throws system_error(operation_aborted) when the calling task has been asked to stop, as an
// asio operation would at that point: not when the coroutine chose to go on after a
// cancellation (throw_if_cancelled(false)).
inline asio::awaitable<void> throw_if_aborted() {
  if (!(co_await asio::this_coro::throw_if_cancelled())) co_return;
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
}

}  // namespace vx_dodo_sdk::async::detail
