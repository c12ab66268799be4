// The delivery thread: one plain thread that runs jobs with the interpreter lock on behalf of
// threads that must never wait for it (runtime workers and blocking-pool threads, whose frames
// belong to coroutines that cannot be unwound by CPython ending the thread at exit).
//
// Jobs run in the order they were posted. Once the interpreter has begun to exit they are
// dropped unrun. A job must clear any Python error it leaves. A job that throws is skipped and
// reported once as an Error record; the thread goes on with the next one.
#pragma once

#include <chrono>
#include <functional>
#include <type_traits>

#include "python/kit/gil.hpp"

namespace vx_dodo_sdk::python::kit {

void post_to_python(std::function<void()> job);

// Waits, without the interpreter lock, until every job posted before the call has run or been
// dropped: the log records that work on runtime threads has emitted so far are then in Python's
// logging. Returns at once on the delivery thread itself (the jobs behind the running one cannot
// run before it returns), once the interpreter has begun to exit, and when the delivery thread
// finishes no job for the stall limit (a callback that never returns holds it).
void wait_for_posted_jobs();

// The stall limit of wait_for_posted_jobs; returns the previous one. For tests.
std::chrono::milliseconds set_delivery_stall_limit(std::chrono::milliseconds limit);

// A call that blocks on work run by the runtimes: f runs without the interpreter lock and the call
// returns only once the records of that work have reached Python, so a program that logs its own
// steps around the call (and then perhaps exits) sees them in order. The caller holds the lock.
template <class F>
decltype(auto) blocking_call(F&& f) {
  AllowThreads released;
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    f();
    wait_for_posted_jobs();
  } else {
    auto result = f();
    wait_for_posted_jobs();
    return result;
  }
}

}  // namespace vx_dodo_sdk::python::kit
