#include "python/kit/delivery.hpp"

#include <Python.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "python/kit/error.hpp"
#include "python/kit/gil.hpp"
#include "utils/logging.hpp"

namespace vx_dodo_sdk::python::kit {

namespace {

constexpr std::string_view kLogTarget = "vx_dodo_sdk::python::kit";

// Set on the delivery thread: a wait for posted jobs made from a job it runs would wait for itself.
thread_local bool t_on_delivery_thread = false;
// How many kept records this thread is handing to Python now (nested when a handler of one makes
// a blocking call in turn).
thread_local int t_delivering = 0;

// Short: a wait that ends here only costs the order of records no longer moving (a handler on the
// delivery thread waits for the caller), never a record.
std::atomic<std::chrono::milliseconds::rep> g_stall_limit_ms{250};

class Delivery {
 public:
  explicit Delivery(pid_t owner) : owner_(owner) {}
  pid_t owner() const { return owner_; }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      push_locked({std::move(job), 0});
    }
    cv_.notify_one();
  }

  void post_record(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (open_windows_ == 0) {
        push_locked({std::move(job), 0});
      } else {
        kept_.push_back({std::move(job), period_posted_});
        ++kept_total_;
        return;
      }
    }
    cv_.notify_one();
  }

  // An awaitable's result must not overtake the records its work logged. While a blocking call
  // keeps records for its caller, the result is kept behind them: whoever hands them on posts it
  // once they have run. Should that take longer than the stall limit (a long call, or a caller
  // whose handler waits for the very thread that awaits), the delivery thread posts it without
  // them: order is given up, never progress.
  void post_result(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (open_windows_ == 0 || kept_done_ == kept_total_) {
        push_locked({std::move(job), 0});
      } else {
        auto held = std::make_shared<HeldResult>(std::move(job));
        kept_.push_back({[this, held] { release_held(held); }, period_posted_});
        ++kept_total_;
        held_.push_back({std::chrono::steady_clock::now() + stall_limit(), std::move(held)});
        // Its deadline is the delivery thread's to keep, even when nothing was posted before.
        start_locked();
        // The delivery thread may be waiting with no deadline.
        if (held_.size() > 1) return;
      }
    }
    cv_.notify_one();
  }

  std::uint64_t open_window() {
    std::lock_guard lock(mutex_);
    // Records are kept from now until no window is open, posted only outside such a period.
    if (open_windows_++ == 0) period_posted_ = posted_;
    return posted_;
  }

  // Returns the count of records kept up to now: what the closing caller owes.
  std::uint64_t close_window() {
    bool barrier = false;
    std::uint64_t mark;
    {
      std::lock_guard lock(mutex_);
      --open_windows_;
      mark = kept_total_;
      owed_ = std::max(owed_, mark);
      // Records posted from now on must not reach Python before the kept ones: the delivery
      // thread waits here until the callers have handed those on.
      if (open_windows_ == 0 && kept_done_ < kept_total_) {
        push_locked({{}, kept_total_});
        barrier = true;
      }
    }
    if (barrier) cv_.notify_one();
    return mark;
  }

  // Waits, without the interpreter lock, until the jobs posted before `mark` have run or been
  // dropped. Returns at once on the delivery thread itself (the jobs behind the running one
  // cannot run before it returns) and while this thread hands kept records on (the delivery
  // thread may wait for those at a barrier), once the interpreter has begun to exit, and when the
  // delivery thread finishes no job for the stall limit (a handler there waits for this thread).
  void wait_for_posted(std::uint64_t mark) {
    if (t_on_delivery_thread || t_delivering > 0) return;
    std::unique_lock lock(mutex_);
    if (done_.load() >= mark) return;
    ++waiters_;
    // Progress, not time, decides: a busy machine delays each job but the count keeps moving.
    std::uint64_t seen = done_.load();
    auto last_progress = std::chrono::steady_clock::now();
    while (done_.load() < mark && !interpreter_exiting()) {
      done_cv_.wait_for(lock, std::chrono::milliseconds(20));
      const auto now = std::chrono::steady_clock::now();
      if (const std::uint64_t d = done_.load(); d != seen) {
        seen = d;
        last_progress = now;
      } else if (now - last_progress >= stall_limit()) {
        break;
      }
    }
    --waiters_;
  }

  // With the interpreter lock: runs kept records, oldest first, one thread at a time (records of
  // one source stay in order), until those up to `mark` have run. Another thread handing records
  // on is waited for (without the interpreter lock) while it makes progress, unless !may_wait;
  // whatever is left is then its to run: every caller runs what all closed windows kept.
  //
  // Never while the delivery thread is inside a job: a handler there may hold its own lock while
  // it waits for a lock this thread holds, and this thread would then wait for the handler's lock
  // in turn. A delivery thread busy for the stall limit leaves the records to it: they follow,
  // in order, once its job is over.
  void deliver_kept(std::uint64_t mark, bool may_wait) {
    const auto me = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    std::uint64_t seen = kept_done_ + done_.load();
    auto last_progress = std::chrono::steady_clock::now();
    for (;;) {
      const bool mine = deliverer_ == me || deliverer_ == std::thread::id{};
      // Records taken by outer frames of this very thread are as good as done for this one.
      if ((deliverer_ == me ? kept_taken_ : kept_done_) >= mark && (!mine || kept_taken_ >= owed_)) return;
      // A kept record follows the records posted before its period of open windows began. The
      // caller that kept it waited for those at its close, but another caller may reach it
      // first: it lets the delivery thread run them (unless inside a handler of its own, which
      // the delivery thread may be waiting for).
      const bool posted_first = !t_on_delivery_thread && t_delivering == 0 && !kept_.empty() &&
                                kept_.front().after > done_.load();
      const bool delivery_busy = (in_job_ || posted_first) && !t_on_delivery_thread;
      // Two exceptions escaped handlers here (a second Ctrl-C, most likely): this call runs no
      // more of the app's code. The rest go to the delivery thread, ahead of what the runtime
      // threads log later.
      if (CallFrame::innermost_stopped()) {
        if (mine && kept_taken_ < owed_) leave_to_delivery_locked();
        return;
      }
      if (mine && kept_taken_ < owed_ && !delivery_busy) {
        auto job = std::move(kept_.front().run);
        kept_.pop_front();
        ++kept_taken_;
        const auto outer = std::exchange(deliverer_, me);
        lock.unlock();
        run_kept(job);
        lock.lock();
        ++kept_done_;
        deliverer_ = outer;
        seen = kept_done_ + done_.load();
        last_progress = std::chrono::steady_clock::now();
        if (kept_waiters_ > 0) kept_cv_.notify_all();
        continue;
      }
      // Another caller's handler that is stuck runs the rest when it comes back; a stuck delivery
      // thread is handed them.
      if (!may_wait || interpreter_exiting()) {
        if (mine && delivery_busy) leave_to_delivery_locked();
        return;
      }
      if (const std::uint64_t p = kept_done_ + done_.load(); p != seen) {
        seen = p;
        last_progress = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_progress >= stall_limit()) {
        if (mine && delivery_busy) leave_to_delivery_locked();
        return;
      }
      ++kept_waiters_;
      lock.unlock();
      {
        AllowThreads released;
        std::unique_lock wait_lock(mutex_);
        kept_cv_.wait_for(wait_lock, std::chrono::milliseconds(20));
      }
      lock.lock();
      --kept_waiters_;
    }
  }

 private:
  struct Job {
    std::function<void()> run;
    std::uint64_t barrier;  // non-zero: wait until this many kept records have run
  };

  // A result kept behind records: posted once, by whichever comes first, the hand-over reaching it
  // or its deadline.
  struct HeldResult {
    explicit HeldResult(std::function<void()> j) : job(std::move(j)) {}
    std::atomic<bool> posted{false};
    std::function<void()> job;
  };
  struct Deadline {
    std::chrono::steady_clock::time_point due;
    std::shared_ptr<HeldResult> held;
  };

  // Runs no Python: on a caller's thread that is handing records on, the result goes to the
  // delivery thread all the same, behind the records it followed.
  void release_held(const std::shared_ptr<HeldResult>& held) {
    if (!held->posted.exchange(true)) post(std::move(held->job));
  }

  // With mutex_, on the delivery thread: posts the results whose deadline has come, and forgets
  // those posted already.
  void release_due_locked(std::chrono::steady_clock::time_point now) {
    while (!held_.empty() && (held_.front().held->posted.load() || held_.front().due <= now)) {
      auto held = std::move(held_.front().held);
      held_.pop_front();
      if (!held->posted.exchange(true)) push_locked({std::move(held->job), 0});
    }
  }

  static std::chrono::milliseconds stall_limit() { return std::chrono::milliseconds(g_stall_limit_ms.load()); }

  void push_locked(Job job) {
    jobs_.push_back(std::move(job));
    ++posted_;
    start_locked();
  }

  void start_locked() {
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
  }

  // One kept record, with the interpreter lock held by this thread: as the delivery thread runs
  // a job, leaving this thread's pending exception (if any) as it was. An exception that escapes
  // the job is the module call's to raise, when it runs on a caller's thread.
  static void run_kept(std::function<void()>& job) {
    PyObject *et = nullptr, *ev = nullptr, *etb = nullptr;
    PyErr_Fetch(&et, &ev, &etb);
    ++t_delivering;
    std::vector<std::string> failures;
    try {
      job();
    } catch (const std::exception& e) {
      note_failure(failures, e.what());
    } catch (...) {
      if (async::forced_unwind_in_flight()) throw;
      note_failure(failures, "unknown error");
    }
    --t_delivering;
    if (PyErr_Occurred() && !keep_escaped_error()) PyErr_Clear();
    // What the job captured goes here; it holds no Python reference of its own.
    job = nullptr;
    for (const auto& what : failures) VX_ERROR("A job handed to Python failed and was skipped: {}", what);
    PyErr_Restore(et, ev, etb);
  }

  // With mutex_: the caller could not hand its records on (this thread was stuck in a job, most
  // likely in a handler waiting for that caller): they are this thread's to run, after that job
  // and before anything posted later.
  void leave_to_delivery_locked() {
    left_ = std::max(left_, owed_);
    push_locked({{}, owed_});
    cv_.notify_one();
    // It may be waiting at the barrier of the last close already.
    if (kept_waiters_ > 0) kept_cv_.notify_all();
  }

  // Without the interpreter lock, on the delivery thread: waits while the callers hand kept
  // records on and make progress, and runs those they left to it.
  void wait_at_barrier(std::uint64_t mark) {
    std::unique_lock lock(mutex_);
    std::uint64_t seen = kept_done_;
    auto last_progress = std::chrono::steady_clock::now();
    ++kept_waiters_;
    while (kept_done_ < mark && !interpreter_exiting()) {
      if (deliverer_ == std::thread::id{} && kept_taken_ < left_ && !kept_.empty()) {
        auto job = std::move(kept_.front().run);
        kept_.pop_front();
        ++kept_taken_;
        deliverer_ = std::this_thread::get_id();
        lock.unlock();
        if (!with_gil([&] { run_kept(job); })) job = nullptr;  // dropped at exit
        lock.lock();
        ++kept_done_;
        deliverer_ = std::thread::id{};
        seen = kept_done_;
        last_progress = std::chrono::steady_clock::now();
        kept_cv_.notify_all();
        continue;
      }
      kept_cv_.wait_for(lock, std::chrono::milliseconds(20));
      const auto now = std::chrono::steady_clock::now();
      if (kept_done_ != seen) {
        seen = kept_done_;
        last_progress = now;
      } else if (now - last_progress >= stall_limit()) {
        break;
      }
    }
    --kept_waiters_;
  }

  // One more job has run or been dropped; a waiter is woken under the lock, so it cannot miss it
  // between reading the count and starting to wait.
  void note_done(std::uint64_t n) {
    done_.fetch_add(n);
    if (waiters_.load() > 0) {
      { std::lock_guard lock(mutex_); }
      done_cv_.notify_all();
    }
  }

  void run() {
    // Started by whichever thread posted first; its own name tells it apart in a debugger or top.
    ::pthread_setname_np(::pthread_self(), "vx-delivery");
    t_on_delivery_thread = true;
    for (;;) {
      std::deque<Job> batch;
      {
        std::unique_lock lock(mutex_);
        for (;;) {
          release_due_locked(std::chrono::steady_clock::now());
          if (!jobs_.empty()) break;
          if (held_.empty()) {
            cv_.wait(lock);
          } else {
            cv_.wait_until(lock, held_.front().due);
          }
        }
        batch.swap(jobs_);
      }
      std::vector<std::string> failures;
      for (std::size_t i = 0; i < batch.size();) {
        if (batch[i].barrier != 0) {
          wait_at_barrier(batch[i].barrier);
          note_done(1);
          ++i;
          continue;
        }
        std::size_t end = i;
        while (end < batch.size() && batch[end].barrier == 0) ++end;
        run_jobs(batch, i, end, failures);
        i = end;
      }
      // The jobs (and what they captured) go away here, without the interpreter lock; they hold
      // no Python references of their own.
      batch.clear();
      // Each failure is told once, here on this thread and outside the batch, so a report that
      // fails in turn is not posted back into the queue.
      for (const auto& what : failures) {
        try {
          VX_ERROR("A job handed to Python failed and was skipped: {}", what);
        } catch (...) {
          if (async::forced_unwind_in_flight()) throw;
        }
      }
    }
  }

  // With the interpreter lock, on the delivery thread, before each job: no job starts while a
  // caller hands kept records on (the two would run handlers at once, each perhaps holding a
  // lock the other waits for). Waits without the interpreter lock while that caller makes
  // progress.
  void enter_job() {
    std::unique_lock lock(mutex_);
    if (deliverer_ != std::thread::id{}) {
      ++kept_waiters_;
      lock.unlock();
      {
        AllowThreads released;
        std::unique_lock wait_lock(mutex_);
        std::uint64_t seen = kept_done_;
        auto last_progress = std::chrono::steady_clock::now();
        while (deliverer_ != std::thread::id{} && !interpreter_exiting()) {
          kept_cv_.wait_for(wait_lock, std::chrono::milliseconds(20));
          if (kept_done_ != seen) {
            seen = kept_done_;
            last_progress = std::chrono::steady_clock::now();
          } else if (std::chrono::steady_clock::now() - last_progress >= stall_limit()) {
            break;
          }
        }
      }
      lock.lock();
      --kept_waiters_;
    }
    in_job_ = true;
  }

  void leave_job() {
    std::lock_guard lock(mutex_);
    in_job_ = false;
    if (kept_waiters_ > 0) kept_cv_.notify_all();
  }

  // Runs jobs [begin, end) of a batch under one taking of the interpreter lock.
  void run_jobs(std::deque<Job>& batch, std::size_t begin, std::size_t end, std::vector<std::string>& failures) {
    // Once the interpreter exits, jobs are dropped: the references they would release, the
    // futures they would resolve and the loggers they would feed belong to an interpreter that
    // is going away.
    std::size_t handled = 0;
    with_gil([&] {
      for (std::size_t i = begin; i < end; ++i) {
        // A throwing job (an allocation failure while it formats or caches something) costs
        // that job only: this thread must go on, the process must not end.
        enter_job();
        try {
          batch[i].run();
        } catch (const std::exception& e) {
          note_failure(failures, e.what());
        } catch (...) {
          if (async::forced_unwind_in_flight()) {  // the interpreter is ending this thread
            leave_job();
            throw;
          }
          note_failure(failures, "unknown error");
        }
        leave_job();
        if (PyErr_Occurred()) PyErr_Clear();
        ++handled;
        note_done(1);
      }
    });
    // Dropped unrun at exit: done all the same for anyone waiting.
    if (handled < end - begin) note_done(end - begin - handled);
  }

  static void note_failure(std::vector<std::string>& failures, const char* what) noexcept {
    try {
      failures.emplace_back(what);
    } catch (...) {
      // Out of memory even for the text: the job was skipped all the same.
    }
  }

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool started_ = false;
  std::uint64_t posted_ = 0;  // guarded by mutex_
  std::atomic<std::uint64_t> done_{0};
  std::atomic<int> waiters_{0};  // changed under mutex_
  std::condition_variable done_cv_;

  // Records kept for the blocking calls' callers; all guarded by mutex_.
  int open_windows_ = 0;
  struct Kept {
    std::function<void()> run;
    std::uint64_t after;  // the jobs posted before its period of open windows began
  };
  std::deque<Kept> kept_;
  std::uint64_t period_posted_ = 0;
  std::uint64_t kept_total_ = 0;  // ever kept
  std::uint64_t kept_taken_ = 0;  // taken by a thread to run
  std::uint64_t kept_done_ = 0;   // run
  std::uint64_t owed_ = 0;        // kept up to the latest close: what the callers run
  std::uint64_t left_ = 0;        // kept records the callers left to the delivery thread
  std::thread::id deliverer_{};   // the thread running kept records now, if any
  bool in_job_ = false;           // the delivery thread is running a job
  int kept_waiters_ = 0;
  std::condition_variable kept_cv_;
  std::deque<Deadline> held_;  // results kept behind records, oldest first
};

Delivery& delivery() {
  // A child process after fork() has no delivery thread, and the parent's lock may have been
  // held at the fork: it starts over with a fresh one (the old one is left behind, unused). The
  // process a Delivery belongs to is part of it, so a thread that meets one made a moment ago
  // by another thread of this process takes it; two delivery threads would run handlers at once.
  static std::atomic<Delivery*> d{nullptr};
  const pid_t me = ::getpid();
  Delivery* cur = d.load();
  while (!cur || cur->owner() != me) {
    auto* fresh = new Delivery(me);
    if (d.compare_exchange_strong(cur, fresh)) return *fresh;
    delete fresh;  // cur is now the one another thread put there
  }
  return *cur;
}

}  // namespace

void post_to_python(std::function<void()> job) { delivery().post(std::move(job)); }

void post_record_to_python(std::function<void()> job) { delivery().post_record(std::move(job)); }

void post_result_to_python(std::function<void()> job) { delivery().post_result(std::move(job)); }

std::chrono::milliseconds set_delivery_stall_limit(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(g_stall_limit_ms.exchange(limit.count()));
}

RecordCapture::RecordCapture() : posted_before_(delivery().open_window()) {}

void RecordCapture::close() {
  mark_ = delivery().close_window();
  closed_ = true;
  delivery().wait_for_posted(posted_before_);
}

void RecordCapture::deliver() {
  delivered_ = true;
  delivery().deliver_kept(mark_, /*may_wait=*/true);
}

RecordCapture::~RecordCapture() noexcept(false) {
  if (!closed_) {
    mark_ = delivery().close_window();
    closed_ = true;
  }
  // The thread being ended holds no interpreter lock; what it kept goes to whoever runs next.
  if (delivered_ || async::forced_unwind_in_flight()) return;
  delivered_ = true;
  delivery().deliver_kept(mark_, /*may_wait=*/false);
}

}  // namespace vx_dodo_sdk::python::kit
