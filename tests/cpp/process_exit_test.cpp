// Threads ended by a forced unwind: told apart from C++ exceptions, and let go.
#include "async/forced_unwind.hpp"
#include "async/runtime.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <ctime>
#include <stdexcept>

namespace {
using namespace vx_dodo_sdk;

void sleep_ms(int ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&t, &t) != 0) {
  }
}

std::shared_ptr<async::Runtime> make_runtime() {
  async::Runtime::Options o;
  o.workers = 3;
  return async::Runtime::create(o);
}

// ---- forced unwind --------------------------------------------------------------------------

struct Seen {
  bool cpp_exception_taken_for_unwind = true;
  bool unwind_taken_for_unwind = false;
};

void* end_inside_catch_all(void* p) {
  auto* seen = static_cast<Seen*>(p);
  try {
    throw std::runtime_error("plain");
  } catch (...) {
    seen->cpp_exception_taken_for_unwind = async::forced_unwind_in_flight();
  }
  try {
    ::pthread_exit(nullptr);
  } catch (...) {
    seen->unwind_taken_for_unwind = async::forced_unwind_in_flight();
    throw;
  }
}

TEST(ForcedUnwind, IsToldApartFromACppException) {
  Seen seen;
  pthread_t t;
  ASSERT_EQ(::pthread_create(&t, nullptr, &end_inside_catch_all, &seen), 0);
  ASSERT_EQ(::pthread_join(t, nullptr), 0);
  EXPECT_FALSE(seen.cpp_exception_taken_for_unwind);
  EXPECT_TRUE(seen.unwind_taken_for_unwind);
}

// Marks the end of a thread that used it: thread-local destructors run after the unwind.
std::atomic<int> g_ended_threads{0};
struct EndMark {
  bool armed = false;
  ~EndMark() {
    if (armed) g_ended_threads.fetch_add(1);
  }
};
thread_local EndMark t_end_mark;

// The interpreter ends a blocking-pool thread that waits for its lock at exit this way: the
// thread goes, its task never resumes, and the pool serves later jobs.
TEST(ForcedUnwind, EndsTheBlockingThreadOfItsJobAndNothingElse) {
  auto rt = make_runtime();
  auto ended_task = rt->spawn([](async::Runtime* rt) -> asio::awaitable<void> {
    co_await rt->spawn_blocking([] {
      t_end_mark.armed = true;
      ::pthread_exit(nullptr);
    });
  }(rt.get()));
  for (int i = 0; i < 5000 && g_ended_threads.load() == 0; ++i) sleep_ms(1);
  ASSERT_EQ(g_ended_threads.load(), 1);
  EXPECT_EQ(rt->block_on([](async::Runtime* rt) -> asio::awaitable<int> {
    co_return co_await rt->spawn_blocking([] { return 7; });
  }(rt.get())),
            7);
  EXPECT_EQ(ended_task.outcome(), async::TaskOutcome::Running);
}

}  // namespace
