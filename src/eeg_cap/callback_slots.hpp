// What the pipeline knows of the caller's four Python callbacks, without touching Python: whether
// each slot is filled, and the operations that hand items towards them. The Python face owns the
// slots' objects and installs the delivery functions.
#pragma once

#include "proto/eeg_cap/eeg_cap_message.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vx_dodo_sdk::eeg_cap {

enum class CallbackSlot : std::uint8_t { EegData = 0, ImpData = 1, ImuData = 2, MsgResp = 3 };

// Whether a callable is registered in the slot. Reads no Python object.
bool callback_registered(CallbackSlot slot);

// One IMU record as the IMU callback receives it: the device timestamp (kept whole, so it reaches
// Python exactly), then accel, gyro, mag x, y, z, each only when the record has it (0, 3, 6 or 9
// values).
struct ImuRow {
  std::uint32_t timestamp = 0;
  std::vector<float> values;
};
using ImuRows = std::vector<ImuRow>;

// Hands the rows to the "IMU" dispatcher: a try-send, never blocks.
void dispatch_imu_rows(ImuRows rows);

// Serialises the message ("" when that fails) and hands (device id, json) to the "message"
// dispatcher: a try-send, never blocks.
void dispatch_message_json(std::string device_id, const proto::eeg_cap::EegCapMessage& message);

// Calls the Python impedance callback with (chip, the 32 values) and returns once it has returned
// (its exceptions are discarded). Returns false without calling when no callback is registered or
// the interpreter is exiting. The caller holds no pipeline lock.
bool call_impedance_callback(std::uint8_t chip, const std::array<float, 32>& values);

}  // namespace vx_dodo_sdk::eeg_cap
