// A multi-threaded async runtime on asio: one io_context driven by worker threads (one per
// logical processor by default), plus a blocking pool of at most 512 threads grown on demand
// whose idle threads retire after a keep-alive. Every task runs on a strand of its own, so a
// task is never resumed on two threads at once and its abort can be delivered safely.
//
// Each thread knows which runtime it belongs to (current()): a worker, a blocking-pool
// thread, or a thread blocked inside block_on() of that runtime. The spawn rule of the whole
// SDK is built on that knowledge.
//
// Calling into Python: do it from a blocking job (spawn_blocking), not from a task's own frame.
// During interpreter finalisation a thread that asks for the interpreter lock is ended by
// unwinding; a blocking-pool thread lets that unwind pass, while a coroutine frame would have to
// swallow it, which aborts the process.
//
// Runtimes are never shut down in normal use. At process exit (async/process_exit.hpp) each
// runtime stops its io_context and waits, within the grace, until no thread of it is inside a
// handler or the runtime's own machinery; from then on its threads park instead of going on,
// so nothing of theirs runs while exit() destroys static objects. Work still pending then never
// runs, and a blocking job that is under way (possibly waiting for the interpreter lock) is not
// waited for: its thread parks when the job ends. After fork() a child finds every runtime
// created by its parent unusable: each operation throws RuntimeUnusable instead of waiting for
// threads that do not exist in the child.
#pragma once

#include "async/forced_unwind.hpp"
#include "async/process_exit.hpp"
#include "async/task.hpp"
#include "async/wait_list.hpp"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace vx_dodo_sdk::async {

class RuntimeUnusable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  struct Options {
    std::size_t workers = 0;  // 0: one per logical processor
    std::size_t max_blocking_threads = 512;
    std::chrono::milliseconds keep_alive{10000};
  };

  // Starts the workers. Throws std::system_error when the system refuses a thread.
  static std::shared_ptr<Runtime> create(Options options);
  static std::shared_ptr<Runtime> create() { return create(Options{}); }

  // The runtime the calling thread belongs to, or null.
  static Runtime* current();
  // True on a worker thread of some runtime.
  static bool on_worker();

  // Plain start on this runtime.
  TaskHandle spawn(asio::awaitable<void> task);

  // Runs `job` on the blocking pool and suspends the calling task until it ends. A job that
  // throws ends the awaiting task with "spawn_blocking failed: <what>".
  //
  // The wait cannot be cut short: an abort that arrives while the job runs takes effect as soon
  // as the job has ended (the await then throws operation_aborted). The awaiting frame therefore
  // outlives the job, and a job may use the frame's locals by reference. An abort that came
  // before the job started keeps it from running at all.
  template <class F>
  auto spawn_blocking(F job) -> asio::awaitable<std::invoke_result_t<F&>>;

  // Blocks the calling thread until `work` completes; rethrows its exception. On a worker
  // thread a replacement worker keeps the runtime's other tasks running meanwhile.
  template <class T>
  T block_on(asio::awaitable<T> work);
  void block_on(asio::awaitable<void> work);

  asio::io_context& io_context() { return io_; }
  std::size_t worker_count() const { return workers_; }
  std::size_t blocking_threads() const;
  // Throws RuntimeUnusable in a child process forked after this runtime was built.
  void check_usable() const;

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  explicit Runtime(Options options);
  void start_worker();
  void worker_main();
  void retire_one_worker();
  class BlockOnScope;
  void submit_blocking(std::function<void()> job);
  void blocking_main();
  void stop_for_exit(ExitClock::time_point deadline);
  // Brackets a stretch in which a thread of this runtime uses its machinery (a handler, a
  // wake-up after a blocking job). Entering fails, leaving nothing counted, once the runtime is
  // stopping for exit; the caller then parks.
  bool enter_busy();
  void leave_busy();
  class BusyScope {
   public:
    explicit BusyScope(Runtime& rt) : rt_(rt) {
      if (!rt_.enter_busy()) park_until_process_ends();
    }
    ~BusyScope() { rt_.leave_busy(); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

   private:
    Runtime& rt_;
  };

  template <class T>
  static asio::awaitable<void> store_into(asio::awaitable<T> work, std::optional<T>* out) {
    out->emplace(co_await std::move(work));
  }

  Options options_;
  std::size_t workers_;
  pid_t owner_pid_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::atomic<std::size_t> surplus_workers_{0};

  mutable std::mutex pool_mutex_;
  std::condition_variable pool_cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t pool_threads_ = 0;
  std::size_t pool_idle_ = 0;

  std::atomic<bool> exiting_{false};
  std::atomic<std::size_t> busy_{0};
  std::mutex quiet_mutex_;
  std::condition_variable quiet_cv_;
};

namespace detail {
template <class R>
struct BlockingState {
  std::mutex mutex;
  WaitList waiters;
  bool done = false;
  bool failed = false;
  std::string error;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
};
}  // namespace detail

template <class F>
auto Runtime::spawn_blocking(F job) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  check_usable();
  co_await detail::throw_if_aborted();
  auto st = std::make_shared<detail::BlockingState<R>>();
  auto boxed = std::make_shared<F>(std::move(job));
  submit_blocking([this, st, boxed] {
    try {
      if constexpr (std::is_void_v<R>) {
        (*boxed)();
      } else {
        st->value.emplace((*boxed)());
      }
    } catch (const std::exception& e) {
      st->failed = true;
      st->error = e.what();
    } catch (...) {
      // The thread is being ended (the interpreter does this to a thread that wants its lock
      // during finalisation): let it go; the awaiting task simply never resumes.
      if (forced_unwind_in_flight()) throw;
      st->failed = true;
      st->error = "unknown error";
    }
    // The job may have outlasted the runtime's exit stop: then nobody is woken.
    BusyScope busy(*this);
    std::vector<std::shared_ptr<detail::WaitNode>> woken;
    {
      std::lock_guard lock(st->mutex);
      st->done = true;
      woken = st->waiters.take_all();
    }
    detail::fire_all(woken);
  });
  // Nothing between the check above and this wait lets an abort in (both run in one step on
  // the task's strand), so the job never outlives this frame.
  co_await detail::park(st->mutex, st->waiters, st, [&] { return st->done; }, /*cancellable=*/false);
  co_await detail::throw_if_aborted();
  if (st->failed) throw std::runtime_error("spawn_blocking failed: " + st->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*st->value);
}

template <class T>
T Runtime::block_on(asio::awaitable<T> work) {
  std::optional<T> out;
  block_on(store_into(std::move(work), &out));
  return std::move(*out);
}

}  // namespace vx_dodo_sdk::async
