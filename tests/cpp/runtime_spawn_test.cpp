/*
 * Tests the async runtime's rules for tasks. It covers block_on nested inside workers and
 * blocking-pool threads, which runtime core_spawn lands on, abort at suspension points and before
 * a task's first step, failures of blocking jobs, growth and retirement of the blocking pool, and
 * use after fork(). Most tests build a small runtime of their own; the spawn and fork tests also
 * use the shared background runtime from core_runtime. Waits on handles and futures carry
 * timeouts, so a stall shows as a failed expectation rather than a hang.
 */
#include "async/broadcast.hpp"
#include "async/mutex.hpp"
#include "async/time.hpp"
#include "vx_ble_core/runtime.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

namespace {
using namespace std::chrono_literals;
using vx_dodo_sdk::async::AsyncMutex;
using vx_dodo_sdk::async::BroadcastSender;
using vx_dodo_sdk::async::Runtime;
using vx_dodo_sdk::async::RuntimeUnusable;
using vx_dodo_sdk::async::sleep_for;
using vx_dodo_sdk::async::TaskHandle;
using vx_dodo_sdk::async::TaskOutcome;
namespace core = vx_ble_core;

// A runtime with `workers` worker threads and a keep_alive of 200 ms.
std::shared_ptr<Runtime> small_runtime(std::size_t workers) {
  Runtime::Options o;
  o.workers = workers;
  o.keep_alive = 200ms;
  return Runtime::create(o);
}

// Counts the caller in, then polls every 1 ms, suspending between polls, until `target` callers
// have entered.
asio::awaitable<void> wait_for_count(std::atomic<int>* entered, int target) {
  entered->fetch_add(1);
  while (entered->load() < target) co_await sleep_for(1ms);
}

TEST(Runtime, BlockOnFromEveryWorkerAndMoreCompletes) {
  // With 2 workers and 4 calls, both workers are inside block_on while two more tasks still have
  // to start and count in before the counter reaches 4.
  constexpr int kWorkers = 2, kCalls = kWorkers + 2;
  auto rt = small_runtime(kWorkers);
  std::atomic<int> entered{0};
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < kCalls; ++i) {
    tasks.push_back(rt->spawn([](std::atomic<int>* e) -> asio::awaitable<void> {
      // Each inner wait needs every other call to have started: only possible if a worker
      // blocked in block_on does not stall the runtime.
      core::core_block_on(wait_for_count(e, kCalls));
      co_return;
    }(&entered)));
  }
  // The 10 s bound turns a stalled runtime into a failed expectation rather than a hung test.
  for (auto& t : tasks) EXPECT_EQ(t.wait_for(10s), TaskOutcome::Completed);
}

// The nested block_on runs on a blocking-pool thread; its 7 travels back through spawn_blocking
// and the outer block_on.
TEST(Runtime, BlockOnFromBlockingPoolThreadCompletes) {
  auto rt = small_runtime(1);
  int got = rt->block_on([]() -> asio::awaitable<int> {
    co_return co_await core::core_spawn_blocking([] {
      return core::core_block_on([]() -> asio::awaitable<int> {
        co_await sleep_for(1ms);
        co_return 7;
      }());
    });
  }());
  EXPECT_EQ(got, 7);
}

TEST(Runtime, SpawnRuleLandsOnTheRuntimeOfTheStartingThread) {
  auto rt = small_runtime(2);
  auto where = [](std::promise<Runtime*>* p) -> asio::awaitable<void> {
    p->set_value(Runtime::current());
    co_return;
  };
  // Runs `start` with a fresh promise and returns the runtime that the spawned `where` task saw as
  // current, waiting up to 5 s for it.
  auto landing = [&](auto start) {
    std::promise<Runtime*> p;
    auto f = p.get_future();
    start(&p);
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    return f.get();
  };
  // From a plain thread: the background runtime.
  EXPECT_EQ(landing([&](auto* p) { core::core_spawn(where(p)); }), core::core_runtime().get());
  // From a task of another runtime: that runtime.
  EXPECT_EQ(landing([&](auto* p) {
              // `where` and `p` are passed as coroutine parameters rather than captured, so they
              // are stored in the frame and outlive the temporary lambda object.
              rt->spawn([](auto w, auto* p) -> asio::awaitable<void> {
                core::core_spawn(w(p));
                co_return;
              }(where, p));
            }),
            rt.get());
  // From one of its blocking jobs: that runtime too.
  EXPECT_EQ(landing([&](auto* p) {
              rt->spawn([](auto w, auto* p) -> asio::awaitable<void> {
                // The job's references point into this frame, which stays alive until its blocking
                // job ends, as the blocking-abort test checks.
                co_await core::core_spawn_blocking([&] { core::core_spawn(w(p)); });
              }(where, p));
            }),
            rt.get());
  // A plain start needs a runtime thread.
  EXPECT_THROW(core::spawn_on_current([]() -> asio::awaitable<void> { co_return; }()), std::logic_error);
}

TEST(Runtime, AbortCancelsAtTheNextSuspensionPoint) {
  auto rt = small_runtime(1);
  AsyncMutex mutex;
  // The lock is held for the whole test, so the second lock() in the "mutex wait" case can only
  // wait.
  auto held = mutex.try_lock();
  BroadcastSender<int> tx(4);

  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> body;
    std::function<bool()> waiting;  // the task has reached its wait (or is about to)
  };
  // Shared by all cases: it stays false only if no body got past its wait.
  std::atomic<bool> passed{false}, timing{false};
  std::vector<Case> cases = {
      {"timer",
       [&]() -> asio::awaitable<void> {
         // Set just before the sleep, so the abort may arrive before the task suspends; it must
         // still take effect at the sleep.
         timing = true;
         co_await sleep_for(60s);
         passed = true;
       },
       [&] { return timing.load(); }},
      {"mutex wait", [&]() -> asio::awaitable<void> { auto g = co_await mutex.lock(); passed = true; },
       [&] { return mutex.waiters() == 1; }},
      {"broadcast recv",
       [&]() -> asio::awaitable<void> {
         auto rx = tx.subscribe();
         co_await rx.recv();
         passed = true;
       },
       [&] { return tx.receiver_count() == 1; }},
  };
  for (auto& c : cases) {
    auto task = rt->spawn(c.body());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!c.waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(c.waiting()) << c.name;
    task.abort();
    EXPECT_EQ(task.wait_for(5s), TaskOutcome::Cancelled) << c.name;
    EXPECT_FALSE(passed) << c.name;
  }
  // Checked after all three cases, so every aborted wait must have cleaned up after itself.
  EXPECT_EQ(mutex.waiters(), 0u) << "an aborted waiter leaves the line";
  EXPECT_EQ(tx.receiver_count(), 0u) << "an aborted task drops its receiver";

  // Before its first step: the only worker is busy while the abort arrives.
  std::promise<void> release;
  // The blocker waits on a std::future without suspending, so it keeps the only worker busy and
  // `never` stays queued.
  auto blocker = rt->spawn([](std::shared_future<void> f) -> asio::awaitable<void> {
    f.wait();
    co_return;
  }(release.get_future().share()));
  bool ran = false;
  auto never = rt->spawn([](bool* r) -> asio::awaitable<void> {
    *r = true;
    co_return;
  }(&ran));
  // The abort lands while `never` is still queued; only then is the worker freed.
  never.abort();
  release.set_value();
  EXPECT_EQ(never.wait_for(5s), TaskOutcome::Cancelled);
  EXPECT_FALSE(ran);
  EXPECT_EQ(blocker.wait_for(5s), TaskOutcome::Completed);
}

TEST(Runtime, DroppedHandleLeavesTaskRunning) {
  auto rt = small_runtime(1);
  std::promise<void> done;
  auto f = done.get_future();
  // The returned handle is discarded here; the task must still run on and fulfil the promise.
  rt->spawn([](std::promise<void>* p) -> asio::awaitable<void> {
    co_await sleep_for(20ms);
    p->set_value();
  }(&done));
  EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
}

TEST(Runtime, ThrowingBlockingJobEndsOnlyItsTask) {
  auto rt = small_runtime(2);
  auto failing = rt->spawn([]() -> asio::awaitable<void> {
    co_await core::core_spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
  }());
  EXPECT_EQ(failing.wait_for(5s), TaskOutcome::Failed);
  EXPECT_EQ(failing.failure(), "spawn_blocking failed: boom");
  // The same runtime still runs new blocking jobs after one has thrown.
  int v = rt->block_on([]() -> asio::awaitable<int> {
    co_return co_await core::core_spawn_blocking([] { return 42; });
  }());
  EXPECT_EQ(v, 42);
}

TEST(Runtime, AbortDuringBlockingJobWaitsForTheJobThenCancels) {
  auto rt = small_runtime(2);
  // The frame's locals: the job reads them by reference, and their destructor marks the frame's
  // end in a flag that lives outside it.
  struct Locals {
    std::atomic<bool>* frame_gone;
    int values[64];
    ~Locals() { frame_gone->store(true); }
  };
  std::atomic<bool> frame_gone{false};
  std::atomic<int> gone_during_job{-1}, sum{-1};
  std::latch started(1);
  auto task = rt->spawn([](std::atomic<bool>* gone, std::atomic<int>* seen, std::atomic<int>* out,
                           std::latch* go) -> asio::awaitable<void> {
    Locals locals{gone, {}};
    for (int i = 0; i < 64; ++i) locals.values[i] = i;
    // `locals` is captured by reference into the frame, while the three pointers are copied into
    // the job.
    co_await core::core_spawn_blocking([&, gone, seen, go] {
      go->count_down();
      // Room for an abort to tear the frame down, were that possible.
      for (int i = 0; i < 200 && !gone->load(); ++i) std::this_thread::sleep_for(1ms);
      seen->store(gone->load() ? 1 : 0);
      int total = 0;
      for (int v : locals.values) total += v;  // the frame's locals, by reference
      out->store(total);
    });
    ADD_FAILURE() << "resumed after the abort";
  }(&frame_gone, &gone_during_job, &sum, &started));
  // Waits until the job is running, so the abort lands while the frame is suspended on it.
  started.wait();
  task.abort();
  EXPECT_EQ(task.wait_for(10s), TaskOutcome::Cancelled);
  // 0 means the frame was still alive when the job finished.
  EXPECT_EQ(gone_during_job.load(), 0) << "the awaiting frame died while its job still ran";
  // The sum of 0 to 63, that is 2016: the job read intact locals.
  EXPECT_EQ(sum.load(), 64 * 63 / 2);
  // The frame was destroyed once the cancel took effect.
  EXPECT_TRUE(frame_gone.load());
}

TEST(Runtime, BlockingPoolGrowsOnDemandUpToItsBound) {
  // 16 lets all 8 jobs run at once; 2 is below the job count, so jobs must queue.
  for (std::size_t bound : {std::size_t{16}, std::size_t{2}}) {
    Runtime::Options o;
    o.workers = 2;
    o.max_blocking_threads = bound;
    o.keep_alive = 100ms;
    auto rt = Runtime::create(o);
    constexpr int kJobs = 8;
    std::atomic<int> running{0}, peak{0};
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < kJobs; ++i) {
      tasks.push_back(rt->spawn([](std::atomic<int>* r, std::atomic<int>* p, int want) -> asio::awaitable<void> {
        co_await core::core_spawn_blocking([=] {
          int now = ++*r;
          int prev = p->load();
          // A lock-free maximum: each failed compare_exchange_weak reloads prev, and the loop
          // stops once now is no longer above it.
          while (now > prev && !p->compare_exchange_weak(prev, now)) {}
          // Long enough for the others to come alongside; a busy machine may be slow to start
          // them, so a job also stays until a few have run at once (what the pool allows).
          std::this_thread::sleep_for(50ms);
          const auto deadline = std::chrono::steady_clock::now() + 10s;
          while (p->load() < want && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
          --*r;
        });
      }(&running, &peak, static_cast<int>(std::min<std::size_t>(3, bound)))));
    }
    for (auto& t : tasks) EXPECT_EQ(t.wait_for(10s), TaskOutcome::Completed);
    EXPECT_LE(static_cast<std::size_t>(peak.load()), bound);
    // Only the bound of 16 is checked for real overlap; with the bound of 2, peak ≤ 2 is all that
    // is asserted.
    if (bound >= kJobs) {
      EXPECT_GT(peak.load(), 2) << "jobs ran side by side";
    }
    EXPECT_LE(rt->blocking_threads(), bound);
    // Idle pool threads retire after the keep-alive.
    for (int i = 0; i < 1000 && rt->blocking_threads() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rt->blocking_threads(), 0u);
  }
}

TEST(Runtime, ForkedChildFailsFastInsteadOfHanging) {
  // The runtime is created in the parent before the fork, so the child inherits one that has
  // already started.
  auto rt = core::core_runtime();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Exit codes: 0 passes, 2 means spawn did not throw, 3 means the message lacks "after fork()",
    // 4 means block_on did not throw.
    int code = 0;
    try {
      core::core_spawn([]() -> asio::awaitable<void> { co_return; }());
      code = 2;
    } catch (const RuntimeUnusable& e) {
      code = std::string(e.what()).find("after fork()") != std::string::npos ? 0 : 3;
    }
    try {
      rt->block_on([]() -> asio::awaitable<void> { co_return; }());
      // Keeps an earlier failure code rather than overwriting it with 4.
      code = code ? code : 4;
    } catch (const RuntimeUnusable&) {
    }
    ::_exit(code);
  }
  int status = 0;
  // Reaps the child and checks that it exited normally with code 0.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
