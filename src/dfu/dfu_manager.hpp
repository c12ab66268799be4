// The host's side of one firmware transfer. The cap drives it: the host announces the image
// (OTA_START), the cap asks for data by offset, the host answers each request with one chunk,
// and the cap reports when it has the whole image, when it reboots and when it is back.
//
// DfuManager is that state machine for one transfer to one of the two controllers. It publishes
// each state change on a watch channel (the run and the watcher wait on it) and reports state
// and progress to two process-wide hooks (the Python callbacks hang there). A manager of the
// main controller also holds a share of the dfu_in_progress count while its state says the cap
// may be silent.
//
// Every operation is called with the manager's async mutex held (SharedDfuManager), so they
// never run concurrently for one manager.
#pragma once

#include "async/mutex.hpp"
#include "async/oneshot.hpp"
#include "async/watch.hpp"
#include "dfu/dfu_flag.hpp"
#include "proto/eeg_cap/eeg_cap_proto.hpp"
#include "utils/expected.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vx_dodo_sdk::dfu {

namespace pb = ::vx_dodo_sdk::generated::eeg_cap_proto;
using Bytes = std::vector<std::uint8_t>;

// No row has the value 2.
enum class DfuState : std::int8_t {
  Success = -2,
  Error = -1,
  Idle = 0,
  Starting = 1,
  Transferring = 3,
  TransferFinished = 4,
  Rebooting = 5,
};

// As the log and error texts print it ("Success", "Error", ...).
std::string_view dfu_state_name(DfuState state);
// As the Python state callback receives it: "Completed" for Success, the name otherwise.
std::string_view dfu_state_string(DfuState state);
// The states in which the cap may stay silent for a long time (flash writes).
bool dfu_state_keeps_link_waiting(DfuState state);

struct DfuProgress {
  std::uint64_t total = 0;
  std::uint64_t uploaded = 0;  // the offset the cap asked for last
  float pct = 0.0f;
};

// Takes one encoded frame. Must not block: a failed write is never reported back.
using DfuSendFn = std::function<void(Bytes frame)>;

// The process-wide hooks. Installing replaces; nullptr empties. A hook is called on the thread
// that changes the state (a runtime worker) and must return promptly.
using DfuStateHook = std::function<void(DfuState)>;
using DfuProgressHook = std::function<void(const DfuProgress&)>;
void set_dfu_state_callback(DfuStateHook hook);
void set_dfu_progress_callback(DfuProgressHook hook);
bool dfu_state_callback_set();

// Lowercase hex digests (OpenSSL's EVP).
std::string md5_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::span<const std::uint8_t> data);

inline constexpr std::size_t kMcuChunkSize = 512;
inline constexpr std::size_t kBleChunkSize = 180;
inline constexpr std::size_t kMcuStartDataLen = 40;

class DfuManager {
 public:
  explicit DfuManager(bool is_mcu);
  DfuManager(DfuManager&&) = default;

  void set_state(DfuState next);
  DfuState get_state() const { return state_rx_.borrow(); }
  void update_progress();
  void set_file_data(Bytes data);
  Expected<void, std::string> start_transfer();
  Expected<void, std::string> handle_ota_response(const pb::OtaConfigResp& resp);

  void set_send_fn(DfuSendFn fn) { send_fn_ = std::move(fn); }
  // Installed by the run; the read loop takes and fires it to end the run.
  void set_termination(async::OneshotSender<std::monostate> tx) { termination_tx_.emplace(std::move(tx)); }
  void fire_termination();
  // A subscriber that has not seen the current state yet: its first wait returns at once.
  async::WatchReceiver<DfuState> subscribe_state() const { return state_rx_; }

  bool is_mcu() const { return is_mcu_; }
  std::uint64_t uploaded() const { return uploaded_; }
  std::uint64_t total() const { return total_; }
  const std::string& md5() const { return md5_hex_; }
  const std::string& sha256() const { return sha256_hex_; }

 private:
  void send(pb::OtaConfig cfg);

  std::optional<async::OneshotSender<std::monostate>> termination_tx_;
  std::string md5_hex_;
  std::string sha256_hex_;
  std::optional<Bytes> file_data_;
  async::WatchSender<DfuState> state_tx_;
  async::WatchReceiver<DfuState> state_rx_;
  std::uint64_t uploaded_ = 0;
  std::uint64_t total_ = 0;
  std::optional<DfuSendFn> send_fn_;
  bool is_mcu_;
  DfuBusyToken busy_;
};

using SharedDfuManager = std::shared_ptr<async::AsyncLocked<DfuManager>>;

}  // namespace vx_dodo_sdk::dfu
