// The device-message handler: every frame a parser decodes is handed here, synchronously on the
// parsing thread, before the parser broadcasts it. It must return only when done with the
// message and keep no reference to it.
#pragma once

#include "proto/eeg_cap/eeg_cap_message.hpp"

#include <functional>
#include <string>

namespace vx_dodo_sdk::eeg_cap {

void handle_device_message(const std::string& device_id,
                           const proto::eeg_cap::EegCapMessage& message);

// Makes every frame parser of the process hand its messages to handle_device_message. Called
// by the module's start-up (and by tests driving parsers natively); calling it again is harmless.
void install_device_message_handler();

// Test support: an observer called with every message the handler receives (nullptr removes
// it). Called on the parsing thread without any lock held, before the message is routed.
// Installing one also installs the handler into the parsers.
using DeviceMessageObserver =
    std::function<void(const std::string& device_id, const proto::eeg_cap::EegCapMessage& message)>;
void set_device_message_observer(DeviceMessageObserver observer);

}  // namespace vx_dodo_sdk::eeg_cap
