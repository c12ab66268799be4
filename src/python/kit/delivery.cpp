#include "python/kit/delivery.hpp"

#include <Python.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "python/kit/gil.hpp"
#include "utils/logging.hpp"

namespace vx_dodo_sdk::python::kit {

namespace {

constexpr std::string_view kLogTarget = "vx_dodo_sdk::python::kit";

// Set on the delivery thread: a wait for posted jobs made from a job it runs would wait for itself.
thread_local bool t_on_delivery_thread = false;

std::atomic<std::chrono::milliseconds::rep> g_stall_limit_ms{5000};

class Delivery {
 public:
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      ++posted_;
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    cv_.notify_one();
  }

  void wait_for_posted() {
    if (t_on_delivery_thread) return;
    std::unique_lock lock(mutex_);
    const std::uint64_t mark = posted_;
    if (done_.load() >= mark) return;
    ++waiters_;
    // Progress, not time, decides: a busy machine delays each job but the count keeps moving; only
    // a job that holds the thread for the whole stall limit ends the wait early.
    std::uint64_t seen = done_.load();
    auto last_progress = std::chrono::steady_clock::now();
    while (done_.load() < mark && !interpreter_exiting()) {
      done_cv_.wait_for(lock, std::chrono::milliseconds(20));
      const auto now = std::chrono::steady_clock::now();
      if (const std::uint64_t d = done_.load(); d != seen) {
        seen = d;
        last_progress = now;
      } else if (now - last_progress >= std::chrono::milliseconds(g_stall_limit_ms.load())) {
        break;
      }
    }
    --waiters_;
  }

 private:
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
    t_on_delivery_thread = true;
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        batch.swap(jobs_);
      }
      // Once the interpreter exits, jobs are dropped: the references they would release, the
      // futures they would resolve and the loggers they would feed belong to an interpreter that
      // is going away.
      std::vector<std::string> failures;
      std::size_t handled = 0;
      with_gil([&] {
        for (auto& job : batch) {
          // A throwing job (an allocation failure while it formats or caches something) costs
          // that job only: this thread must go on, the process must not end.
          try {
            job();
          } catch (const std::exception& e) {
            note_failure(failures, e.what());
          } catch (...) {
            if (async::forced_unwind_in_flight()) throw;  // the interpreter is ending this thread
            note_failure(failures, "unknown error");
          }
          if (PyErr_Occurred()) PyErr_Clear();
          ++handled;
          note_done(1);
        }
      });
      // Dropped unrun at exit: done all the same for anyone waiting.
      if (handled < batch.size()) note_done(batch.size() - handled);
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

  static void note_failure(std::vector<std::string>& failures, const char* what) noexcept {
    try {
      failures.emplace_back(what);
    } catch (...) {
      // Out of memory even for the text: the job was skipped all the same.
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
  std::uint64_t posted_ = 0;  // guarded by mutex_
  std::atomic<std::uint64_t> done_{0};
  std::atomic<int> waiters_{0};  // changed under mutex_
  std::condition_variable done_cv_;
};

Delivery& delivery() {
  // A child process after fork() has no delivery thread, and the parent's lock may have been
  // held at the fork: it starts over with a fresh one (the old one is left behind, unused).
  static std::atomic<Delivery*> d{nullptr};
  static std::atomic<pid_t> owner{0};
  Delivery* cur = d.load();
  if (!cur || owner.load() != ::getpid()) {
    auto* fresh = new Delivery;
    if (d.compare_exchange_strong(cur, fresh)) {
      owner.store(::getpid());
      return *fresh;
    }
    delete fresh;
    cur = d.load();
  }
  return *cur;
}

}  // namespace

void post_to_python(std::function<void()> job) { delivery().post(std::move(job)); }

void wait_for_posted_jobs() { delivery().wait_for_posted(); }

std::chrono::milliseconds set_delivery_stall_limit(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(g_stall_limit_ms.exchange(limit.count()));
}

}  // namespace vx_dodo_sdk::python::kit
