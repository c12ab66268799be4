// A firmware transfer to a cap's main controller over an existing TCP connection.
#pragma once

#include "utils/expected.hpp"
#include "utils/tcp_client.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace vx_dodo_sdk::dfu {

// Checks the file and the connection, then starts the transfer in the background and returns:
// its end is seen only through the state and progress hooks and the log. Holds the client's
// lock while it sets up. Errors: "OTA file does not exist: {path}", the loader's texts, "No
// active connection", "DFU already in progress" (a transfer runs on this connection).
asio::awaitable<Expected<void, std::string>> tcp_start_dfu(utils::SharedTcpClient client, std::string ota_path);

}  // namespace vx_dodo_sdk::dfu
