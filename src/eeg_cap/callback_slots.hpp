// What the pipeline knows of the caller's four Python callbacks, without touching Python: whether
// each slot is filled, and the operations that hand items towards them. The Python face owns the
// slots' objects and installs the delivery functions.
#pragma once

#include "eeg_cap/eeg_batch.hpp"
#include "proto/eeg_cap/eeg_cap_message.hpp"
#include "utils/callback_dispatcher.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vx_dodo_sdk::eeg_cap {

enum class CallbackSlot : std::uint8_t { EegData = 0, ImpData = 1, ImuData = 2, MsgResp = 3 };

// Whether a callable is registered in the slot. Reads no Python object.
bool callback_registered(CallbackSlot slot);
// Called by the face's setters (under their own slot lock, so flag and object agree).
void set_callback_registered(CallbackSlot slot, bool registered);

// One IMU record as the IMU callback receives it: the device timestamp (kept whole, so it reaches
// Python exactly), then accel, gyro, mag x, y, z, each only when the record has it (0, 3, 6 or 9
// values).
struct ImuRow {
  std::uint32_t timestamp = 0;
  std::vector<float> values;
};
using ImuRows = std::vector<ImuRow>;

// (device id of the parser that decoded the message, its JSON text or "").
struct MessageJson {
  std::string device_id;
  std::string json;
};

// Hands the rows to the "IMU" dispatcher: a try-send, never blocks.
void dispatch_imu_rows(ImuRows rows);
// The same without a log record, for a caller that holds a lock (the IMU buffer's): it logs the
// report (utils::dispatcher_log::report) once it has let go.
utils::DispatchReport offer_imu_rows(ImuRows rows);

// Serialises the message ("" when that fails) and hands (device id, json) to the "message"
// dispatcher: a try-send, never blocks.
void dispatch_message_json(std::string device_id, const proto::eeg_cap::EegCapMessage& message);

// Calls the Python impedance callback with (chip, the 32 values) and returns once it has returned
// (its exceptions are discarded). Returns false without calling when no callback is registered or
// the interpreter is exiting. The caller holds no pipeline lock.
bool call_impedance_callback(std::uint8_t chip, const std::array<float, 32>& values);

// The Python face's ends of the four callbacks, installed once when the module is loaded. None
// may throw. The first three run on a blocking-pool thread and take the interpreter lock
// themselves (doing nothing once the interpreter has begun to exit); `impedance` runs on the
// thread given to it and returns whether it called.
struct PythonDeliveries {
  void (*eeg_batch)(EegBatch batch) = nullptr;
  void (*imu_rows)(ImuRows rows) = nullptr;
  void (*message)(MessageJson item) = nullptr;
  bool (*impedance)(std::uint8_t chip, const std::array<float, 32>& values) = nullptr;
};
void install_python_deliveries(const PythonDeliveries& deliveries);

// Hands one batch to the installed EEG delivery (dropped when none is installed). Blocking-pool
// threads only.
void deliver_eeg_batch(EegBatch batch);

// Test support: ends the worker of the "IMU" or "message" dispatcher and waits for its end, as
// if it had died. Returns false for another name.
bool kill_dispatcher_worker_for_test(std::string_view name);

}  // namespace vx_dodo_sdk::eeg_cap
