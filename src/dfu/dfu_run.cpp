/*
 * Runs one transfer from start to end around a DfuManager shared behind an async mutex. run_dfu
 * loads the image and spawns a read loop that feeds link messages to handle_ota_response, plus an
 * optional watcher that logs timing. It then sends OTA_START and waits on the state channel, a
 * one-shot termination signal and an inactivity deadline. It stops on Success or Error, on
 * termination, or when the deadline passes outside the waiting states. Outgoing frames go through
 * a bounded queue drained by a separate sender task, BusyTarget allows one claim per key in a
 * process-wide set, and TaskCount tracks live tasks for dfu_tasks_running.
 */
#include "dfu/dfu_run.hpp"

#include "async/mpsc.hpp"
#include "async/oneshot.hpp"
#include "async/select.hpp"
#include "async/time.hpp"
#include "proto/eeg_cap/json.hpp"
#include "utils/logging.hpp"
#include "vx_ble_core/runtime.hpp"

#include <atomic>
#include <mutex>
#include <set>

namespace vx_dodo_sdk::dfu {
namespace {
constexpr std::string_view kLogTarget = "vx_dodo_sdk::dfu::dfu_manager";

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The inactivity limit is 60 s until set_dfu_inactivity_timeout changes it. Each run reads it once
// at its start, so a change affects only later runs.
std::atomic<std::int64_t> g_inactivity_ms{60000};
std::atomic<std::size_t> g_tasks_running{0};

struct TaskCount {
  // Counts one live task from construction to destruction; copying is disabled so the count cannot
  // be doubled.
  TaskCount() { g_tasks_running.fetch_add(1); }
  ~TaskCount() { g_tasks_running.fetch_sub(1); }
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;
};

// Frames queued but not yet written. The cap asks for one chunk at a time, so this only
// fills when the link is stuck; a frame that does not fit is dropped like a failed write.
constexpr std::size_t kFrameQueueCapacity = 1024;

struct BusyRegistry {
  std::mutex mutex;
  std::set<std::string> keys;
};
BusyRegistry& busy_registry() {
  static auto* r = new BusyRegistry;
  return *r;
}

// When the cap last answered; the run's timer looks at it when it fires.
struct Activity {
  // Holds the raw tick count so it fits in an atomic: the read loop writes it and the run's loop
  // reads it from another task.
  std::atomic<Clock::rep> last{Clock::now().time_since_epoch().count()};
  void touch() { last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point at() const { return Clock::time_point(Clock::duration(last.load(std::memory_order_relaxed))); }
};

bool restarts_timer(pb::OtaState s) {
  // Only states whose numeric value lies in 1..4 count as the cap answering; any other leaves the
  // deadline unchanged.
  const auto v = static_cast<std::int32_t>(s);
  return v >= 1 && v <= 4;
}

asio::awaitable<void> run_dfu_read_loop(SharedDfuManager manager, MessageSource source,
                                        std::shared_ptr<Activity> activity) {
  namespace ec = proto::eeg_cap;
  VX_DEBUG("Starting read");
  for (;;) {
    auto item = co_await source.next();
    if (item.status == async::RecvStatus::Closed) {
      // The link has ended: nothing more will come. A cap that reboots may close it as it goes,
      // so only the states in which it should still be talking end as an error.
      auto m = co_await manager->lock();
      const DfuState s = m->get_state();
      if (dfu_state_keeps_link_waiting(s)) {
        VX_ERROR("DFU 连接已断开，状态: {}", dfu_state_name(s));
        m->set_state(DfuState::Error);
      } else {
        VX_WARN("DFU 连接已断开，状态: {}", dfu_state_name(s));
      }
      // Termination fires in every exit path of this loop, so the run never waits on a read loop
      // that has ended.
      m->fire_termination();
      break;
    }
    if (item.status == async::RecvStatus::Lagged) {
      // A lag means notifications were lost, so the data stream can no longer be followed and the
      // transfer ends as an error.
      VX_ERROR("解析消息失败: Lagged({})", item.lagged);
      auto m = co_await manager->lock();
      m->set_state(DfuState::Error);
      m->fire_termination();
      break;
    }
    if (!item.has_value()) continue;
    const ec::EegCapMessage& msg = item->message;
    const pb::OtaConfigResp* resp = nullptr;
    std::string json;
    if (const auto* main = msg.mcu2app()) {
      // Rendered only when someone reads it: the answer to every chunk passes here.
      if (!main->ota_resp || log::enabled(log::Level::Debug)) {
        auto j = ec::main_app_to_json(*main);
        json = j.has_value() ? std::move(*j) : std::string();
      }
      VX_DEBUG("收到 DFU 消息: {}", json);
      if (main->ota_resp) resp = &*main->ota_resp;
    } else if (const auto* ble = msg.ble2app()) {
      // A radio-module message without an OTA response is rendered only for the info log below.
      if (ble->ota_resp) {
        resp = &*ble->ota_resp;
      } else {
        auto j = ec::ble_app_to_json(*ble);
        json = j.has_value() ? *j : std::string();
      }
    } else {
      VX_WARN("收到非 DFU 消息，跳过处理");
      continue;
    }
    auto m = co_await manager->lock();
    if (!resp) {
      VX_INFO("recv: {}", json);
      continue;
    }
    // Activity is recorded before the response is handled, so the next deadline the run computes
    // counts from this answer.
    if (restarts_timer(resp->state)) activity->touch();
    auto handled = m->handle_ota_response(*resp);
    if (!handled) {
      VX_ERROR("处理 DFU 响应失败: {}", handled.error());
      m->set_state(DfuState::Error);
      m->fire_termination();
      break;
    }
    // The read loop stops itself on Success; the run sees the same state on its channel and
    // finishes.
    if (m->get_state() == DfuState::Success) {
      VX_DEBUG("状态为 Success，终止消息流处理");
      m->fire_termination();
      break;
    }
  }
  VX_DEBUG("Read completed");
}

asio::awaitable<void> watch_dfu_state(async::WatchReceiver<DfuState> rx, Clock::time_point start) {
  for (;;) {
    // A closed channel ends the watcher. TransferFinished logs the elapsed seconds since the run
    // began, and Success or Error ends the watch.
    if (!co_await rx.changed()) co_return;
    const DfuState s = rx.borrow_and_update();
    if (s == DfuState::TransferFinished) {
      VX_INFO("DFU 传输完成！");
      const auto now = Clock::now();
      const float secs = now < start ? 0.0f : std::chrono::duration<float>(now - start).count();
      VX_INFO("DFU 总耗时: {:.1f} 秒", secs);
    } else if (s == DfuState::Success || s == DfuState::Error) {
      co_return;
    }
  }
}

// Each write is awaited before the next frame is taken, so frames reach the link in queue order.
// The task ends once every sender is gone.
asio::awaitable<void> run_frame_sender(async::MpscReceiver<Bytes> rx, FrameWriter writer) {
  for (;;) {
    auto frame = co_await rx.recv();
    if (!frame) co_return;
    co_await writer(std::move(*frame));
  }
}

// A change of state or the termination, whichever comes first; true for the termination.
asio::awaitable<bool> next_event(async::WatchReceiver<DfuState>& rx, async::OneshotReceiver<std::monostate>& term) {
  auto out = co_await async::select(rx.changed(), term.recv());
  // Only the termination branch counts; a state change returns false so the caller re-checks the
  // state.
  co_return out.b.completed();
}

}  // namespace

asio::awaitable<void> counted(asio::awaitable<void> task) {
  // The count lives across the whole awaited task, so dfu_tasks_running includes it until it
  // finishes or is torn down by an abort.
  TaskCount count;
  co_await std::move(task);
}
std::size_t dfu_tasks_running() { return g_tasks_running.load(); }

MessageSource::MessageSource(async::BroadcastReceiver<Bytes> raw, proto::MsgParser parser)
    : stream_(parser.subscribe()), parser_(std::move(parser)), raw_(std::move(raw)) {}

asio::awaitable<async::BroadcastRecv<proto::DeviceMessage>> MessageSource::next() {
  // Parsed messages already waiting are returned first; only when none are left are raw bytes read
  // and fed to the parser. When the raw tap closes or lags, the parser is dropped. A lag is
  // reported once as a Lagged message, and later calls read only what remains in the parsed
  // stream.
  for (;;) {
    auto r = stream_.try_recv();
    if (r.status != async::RecvStatus::Empty) co_return r;
    if (!parser_) co_return co_await stream_.recv();
    auto bytes = co_await raw_->recv();
    if (bytes.has_value()) {
      parser_->receive_data(*bytes);
      continue;
    }
    parser_.reset();  // the stream ends once what was parsed has been read
    if (bytes.status == async::RecvStatus::Lagged) {
      async::BroadcastRecv<proto::DeviceMessage> lost;
      lost.status = async::RecvStatus::Lagged;
      lost.lagged = bytes.lagged;
      co_return lost;
    }
  }
}

std::chrono::milliseconds dfu_inactivity_timeout() { return std::chrono::milliseconds(g_inactivity_ms.load()); }
void set_dfu_inactivity_timeout(std::chrono::milliseconds timeout) { g_inactivity_ms.store(timeout.count()); }

std::optional<BusyTarget> BusyTarget::claim(std::string key, std::shared_ptr<const void> keep) {
  auto& r = busy_registry();
  std::lock_guard lock(r.mutex);
  // The insert both checks and reserves the key under the mutex, so of two concurrent claims for
  // one key only one succeeds; the other gets nullopt.
  if (!r.keys.insert(key).second) return std::nullopt;
  return BusyTarget(std::move(key), std::move(keep));
}

void BusyTarget::release() noexcept {
  // The exchange makes release idempotent. The key is erased under the lock, and keep_ is dropped
  // after the lock is released.
  if (!std::exchange(held_, false)) return;
  auto& r = busy_registry();
  {
    std::lock_guard lock(r.mutex);
    r.keys.erase(key_);
  }
  keep_.reset();
}

void TransferParts::end() {
  // Every task is told to abort before the claim and the link hold are dropped.
  for (auto& t : tasks) t.abort();
  tasks.clear();
  target.reset();
  link_hold.reset();
}

FrameSender make_frame_sender(FrameWriter writer) {
  auto [tx, rx] = async::make_mpsc<Bytes>(kFrameQueueCapacity);
  // The send function never awaits, so DfuManager can call it while holding its lock. A frame that
  // try_send refuses is dropped without notice.
  DfuSendFn send = [tx = std::move(tx)](Bytes frame) mutable { (void)tx.try_send(frame); };
  return {std::move(send), run_frame_sender(std::move(rx), std::move(writer))};
}

asio::awaitable<Expected<void, std::string>> run_dfu(SharedDfuManager manager, Bytes image,
                                                      MessageSource source, TransferParts parts) {
  TaskCount count;
  const auto limit = dfu_inactivity_timeout();
  auto activity = std::make_shared<Activity>();
  // The read loop and the watcher end with the run, however it ends (a cancelled run too).
  TransferParts own;
  {
    auto m = co_await manager->lock();
    m->set_file_data(std::move(image));
    // The watcher only logs, so it is spawned only when a state hook is installed.
    if (dfu_state_callback_set()) {
      own.tasks.push_back(vx_ble_core::spawn_on_current(counted(watch_dfu_state(m->subscribe_state(), Clock::now()))));
    }
  }
  // The read loop starts before OTA_START goes out, so the cap's first request is handled as soon
  // as it arrives.
  own.tasks.push_back(vx_ble_core::spawn_on_current(counted(run_dfu_read_loop(manager, std::move(source), activity))));

  auto [term_tx, term_rx] = async::make_oneshot<std::monostate>();
  {
    auto m = co_await manager->lock();
    // The termination sender is installed before OTA_START, so any termination the read loop fires
    // afterwards reaches term_rx.
    m->set_termination(std::move(term_tx));
    auto started = m->start_transfer();
    if (!started) co_return unexpected(std::move(started.error()));
  }
  // The subscription is made after OTA_START, but the loop reads the current state first, so a
  // change made in between is still seen.
  auto rx = (co_await manager->lock())->subscribe_state();
  // The inactivity clock starts only once OTA_START is out.
  activity->touch();

  bool terminated = false;
  for (;;) {
    // The state first: a transfer in Error ends as an error whatever else is ready.
    const DfuState s = rx.borrow_and_update();
    if (s == DfuState::Success) {
      VX_DEBUG("状态为 Success，退出循环");
      break;
    }
    if (s == DfuState::Error) {
      VX_WARN("状态为 Error，退出循环");
      co_return unexpected(fmt::format("DFU 流程错误，状态: {}", dfu_state_name(s)));
    }
    if (terminated) {
      VX_DEBUG("收到终止信号，退出循环");
      break;
    }
    // Example with the default 60 s limit: if the last answer came at t = 10 s, the deadline is 70
    // s, and at t = 30 s the select sleeps for at most 40 s.
    const auto deadline = activity->at() + limit;
    const auto now = Clock::now();
    if (now >= deadline) {
      auto m = co_await manager->lock();
      const DfuState cur = m->get_state();
      if (dfu_state_keeps_link_waiting(cur)) {
        VX_ERROR("DFU 响应超时，状态: {}", dfu_state_name(cur));
        m->set_state(DfuState::Error);
        continue;
      }
      if (cur == DfuState::Success || cur == DfuState::Error) continue;  // arrived meanwhile: decided above
      break;  // Rebooting: a cap that rebooted may never say so; the transfer ends unfinished
    }
    auto out = co_await async::select(next_event(rx, term_rx), async::sleep_for(deadline - now));
    // Termination only sets the flag. The next pass checks the state first, so an Error set
    // alongside termination still ends as an error. A timeout or state change just repeats the
    // checks.
    if (out.a.completed() && *out.a.value) terminated = true;
  }

  // The read loop and watcher are aborted before the final state is read, so nothing changes it
  // afterwards.
  own.end();
  auto m = co_await manager->lock();
  const DfuState s = m->get_state();
  if (s == DfuState::Success) {
    VX_INFO("DFU 流程成功完成");
    co_return Expected<void, std::string>{};
  }
  // Reached after termination or after a timeout in Rebooting or Idle, in any state but Success.
  VX_WARN("DFU 流程未完成，当前状态: {}", dfu_state_name(s));
  co_return unexpected(fmt::format("DFU 流程未完成，状态: {}", dfu_state_name(s)));
}

}  // namespace vx_dodo_sdk::dfu
