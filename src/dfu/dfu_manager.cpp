/*
 * Implements the transfer state machine declared alongside it. The two process-wide hooks sit in
 * slots that are allocated once and guarded by locks, and set_state and update_progress read them
 * on every change. set_file_data records the image, and for the radio module its MD5 and SHA-256
 * digests, then moves to Starting. start_transfer sends OTA_START, and handle_ota_response answers
 * each cap report: it sends the chunk at the requested offset, or a reboot command once the offset
 * reaches the end, and moves the state on. Every outgoing config is wrapped in a main-controller
 * or radio-module message and handed to the installed send function.
 */
#include "dfu/dfu_manager.hpp"

#include "proto/eeg_cap/msg_builder.hpp"
#include "proto/msg_builder.hpp"
#include "utils/logging.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace vx_dodo_sdk::dfu {
namespace {
constexpr std::string_view kLogTarget = "vx_dodo_sdk::dfu::dfu_manager";

// Stores a hook as a shared_ptr to const, so a caller that has loaded one keeps it alive while it
// runs, even if a setter replaces it meanwhile.
template <class Hook>
struct HookSlot {
  std::shared_mutex mutex;
  std::shared_ptr<const Hook> hook;

  void store(Hook h) {
    std::shared_ptr<const Hook> next;
    // An empty function is stored as a null pointer, so a null result from load() is how "no hook"
    // is recognised.
    if (h) next = std::make_shared<const Hook>(std::move(h));
    std::shared_ptr<const Hook> old;
    {
      std::unique_lock lock(mutex);
      old = std::exchange(hook, std::move(next));
    }
    // `old` is released here, outside the lock: its captures may be anything.
  }
  // Called outside the lock: a hook that replaces a hook (a callback that calls a setter)
  // must not find this thread holding the slot.
  std::shared_ptr<const Hook> load() {
    std::shared_lock lock(mutex);
    return hook;
  }
};

HookSlot<DfuStateHook>& state_hook() {
  // Created with new and never deleted, so the slot outlives static destruction and a late setter
  // or state change never finds it destroyed.
  static auto* slot = new HookSlot<DfuStateHook>;
  return *slot;
}
HookSlot<DfuProgressHook>& progress_hook() {
  static auto* slot = new HookSlot<DfuProgressHook>;
  return *slot;
}

// Hashes the whole span in one EVP_Digest call and writes each byte as two lowercase hex digits,
// high nibble first; byte 0xA3 becomes "a3". On failure it returns an empty string, and
// set_file_data stores that as the digest.
std::string digest_hex(const EVP_MD* md, std::span<const std::uint8_t> data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    text.push_back(kHex[out[i] >> 4]);
    text.push_back(kHex[out[i] & 0x0F]);
  }
  return text;
}
}  // namespace

std::string_view dfu_state_name(DfuState state) {
  switch (state) {
    case DfuState::Success: return "Success";
    case DfuState::Error: return "Error";
    case DfuState::Idle: return "Idle";
    case DfuState::Starting: return "Starting";
    case DfuState::Transferring: return "Transferring";
    case DfuState::TransferFinished: return "TransferFinished";
    case DfuState::Rebooting: return "Rebooting";
  }
  // Every enumerator has its own case, so this is reached only for a value cast from outside the
  // enumeration.
  return "Unknown";
}

std::string_view dfu_state_string(DfuState state) {
  return state == DfuState::Success ? std::string_view("Completed") : dfu_state_name(state);
}

bool dfu_state_keeps_link_waiting(DfuState state) {
  return state == DfuState::Starting || state == DfuState::Transferring || state == DfuState::TransferFinished;
}

void set_dfu_state_callback(DfuStateHook hook) { state_hook().store(std::move(hook)); }
void set_dfu_progress_callback(DfuProgressHook hook) { progress_hook().store(std::move(hook)); }
bool dfu_state_callback_set() { return state_hook().load() != nullptr; }

std::string md5_hex(std::span<const std::uint8_t> data) { return digest_hex(EVP_md5(), data); }
std::string sha256_hex(std::span<const std::uint8_t> data) { return digest_hex(EVP_sha256(), data); }

DfuManager::DfuManager(bool is_mcu)
    : state_tx_(DfuState::Idle), state_rx_(state_tx_.subscribe()), is_mcu_(is_mcu) {}

// Repeating the current state does nothing: no token change, no hook call and no watch send. For a
// main-controller manager, the busy token is held exactly while the new state is Starting,
// Transferring or TransferFinished. Because DfuBusyToken::set ignores repeats, the global count
// moves only when the state enters or leaves that group.
void DfuManager::set_state(DfuState next) {
  const DfuState old = get_state();
  if (old == next) return;
  if (is_mcu_) busy_.set(dfu_state_keeps_link_waiting(next));
  // The hook is loaded under the slot's lock but called outside it, and only then is the state
  // published to the watch subscribers.
  if (auto hook = state_hook().load()) (*hook)(next);
  state_tx_.send(next);
  VX_DEBUG("DFU 状态从 {} 变更为 {}", dfu_state_name(old), dfu_state_name(next));
}

void DfuManager::update_progress() {
  if (is_mcu_) {
    VX_DEBUG("MCU DFU更新进度: {}/{}", uploaded_, total_);
  } else {
    VX_DEBUG("BLE DFU更新进度: {}/{}", uploaded_, total_);
  }
  // Single precision throughout, as the cap's own tools compute it.
  float pct = 0.0f;
  // For example, 90 of 360 bytes gives 25.0. An empty image leaves pct at 0 instead of dividing by
  // zero.
  if (total_ != 0) pct = static_cast<float>(uploaded_) / static_cast<float>(total_) * 100.0f;
  if (auto hook = progress_hook().load()) (*hook)(DfuProgress{total_, uploaded_, pct});
}

void DfuManager::set_file_data(Bytes data) {
  total_ = data.size();
  // Only the radio module's OTA_START carries the digests, so the main controller's manager skips
  // hashing the image.
  if (!is_mcu_) {
    md5_hex_ = md5_hex(data);
    sha256_hex_ = sha256_hex(data);
  }
  file_data_.emplace(std::move(data));
  uploaded_ = 0;
  // Progress is first reported as 0 of total, and only then does the state move to Starting.
  update_progress();
  set_state(DfuState::Starting);
}

void DfuManager::fire_termination() {
  // The exchange empties the slot before sending, so a second call sends nothing and each
  // installed sender fires at most once.
  if (auto tx = std::exchange(termination_tx_, std::nullopt)) tx->send(std::monostate{});
}

void DfuManager::send(pb::OtaConfig cfg) {
  namespace ec = proto::eeg_cap;
  // Starts as an error, so the check at the end sends nothing if encoding fails.
  Expected<ec::EncodedFrame, std::string> frame = unexpected(std::string());
  if (is_mcu_) {
    pb::AppMain msg;
    msg.msg_id = proto::next_message_id();
    msg.ota_cfg.emplace(std::move(cfg));
    frame = ec::encode_app_to_mcu(std::move(msg));
  } else {
    pb::AppBle msg;
    msg.msg_id = proto::next_message_id();
    msg.ota_cfg.emplace(std::move(cfg));
    frame = ec::encode_app_to_ble(std::move(msg));
  }
  // Chunks are at most 512 bytes: the frame always fits.
  if (frame && send_fn_) (*send_fn_)(std::move(frame->second));
}

Expected<void, std::string> DfuManager::start_transfer() {
  if (!file_data_) {
    set_state(DfuState::Error);
    VX_ERROR("file_data 为空，无法开始 DFU");
    return unexpected(std::string("file_data 为空"));
  }
  pb::OtaConfig cfg;
  cfg.cmd = pb::OtaCmd::OTA_START;
  cfg.file_size = static_cast<std::uint32_t>(total_);
  if (is_mcu_) {
    const auto& image = *file_data_;
    // The main controller's OTA_START already carries up to the first 40 bytes at offset 0,
    // flagged as not the last; a shorter image sends all of its bytes.
    const auto n = std::min(image.size(), kMcuStartDataLen);
    cfg.ota_data.emplace(pb::OtaData{0, Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(n)), false});
  } else {
    cfg.file_md5 = md5_hex_;
    cfg.file_sha256 = sha256_hex_;
  }
  send(std::move(cfg));
  return {};
}

Expected<void, std::string> DfuManager::handle_ota_response(const pb::OtaConfigResp& resp) {
  switch (resp.state) {
    case pb::OtaState::DOWNLOADING: {
      const std::uint64_t offset = resp.offset;
      // Progress records the offset the cap asked for, set before any check, not the bytes already
      // sent.
      uploaded_ = offset;
      if (!file_data_) {
        set_state(DfuState::Error);
        VX_ERROR("file_data 为空，无法继续传输");
        return unexpected(std::string("file_data 为空"));
      }
      const auto& image = *file_data_;
      // Example with a 1000-byte image and 180-byte radio chunks: offset 900 sends 100 bytes
      // flagged last, because 900 + 100 >= 1000. An offset of 1000 or more sends OTA_REBOOT and
      // moves to Rebooting.
      if (offset < image.size()) {
        const std::size_t chunk = is_mcu_ ? kMcuChunkSize : kBleChunkSize;
        const std::size_t n = std::min<std::size_t>(chunk, image.size() - offset);
        pb::OtaConfig cfg;
        cfg.cmd = pb::OtaCmd::NONE;
        const auto first = image.begin() + static_cast<std::ptrdiff_t>(offset);
        cfg.ota_data.emplace(pb::OtaData{static_cast<std::uint32_t>(offset), Bytes(first, first + static_cast<std::ptrdiff_t>(n)),
                                         offset + n >= image.size()});
        send(std::move(cfg));
        set_state(DfuState::Transferring);
      } else {
        VX_INFO("所有数据上传完成，发送 Reboot 命令");
        pb::OtaConfig cfg;
        cfg.cmd = pb::OtaCmd::OTA_REBOOT;
        send(std::move(cfg));
        set_state(DfuState::Rebooting);
      }
      update_progress();
      return {};
    }
    case pb::OtaState::DOWNLOAD_FINISHED: {
      // TransferFinished still keeps the busy token held while the reboot command goes out.
      set_state(DfuState::TransferFinished);
      VX_INFO("发送 Reboot 命令");
      pb::OtaConfig cfg;
      cfg.cmd = pb::OtaCmd::OTA_REBOOT;
      send(std::move(cfg));
      return {};
    }
    case pb::OtaState::REBOOTING:
      set_state(DfuState::Rebooting);
      VX_INFO("设备正在重启...");
      return {};
    case pb::OtaState::REBOOTED:
      set_state(DfuState::Success);
      VX_INFO("设备重启完成");
      return {};
    // Any other report is only logged and accepted, so the transfer keeps waiting for the cap's
    // next report.
    default:
      VX_WARN("OTA状态: {}", static_cast<std::int32_t>(resp.state));
      return {};
  }
}

}  // namespace vx_dodo_sdk::dfu
