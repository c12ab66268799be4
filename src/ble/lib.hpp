// The BLE link to a cap's radio module: the adapter, the central event listener (scan reports,
// adapter power, disconnections), the scan, connections with their notification listener, and
// chunked writes. Outcomes reach the user only through the callback slots of
// vx_ble_core/callbacks.hpp and through log records (target vx_dodo_sdk::ble::lib). What the
// central's streams drop while the listeners fall behind is counted in Warning records
// (loss_report.hpp); each failure of a connection is reported Disconnected once.
//
// Process-wide state, made on first use and kept: the stored adapter and its listener, the
// scan flag, the MTU (23, so writes go out in 20-byte chunks), one notification listener per
// peripheral with its RX tap, and one FIFO write lock per peripheral.
//
// For the firmware update: write_value, run_ble_write_task and subscribe_rx.
#pragma once

#include "async/broadcast.hpp"
#include "ble/central.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vx_dodo_sdk::ble {

// The cap's GATT contract.
extern const std::vector<Uuid> kDeviceServiceUuids;
extern const std::vector<Uuid> kRxCharacteristicUuids;
extern const Uuid kBatteryLevelUuid;

// Takes the platform's first adapter, stores it and starts its event listener. The listener of
// an earlier call reports what its stream already holds and then ends: each event is reported
// once, none is lost.
asio::awaitable<Result<void>> init_adapter();
// A copy of the stored adapter, or null.
std::shared_ptr<Adapter> get_central();

bool scan_running();
// Block the calling thread (never hold the interpreter lock around them) while the adapter
// answers. start fails with "Scan already running." (flag untouched), with no adapter, or with
// the platform's error; the flag is set only while a scan was really asked for.
Result<void> start_scan_with_uuids(std::vector<Uuid> uuids);
void stop_scan();

// Report through the connection-state callback; never fail towards the caller.
asio::awaitable<void> connect_ble(std::string id);
asio::awaitable<void> disconnect_ble(std::string id);

// Writes `data` to the peripheral's write characteristic in chunks of MTU - 3 bytes, one at a
// time. Whole calls for one peripheral are serialised in arrival order, so the chunks of two
// writes never interleave. Failures are logged ("Write value process failed: {}") only.
asio::awaitable<void> write_value(std::string peripheral_id, Bytes data, bool without_response);
// write_value(device_id, frame, without response), for a detached start per frame.
asio::awaitable<void> run_ble_write_task(std::string device_id, Bytes frame);

asio::awaitable<std::string> read_characteristic_string(Peripheral& peripheral, const Uuid& uuid);

// The peripheral's RX bytes (one entry per data notification, in stream order) beside the
// received-data callback. Bounded: a reader that falls more than kRxTapCapacity entries behind
// learns how many it lost. Refused while the peripheral has no notification listener or its link
// has been reported Disconnected (it is not connected); the tap ends with the link: when the
// peripheral is reported Disconnected, when the next link's listener starts after the central
// emitted a disconnection (reported late or never), or when its listener ends, whatever connects
// next.
using RxTap = async::BroadcastReceiver<Bytes>;
inline constexpr std::size_t kRxTapCapacity = 4096;
Result<RxTap> subscribe_rx(const std::string& peripheral_id);

// Whether a notification listener runs for the peripheral (tests).
bool has_notification_listener(const std::string& peripheral_id);

}  // namespace vx_dodo_sdk::ble
