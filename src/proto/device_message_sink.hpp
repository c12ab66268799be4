// Where a frame parser hands each decoded message before broadcasting it. The wire layer knows
// nothing of what happens to messages: the pipeline installs its handler here at start-up. Until
// then (or in a process that never installs one) parsers only broadcast.
#pragma once

#include "proto/eeg_cap/eeg_cap_message.hpp"

#include <string>

namespace vx_dodo_sdk::proto {

// Called synchronously on the parsing thread; must be done with the message when it returns.
using DeviceMessageSink = void (*)(const std::string& device_id, const eeg_cap::EegCapMessage& message);

// Installs the sink (the last installer wins; nullptr removes it).
void set_device_message_sink(DeviceMessageSink sink);
DeviceMessageSink device_message_sink();

}  // namespace vx_dodo_sdk::proto
