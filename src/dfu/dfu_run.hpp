// One firmware transfer from start to end around a DfuManager: the run, its read loop (cap
// answers in, manager out), the state watcher, and what ends a transfer.
//
// A transfer ends on REBOOTED (success), on a failure the read loop reports (Error), when its
// link ends, or when the cap has not answered for the inactivity limit. The last two end as an
// Error in the states where the cap should be talking, and as unfinished in Rebooting (a cap
// that reboots may close its link and never say so). Every end, and a cancelled run, aborts the
// transfer's tasks and releases its target, its busy count and its hold on the link.
#pragma once

#include "async/broadcast.hpp"
#include "async/task.hpp"
#include "dfu/dfu_manager.hpp"
#include "proto/msg_parser.hpp"
#include "utils/expected.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vx_dodo_sdk::dfu {

using MessageStream = async::BroadcastReceiver<proto::DeviceMessage>;

// Where a transfer's read loop takes the cap's messages from: a parser's stream, or the link's
// raw bytes parsed in place as the loop asks for messages (no task between the link and the
// loop: each hop costs a thread wake per chunk). Its end (Closed) is the end of the link: the
// stream's or the raw bytes' own end, after what came before it. Lost raw bytes end it with their
// count (Lagged).
class MessageSource {
 public:
  explicit MessageSource(MessageStream stream) : stream_(std::move(stream)) {}
  MessageSource(async::BroadcastReceiver<Bytes> raw, proto::MsgParser parser);
  MessageSource(MessageSource&&) = default;

  // The next message, a lag count or the end (never Empty).
  asio::awaitable<async::BroadcastRecv<proto::DeviceMessage>> next();

 private:
  MessageStream stream_;
  std::optional<proto::MsgParser> parser_;
  std::optional<async::BroadcastReceiver<Bytes>> raw_;
};

// How long a transfer waits for the cap's next answer (60 s). Read when a transfer starts.
std::chrono::milliseconds dfu_inactivity_timeout();
void set_dfu_inactivity_timeout(std::chrono::milliseconds timeout);

// A target (one TCP connection, one BLE peripheral) that one transfer has claimed.
class BusyTarget {
 public:
  // nullopt when another transfer holds `key`. `keep` stays alive as long as the claim, so an
  // address used as key cannot be reused meanwhile.
  static std::optional<BusyTarget> claim(std::string key, std::shared_ptr<const void> keep = nullptr);
  BusyTarget(BusyTarget&& o) noexcept : key_(std::move(o.key_)), keep_(std::move(o.keep_)), held_(o.held_) {
    o.held_ = false;
  }
  BusyTarget& operator=(BusyTarget&& o) noexcept {
    if (this != &o) {
      release();
      key_ = std::move(o.key_);
      keep_ = std::move(o.keep_);
      held_ = std::exchange(o.held_, false);
    }
    return *this;
  }
  ~BusyTarget() { release(); }

 private:
  BusyTarget(std::string key, std::shared_ptr<const void> keep) : key_(std::move(key)), keep_(std::move(keep)) {}
  void release() noexcept;
  std::string key_;
  std::shared_ptr<const void> keep_;
  bool held_ = true;
};

// What a transfer owns besides its manager: tasks that serve it, the claim on its target and
// its hold on the link (whoever lets the link go waits for it). All are aborted or released when
// the run ends, the hold last.
struct TransferParts {
  std::vector<async::TaskHandle> tasks;
  std::optional<BusyTarget> target;
  std::shared_ptr<void> link_hold;

  TransferParts() = default;
  TransferParts(TransferParts&&) = default;
  TransferParts& operator=(TransferParts&&) = default;
  ~TransferParts() { end(); }
  void end();
};

// Wraps a task of a transfer so that dfu_tasks_running() counts it until its frame is gone.
asio::awaitable<void> counted(asio::awaitable<void> task);
// How many transfer tasks (runs, read loops, watchers, frame senders) have not ended yet.
std::size_t dfu_tasks_running();

// Frames go out in the order the manager hands them over, one write at a time, through one
// sender task: the send callable only queues, so it never blocks the manager.
using FrameWriter = std::function<asio::awaitable<void>(Bytes frame)>;
struct FrameSender {
  DfuSendFn send;
  asio::awaitable<void> task;
};
FrameSender make_frame_sender(FrameWriter writer);

// The run: image in, OTA_START out, answers until the end. Its tasks (read loop, watcher) and
// `parts` end with it, also when the run itself is aborted.
asio::awaitable<Expected<void, std::string>> run_dfu(SharedDfuManager manager, Bytes image,
                                                      MessageSource source, TransferParts parts);

}  // namespace vx_dodo_sdk::dfu
