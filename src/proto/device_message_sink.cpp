#include "proto/device_message_sink.hpp"

#include <atomic>

namespace vx_dodo_sdk::proto {

namespace {
// A plain function pointer: read on every frame without a lock, and nothing to destroy at exit.
std::atomic<DeviceMessageSink> g_sink{nullptr};
}  // namespace

void set_device_message_sink(DeviceMessageSink sink) { g_sink.store(sink, std::memory_order_release); }

DeviceMessageSink device_message_sink() { return g_sink.load(std::memory_order_acquire); }

}  // namespace vx_dodo_sdk::proto
