// The background runtime and the spawn rule through which the whole SDK starts its work.
//
// Spawn rule: a task or blocking job started from a thread that belongs to a runtime (one of
// its workers, its blocking-pool threads, or a thread blocked in its block_on) goes to that
// runtime; from any other thread it goes to the background runtime, built on first need.
// Work started inside a Python awaitable therefore lands on the awaitable runtime, work
// started from a plain Python thread on the background one.
#pragma once

#include "async/runtime.hpp"
#include "async/task.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace vx_ble_core {

using vx_dodo_sdk::async::Runtime;
using vx_dodo_sdk::async::TaskHandle;

// The background runtime, built on first use and never shut down. A failed build is final:
// this and every later call throws the build error.
std::shared_ptr<Runtime> core_runtime();
// Whether the background runtime has been built (tests: a program that only uses awaitables
// never builds it).
bool core_runtime_built();

// The runtime of every Python awaitable's work, built when the first awaitable starts.
std::shared_ptr<Runtime> awaitable_runtime();

// Starts `task` by the spawn rule.
TaskHandle core_spawn(asio::awaitable<void> task);

// Plain start on the runtime of the calling thread; throws std::logic_error from a thread
// that belongs to no runtime.
TaskHandle spawn_on_current(asio::awaitable<void> task);

// Runs `job` on the blocking pool chosen by the spawn rule and waits for it; a job that
// throws ends the awaiting task with "spawn_blocking failed: ...". An abort of the awaiting
// task takes effect once the job has ended, so the job may use the task's locals by reference.
template <class F>
auto core_spawn_blocking(F job) -> asio::awaitable<std::invoke_result_t<F&>> {
  Runtime* rt = Runtime::current();
  std::shared_ptr<Runtime> keep;
  if (!rt) {
    keep = core_runtime();
    rt = keep.get();
  }
  return rt->spawn_blocking(std::move(job));
}

// Blocks the calling thread until `work` completes and returns its output: in place on the
// runtime of a runtime thread, on the background runtime otherwise. Whatever the caller holds
// (the interpreter lock included) stays held.
template <class T>
T core_block_on(asio::awaitable<T> work) {
  if (Runtime* rt = Runtime::current()) return rt->block_on(std::move(work));
  return core_runtime()->block_on(std::move(work));
}

}  // namespace vx_ble_core
