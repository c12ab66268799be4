/*
 * Tests the async primitives on a shared two-worker Runtime: a bounded multi-producer queue, a
 * lossy queue with per-key latest-state items, a FIFO async mutex, one-shot and watch channels,
 * and a two-way select. Work is started with spawn and followed through TaskHandle::wait_for, or
 * run to completion with block_on, which hands the coroutine's result to the test thread.
 * Coroutine lambdas take their state as parameters, which the coroutine frame keeps, and take
 * pointers to objects the test owns.
 */
#include "async/lossy_queue.hpp"
#include "async/mpsc.hpp"
#include "async/mutex.hpp"
#include "async/oneshot.hpp"
#include "async/runtime.hpp"
#include "async/select.hpp"
#include "async/time.hpp"
#include "async/watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {
using namespace std::chrono_literals;
using namespace vx_dodo_sdk::async;

// Built on the first call and shared by every test in this file; the static keeps the runtime
// alive for the rest of the process.
std::shared_ptr<Runtime> rt() {
  static auto r = [] {
    Runtime::Options o;
    o.workers = 2;
    return Runtime::create(o);
  }();
  return r;
}

TEST(Mpsc, DrainsEverythingQueuedAfterClose) {
  // Closed by the receiver, and closed by the last sender going away.
  for (bool by_receiver : {true, false}) {
    auto [tx, rx] = make_mpsc<int>(4);
    auto sender = std::make_unique<MpscSender<int>>(std::move(tx));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sender->try_send(i), TrySend::Sent);
    if (by_receiver) {
      // Closing from the receiver refuses new items at once but leaves the three queued ones
      // readable.
      rx.close();
      EXPECT_EQ(sender->try_send(9), TrySend::Closed);
    } else {
      sender.reset();
    }
    // recv yields an empty optional only when the queue is closed and empty, so the loop collects
    // all three items in both cases.
    auto got = rt()->block_on([](MpscReceiver<int>* r) -> asio::awaitable<std::vector<int>> {
      std::vector<int> out;
      while (auto v = co_await r->recv()) out.push_back(*v);
      co_return out;
    }(&rx));
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2})) << "closed by receiver: " << by_receiver;
  }
}

TEST(Mpsc, FullQueueRefusesTrySendAndSendWaitsForRoom) {
  auto [tx, rx] = make_mpsc<int>(1);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), TrySend::Full);
  // The task holds its own copy of tx. With the single slot taken by 1, send(3) parks.
  auto sending = rt()->spawn([](MpscSender<int> t) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await t.send(3));
  }(tx));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(sending.is_finished());
  // Taking 1 frees the slot, which lets the parked send finish and queue 3.
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(sending.wait_for(5s), TaskOutcome::Completed);
  EXPECT_EQ(rx.try_recv(), 3);
}

TEST(LossyQueue, DropsAndCountsPastTheBoundButKeepsTheLatestStatePerKeyInOrder) {
  using Item = std::pair<char, int>;  // (key or '-', value)
  auto [tx, rx] = make_lossy_queue<Item, char>(4);
  auto plain = [&](int v) { return tx.offer({'-', v}); };
  auto state = [&](char k, int v) { return tx.offer_kept({k, v}, k); };
  EXPECT_EQ(state('a', 1), TrySend::Sent);
  EXPECT_EQ(plain(10), TrySend::Sent);
  EXPECT_EQ(state('b', 1), TrySend::Sent);
  EXPECT_EQ(plain(11), TrySend::Sent);
  // Full: plain items are dropped and counted; states go in past the bound, one per key, each
  // replacing its key's waiting state and moving behind everything offered before it.
  EXPECT_EQ(plain(12), TrySend::Full);
  EXPECT_EQ(state('a', 2), TrySend::Sent);
  EXPECT_EQ(plain(13), TrySend::Full);
  EXPECT_EQ(state('c', 1), TrySend::Sent);
  EXPECT_EQ(state('a', 3), TrySend::Sent);
  // 12 and 13 were dropped. a2 replaced a1, and a3 replaced a2 and moved behind c1, leaving -10 b1
  // -11 c1 a3. take_lost returns the count and resets it, hence 0 on the second call.
  EXPECT_EQ(rx.take_lost(), 2u);
  EXPECT_EQ(rx.take_lost(), 0u);
  std::vector<Item> got;
  while (auto v = rx.try_recv()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<Item>{{'-', 10}, {'b', 1}, {'-', 11}, {'c', 1}, {'a', 3}}));
  // Below the bound nothing is replaced: every state change is delivered.
  EXPECT_EQ(state('a', 4), TrySend::Sent);
  EXPECT_EQ(state('a', 5), TrySend::Sent);
  EXPECT_EQ(rx.try_recv(), (Item{'a', 4}));
  EXPECT_EQ(rx.try_recv(), (Item{'a', 5}));
  // Closed by the receiver: offers are refused, what was queued stays readable.
  EXPECT_EQ(plain(20), TrySend::Sent);
  rx.close();
  EXPECT_EQ(plain(21), TrySend::Closed);
  EXPECT_EQ(state('a', 6), TrySend::Closed);
  bool closed = false;
  // The queued 20 is still returned first. The out-parameter reports closed once nothing is left.
  EXPECT_EQ(rx.try_recv(&closed), (Item{'-', 20}));
  EXPECT_EQ(rx.try_recv(&closed), std::nullopt);
  EXPECT_TRUE(closed);
}

TEST(LossyQueue, AWaitingReceiverWakesForAnItemAndForTheLastSenderGoing) {
  auto [tx, rx] = make_lossy_queue<int>(2);
  auto sender = std::make_unique<LossySender<int>>(std::move(tx));
  auto reading = rt()->spawn([](LossyReceiver<int>* r) -> asio::awaitable<void> {
    EXPECT_EQ(co_await r->recv(), 7);
    EXPECT_EQ(co_await r->recv(), std::nullopt);
  }(&rx));
  std::this_thread::sleep_for(10ms);  // a window for the receiver to park
  EXPECT_EQ(sender->offer(7), TrySend::Sent);
  // Dropping the only sender closes the queue, so the second recv returns nullopt rather than
  // waiting.
  sender.reset();
  EXPECT_EQ(reading.wait_for(5s), TaskOutcome::Completed);
}

TEST(AsyncMutex, FifoOrderOverHundredWaitersWithCancellation) {
  AsyncMutex mutex;
  // The test holds the lock, so every spawned task has to queue for it.
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<TaskHandle> tasks;
  constexpr int kWaiters = 100;
  // Each waiter is spawned only once the previous one is counted in the line, so the line order
  // equals the id order despite two workers.
  for (int i = 0; i < kWaiters; ++i) {
    tasks.push_back(rt()->spawn([](AsyncMutex* m, int id, std::mutex* om, std::vector<int>* out)
                                    -> asio::awaitable<void> {
      auto guard = co_await m->lock();
      {
        std::lock_guard l(*om);
        out->push_back(id);
      }
      co_await sleep_for(100us);  // holding across a suspension keeps the others in line
    }(&mutex, i, &order_mutex, &order)));
    while (mutex.waiters() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) {
    // Aborts ids 1, 4 and so on up to 97, 33 tasks in all, each of which must leave the line
    // without taking the lock.
    if (i % 3 == 1) tasks[i].abort();
    else expected.push_back(i);
  }
  for (int i = 1; i < kWaiters; i += 3) EXPECT_EQ(tasks[i].wait_for(5s), TaskOutcome::Cancelled);
  EXPECT_FALSE(mutex.try_lock()) << "a newcomer cannot overtake the line";
  // Unlocking hands the lock down the line. Each holder sleeps while holding it, so the rest stay
  // queued and take it in order: 0, 2, 3, 5 and so on.
  held->unlock();
  for (auto& t : tasks) t.wait_for(10s);
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, AbortedHolderReleasesTheLock) {
  AsyncMutex mutex;
  auto holder = rt()->spawn([](AsyncMutex* m) -> asio::awaitable<void> {
    auto g = co_await m->lock();
    co_await sleep_for(60s);
  }(&mutex));
  while (!mutex.is_locked()) std::this_thread::yield();
  // The abort lands while the holder sleeps with its guard alive. try_lock succeeding afterwards
  // shows the cancellation released the lock.
  holder.abort();
  EXPECT_EQ(holder.wait_for(5s), TaskOutcome::Cancelled);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(Oneshot, ValueOrNothingWhenTheSenderLeaves) {
  auto [tx, rx] = make_oneshot<int>();
  auto waiting = rt()->spawn([](OneshotReceiver<int> r) -> asio::awaitable<void> {
    EXPECT_EQ(co_await r.recv(), 5);
  }(std::move(rx)));
  // Gives the receiver time to park before the value is sent.
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(tx.send(5));
  EXPECT_EQ(waiting.wait_for(5s), TaskOutcome::Completed);

  auto [tx2, rx2] = make_oneshot<int>();
  { auto gone = std::move(tx2); }
  // tx2 was destroyed without sending, so recv yields nullopt instead of waiting.
  auto v = rt()->block_on([](OneshotReceiver<int>* r) -> asio::awaitable<std::optional<int>> {
    co_return co_await r->recv();
  }(&rx2));
  EXPECT_FALSE(v.has_value());
}

TEST(Oneshot, SendFailsOnceTheReceiverIsGone) {
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1)) << "receiver dropped";
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    auto [tx2, rx2] = make_oneshot<int>();
    // Move-assigning over rx discards the receiver paired with tx, so tx's send fails while rx now
    // reads tx2's value.
    rx = std::move(rx2);
    EXPECT_FALSE(tx.send(1)) << "receiver replaced by assignment";
    EXPECT_TRUE(tx2.send(2));
    EXPECT_EQ(rx.try_recv(), 2);
  }
}

TEST(Watch, ReceiverSeesTheLatestValueAndTheSenderGoing) {
  auto tx = std::make_unique<WatchSender<int>>(0);
  auto rx = tx->subscribe();
  // Both sends happen before the receiver looks. changed() reports a change, and borrow_and_update
  // returns only the latest value, 2.
  EXPECT_TRUE(tx->send(1));
  EXPECT_TRUE(tx->send(2));
  auto first = rt()->block_on([](WatchReceiver<int>* r) -> asio::awaitable<int> {
    EXPECT_TRUE(co_await r->changed());
    co_return r->borrow_and_update();
  }(&rx));
  EXPECT_EQ(first, 2);
  // With the sender gone and no new value, changed() returns false instead of waiting.
  tx.reset();
  bool more = rt()->block_on([](WatchReceiver<int>* r) -> asio::awaitable<bool> {
    co_return co_await r->changed();
  }(&rx));
  EXPECT_FALSE(more);
}

TEST(Select, ReportsBothBranches) {
  auto value_after = [](std::chrono::milliseconds d, int v) -> asio::awaitable<int> {
    co_await sleep_for(d);
    co_return v;
  };
  // The 1ms branch finishes first. select reports index 0 and cancels the 10s branch rather than
  // waiting for it.
  auto out = rt()->block_on([](auto a, auto b) -> asio::awaitable<SelectOutcome<int, int>> {
    co_return co_await select(std::move(a), std::move(b));
  }(value_after(1ms, 1), value_after(10s, 2)));
  EXPECT_EQ(out.first, 0);
  EXPECT_EQ(out.a.value, 1);
  EXPECT_TRUE(out.b.cancelled());

  // Both finish before either is looked at: both values are there.
  auto both = rt()->block_on([](auto a, auto b) -> asio::awaitable<SelectOutcome<int, int>> {
    co_return co_await select(std::move(a), std::move(b));
  }([]() -> asio::awaitable<int> { co_return 3; }(), []() -> asio::awaitable<int> { co_return 4; }()));
  EXPECT_EQ(both.a.value, 3);
  EXPECT_EQ(both.b.value, 4);

  // A throwing branch counts as finished. Its error is kept and not counted as a cancellation, and
  // the other branch is cancelled.
  auto failed = rt()->block_on([](auto a, auto b) -> asio::awaitable<SelectOutcome<void, int>> {
    co_return co_await select(std::move(a), std::move(b));
  }([]() -> asio::awaitable<void> { throw std::runtime_error("x"); co_return; }(), value_after(10s, 2)));
  EXPECT_EQ(failed.first, 0);
  EXPECT_TRUE(failed.a.error && !failed.a.cancelled());
  EXPECT_TRUE(failed.b.cancelled());
}

}  // namespace
