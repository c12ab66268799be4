#include "utils/tcp_commands.hpp"

#include "vx_ble_core/runtime.hpp"

#include <memory>
#include <optional>

namespace vx_dodo_sdk::utils {

asio::awaitable<Expected<std::uint32_t, std::string>> send_command_future(SharedTcpClient client, std::uint32_t id,
                                                                          Bytes data) {
  auto guard = co_await client->lock();
  auto sent = co_await guard->tcp_send(data);
  if (!sent) co_return unexpected(fmt::format("Failed to send command to TCP server: {}", sent.error().text));
  co_return id;
}

namespace {

using Outcome = std::optional<Expected<void, std::string>>;

asio::awaitable<void> run_teardown(SharedTcpClient keep, async::AsyncLocked<TcpClient>::Guard guard,
                                   DisconnectNotice::Posted notice, std::shared_ptr<Outcome> out) {
  auto done = co_await guard->tcp_disconnect();
  out->emplace(std::move(done));
}

}  // namespace

asio::awaitable<Expected<void, std::string>> disconnect_future(SharedTcpClient client) {
  // The lock's holder may be a write to a cap that stopped reading, which would hold it for
  // ever: the notice makes such a write fail with its error, and stays up until the teardown
  // has ended so that the next write (a sequence's next step) cannot take its place.
  auto notice = TcpClient::announce_disconnect(client);
  auto guard = co_await client->lock();
  // Once the lock is held the teardown runs to its end on a task of its own, whatever becomes
  // of this awaitable: cut short, it would leave a client that keeps its connection but no
  // longer reads it, and claims to stream.
  auto out = std::make_shared<Outcome>();
  auto teardown = vx_ble_core::core_spawn(run_teardown(client, std::move(guard), std::move(notice), out));
  co_await teardown.join();
  if (!*out) co_return unexpected(fmt::format("Failed to disconnect from TCP server: {}", teardown.failure()));
  if (!**out) co_return unexpected(fmt::format("Failed to disconnect from TCP server: {}", (*out)->error()));
  co_return Expected<void, std::string>{};
}

Expected<void, std::string> disconnect_blocking(SharedTcpClient client) {
  return vx_ble_core::core_block_on(disconnect_future(std::move(client)));
}

}  // namespace vx_dodo_sdk::utils
