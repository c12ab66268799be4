#include "dfu/ble_dfu.hpp"

#include "ble/central.hpp"
#include "ble/lib.hpp"
#include "dfu/dfu_run.hpp"
#include "dfu/model.hpp"
#include "proto/msg_parser.hpp"
#include "vx_ble_core/runtime.hpp"

#include <fmt/format.h>

#include <mutex>

namespace vx_dodo_sdk::dfu {
namespace {

// The BLE link itself: its RX tap, and its writes, which hold the peripheral's write lock for a
// whole frame so that a radio command sent meanwhile goes out before or after it, never inside.
class BleLinkForDfu final : public BleDfuLink {
 public:
  std::optional<Tap> tap(const std::string& peripheral) override {
    auto rx = ble::subscribe_rx(peripheral);
    if (!rx) return std::nullopt;
    return std::move(*rx);
  }
  asio::awaitable<void> write(const std::string& peripheral, Bytes frame) override {
    return ble::run_ble_write_task(peripheral, std::move(frame));
  }
};

struct LinkSlot {
  std::mutex mutex;
  std::shared_ptr<BleDfuLink> link = std::make_shared<BleLinkForDfu>();
};
LinkSlot& link_slot() {
  static auto* slot = new LinkSlot;
  return *slot;
}

// One peripheral has one claim whatever spelling of its address the caller used.
std::string target_key(const std::string& device_id) {
  auto id = ble::PeripheralId::parse(device_id);
  return "ble:" + (id ? id->to_string() : device_id);
}

// Everything after the checks: the transfer's sender and where its messages come from.
MessageSource prepare(const std::shared_ptr<BleDfuLink>& link, const std::string& device_id, BleDfuLink::Tap tap,
                      TransferParts& parts, DfuManager& manager) {
  // The sender task keeps the link: an aborted task may still be finishing a write.
  auto sender = make_frame_sender([link, device_id](Bytes frame) { return link->write(device_id, std::move(frame)); });
  manager.set_send_fn(std::move(sender.send));
  proto::MsgParser parser(kBleDfuDeviceId, proto::MsgType::EEGCap);
  parser.set_broadcast_only(true);
  parts.tasks.push_back(vx_ble_core::spawn_on_current(counted(std::move(sender.task))));
  // Parsed in the read loop as it asks for messages: no task between the link and the loop.
  return MessageSource(std::move(tap), std::move(parser));
}
}  // namespace

void set_ble_dfu_link(std::shared_ptr<BleDfuLink> link) {
  if (!link) link = std::make_shared<BleLinkForDfu>();
  std::shared_ptr<BleDfuLink> old;
  {
    std::lock_guard lock(link_slot().mutex);
    old = std::exchange(link_slot().link, std::move(link));
  }
}

std::shared_ptr<BleDfuLink> ble_dfu_link() {
  std::lock_guard lock(link_slot().mutex);
  return link_slot().link;
}

asio::awaitable<Expected<void, std::string>> ble_start_dfu(std::string device_id, std::string ota_path) {
  auto image = load_dfu_file(ota_path);
  if (!image) co_return unexpected(fmt::format("Failed to load OTA file: {}", image.error()));
  auto link = ble_dfu_link();
  // Tapped before OTA_START goes out, so no answer can be missed.
  auto tap = link->tap(device_id);
  if (!tap) co_return unexpected(std::string("BLE DFU failed: No active connection"));
  auto target = BusyTarget::claim(target_key(device_id));
  if (!target) co_return unexpected(std::string("BLE DFU failed: DFU already in progress"));

  TransferParts parts;
  parts.target.emplace(std::move(*target));
  DfuManager manager(false);
  MessageSource source = prepare(link, device_id, std::move(*tap), parts, manager);
  auto shared = std::make_shared<async::AsyncLocked<DfuManager>>(std::move(manager));
  auto result = co_await run_dfu(std::move(shared), std::move(*image), std::move(source), std::move(parts));
  if (!result) co_return unexpected(fmt::format("BLE DFU failed: {}", result.error()));
  co_return Expected<void, std::string>{};
}

}  // namespace vx_dodo_sdk::dfu
