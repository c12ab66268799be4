// A named, bounded hand-off from a parsing thread to one consumer: a queue of 1024 items and one
// worker task that runs the dispatcher's function for each item in blocking jobs, one at a time
// and in queue order. The producer only ever try-sends, so a slow consumer costs dropped items
// (one Warn each), never a stalled parser. A queue whose worker has ended is found closed by the
// next dispatch and rebuilt with a new worker.
#pragma once

#include "async/mpsc.hpp"
#include "async/task.hpp"
#include "vx_ble_core/runtime.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vx_dodo_sdk::utils {

inline constexpr std::size_t kCallbackDispatcherCapacity = 1024;
// Items one blocking job delivers at most before the worker waits on the queue again.
inline constexpr std::size_t kItemsPerJob = 16;

// What one offer of an item has to tell, kept for the caller to log once it holds no lock of its
// own (an offer may be made under the producer's lock; log records may need the interpreter).
struct DispatchReport {
  const char* name = nullptr;
  int restarts = 0;                         // closed queues found and rebuilt, in order
  bool full = false;                        // the item was dropped: the queue is full
  std::optional<std::string> cannot_start;  // the item was dropped: no worker could be started
};

namespace dispatcher_log {
// The records of every dispatcher (target vx_dodo_sdk::utils::callback_dispatcher).
void full(const char* name);
void restarting(const char* name);
void stopped(const char* name);
void cannot_start(const char* name, const char* what);
// Logs what an offer found, in the order it found it.
void report(const DispatchReport& report);
}  // namespace dispatcher_log

template <class Item>
class CallbackDispatcher {
 public:
  using Function = void (*)(Item);

  CallbackDispatcher(const char* name, Function function) : name_(name), function_(function) {}
  CallbackDispatcher(const CallbackDispatcher&) = delete;
  CallbackDispatcher& operator=(const CallbackDispatcher&) = delete;

  // Never blocks on the queue and never fails towards the caller.
  void dispatch(Item item) { dispatcher_log::report(offer(std::move(item))); }

  // The same without a log record: for a caller that holds a lock of its own, which logs the
  // report once it has let go. Takes the dispatcher's lock and the queue's inside the caller's.
  DispatchReport offer(Item item) {
    DispatchReport report;
    report.name = name_;
    // A new worker finds its queue closed only when it cannot run at all (its runtime is going
    // away); a few rounds are enough to tell that from a worker that simply ended.
    for (int round = 0; round < 3; ++round) {
      std::optional<async::MpscSender<Item>> sender;
      std::uint64_t generation = 0;
      std::string start_failure;
      {
        std::lock_guard lock(mutex_);
        if (!sender_) start_failure = start_locked();
        if (sender_) sender.emplace(*sender_);
        generation = generation_;
      }
      if (!sender) {
        report.cannot_start = std::move(start_failure);
        return report;
      }
      switch (sender->try_send(item)) {
        case async::TrySend::Sent:
          return report;
        case async::TrySend::Full:
          report.full = true;
          return report;
        case async::TrySend::Closed:
          break;
      }
      {
        std::lock_guard lock(mutex_);
        // Another thread that found the same closed queue may have rebuilt it already.
        if (generation_ == generation) {
          sender_.reset();
          worker_ = {};
        }
      }
      sender.reset();
      ++report.restarts;
    }
    return report;
  }

  // Test support: whether the current worker is alive.
  bool worker_running_for_test() {
    std::lock_guard lock(mutex_);
    return worker_ && !worker_.is_finished();
  }

  // Test support: ends the current worker (as if it had died) and waits until it has ended.
  // The next dispatch finds the queue closed and restarts the dispatcher.
  void kill_worker_for_test() {
    async::TaskHandle worker;
    {
      std::lock_guard lock(mutex_);
      worker = worker_;
    }
    if (worker) {
      worker.abort();
      worker.wait();
    }
  }

 private:
  // With mutex_ held. Returns the failure text when no worker could be started.
  std::string start_locked() {
    auto [tx, rx] = async::make_mpsc<Item>(kCallbackDispatcherCapacity);
    try {
      worker_ = vx_ble_core::core_spawn(run(std::move(rx), name_, function_));
    } catch (const std::exception& e) {
      return e.what()[0] ? e.what() : "unknown error";
    }
    sender_.emplace(std::move(tx));
    ++generation_;
    return {};
  }

  // The worker refers to nothing of the dispatcher: it owns the receiving end and copies of the
  // name and the function.
  static asio::awaitable<void> run(async::MpscReceiver<Item> rx, const char* name, Function function) {
    for (;;) {
      std::optional<Item> item = co_await rx.recv();
      if (!item) {
        dispatcher_log::stopped(name);
        co_return;
      }
      // The job goes on with the items queued behind this one, so a backlog costs one thread hop
      // per run, not per item, and the consumer catches up instead of the queue filling. It takes
      // each of them out of the queue only once the one before has been delivered: an item waiting
      // for a running callback always holds its place in the queue, so at most 1024 wait.
      auto job = [&rx, function, first = std::move(*item)]() mutable {
        function(std::move(first));
        for (std::size_t n = 1; n < kItemsPerJob; ++n) {
          auto next = rx.try_recv();
          if (!next) return;
          function(std::move(*next));
        }
      };
      try {
        co_await vx_ble_core::core_spawn_blocking(std::move(job));
      } catch (...) {
        if (async::is_abort(std::current_exception())) throw;
        // The job did not complete: this worker ends, and its queue with the items still in it,
        // so the next dispatch rebuilds both.
        co_return;
      }
    }
  }

  const char* const name_;
  const Function function_;
  std::mutex mutex_;
  std::optional<async::MpscSender<Item>> sender_;
  async::TaskHandle worker_;  // kept only so a test can end the worker; dropping it detaches
  std::uint64_t generation_ = 0;
};

}  // namespace vx_dodo_sdk::utils
