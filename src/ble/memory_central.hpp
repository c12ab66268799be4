// An in-memory BLE central for tests and benchmarks: a scripted world of adapters and
// peripherals, with failure injection per operation and per write chunk. The module never uses
// it; install it with `ble::set_manager_factory(world->factory())`.
//
// Operation names for fail(): "adapters", "description", "events", "start_scan", "stop_scan",
// "peripheral", "properties", "connect", "disconnect", "discover_services", "subscribe", "read",
// "write", "notifications". "subscribe" and "read" may also be narrowed to one characteristic
// as "subscribe:<uuid>" / "read:<uuid>".
//
// Connecting emits DeviceConnected and disconnecting DeviceDisconnected on every event stream,
// and a disconnect ends the peripheral's notification streams, as a platform does. Notifications
// reach a stream only for subscribed characteristics.
#pragma once

#include "ble/central.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vx_dodo_sdk::ble {

class MemoryCentral : public std::enable_shared_from_this<MemoryCentral> {
 public:
  struct PeripheralSpec {
    PeripheralId id;
    std::optional<PeripheralProperties> properties = PeripheralProperties{};
    std::vector<Characteristic> characteristics;  // any order; listed sorted
    std::map<Uuid, Bytes> values;                 // what read() gives per characteristic
  };
  struct Write {
    PeripheralId id;
    Uuid uuid;
    Bytes data;
    WriteType type;
  };

  static std::shared_ptr<MemoryCentral> create() { return std::shared_ptr<MemoryCentral>(new MemoryCentral); }
  ManagerFactory factory();

  void set_adapters(std::vector<std::string> descriptions);
  void add_peripheral(PeripheralSpec spec);
  void set_properties(PeripheralId id, std::optional<PeripheralProperties> properties);

  void fail(std::string op, std::string text);
  void clear_failures();
  // The n-th write call from now on (1-based) fails with `text`.
  void fail_write_chunk(std::size_t n, std::string text);

  void emit(const CentralEvent& event);
  // Feeds the peripheral's notification streams when the characteristic is subscribed.
  // False when nothing took it.
  bool notify(PeripheralId id, Uuid characteristic, Bytes value);
  void end_notifications(PeripheralId id);
  void end_events();
  // Ends every stream, as a platform going away would.
  void end_all();

  // Called with each write that went through, outside the world's lock, on the writer's
  // thread: a scripted peripheral answers from here (through notify).
  void on_write(std::function<void(const Write&)> hook);
  // Called once an event stream has joined the emissions, outside the world's lock, before
  // the stream is handed to its opener: a test emits here what must race the opening.
  void on_events_opened(std::function<void()> hook);

  std::vector<Write> writes() const;
  std::vector<std::string> calls() const;  // "connect aa:..", "read <uuid>", ... in call order
  bool scanning() const;
  std::vector<Uuid> scan_filter() const;
  bool connected(PeripheralId id) const;
  std::size_t event_streams() const;

  // Backend side, used by its own adapter and peripheral objects.
  std::optional<Error> check(const std::string& op, const std::string& detail = {});
  struct Node {
    PeripheralSpec spec;
    bool connected = false;
    std::set<Uuid> subscribed;
    std::vector<StreamFeed<Notification>> feeds;
  };
  mutable std::mutex mutex;
  std::vector<std::string> adapters_;
  std::map<PeripheralId, Node> nodes;
  std::vector<EventFeed> event_feeds;
  std::map<std::string, std::string> failures;
  std::size_t write_calls = 0;
  std::map<std::size_t, std::string> chunk_failures;  // by write call number
  std::vector<Write> write_log;
  std::shared_ptr<const std::function<void(const Write&)>> write_hook;
  std::shared_ptr<const std::function<void()>> events_opened_hook;
  std::vector<std::string> call_log;
  bool scanning_ = false;
  std::vector<Uuid> filter_;

 private:
  MemoryCentral() = default;
};

}  // namespace vx_dodo_sdk::ble
