/*
 * Tests a bounded broadcast channel in which each value sent is queued for every receiver
 * subscribed at that moment. Receivers read from a shared ring of the given capacity, each at its
 * own pace. One that falls behind by more than the capacity gets a single Lagged result counting
 * what it missed, then reads on from the oldest value still kept. Tests drive try_recv directly,
 * or the awaitable recv on an asio io_context, including from another thread and under
 * cancellation.
 */
#include "async/broadcast.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
using namespace vx_dodo_sdk::async;

// Renders what a receiver sees until Empty: values as numbers, a lag as "L<n>", end as "C".
std::string drain(BroadcastReceiver<int>& rx) {
  std::string out;
  for (;;) {
    auto r = rx.try_recv();
    if (r.status == RecvStatus::Empty) return out;
    if (!out.empty()) out += ' ';
    if (r.status == RecvStatus::Value) out += std::to_string(*r);
    if (r.status == RecvStatus::Lagged) out += "L" + std::to_string(r.lagged);
    // Closed ends the rendering, so it returns here rather than looping on to Empty.
    if (r.status == RecvStatus::Closed) return out + "C";
  }
}

TEST(Broadcast, LagTable) {
  struct Case {
    std::size_t capacity;
    int sends;
    const char* seen;
  };
  // A receiver subscribed before the sends lags once the sends exceed the capacity. The ring keeps
  // the last capacity values, so the lag count is sends minus capacity. For {4, 6}, values 0 and 1
  // are overwritten, giving L2 then 2 3 4 5. For {3, 10}, only 7 8 9 survive behind L7.
  const Case cases[] = {
      {4, 0, ""},
      {4, 4, "0 1 2 3"},
      {4, 5, "L1 1 2 3 4"},
      {4, 6, "L2 2 3 4 5"},
      {1, 3, "L2 2"},
      {3, 10, "L7 7 8 9"},
  };
  for (const auto& c : cases) {
    BroadcastSender<int> tx(c.capacity);
    auto rx = tx.subscribe();
    // send returns how many receivers the value was queued for, here the single subscriber.
    for (int i = 0; i < c.sends; ++i) EXPECT_EQ(tx.send(i), 1u);
    EXPECT_EQ(drain(rx), c.seen) << "capacity " << c.capacity << ", sends " << c.sends;
  }
}

TEST(Broadcast, LagIsPerReceiverAndReadingGoesOnAfterIt) {
  BroadcastSender<int> tx(2);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  for (int i = 0; i < 3; ++i) {
    tx.send(i);
    EXPECT_EQ(drain(fast), std::to_string(i));
  }
  // With capacity 2 the ring holds only 1 and 2 after sends 0 to 2. slow missed one value, yet
  // after the lag it reads normally and keeps pace with fast on send 3.
  EXPECT_EQ(drain(slow), "L1 1 2");
  tx.send(3);
  EXPECT_EQ(drain(slow), "3");
  EXPECT_EQ(drain(fast), "3");
}

TEST(Broadcast, SubscribersSeeOnlyLaterSendsAndNoReceiverKeepsNothing) {
  BroadcastSender<int> tx(8);
  // With no receiver the value is kept for nobody, so a, subscribed afterwards, starts at 2.
  EXPECT_EQ(tx.send(1), 0u);
  auto a = tx.subscribe();
  tx.send(2);
  auto b = tx.subscribe();
  // Both a and b count now, and b saw none of the earlier sends.
  EXPECT_EQ(tx.send(3), 2u);
  EXPECT_EQ(drain(a), "2 3");
  EXPECT_EQ(drain(b), "3");
}

TEST(Broadcast, PayloadReleasedOnceEveryReceiverReadOrLeft) {
  BroadcastSender<std::shared_ptr<int>> tx(16);
  auto a = tx.subscribe();
  auto b = std::make_unique<BroadcastReceiver<std::shared_ptr<int>>>(tx.subscribe());
  auto p = std::make_shared<int>(7);
  // p is moved into the channel, so w expires only when the ring and every receiver have let go of
  // their copies.
  std::weak_ptr<int> w = p;
  tx.send(std::move(p));
  { auto r = a.try_recv(); ASSERT_TRUE(r.has_value()); EXPECT_EQ(**r, 7); }
  EXPECT_FALSE(w.expired()) << "b has not read it yet";
  { auto r = b->try_recv(); ASSERT_TRUE(r.has_value()); }
  EXPECT_TRUE(w.expired());

  auto q = std::make_shared<int>(8);
  w = q;
  tx.send(std::move(q));
  EXPECT_TRUE(a.try_recv().has_value());
  EXPECT_FALSE(w.expired());
  b.reset();  // leaving unread releases its share too
  EXPECT_TRUE(w.expired());

  // Entries dropped by overflow release their payload as well.
  auto lone = tx.subscribe();
  // a and lone are both subscribed and neither reads here. Twenty sends into capacity 16 overwrite
  // values 0 to 3, which drops their last reference even though no receiver read them.
  std::vector<std::weak_ptr<int>> ws;
  for (int i = 0; i < 20; ++i) {
    auto v = std::make_shared<int>(i);
    ws.push_back(v);
    tx.send(std::move(v));
  }
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ws[i].expired());
}

TEST(Broadcast, ClosesWithLastSenderAfterDraining) {
  auto tx = std::make_unique<BroadcastSender<int>>(8);
  auto rx = tx->subscribe();
  // The copy is a second sender. The channel stays open until both are gone, and values buffered
  // before the last one left are delivered ahead of C.
  auto copy = std::make_unique<BroadcastSender<int>>(*tx);
  tx->send(1);
  tx.reset();
  copy->send(2);
  EXPECT_EQ(drain(rx), "1 2");
  copy.reset();
  EXPECT_EQ(drain(rx), "C");
}

TEST(Broadcast, AsyncRecvWakesOnSendAndOnCloseAcrossThreads) {
  asio::io_context io;
  // The capacity exceeds the 5000 sends, so the receiver can never lag. Any non-Value result is
  // therefore the close.
  auto tx = std::make_unique<BroadcastSender<int>>(8192);
  auto rx = tx->subscribe();
  std::vector<int> got;
  bool closed = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await rx.recv();
      if (r.status != RecvStatus::Value) {
        closed = r.status == RecvStatus::Closed;
        co_return;
      }
      got.push_back(*r);
    }
  }, asio::detached);
  // io.run returns once the receive loop ends, which needs the close from tx.reset. join therefore
  // also waits for the whole stream.
  std::thread runner([&] { io.run(); });
  for (int i = 0; i < 5000; ++i) {
    tx->send(i);
    // Yielding now and then lets the reader run between bursts, so wakeups happen both while it is
    // parked and while values are already queued.
    if (i % 64 == 0) std::this_thread::yield();
  }
  tx.reset();
  runner.join();
  EXPECT_TRUE(closed);
  ASSERT_EQ(got.size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(got[i], i);
}

TEST(Broadcast, CancelledRecvConsumesNothing) {
  asio::io_context io;
  BroadcastSender<int> tx(8);
  auto rx = tx.subscribe();
  asio::cancellation_signal signal;
  std::error_code result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    try {
      co_await rx.recv();
    } catch (const std::system_error& e) {
      result = e.code();
    }
  }, asio::bind_cancellation_slot(signal.slot(), asio::detached));
  // The first poll runs the coroutine until recv parks. The second poll runs the aborted
  // completion, which surfaces as a system_error.
  io.poll();
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(result, asio::error::operation_aborted);
  tx.send(5);
  // The cancelled wait left the receiver usable and its position unchanged, so the later value
  // still arrives.
  EXPECT_EQ(drain(rx), "5");
}

// The send takes the parked receive out of line and posts its resumption; the cancellation comes
// before that resumption runs, as a task's abort posted to its strand can on a busy machine.
TEST(Broadcast, ACancellationBetweenTheWakingSendAndTheResumptionConsumesNothing) {
  asio::io_context io;
  BroadcastSender<int> tx(8);
  auto rx = tx.subscribe();
  asio::cancellation_signal signal;
  std::error_code result;
  bool received = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    try {
      co_await rx.recv();
      received = true;
    } catch (const std::system_error& e) {
      result = e.code();
    }
  }, asio::bind_cancellation_slot(signal.slot(), asio::detached));
  io.poll();
  // The send wakes the parked receive, yet the terminal cancellation emitted before the next poll
  // wins. The coroutine throws operation_aborted, and 5 stays in the ring for drain.
  EXPECT_EQ(tx.send(5), 1u);
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_FALSE(received);
  EXPECT_EQ(result, asio::error::operation_aborted);
  EXPECT_EQ(drain(rx), "5");
}

}  // namespace
