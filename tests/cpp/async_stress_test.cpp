// Eight threads at once on every primitive; run under ThreadSanitizer in CI.
#include "async/broadcast.hpp"
#include "async/mpsc.hpp"
#include "async/mutex.hpp"
#include "async/runtime.hpp"
#include "async/time.hpp"
#include "async/watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {
using namespace std::chrono_literals;
using namespace vx_dodo_sdk::async;
// Used both as the runtime's worker count and as the number of plain threads starting work at
// once.
constexpr int kThreads = 8;

std::shared_ptr<Runtime> rt() {
  static auto r = [] {
    Runtime::Options o;
    o.workers = kThreads;
    return Runtime::create(o);
  }();
  return r;
}

// Runs body(t) for each t from 0 to kThreads - 1 on its own thread and joins them all before
// returning.
void on_threads(const std::function<void(int)>& body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  for (auto& th : threads) th.join();
}

TEST(Stress, MutexSerialisesTasksStartedFromManyThreads) {
  AsyncMutex mutex;
  long counter = 0;  // deliberately not atomic: only the async mutex protects it
  // handles is filled from all eight threads, so it needs its own lock.
  std::mutex handles_mutex;
  std::vector<TaskHandle> handles;
  on_threads([&](int) {
    for (int i = 0; i < 200; ++i) {
      auto h = rt()->spawn([](AsyncMutex* m, long* c) -> asio::awaitable<void> {
        auto g = co_await m->lock();
        long v = *c;
        // Suspending between the read and the write lets other tasks run in the gap. Any second
        // holder admitted there would lose an increment. This happens on every seventh counter
        // value.
        if (v % 7 == 0) co_await sleep_for(0ms);
        *c = v + 1;
      }(&mutex, &counter));
      std::lock_guard l(handles_mutex);
      handles.push_back(std::move(h));
    }
  });
  for (auto& h : handles) ASSERT_EQ(h.wait_for(20s), TaskOutcome::Completed);
  // 8 threads times 200 tasks, each adding one.
  EXPECT_EQ(counter, kThreads * 200);
}

TEST(Stress, MpscKeepsEveryItemAndPerProducerOrder) {
  // A capacity of 16 against 8000 items keeps producers waiting for room much of the time.
  auto [tx, rx] = make_mpsc<std::pair<int, int>>(16);
  constexpr int kEach = 1000;
  std::thread spawner([&, tx = std::move(tx)]() mutable {
    on_threads([&](int t) {
      rt()->spawn([](MpscSender<std::pair<int, int>> s, int id) -> asio::awaitable<void> {
        for (int i = 0; i < kEach; ++i) co_await s.send({id, i});
      }(tx, t));
    });
    // Dropping the spawner's own sender leaves only the producers' copies. The queue therefore
    // closes, and the receiver's loop ends, once every producer is done.
    auto drop = std::move(tx);  // the producers' copies keep the queue open until they end
  });
  auto last = rt()->block_on([](MpscReceiver<std::pair<int, int>>* r) -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(kThreads, 0);
    while (auto item = co_await r->recv()) {
      // next holds the expected index per producer id, so items from one producer must arrive in
      // send order.
      EXPECT_EQ(item->second, next[item->first]);
      next[item->first] = item->second + 1;
    }
    co_return next;
  }(&rx));
  spawner.join();
  for (int n : last) EXPECT_EQ(n, kEach);
}

TEST(Stress, BroadcastReceiversSeeOrderedValuesAndAccountForLosses) {
  // 4096 exceeds the 3000 sends, so nobody lags. With 8, busy readers are forced to lag.
  for (std::size_t capacity : {std::size_t{4096}, std::size_t{8}}) {
    auto tx = std::make_unique<BroadcastSender<int>>(capacity);
    constexpr int kSends = 3000;
    std::vector<BroadcastReceiver<int>> rxs;
    for (int t = 0; t < kThreads; ++t) rxs.push_back(tx->subscribe());
    std::vector<TaskHandle> readers;
    for (int t = 0; t < kThreads; ++t) {
      readers.push_back(rt()->spawn([](BroadcastReceiver<int>* r, std::size_t cap) -> asio::awaitable<void> {
        std::uint64_t seen = 0;
        int prev = -1;
        for (;;) {
          auto got = co_await r->recv();
          if (got.status == RecvStatus::Closed) break;
          if (got.status == RecvStatus::Lagged) {
            // A lag count stands for values skipped, so values seen plus values lagged must total
            // every send.
            seen += got.lagged;
            continue;
          }
          EXPECT_GT(*got, prev);
          prev = *got;
          ++seen;
        }
        EXPECT_EQ(seen, static_cast<std::uint64_t>(kSends));
        if (cap >= kSends) {
          EXPECT_EQ(prev, kSends - 1);
        }
      }(&rxs[t], capacity)));
    }
    std::thread producer([&] {
      for (int i = 0; i < kSends; ++i) tx->send(i);
      tx.reset();
    });
    producer.join();
    for (auto& r : readers) EXPECT_EQ(r.wait_for(20s), TaskOutcome::Completed);
  }
}

// Each watcher loops for as long as the sender lives, so only the abort can end it. The abort
// races the wakeup from the send just before it, and either way the outcome must be Cancelled.
TEST(Stress, AbortsRacingWakeups) {
  WatchSender<int> tx(0);
  on_threads([&](int t) {
    for (int i = 0; i < 100; ++i) {
      auto h = rt()->spawn([](WatchReceiver<int> r) -> asio::awaitable<void> {
        while (co_await r.changed()) r.borrow_and_update();
      }(tx.subscribe()));
      tx.send(t * 1000 + i);
      h.abort();
      EXPECT_EQ(h.wait_for(20s), TaskOutcome::Cancelled);
    }
  });
}

}  // namespace
