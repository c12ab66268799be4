// block_on when starting the work fails part way: each large block the calling thread allocates
// can be made to fail in turn, and the thread must come out of each failure as it went in.
#include "async/time.hpp"
#include "vx_ble_core/runtime.hpp"

#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <new>
#include <string>
#include <thread>

namespace {
// Large blocks the calling thread may still allocate before one fails; negative: none fails.
// Only large blocks fail: asio's small bookkeeping objects are not written to survive an
// allocation failure half way, and they are not what is tested here.
thread_local int t_frames_left = -1;
constexpr std::size_t kFrameSize = 512;
}  // namespace

// The replacements below pair malloc with free on purpose; g++ sees only the inlined halves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (n >= kFrameSize && t_frames_left >= 0) {
    if (t_frames_left == 0) {
      t_frames_left = -1;
      throw std::bad_alloc();
    }
    --t_frames_left;
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {
using namespace std::chrono_literals;
using vx_dodo_sdk::async::Runtime;
using vx_dodo_sdk::async::sleep_for;

int worker_threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string name;
      std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm") >> name;
      n += name == "vx-worker";
    }
    ::closedir(d);
  }
  return n;
}

std::shared_ptr<Runtime> runtime(std::size_t workers) {
  Runtime::Options o;
  o.workers = workers;
  return Runtime::create(o);
}

// Calls target.block_on with its k-th large allocation failing, for k = 0, 1, ... until one call
// gets through; checks the thread-locals after each failure. Returns how many calls failed.
int fail_each_step(Runtime& target, Runtime* expect_current, bool expect_worker) {
  int failed = 0;
  for (int k = 0; k < 1000; ++k) {
    auto work = sleep_for(1ms);
    t_frames_left = k;
    bool got_through = false;
    try {
      target.block_on(std::move(work));
      got_through = true;
    } catch (const std::bad_alloc&) {
      ++failed;
    }
    t_frames_left = -1;
    EXPECT_EQ(Runtime::current(), expect_current) << "after failing allocation " << k;
    EXPECT_EQ(Runtime::on_worker(), expect_worker) << "after failing allocation " << k;
    if (got_through) return failed;
  }
  ADD_FAILURE() << "block_on never got through";
  return failed;
}

// A runtime that has never run anything still has its first strand to set up: that is where the
// start fails.
TEST(BlockOn, FailedStartRestoresThePlainThreadAndTheWorker) {
  auto rt = runtime(1);
  EXPECT_GT(fail_each_step(*rt, nullptr, false), 0);

  auto fresh = runtime(1);
  auto other = runtime(1);
  std::promise<int> failed;
  // A plain handler on a worker thread of `other`.
  asio::post(other->io_context(), [&] { failed.set_value(fail_each_step(*fresh, other.get(), true)); });
  auto got = failed.get_future();
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  EXPECT_GT(got.get(), 0);
}

TEST(BlockOn, ReplacementWorkersRetireOnASingleWorkerRuntime) {
  const int before = worker_threads();  // runtimes of earlier tests live on
  auto rt = runtime(1);
  auto other = runtime(1);
  while (worker_threads() < before + 2) std::this_thread::sleep_for(1ms);
  std::promise<void> done;
  // Each block_on of the only worker starts a replacement and retires one when it is back.
  asio::post(other->io_context(), [&] {
    for (int i = 0; i < 3; ++i) rt->block_on(sleep_for(1ms));
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (worker_threads() > before + 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(worker_threads(), before + 2);
}

}  // namespace
