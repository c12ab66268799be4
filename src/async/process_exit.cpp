#include "async/process_exit.hpp"

#include "async/forced_unwind.hpp"

#include <asio/error.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vx_dodo_sdk::async {
namespace {

struct Stop {
  pid_t pid;
  std::function<void(ExitClock::time_point)> fn;
};

// Leaked: it is read from exit()'s handlers, after which nothing may be destroyed under a
// thread that is still running.
struct Registry {
  std::mutex mutex;
  std::vector<Stop> stops;
  bool exit_handler_registered = false;
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

std::atomic<bool> g_exiting{false};

// The singletons that a stopped thread may have been using a moment earlier. Each is built on
// first use and destroyed by exit() before the handlers registered ahead of it, so they must
// all exist before our handler is registered.
void make_singletons_exist() {
  (void)std::system_category();
  (void)std::generic_category();
  (void)asio::error::get_system_category();  // asio's own, in every failed socket call
  (void)asio::error::get_misc_category();
  (void)asio::error::get_netdb_category();
  (void)asio::error::get_addrinfo_category();
}

void quiet_at_exit() { quiet_threads_for_exit(); }

}  // namespace

void on_process_exit(std::function<void(ExitClock::time_point deadline)> stop) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (g_exiting.load()) return;
  r.stops.push_back({::getpid(), std::move(stop)});
  if (!r.exit_handler_registered) {
    make_singletons_exist();
    // A refusal (the handler table is full) leaves the module's own call as the only one.
    r.exit_handler_registered = std::atexit(&quiet_at_exit) == 0;
  }
}

void quiet_threads_for_exit() {
  if (g_exiting.exchange(true)) return;
  const auto deadline = ExitClock::now() + kExitGrace;
  auto& r = registry();
  // A thread forked away with the lock held would leave it locked in this child for good.
  std::unique_lock lock(r.mutex, std::defer_lock);
  while (!lock.try_lock()) {
    if (ExitClock::now() >= deadline) return;
    std::this_thread::yield();
  }
  // From here on no registration changes the list (they see the flag under this lock), and it
  // stays where it is: destroying a stop's captures could end the last share of an object that
  // a parked thread still points into.
  lock.unlock();
  const pid_t me = ::getpid();
  for (auto it = r.stops.rbegin(); it != r.stops.rend(); ++it) {
    if (it->pid != me) continue;  // the parent's threads: they do not exist here
    try {
      it->fn(deadline);
    } catch (...) {
      if (forced_unwind_in_flight()) throw;
      // A stop that cannot finish leaves its thread running; the others still get their turn.
    }
  }
}

bool process_exiting() { return g_exiting.load(std::memory_order_acquire); }

void park_until_process_ends() {
  for (;;) ::pause();
}

}  // namespace vx_dodo_sdk::async
