#include "dfu/ble_dfu.hpp"

#include "async/mpsc.hpp"
#include "dfu/dfu_run.hpp"
#include "dfu/model.hpp"
#include "proto/msg_parser.hpp"
#include "utils/logging.hpp"
#include "vx_ble_core/runtime.hpp"

#include <mutex>

namespace vx_dodo_sdk::dfu {
namespace {
// Notifications waiting for the parser; the cap sends one answer per chunk, so this only
// fills when the runtime is starved.
constexpr std::size_t kNotificationQueueCapacity = 16384;

struct LinkSlot {
  std::mutex mutex;
  std::shared_ptr<BleDfuLink> link;
};
LinkSlot& link_slot() {
  static auto* slot = new LinkSlot;
  return *slot;
}

// Everything after the checks: the transfer's parts and where its messages come from.
MessageSource prepare(const std::shared_ptr<BleDfuLink>& link, const std::string& device_id, TransferParts& parts,
                      DfuManager& manager) {
  // The sender task keeps the link: an aborted task may still be finishing a write.
  auto sender = make_frame_sender([link, device_id](Bytes frame) { return link->write(device_id, std::move(frame)); });
  manager.set_send_fn(std::move(sender.send));
  proto::MsgParser parser(kBleDfuDeviceId, proto::MsgType::EEGCap);
  parser.set_broadcast_only(true);
  auto [tx, rx] = async::make_mpsc<Bytes>(kNotificationQueueCapacity);
  parts.tap = link->tap(device_id, [tx = std::move(tx)](std::span<const std::uint8_t> bytes) mutable {
    Bytes copy(bytes.begin(), bytes.end());
    (void)tx.try_send(copy);
  });
  vx_ble_core::spawn_on_current(counted(std::move(sender.task)));
  return MessageSource(std::move(rx), std::move(parser));
}
}  // namespace

void set_ble_dfu_link(std::shared_ptr<BleDfuLink> link) {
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
  if (!link || !link->is_connected(device_id)) co_return unexpected(std::string("BLE DFU failed: No active connection"));
  auto target = BusyTarget::claim("ble:" + device_id);
  if (!target) co_return unexpected(std::string("BLE DFU failed: DFU already in progress"));

  TransferParts parts;
  parts.target.emplace(std::move(*target));
  DfuManager manager(false);
  MessageSource source = prepare(link, device_id, parts, manager);
  auto shared = std::make_shared<async::AsyncLocked<DfuManager>>(std::move(manager));
  auto result = co_await run_dfu(std::move(shared), std::move(*image), std::move(source), std::move(parts));
  if (!result) co_return unexpected(fmt::format("BLE DFU failed: {}", result.error()));
  co_return Expected<void, std::string>{};
}

}  // namespace vx_dodo_sdk::dfu
