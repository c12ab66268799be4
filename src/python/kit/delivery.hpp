// The delivery thread: one plain thread that runs jobs with the interpreter lock on behalf of
// threads that must never wait for it (runtime workers and blocking-pool threads, whose frames
// belong to coroutines that cannot be unwound by CPython ending the thread at exit).
//
// Jobs run in the order they were posted. Once the interpreter has begun to exit they are
// dropped unrun. A job must clear any Python error it leaves. A job that throws is skipped and
// reported once as an Error record; the thread goes on with the next one.
//
// Log records of runtime threads take the same road, except while a blocking call is under way
// (RecordCapture): then they are kept for the blocking calls' callers, which hand them to Python
// themselves, on their own threads, before they return.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <type_traits>

#include "python/kit/gil.hpp"

namespace vx_dodo_sdk::python::kit {

void post_to_python(std::function<void()> job);

// A log record's job: kept for the callers of the blocking calls under way, else posted.
void post_record_to_python(std::function<void()> job);

// An awaitable's result: run after the records logged before it reached Python. Records a
// blocking call keeps for its caller are waited for up to the stall limit; the job always runs
// on the delivery thread.
void post_result_to_python(std::function<void()> job);

// How long a blocking call waits for the delivery thread (or another caller handing records to
// Python) while it finishes nothing; returns the previous limit. For tests.
std::chrono::milliseconds set_delivery_stall_limit(std::chrono::milliseconds limit);

// One blocking call's records. From construction to close(), every record a runtime thread logs
// is kept instead of posted; deliver() then hands them to Python on the calling thread, in the
// order they were logged, so a handler that waits for a lock this thread holds (its own lock,
// when the call is made inside its emit; the app's lock around the call) never waits for it: on
// this thread those locks are re-entrant. The delivery thread never takes them over while the
// caller is handing them on: records posted after the close are run after them.
//
// Ordering: the records kept are delivered after the records posted before the construction,
// and before any record logged after the last open window closed. The caller never runs them
// while the delivery thread is inside a job: should that thread finish nothing for the stall
// limit meanwhile (a handler there waits on this thread), the call returns and leaves them to the
// delivery thread, which runs them after that job.
// Records other runtime threads logged in the window are this caller's to deliver as well.
class RecordCapture {
 public:
  RecordCapture();  // the caller may hold the interpreter lock or not
  // Without the interpreter lock: ends the window and waits for the records posted before it.
  void close();
  // With the interpreter lock: hands the kept records to Python (records other callers' windows
  // kept before them included, so all come out in order).
  void deliver();
  // Left by an exception: closes and, unless the thread is being ended, delivers what it can
  // without waiting for anyone.
  ~RecordCapture() noexcept(false);
  RecordCapture(const RecordCapture&) = delete;
  RecordCapture& operator=(const RecordCapture&) = delete;

 private:
  std::uint64_t posted_before_ = 0;  // delivery-thread jobs posted before the window opened
  std::uint64_t mark_ = 0;           // records kept up to the close
  bool closed_ = false;
  bool delivered_ = false;
};

// A call that blocks on work run by the runtimes: f runs without the interpreter lock, and the
// records its work logged are in Python's logging when the call returns, so a program that logs
// its own steps around the call (and then perhaps exits) sees them in order, even when the call
// is made inside a log handler or while holding a lock a handler takes. The caller holds the lock.
template <class F>
decltype(auto) blocking_call(F&& f) {
  RecordCapture capture;
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    {
      AllowThreads released;
      f();
      capture.close();
    }
    capture.deliver();
  } else {
    auto result = [&] {
      AllowThreads released;
      auto r = f();
      capture.close();
      return r;
    }();
    capture.deliver();
    return result;
  }
}

}  // namespace vx_dodo_sdk::python::kit
