#include "python/kit/delivery.hpp"

#include <Python.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "python/kit/gil.hpp"

namespace vx_dodo_sdk::python::kit {

namespace {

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
      with_gil([&] {
        for (auto& job : batch) {
          job();
          if (PyErr_Occurred()) PyErr_Clear();
        }
      });
      // The jobs (and what they captured) go away here, without the interpreter lock; they hold
      // no Python references of their own.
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
