#include "utils/tcp_commands.hpp"

#include "vx_ble_core/runtime.hpp"

namespace vx_dodo_sdk::utils {

asio::awaitable<Expected<std::uint32_t, std::string>> send_command_future(SharedTcpClient client, std::uint32_t id,
                                                                          Bytes data) {
  auto guard = co_await client->lock();
  auto sent = co_await guard->tcp_send(data);
  if (!sent) co_return unexpected(fmt::format("Failed to send command to TCP server: {}", sent.error().text));
  co_return id;
}

asio::awaitable<Expected<void, std::string>> disconnect_future(SharedTcpClient client) {
  auto guard = co_await client->lock();
  auto done = co_await guard->tcp_disconnect();
  if (!done) co_return unexpected(fmt::format("Failed to disconnect from TCP server: {}", done.error()));
  co_return Expected<void, std::string>{};
}

Expected<void, std::string> disconnect_blocking(SharedTcpClient client) {
  return vx_ble_core::core_block_on(disconnect_future(std::move(client)));
}

}  // namespace vx_dodo_sdk::utils
