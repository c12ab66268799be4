#include "dfu/tcp_dfu.hpp"

#include "dfu/dfu_run.hpp"
#include "dfu/model.hpp"
#include "proto/msg_parser.hpp"
#include "utils/logging.hpp"
#include "vx_ble_core/runtime.hpp"

#include <sys/stat.h>

namespace vx_dodo_sdk::dfu {
namespace {
// The setup is part of the TCP link's story in the log.
constexpr std::string_view kLogTarget = "vx_dodo_sdk::utils::tcp_client";

asio::awaitable<void> run_in_background(SharedDfuManager manager, Bytes image, MessageSource source,
                                        TransferParts parts) {
  auto result = co_await run_dfu(std::move(manager), std::move(image), std::move(source), std::move(parts));
  if (!result) VX_ERROR("Failed to start TCP DFU: {}", result.error());
}
}  // namespace

namespace {
// Everything after the checks, with the client still locked by the caller.
void launch(utils::TcpClient& client, utils::ConnectionTap::Hold hold, async::BroadcastReceiver<Bytes> bytes,
            Bytes image, BusyTarget target) {
  TransferParts parts;
  parts.target.emplace(std::move(target));
  // The client lets this connection go, and its reader gives up on a silence, only once the
  // transfer has ended.
  parts.link_hold = std::make_shared<utils::ConnectionTap::Hold>(std::move(hold));
  // Bound to this connection: a frame the run hands over as the link ends goes nowhere else.
  auto link = client.share_connection();
  auto sender = make_frame_sender([link](Bytes frame) { return utils::tcp_send_task(link, std::move(frame)); });
  DfuManager manager(true);
  manager.set_send_fn(std::move(sender.send));

  // Its own parser, beside the application's: it only broadcasts, so nothing the cap sends is
  // handed to the pipeline twice.
  proto::MsgParser parser(fmt::format("{}:{}", client.ip().to_string(), client.port()), proto::MsgType::EEGCap);
  parser.set_broadcast_only(true);
  MessageSource source(std::move(bytes), std::move(parser));
  // Ends with the run: left alone, a sender stuck in a write to a cap that stopped reading would
  // keep the connection's writer after the transfer is over.
  parts.tasks.push_back(vx_ble_core::spawn_on_current(counted(std::move(sender.task))));

  auto shared = std::make_shared<async::AsyncLocked<DfuManager>>(std::move(manager));
  VX_INFO("Starting TCP DFU...");
  vx_ble_core::spawn_on_current(counted(run_in_background(std::move(shared), std::move(image), std::move(source), std::move(parts))));
}
}  // namespace

asio::awaitable<Expected<void, std::string>> tcp_start_dfu(utils::SharedTcpClient client, std::string ota_path) {
  auto guard = co_await client->lock();
  struct stat st {};
  if (::stat(ota_path.c_str(), &st) != 0) co_return unexpected(fmt::format("OTA file does not exist: {}", ota_path));
  auto image = load_dfu_file(ota_path);
  if (!image) co_return unexpected(std::move(image.error()));
  // Without a reader nothing the cap says would ever arrive: refuse rather than wait.
  const bool live = co_await guard->has_live_connection();
  auto tap = guard->connection_tap();
  // This connection's bytes alone, whose end is the link's: one that ends from here on, even
  // before the run has begun, ends the transfer. Subscribed before OTA_START goes out, so no
  // answer can be missed.
  // Held first: a reader that stopped at a silence in between has ended the tap, and the
  // subscription finds it so.
  std::optional<utils::ConnectionTap::Hold> hold;
  std::optional<async::BroadcastReceiver<Bytes>> bytes;
  if (live && tap) {
    hold.emplace(tap->hold());
    VX_DEBUG("tcp data stream subscribe");
    bytes = tap->subscribe();
  }
  if (!bytes) co_return unexpected(std::string("No active connection"));
  auto identity = guard->connection_identity();
  auto target = BusyTarget::claim(fmt::format("tcp:{}", identity.get()), identity);
  if (!target) co_return unexpected(std::string("DFU already in progress"));
  launch(*guard, std::move(*hold), std::move(*bytes), std::move(*image), std::move(*target));
  co_return Expected<void, std::string>{};
}

}  // namespace vx_dodo_sdk::dfu
