#include "python/kit/delivery.hpp"

#include <Python.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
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

class Delivery {
 public:
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void run() {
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
        }
      });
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

}  // namespace vx_dodo_sdk::python::kit
