// What a Python client object does with its link: start the data stream, write one buffer,
// disconnect. Each operation takes the client lock for its whole length and reports failures
// with the texts the user sees.
#pragma once

#include "utils/expected.hpp"
#include "utils/tcp_client.hpp"

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>

namespace vx_dodo_sdk::utils {

// Locks the client, replaces the receive task (which feeds `parser`) and connects unless a live
// connection exists. A failed connect keeps the new receive task.
template <class P>
asio::awaitable<Expected<void, std::string>> start_data_stream_future(SharedTcpClient client, P parser) {
  auto guard = co_await client->lock();
  auto connected = co_await guard->start_data_stream(std::move(parser));
  if (!connected) co_return unexpected(fmt::format("Failed to connect to TCP server: {}", connected.error().text));
  co_return Expected<void, std::string>{};
}

// Locks the client and writes `data` as it is; resolves to `id`.
asio::awaitable<Expected<std::uint32_t, std::string>> send_command_future(SharedTcpClient client, std::uint32_t id,
                                                                          Bytes data);

// Locks the client, stops its tasks and closes both halves. A write that waits for a cap that
// stopped reading is interrupted first (it fails with "Operation canceled"); once the lock is
// held, the teardown runs to its end even if the awaitable is cancelled.
asio::awaitable<Expected<void, std::string>> disconnect_future(SharedTcpClient client);

// The same, waited for on the calling thread: in place on a runtime thread, on the background
// runtime from any other. The caller releases whatever the disconnect's log records may need.
Expected<void, std::string> disconnect_blocking(SharedTcpClient client);

}  // namespace vx_dodo_sdk::utils
