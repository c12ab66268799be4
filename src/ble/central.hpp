// The BLE central seam: the little the link needs of a platform's BLE central service, as
// asio-awaitable operations on a manager, its adapters and their peripherals.
//
// Guarantees every backend gives:
// - each operation completes exactly once, with a value or an error value carrying the
//   platform's own text; a cancelled wait (task abort) ends at once and the platform's late
//   answer is dropped;
// - event and notification streams are bounded queues read in arrival order that never make
//   the platform wait: what finds a stream full is dropped and counted for the reader
//   (take_lost), except connection and adapter state changes, which are never dropped (see
//   feed_event); a stream ends (recv() gives nothing) when the platform ends it;
// - a backend's own threads only complete operations and feed streams: they never log and
//   never run the link's code or anything of Python.
//
// Handles are shared pointers: every copy drives the same adapter or peripheral.
#pragma once

#include "async/lossy_queue.hpp"
#include "utils/expected.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx_dodo_sdk::ble {

using Bytes = std::vector<std::uint8_t>;
using Error = std::string;
template <class T>
using Result = Expected<T, Error>;

// A 128-bit UUID. Ordering is byte by byte, which is the order of its hexadecimal text.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  auto operator<=>(const Uuid&) const = default;

  // Hyphenated (36), 32 digits, braced (38) or "urn:uuid:" (45) forms, either letter case.
  static std::optional<Uuid> parse(std::string_view text);
  // A 16-bit value on the Bluetooth base UUID.
  static Uuid from_u16(std::uint16_t short_uuid);
  // The lowercase hyphenated form.
  std::string to_string() const;
  // 16- or 32-bit values on the Bluetooth base UUID as "0x...", anything else in full.
  std::string short_form() const;
};

// A peripheral's identifier: its Bluetooth address. Id text "aa:bb:cc:dd:ee:ff" (lowercase).
struct PeripheralId {
  std::array<std::uint8_t, 6> bytes{};
  auto operator<=>(const PeripheralId&) const = default;

  // Six colon-separated pairs of hexadecimal digits, either letter case.
  static std::optional<PeripheralId> parse(std::string_view text);
  std::string to_string() const;
};

enum class AdapterState : std::uint8_t { Unknown = 0, PoweredOn = 1, PoweredOff = 2 };

struct PeripheralProperties {
  std::optional<std::string> local_name;
  std::optional<std::int16_t> rssi;
  std::vector<Uuid> services;
};

// GATT characteristic property bits.
inline constexpr std::uint8_t kWriteWithoutResponse = 0x04;
inline constexpr std::uint8_t kWrite = 0x08;
inline constexpr std::uint8_t kNotify = 0x10;

struct Characteristic {
  Uuid uuid;
  Uuid service;
  std::uint8_t properties = 0;
  std::vector<Uuid> descriptors;
  // The listing's order: characteristic UUID, then service UUID, then property bits.
  auto operator<=>(const Characteristic& o) const {
    if (auto c = uuid <=> o.uuid; c != 0) return c;
    if (auto c = service <=> o.service; c != 0) return c;
    return properties <=> o.properties;
  }
  bool operator==(const Characteristic& o) const {
    return uuid == o.uuid && service == o.service && properties == o.properties;
  }
};

struct CentralEvent {
  enum class Kind : std::uint8_t {
    DeviceDiscovered,
    DeviceUpdated,
    DeviceConnected,
    DeviceDisconnected,
    ServicesModified,
    ManufacturerData,
    ServiceData,
    Services,
    Rssi,
    StateUpdate,
  };
  Kind kind = Kind::DeviceUpdated;
  PeripheralId id;
  std::map<std::uint16_t, Bytes> manufacturer_data;
  std::map<Uuid, Bytes> service_data;
  std::vector<Uuid> services;
  std::int16_t rssi = 0;
  AdapterState state = AdapterState::Unknown;
  // The event's place in the order the backends emitted events in (stamp_event), the same in
  // every stream it went to; 0 for an event that only opens one stream.
  std::uint64_t seq = 0;
};

struct Notification {
  Uuid uuid;
  Bytes value;
};

enum class WriteType : std::uint8_t { WithResponse, WithoutResponse };

// A stream fed by a backend: recv() gives nothing once the platform has ended it.
template <class T>
using Stream = async::LossyReceiver<T>;
template <class T>
using StreamFeed = async::LossySender<T>;
inline constexpr std::size_t kEventStreamCapacity = 4096;
inline constexpr std::size_t kNotificationStreamCapacity = 65536;

// Whose state a kept event carries: one peripheral's connection, or the adapter's power.
struct StateSubject {
  bool adapter = false;
  PeripheralId peripheral;
  bool operator==(const StateSubject&) const = default;
};
using EventStream = async::LossyReceiver<CentralEvent, StateSubject>;
using EventFeed = async::LossySender<CentralEvent, StateSubject>;
using EventCloser = async::LossyCloser<CentralEvent, StateSubject>;
inline std::pair<EventFeed, EventStream> make_event_stream() {
  return async::make_lossy_queue<CentralEvent, StateSubject>(kEventStreamCapacity);
}
// Numbers an event that is about to go to the streams. A backend stamps each event once, under
// the lock that orders its emissions, before feeding it to each stream, so one number names one
// event wherever it went and numbers grow along every stream.
void stamp_event(CentralEvent& ev);
// The number of the last event stamped so far: an event with a higher one was emitted later.
std::uint64_t last_event_seq();
// The number of the peripheral's newest disconnection stamped so far, 0 before the first.
std::uint64_t last_disconnection_seq(PeripheralId id);
// How every backend feeds an event stream. A connection or adapter state change is kept: a
// reader that falls behind still learns the latest state of each peripheral and of the
// adapter, in order after the events before it. Any other event is dropped and counted when
// the stream is full. False once the stream is closed.
bool feed_event(EventFeed& feed, CentralEvent ev);

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual PeripheralId id() const = 0;
  // Nothing (no error) when the platform holds no record for it.
  virtual asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() = 0;
  virtual asio::awaitable<Result<void>> connect() = 0;
  virtual asio::awaitable<Result<void>> disconnect() = 0;
  // Afterwards characteristics() is complete.
  virtual asio::awaitable<Result<void>> discover_services() = 0;
  // The known characteristics in listing order, without radio traffic.
  virtual std::vector<Characteristic> characteristics() = 0;
  virtual asio::awaitable<Result<void>> subscribe(const Characteristic& c) = 0;
  virtual asio::awaitable<Result<Bytes>> read(const Characteristic& c) = 0;
  // Completes once the write has gone out (with response: once acknowledged).
  virtual asio::awaitable<Result<void>> write(const Characteristic& c, Bytes data, WriteType type) = 0;
  // The subscribed characteristics' notifications, in arrival order. A peripheral has one
  // stream: asking again ends the earlier stream once it has given what it already holds, and
  // the new one starts with the next notification (none is in both, none in neither).
  virtual asio::awaitable<Result<Stream<Notification>>> notifications() = 0;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual asio::awaitable<Result<std::string>> description() = 0;
  // `opened` runs with the new stream's closer under the lock that orders emissions, right after
  // the stream joins them: a stream it closes takes no event from the one the new stream gets
  // first on, so no event is both dropped by one and delivered by the other.
  virtual asio::awaitable<Result<EventStream>> events(std::function<void(EventCloser)> opened) = 0;
  // An empty filter scans for every peripheral; repeated reports of a peripheral are allowed.
  // The scan lasts until stop_scan, also across a restart of the platform's service, which is
  // asked again with the same filter once the adapter is back.
  virtual asio::awaitable<Result<void>> start_scan(std::vector<Uuid> services) = 0;
  virtual asio::awaitable<Result<void>> stop_scan() = 0;
  // The peripheral when the adapter has seen it, else the error "Device not found".
  virtual asio::awaitable<Result<std::shared_ptr<Peripheral>>> peripheral(PeripheralId id) = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // The platform's adapters in its own order.
  virtual asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() = 0;
};

// How the link obtains a manager for each init_adapter. The module uses the platform's
// (BlueZ); tests install an in-memory one.
using ManagerFactory = std::function<Result<std::shared_ptr<Manager>>()>;
void set_manager_factory(ManagerFactory factory);
Result<std::shared_ptr<Manager>> make_manager();
// The platform's manager (defined by the platform backend).
Result<std::shared_ptr<Manager>> make_platform_manager();

}  // namespace vx_dodo_sdk::ble
