// Process exit with the SDK's threads still running, and threads ended by a forced unwind.
//
// exit() runs its handlers and destroys statics in the reverse order of their registration.
// The exit cases arm a "window": the destructor of an object built before every other static
// of this program, which therefore runs once all of them (asio's error categories among them)
// have been destroyed, and holds the process there for a while. Whatever a runtime thread does
// in that window, it does on destroyed statics. The cases run in child processes of their own
// (death tests): the exit stop runs once per process.
#include "async/forced_unwind.hpp"
#include "async/runtime.hpp"
#include "async/time.hpp"
#include "utils/tcp_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <thread>

namespace {
using namespace std::chrono_literals;
using namespace vx_dodo_sdk;

// ---- the window ----------------------------------------------------------------------------

void sleep_ms(int ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&t, &t) != 0) {
  }
}

struct Window {
  Window() { armed.store(false); }  // dynamic, so that the priority orders it
  ~Window() {
    if (!armed.load()) return;
    open.store(true);
    if (int fd = peer_fd.load(); fd >= 0) {
      // The cap resets the connection now: a reader would take the failed read here.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(fd);
    }
    sleep_ms(300);
  }
  std::atomic<bool> armed{false};
  std::atomic<bool> open{false};
  std::atomic<int> peer_fd{-1};
};
__attribute__((init_priority(101))) Window g_window;

// A static of our own, built on first use like asio's categories: destroyed before the window
// opens. A thread that uses it in the window ends the process with code 3, in any build.
struct Sentinel {
  std::atomic<bool> alive{true};
  ~Sentinel() { alive.store(false); }
};
Sentinel& sentinel() {
  static Sentinel s;
  return s;
}
void touch_sentinel() {
  if (!sentinel().alive.load()) ::_exit(3);
}

std::shared_ptr<async::Runtime> make_runtime() {
  async::Runtime::Options o;
  o.workers = 3;
  return async::Runtime::create(o);
}

// A clean exit: code 0 and no sanitizer report (which exit() can cut short, code and all).
const auto kNoReport = testing::Not(testing::HasSubstr("runtime error"));

class ProcessExit : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// What the work below has reached before the process exits.
std::atomic<int> g_ticks{0};
std::atomic<int> g_jobs_waiting{0};
std::atomic<bool> g_blocking_on{false};

asio::awaitable<void> tick_forever() {
  for (;;) {
    touch_sentinel();
    g_ticks.fetch_add(1);
    co_await async::sleep_for(1ms);
  }
}

asio::awaitable<void> job_ending_in_the_window(async::Runtime* rt) {
  co_await rt->spawn_blocking([] {
    g_jobs_waiting.fetch_add(1);
    while (!g_window.open.load()) sleep_ms(1);
  });
  touch_sentinel();
}

asio::awaitable<void> block_on_work_ending_in_the_window(async::Runtime* rt) {
  g_blocking_on.store(true);
  rt->block_on(job_ending_in_the_window(rt));
  touch_sentinel();
  co_return;
}

bool reached(const std::function<bool()>& f) {
  for (int i = 0; i < 10000; ++i) {
    if (f()) return true;
    sleep_ms(1);
  }
  return false;
}

// Tasks that run every millisecond, a blocking job that ends in the window and would wake its
// task, and a worker blocked in block_on on work that would finish in the window: none of them
// may run anything once exit() has begun destroying statics.
void exit_with_work_in_flight() {
  g_window.armed.store(true);
  (void)sentinel();
  auto rt = make_runtime();
  for (int i = 0; i < 4; ++i) rt->spawn(tick_forever());
  rt->spawn(job_ending_in_the_window(rt.get()));
  rt->spawn(block_on_work_ending_in_the_window(rt.get()));
  if (!reached([] { return g_ticks.load() >= 8 && g_jobs_waiting.load() == 2 && g_blocking_on.load(); }))
    std::_Exit(4);
  std::exit(0);
}

TEST_F(ProcessExit, NoRuntimeThreadRunsOnDestroyedStatics) {
  EXPECT_EXIT(exit_with_work_in_flight(), testing::ExitedWithCode(0), kNoReport);
}

// A blocking loopback listener: the cap's end of the connection.
int listen_loopback(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) std::_Exit(10);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}
int accept_one(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) std::_Exit(11);
  return ::accept(listener, nullptr, nullptr);
}

struct DiscardingParser {
  void receive_data(std::span<const std::uint8_t>) {}
};

// The TCP reader at exit, with a cap that resets the connection in the window. The failed read's
// error is compared against asio's system error category: under the undefined-behaviour
// sanitizer, doing so once exit() has destroyed it stops the process.
void exit_while_reading() {
  g_window.armed.store(true);
  auto rt = make_runtime();
  std::uint16_t port = 0;
  const int listener = listen_loopback(&port);
  auto* client = new utils::TcpClient(*utils::TcpClient::parse_address("127.0.0.1"), port);  // kept past exit
  if (!rt->block_on([](utils::TcpClient* c) -> asio::awaitable<bool> {
        c->start_listen(DiscardingParser{});
        co_return (co_await c->tcp_connect()).has_value();
      }(client)))
    std::_Exit(12);
  g_window.peer_fd.store(accept_one(listener));
  std::exit(0);
}

TEST_F(ProcessExit, TcpReaderMeetsNoDestroyedErrorCategory) {
  EXPECT_EXIT(exit_while_reading(), testing::ExitedWithCode(0), kNoReport);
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
