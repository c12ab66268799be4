#include "eeg_cap/eeg_workers.hpp"

#include "async/broadcast.hpp"
#include "async/task.hpp"
#include "eeg_cap/callback_slots.hpp"
#include "eeg_cap/eeg_batch.hpp"
#include "lsl/outlet.hpp"
#include "utils/logging.hpp"
#include "vx_ble_core/runtime.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vx_dodo_sdk::eeg_cap {

namespace {

constexpr std::string_view kLogTarget = "vx_dodo_sdk::eeg_cap::data";

using Receiver = async::BroadcastReceiver<EegBatch>;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct WorkerHandle {
  std::mutex mutex;
  async::TaskHandle task;
  StopFlag stop;  // set together with the abort of `task`
  // Stopped workers that may still be inside a delivery: a new worker waits for their end.
  std::vector<async::TaskHandle> stopping;
};

WorkerHandle& callback_worker() {
  static auto* h = new WorkerHandle;
  return *h;
}
WorkerHandle& lsl_worker() {
  static auto* h = new WorkerHandle;
  return *h;
}

// Batches already waiting when a delivery job starts go with it, so a burst costs one thread hop
// per run of batches rather than one per batch; bounded so a lag report is never held back long.
constexpr std::size_t kMaxBatchesPerJob = 16;

asio::awaitable<void> run_eeg_callback_worker(Receiver rx, StopFlag stop, std::vector<async::TaskHandle> before) {
  // A worker stopped in the middle of a delivery finishes the batch in hand, and that batch is
  // older than any this worker will see: waiting for its end keeps the callback from running
  // twice at once and from seeing a batch after a newer one.
  for (const auto& t : before) co_await t.join();
  before.clear();
  auto stopped = [&stop] { return stop->load(std::memory_order_acquire); };
  std::optional<async::BroadcastRecv<EegBatch>> pending;
  for (;;) {
    // The abort ends this task at its next wait; nothing more is delivered meanwhile.
    if (stopped()) co_return;
    async::BroadcastRecv<EegBatch> r;
    if (pending) {
      r = std::move(*pending);
      pending.reset();
    } else {
      r = co_await rx.recv();
    }
    switch (r.status) {
      case async::RecvStatus::Value: {
        // Strictly one delivery at a time, in broadcast order. A lag or the end found while
        // gathering is handled after this run, so its record stays between the right batches.
        std::vector<EegBatch> run;
        run.push_back(std::move(*r.value));
        while (run.size() < kMaxBatchesPerJob) {
          auto more = rx.try_recv();
          if (more.status == async::RecvStatus::Value) {
            run.push_back(std::move(*more.value));
          } else {
            if (more.status != async::RecvStatus::Empty) pending.emplace(std::move(more));
            break;
          }
        }
        // A batch whose delivery throws is skipped; the rest of the run goes in a new job. Once
        // this worker is stopped, the job ends with the batch in hand and the rest is dropped.
        std::size_t next = 0;
        while (next < run.size() && !stopped()) {
          auto job = [&run, &next, &stopped] {
            while (next < run.size() && !stopped()) deliver_eeg_batch(std::move(run[next++]));
          };
          std::exception_ptr failure;
          try {
            co_await vx_ble_core::core_spawn_blocking(std::move(job));
          } catch (...) {
            failure = std::current_exception();
          }
          if (failure) {
            if (async::is_abort(failure)) std::rethrow_exception(failure);
            // The batch is lost; the next one is still delivered.
            VX_ERROR("AFE/EEG user callback delivery failed: {}", async::describe_failure(failure));
          }
        }
        break;
      }
      case async::RecvStatus::Lagged:
        VX_WARN("AFE/EEG user callback worker lagged by {} batches", r.lagged);
        break;
      case async::RecvStatus::Closed:
        VX_WARN("AFE/EEG user callback broadcast channel closed");
        co_return;
      case async::RecvStatus::Empty:
        break;
    }
  }
}

void push_batch(const lsl::OutletView& out, const EegBatch& batch) {
  const auto rows = batch.channels.size();
  if (rows != batch.lsl_timestamps.size()) return;
  for (std::size_t i = 0; i < rows; ++i) {
    const auto& row = batch.channels[i];
    // An undecoded row (or any row of another width) cannot form a sample of this stream.
    if (row.size() != out.channel_count) continue;
    const bool last = i + 1 == rows;
    if (out.outlet->push_sample(std::span<const float>(row), batch.lsl_timestamps[i], last) < 0) return;
  }
}

asio::awaitable<void> run_eeg_lsl_worker(Receiver rx) {
  for (;;) {
    auto r = co_await rx.recv();
    switch (r.status) {
      case async::RecvStatus::Value:
        if (auto out = lsl::active_outlet()) push_batch(*out, *r.value);
        break;
      case async::RecvStatus::Lagged:
        VX_WARN("AFE/EEG LSL worker lagged by {} batches", r.lagged);
        break;
      case async::RecvStatus::Closed:
        VX_WARN("AFE/EEG LSL broadcast channel closed");
        co_return;
      case async::RecvStatus::Empty:
        break;
    }
  }
}

enum class Switched : std::uint8_t { Nothing, Started, Stopped, StartFailed };

// `start(receiver, stop flag, stopped workers still running)` makes the worker's body.
template <class Start>
Switched switch_worker(WorkerHandle& h, bool enabled, Start start, std::string& failure) {
  Switched what = Switched::Nothing;
  std::lock_guard lock(h.mutex);
  // A worker that has ended by itself is no worker: the handle never keeps a dead task.
  if (h.task && h.task.is_finished()) {
    h.task = async::TaskHandle{};
    h.stop.reset();
  }
  std::erase_if(h.stopping, [](const async::TaskHandle& t) { return t.is_finished(); });
  if (enabled && !h.task) {
    try {
      auto stop = std::make_shared<std::atomic<bool>>(false);
      // Subscribed here, before the batch that caused the start is sent.
      h.task = vx_ble_core::core_spawn(start(eeg_broadcast().subscribe(), stop, h.stopping));
      h.stop = std::move(stop);
      what = Switched::Started;
    } catch (const std::exception& e) {
      failure = e.what();
      what = Switched::StartFailed;
    }
  } else if (!enabled && h.task) {
    // The flag ends a delivery job after the batch in hand; the abort ends the task once the job
    // has returned, or at once when it is waiting for a batch.
    if (h.stop) h.stop->store(true, std::memory_order_release);
    h.task.abort();
    h.stopping.push_back(std::exchange(h.task, async::TaskHandle{}));
    h.stop.reset();
    what = Switched::Stopped;
  }
  return what;
}

}  // namespace

void switch_eeg_callback_worker(bool enabled) {
  std::string failure;
  switch (switch_worker(callback_worker(), enabled, &run_eeg_callback_worker, failure)) {
    case Switched::Started: VX_INFO("AFE/EEG user callback worker started"); break;
    case Switched::Stopped: VX_INFO("AFE/EEG user callback worker stopped"); break;
    case Switched::StartFailed: VX_ERROR("AFE/EEG user callback worker cannot start: {}", failure); break;
    case Switched::Nothing: break;
  }
}

void switch_eeg_lsl_worker(bool enabled) {
  std::string failure;
  // The LSL worker pushes in its own frame, with no job to outlive an abort.
  auto start = [](Receiver rx, StopFlag, const std::vector<async::TaskHandle>&) {
    return run_eeg_lsl_worker(std::move(rx));
  };
  switch (switch_worker(lsl_worker(), enabled, start, failure)) {
    case Switched::Started: VX_INFO("AFE/EEG LSL worker started"); break;
    case Switched::Stopped: VX_INFO("AFE/EEG LSL worker stopped"); break;
    case Switched::StartFailed: VX_ERROR("AFE/EEG LSL worker cannot start: {}", failure); break;
    case Switched::Nothing: break;
  }
}

bool lsl_outlet_present() { return lsl::lsl_outlet_present(); }

bool eeg_callback_worker_running() {
  std::lock_guard lock(callback_worker().mutex);
  return static_cast<bool>(callback_worker().task);
}

bool eeg_lsl_worker_running() {
  std::lock_guard lock(lsl_worker().mutex);
  return static_cast<bool>(lsl_worker().task);
}

}  // namespace vx_dodo_sdk::eeg_cap
