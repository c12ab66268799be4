#include "async/runtime.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <thread>

namespace vx_dodo_sdk::async {
namespace {

thread_local Runtime* t_current = nullptr;
thread_local bool t_worker = false;

void report_failure(std::string_view what) {
  // The task's holder may never look; the failure must still leave a trace.
  std::fputs(fmt::format("vx_dodo_sdk: a background task failed: {}\n", what).c_str(), stderr);
}

asio::awaitable<void> run_task(std::shared_ptr<detail::TaskState> st, asio::awaitable<void> task) {
  if (st->abort_requested.load()) co_return;
  co_await std::move(task);
}

}  // namespace

// ---- tasks --------------------------------------------------------------------------------

void detail::TaskState::finish(std::exception_ptr e) {
  std::vector<std::shared_ptr<WaitNode>> woken;
  bool report = false;
  std::string text;
  {
    std::lock_guard lock(mutex);
    if (!e) {
      outcome = abort_requested.load() ? TaskOutcome::Cancelled : TaskOutcome::Completed;
    } else if (abort_requested.load()) {
      outcome = TaskOutcome::Cancelled;
    } else {
      outcome = TaskOutcome::Failed;
      failure = describe_failure(e);
      text = failure;
      report = true;
    }
    woken = joiners.take_all();
  }
  ended.notify_all();
  fire_all(woken);
  if (report) report_failure(text);
}

void TaskHandle::abort() const {
  if (!s_ || s_->abort_requested.exchange(true)) return;
  // The signal and the task's operations live on the task's strand; emit there.
  asio::post(s_->strand, [s = s_] { s->signal.emit(asio::cancellation_type::terminal); });
}

std::string describe_failure(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

bool is_abort(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

bool TaskHandle::is_finished() const { return outcome() != TaskOutcome::Running; }

TaskOutcome TaskHandle::outcome() const {
  if (!s_) return TaskOutcome::Completed;
  std::lock_guard lock(s_->mutex);
  return s_->outcome;
}

std::string TaskHandle::failure() const {
  if (!s_) return {};
  std::lock_guard lock(s_->mutex);
  return s_->failure;
}

asio::awaitable<TaskOutcome> TaskHandle::join() const {
  auto s = s_;
  if (!s) co_return TaskOutcome::Completed;
  co_await detail::park(s->mutex, s->joiners, s, [&] { return s->outcome != TaskOutcome::Running; });
  std::lock_guard lock(s->mutex);
  co_return s->outcome;
}

TaskOutcome TaskHandle::wait() const {
  if (!s_) return TaskOutcome::Completed;
  std::unique_lock lock(s_->mutex);
  s_->ended.wait(lock, [&] { return s_->outcome != TaskOutcome::Running; });
  return s_->outcome;
}

TaskOutcome TaskHandle::wait_for(std::chrono::milliseconds timeout) const {
  if (!s_) return TaskOutcome::Completed;
  std::unique_lock lock(s_->mutex);
  s_->ended.wait_for(lock, timeout, [&] { return s_->outcome != TaskOutcome::Running; });
  return s_->outcome;
}

// ---- the runtime --------------------------------------------------------------------------

Runtime::Runtime(Options options)
    : options_(options),
      workers_(options.workers ? options.workers : std::max(1u, std::thread::hardware_concurrency())),
      owner_pid_(::getpid()),
      // Never the hint 1: asio then assumes a single thread and wakes no other one for work
      // posted from a handler, so the replacement workers of block_on would idle past their
      // retirement.
      io_(static_cast<int>(std::max<std::size_t>(workers_, 2))),
      guard_(asio::make_work_guard(io_)) {
  if (options_.max_blocking_threads == 0) options_.max_blocking_threads = 1;
}

std::shared_ptr<Runtime> Runtime::create(Options options) {
  std::shared_ptr<Runtime> rt(new Runtime(options));
  for (std::size_t i = 0; i < rt->workers_; ++i) rt->start_worker();
  on_process_exit([weak = std::weak_ptr<Runtime>(rt)](ExitClock::time_point deadline) {
    if (auto self = weak.lock()) self->stop_for_exit(deadline);
  });
  return rt;
}

Runtime* Runtime::current() { return t_current; }
bool Runtime::on_worker() { return t_worker; }

void Runtime::check_usable() const {
  if (::getpid() != owner_pid_) {
    throw RuntimeUnusable(fmt::format(
        "the async runtime was started in process {} and cannot be used in this process after fork()",
        owner_pid_));
  }
}

void Runtime::start_worker() {
  // Each thread owns a share: a runtime is never destroyed while a thread of it runs.
  std::thread([self = shared_from_this()] { self->worker_main(); }).detach();
}

void Runtime::worker_main() {
  ::pthread_setname_np(::pthread_self(), "vx-worker");
  t_current = this;
  t_worker = true;
  for (;;) {
    {
      BusyScope busy(*this);
      try {
        io_.run_one();
      } catch (const std::exception& e) {
        report_failure(e.what());
      }
    }
    std::size_t surplus = surplus_workers_.load();
    while (surplus > 0) {
      if (surplus_workers_.compare_exchange_weak(surplus, surplus - 1)) return;
    }
  }
}

bool Runtime::enter_busy() {
  // Paired with stop_for_exit(): either this thread sees the flag, or the stop sees the count.
  busy_.fetch_add(1);
  if (!exiting_.load()) return true;
  leave_busy();
  return false;
}

void Runtime::leave_busy() {
  if (busy_.fetch_sub(1) == 1 && exiting_.load()) {
    std::lock_guard lock(quiet_mutex_);
    quiet_cv_.notify_all();
  }
}

void Runtime::stop_for_exit(ExitClock::time_point deadline) {
  if (::getpid() != owner_pid_) return;
  exiting_.store(true);
  // Idle workers leave run_one() at once; a busy one after its handler. Nothing runs again.
  io_.stop();
  std::unique_lock lock(quiet_mutex_);
  quiet_cv_.wait_until(lock, deadline, [&] { return busy_.load() == 0; });
}

void Runtime::retire_one_worker() {
  surplus_workers_.fetch_add(1);
  asio::post(io_, [] {});  // wakes a worker so that it sees the surplus
}

TaskHandle Runtime::spawn(asio::awaitable<void> task) {
  check_usable();
  auto st = std::make_shared<detail::TaskState>(asio::make_strand(io_));
  asio::co_spawn(st->strand, run_task(st, std::move(task)),
                 asio::bind_cancellation_slot(st->signal.slot(),
                                              [st](std::exception_ptr e) { st->finish(e); }));
  return TaskHandle(st);
}

// Makes the calling thread count as a thread of `rt` blocked in its block_on for as long as it
// lives, and undoes everything on every way out: the thread-locals come back, and a worker's
// replacement (started first, so that the tasks the work may depend on still run) is retired.
class Runtime::BlockOnScope {
 public:
  explicit BlockOnScope(Runtime* rt) : prev_(t_current), prev_worker_(t_worker) {
    if (prev_worker_) {
      prev_->start_worker();  // may throw: nothing has changed yet
      replaced_ = prev_;
    }
    t_current = rt;
    t_worker = false;
  }
  ~BlockOnScope() {
    t_current = prev_;
    t_worker = prev_worker_;
    if (replaced_) replaced_->retire_one_worker();
  }
  // A worker waiting for the work is idle for the exit stop: it touches nothing until woken.
  // Woken after the stop, it parks rather than go back into its handler.
  void wait_idle(const std::function<void()>& wait) {
    if (replaced_) replaced_->leave_busy();
    wait();
    if (replaced_ && !replaced_->enter_busy()) park_until_process_ends();
  }
  BlockOnScope(const BlockOnScope&) = delete;
  BlockOnScope& operator=(const BlockOnScope&) = delete;

 private:
  Runtime* prev_;
  bool prev_worker_;
  Runtime* replaced_ = nullptr;
};

void Runtime::block_on(asio::awaitable<void> work) {
  check_usable();
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
  };
  auto done = std::make_shared<Done>();
  {
    BlockOnScope scope(this);
    asio::co_spawn(asio::make_strand(io_), std::move(work), [done](std::exception_ptr e) {
      std::lock_guard lock(done->mutex);
      done->error = e;
      done->done = true;
      done->cv.notify_all();
    });
    scope.wait_idle([&] {
      std::unique_lock lock(done->mutex);
      done->cv.wait(lock, [&] { return done->done; });
    });
  }
  if (done->error) std::rethrow_exception(done->error);
}

std::size_t Runtime::blocking_threads() const {
  std::lock_guard lock(pool_mutex_);
  return pool_threads_;
}

void Runtime::submit_blocking(std::function<void()> job) {
  std::lock_guard lock(pool_mutex_);
  jobs_.push_back(std::move(job));
  if (pool_idle_ >= jobs_.size()) {
    pool_cv_.notify_one();
    return;
  }
  if (pool_threads_ >= options_.max_blocking_threads) return;  // queued for the next free thread
  try {
    std::thread([self = shared_from_this()] { self->blocking_main(); }).detach();
  } catch (...) {
    jobs_.pop_back();
    throw;
  }
  ++pool_threads_;
}

void Runtime::blocking_main() {
  ::pthread_setname_np(::pthread_self(), "vx-blocking");
  t_current = this;
  t_worker = false;
  std::unique_lock lock(pool_mutex_);
  for (;;) {
    while (jobs_.empty()) {
      ++pool_idle_;
      const bool got = pool_cv_.wait_for(lock, options_.keep_alive, [&] { return !jobs_.empty(); });
      --pool_idle_;
      if (!got) {
        --pool_threads_;
        return;
      }
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      report_failure(e.what());
    }
    {
      // What the job captured goes now; after the exit stop it stays, and so does this thread.
      BusyScope busy(*this);
      job = nullptr;
    }
    lock.lock();
  }
}

}  // namespace vx_dodo_sdk::async
