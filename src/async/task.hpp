// Handles of tasks started on a Runtime. Dropping a handle detaches its task (it runs on to
// its end); keeping it allows an abort or a wait for the end. An abort is a request: the task
// is cancelled at its next suspension point (a timer, a socket, a channel, a lock), or before
// its first step when it has not started yet; its frame is then destroyed, which releases
// whatever it held.
#pragma once

#include "async/wait_list.hpp"

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace vx_dodo_sdk::async {

enum class TaskOutcome : std::uint8_t { Running, Completed, Cancelled, Failed };

namespace detail {
struct TaskState {
  using Strand = asio::strand<asio::io_context::executor_type>;
  explicit TaskState(Strand s) : strand(std::move(s)) {}

  Strand strand;
  asio::cancellation_signal signal;  // emitted on `strand` only
  std::atomic<bool> abort_requested{false};

  std::mutex mutex;
  std::condition_variable ended;
  TaskOutcome outcome = TaskOutcome::Running;
  std::string failure;
  WaitList joiners;

  void finish(std::exception_ptr e);
};
}  // namespace detail

// Whether `e` is what an aborted suspension point throws: system_error(operation_aborted).
bool is_abort(const std::exception_ptr& e);

// The text of a task's failure: what() of a std::exception, else "unknown error".
std::string describe_failure(const std::exception_ptr& e);

class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> s) : s_(std::move(s)) {}

  explicit operator bool() const { return s_ != nullptr; }
  // Requests cancellation; does nothing once the task has ended.
  void abort() const;
  bool is_finished() const;
  TaskOutcome outcome() const;
  // The failure text of a task that ended with an error.
  std::string failure() const;
  // Waits for the end of the task (cancellable: abandoning the wait leaves the task alone).
  asio::awaitable<TaskOutcome> join() const;
  // Blocks the calling thread until the task ends. Not for runtime threads of the same runtime
  // unless others can still run it.
  TaskOutcome wait() const;
  // Like wait(), giving up after `timeout`; Running when the task has not ended by then.
  TaskOutcome wait_for(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<detail::TaskState> s_;
};

}  // namespace vx_dodo_sdk::async
