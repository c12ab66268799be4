// The BLE central on BlueZ, over the D-Bus system bus (sdbus-c++).
//
// One bus connection per process, made on first need and made again after a failure; its
// event loop is this backend's only thread. That thread answers pending calls (through
// oneshots the calling tasks wait on) and keeps a typed copy of BlueZ's objects up to date from
// InterfacesAdded/InterfacesRemoved and PropertiesChanged, turning changes into central events
// and notifications. It never logs: the link's tasks do that.
//
// When BlueZ leaves the bus (bluetoothd exits, crashes or restarts) or removes an adapter,
// nothing it described there exists any more: connected peripherals are reported disconnected
// and the adapter's state as Unknown (nothing can vouch for the radio's power while it is away),
// but the adapter's event streams stay open. When org.bluez has an owner again its objects are
// read afresh, and an adapter that comes back at the same path reports its power state on the
// streams that waited for it, and a scan that ran there is asked for again with its filter.
// Losing the bus connection itself gives the same report, and then
// the streams end: this connection will see nothing more, and the next init_adapter makes a
// new one.
//
// Properties of unexpected D-Bus types are ignored. sdbus Variants are decoded on the event
// loop thread only (reading one moves its cursor), so nothing else ever holds one.
#include "ble/central.hpp"

#include "async/forced_unwind.hpp"
#include "async/oneshot.hpp"
#include "async/process_exit.hpp"
#include "async/time.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace vx_dodo_sdk::ble {

namespace {

using namespace std::chrono_literals;
using Props = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Props>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kServiceIface = "org.bluez.GattService1";
constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";
constexpr const char* kDescIface = "org.bluez.GattDescriptor1";
constexpr auto kCallTimeout = 30s;
constexpr auto kResolveTimeout = 20s;
constexpr const char* kConnectionLost = "D-Bus connection lost";

template <class T>
std::optional<T> as(const sdbus::Variant& v) {
  try {
    if (v.containsValueOfType<T>()) return v.get<T>();
  } catch (...) {
  }
  return std::nullopt;
}

std::string dbus_error_text(const sdbus::Error& e) {
  std::string msg = e.getMessage();
  return msg.empty() ? e.getName() : e.getName() + ": " + msg;
}

bool under(const std::string& path, const std::string& parent) {
  return path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 && path[parent.size()] == '/';
}

std::uint8_t flag_bits(const std::vector<std::string>& flags) {
  static const std::map<std::string, std::uint8_t> kBits = {
      {"broadcast", 0x01}, {"read", 0x02},   {"write-without-response", 0x04}, {"write", 0x08},
      {"notify", 0x10},    {"indicate", 0x20}, {"authenticated-signed-writes", 0x40}, {"extended-properties", 0x80}};
  std::uint8_t bits = 0;
  for (const auto& f : flags)
    if (auto it = kBits.find(f); it != kBits.end()) bits |= it->second;
  return bits;
}

// Built on the thread that sends it (see Bus::call).
Props discovery_filter(const std::vector<std::string>& uuids) {
  Props filter{{"Transport", sdbus::Variant(std::string("le"))}, {"DuplicateData", sdbus::Variant(true)}};
  if (!uuids.empty()) filter.emplace("UUIDs", sdbus::Variant(uuids));
  return filter;
}

struct AdapterInfo {
  std::string address;
  std::string name;
  std::optional<bool> powered;
};
struct DeviceInfo {
  std::string adapter;
  std::optional<PeripheralId> address;
  std::optional<std::string> name;
  std::optional<std::int16_t> rssi;
  std::vector<Uuid> uuids;
  std::map<std::uint16_t, Bytes> manufacturer_data;
  std::map<Uuid, Bytes> service_data;
  bool connected = false;
  bool services_resolved = false;
};
struct ServiceInfo {
  std::optional<Uuid> uuid;
};
struct CharInfo {
  std::optional<Uuid> uuid;
  std::string service;
  std::uint8_t flags = 0;
};
struct DescInfo {
  std::optional<Uuid> uuid;
};

struct EventSub {
  std::string adapter;
  EventFeed feed;
};
struct NotifySub {
  std::string device;
  StreamFeed<Notification> feed;
};

// What a device property change means for the event streams.
struct DeviceChange {
  bool manufacturer = false, service_data = false, uuids = false, rssi = false;
  std::optional<bool> connected;
};

class Bus : public std::enable_shared_from_this<Bus> {
 public:
  static Result<std::shared_ptr<Bus>> get();

  // --- calls: the reply completes a oneshot that the caller awaits ---------------------------
  // `args(invoker)` adds the arguments. Variants are built, sent and dropped on one thread:
  // sdbus keeps a per-thread pseudo-bus behind each of them.
  template <class... Out>
  using Reply = Result<std::tuple<Out...>>;

  template <class... Out, class Args>
  asio::awaitable<Reply<Out...>> call(std::string path, const char* iface, const char* method, Args args) {
    auto [tx, rx] = async::make_oneshot<Reply<Out...>>();
    auto shared_tx = std::make_shared<async::OneshotSender<Reply<Out...>>>(std::move(tx));
    auto call_id = add_pending([shared_tx](const Error& e) { shared_tx->send(unexpected(e)); });
    if (!call_id) co_return unexpected(Error(kConnectionLost));
    auto handler = [this, id = *call_id, shared_tx](const sdbus::Error* e, Out... out) {
      remove_pending(id);
      if (e) shared_tx->send(unexpected(dbus_error_text(*e)));
      else shared_tx->send(std::tuple<Out...>(std::move(out)...));
    };
    if (auto err = issue(path, iface, method, args, std::move(handler))) {
      remove_pending(*call_id);
      co_return unexpected(*err);
    }
    auto got = co_await rx.recv();
    if (!got) co_return unexpected(Error("D-Bus call abandoned"));
    co_return std::move(*got);
  }

  asio::awaitable<Result<void>> call0(std::string path, const char* iface, const char* method) {
    auto r = co_await call<>(std::move(path), iface, method, [](sdbus::AsyncMethodInvoker&) {});
    if (!r) co_return unexpected(r.error());
    co_return Result<void>{};
  }

  // Reloads BlueZ's objects; they are decoded on the event loop thread.
  asio::awaitable<Result<void>> refresh() {
    auto [tx, rx] = async::make_oneshot<Result<void>>();
    auto shared_tx = std::make_shared<async::OneshotSender<Result<void>>>(std::move(tx));
    auto call_id = add_pending([shared_tx](const Error& e) { shared_tx->send(unexpected(e)); });
    if (!call_id) co_return unexpected(Error(kConnectionLost));
    std::weak_ptr<Bus> weak = weak_from_this();
    auto handler = [this, id = *call_id, shared_tx, weak](const sdbus::Error* e, ManagedObjects objects) {
      remove_pending(id);
      if (e) {
        shared_tx->send(unexpected(dbus_error_text(*e)));
        return;
      }
      if (auto b = weak.lock()) {
        {
          std::lock_guard lock(b->mutex);
          b->load_locked(objects);
        }
        b->restart_scans();
      }
      shared_tx->send(Result<void>{});
    };
    auto no_args = [](sdbus::AsyncMethodInvoker&) {};
    if (auto err = issue("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", no_args, std::move(handler))) {
      remove_pending(*call_id);
      co_return unexpected(*err);
    }
    auto got = co_await rx.recv();
    if (!got) co_return unexpected(Error("D-Bus call abandoned"));
    co_return std::move(*got);
  }

  bool broken() const { return broken_; }
  // Ends the event loop and waits, never past the deadline, until its thread is done with it.
  void stop_for_exit(async::ExitClock::time_point deadline);

  std::mutex mutex;
  std::map<std::string, AdapterInfo> adapters;
  std::map<std::string, DeviceInfo> devices;
  std::map<std::string, ServiceInfo> services;
  std::map<std::string, CharInfo> chars;
  std::map<std::string, DescInfo> descs;
  std::map<std::string, std::set<std::string>> sighted;  // per adapter, since its scan started
  std::vector<EventSub> event_subs;
  std::vector<NotifySub> notify_subs;
  std::map<std::string, std::set<std::string>> subscribed;  // device -> characteristic paths
  // The scan asked of each adapter, from its start until its stop. BlueZ forgets a discovery
  // session when it leaves the bus; `lost` marks one to ask for again once the adapter is back
  // and powered.
  struct Scan {
    std::vector<std::string> filter;
    std::uint64_t generation = 0;
    bool lost = false;
  };
  std::map<std::string, Scan> scans;
  std::uint64_t next_scan = 1;

  // Asks BlueZ again for the scans that apply_locked found due; called without `mutex`.
  void restart_scans();

  void emit_locked(const std::string& adapter, CentralEvent ev) {
    stamp_event(ev);
    std::erase_if(event_subs, [&](EventSub& s) { return s.adapter == adapter && !feed_event(s.feed, ev); });
  }
  void end_device_streams_locked(const std::string& device) {
    std::erase_if(notify_subs, [&](NotifySub& s) { return s.device == device; });
    subscribed.erase(device);
  }

 private:
  Bus() = default;
  sdbus::IProxy& proxy(const std::string& path) {
    std::lock_guard lock(proxies_mutex_);
    auto& p = proxies_[path];
    if (!p) p = sdbus::createProxy(*conn_, kBluez, path);
    return *p;
  }
  void start();
  void on_signal(sdbus::Message& msg);
  void on_name_owner(sdbus::Message& msg);
  void apply_locked(const std::string& path, const std::string& iface, const Props& props, bool added);
  void remove_locked(const std::string& path, const std::vector<std::string>& ifaces);
  void load_locked(const ManagedObjects& objects);
  std::map<std::string, DeviceInfo>::iterator forget_device_locked(std::map<std::string, DeviceInfo>::iterator it);
  void forget_adapter_locked(std::string path);
  void forget_service_locked();
  void reload();

  // Calls waiting for a reply, failed all at once when the connection's loop ends.
  std::optional<std::uint64_t> add_pending(std::function<void(const Error&)> abandon) {
    std::lock_guard lock(pending_mutex_);
    if (loop_ended_) return std::nullopt;
    auto id = next_call_++;
    pending_.emplace(id, std::move(abandon));
    return id;
  }
  void remove_pending(std::uint64_t id) {
    std::lock_guard lock(pending_mutex_);
    pending_.erase(id);
  }
  void on_loop_end();

  std::unique_ptr<sdbus::IConnection> conn_;
  std::mutex pending_mutex_;
  bool loop_ended_ = false;
  bool loop_done_ = false;  // on_loop_end has finished
  std::condition_variable loop_done_cv_;
  std::uint64_t next_call_ = 0;
  std::map<std::uint64_t, std::function<void(const Error&)>> pending_;
  std::mutex proxies_mutex_;
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
  std::atomic<bool> broken_{false};
  std::vector<std::string> scans_due_;  // adapters whose scan apply_locked found lost; under `mutex`

  template <class Args, class Handler>
  std::optional<Error> issue(const std::string& path, const char* iface, const char* method, Args& args,
                             Handler handler) {
    // The invoker keeps references to these names, so they must outlive it.
    const std::string method_name(method), iface_name(iface);
    try {
      auto invoker = proxy(path).callMethodAsync(method_name);
      invoker.onInterface(iface_name).withTimeout(kCallTimeout);
      args(invoker);
      invoker.uponReplyInvoke(std::move(handler));
      return std::nullopt;
    } catch (const sdbus::Error& e) {
      broken_ = true;
      return dbus_error_text(e);
    } catch (const std::exception& e) {
      broken_ = true;
      return Error(e.what());
    }
  }
};

std::mutex& bus_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<Bus>& bus_slot() {
  static auto* b = new std::shared_ptr<Bus>;  // kept for the process: its thread may still run at exit
  return *b;
}

Result<std::shared_ptr<Bus>> Bus::get() {
  std::lock_guard lock(bus_mutex());
  auto& slot = bus_slot();
  if (slot && !slot->broken()) return slot;
  if (slot) {
    // Leave the broken connection's loop to itself; a fresh one takes its place.
    static auto* graveyard = new std::vector<std::shared_ptr<Bus>>;
    graveyard->push_back(std::move(slot));
  }
  std::shared_ptr<Bus> bus(new Bus);
  try {
    bus->conn_ = sdbus::createSystemBusConnection();
    bus->start();
  } catch (const sdbus::Error& e) {
    return unexpected(dbus_error_text(e));
  } catch (const std::exception& e) {
    return unexpected(Error(e.what()));
  }
  slot = bus;
  return bus;
}

void Bus::start() {
  std::weak_ptr<Bus> weak = weak_from_this();
  conn_->addMatch("type='signal',interface='org.freedesktop.DBus.ObjectManager'",
                  [weak](sdbus::Message& m) {
                    if (auto b = weak.lock()) b->on_signal(m);
                  },
                  sdbus::floating_slot);
  conn_->addMatch("type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                  "path_namespace='/org/bluez'",
                  [weak](sdbus::Message& m) {
                    if (auto b = weak.lock()) b->on_signal(m);
                  },
                  sdbus::floating_slot);
  conn_->addMatch("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                  "member='NameOwnerChanged',arg0='org.bluez'",
                  [weak](sdbus::Message& m) {
                    if (auto b = weak.lock()) b->on_name_owner(m);
                  },
                  sdbus::floating_slot);
  // The loop runs on a thread of our own so that a lost connection (its loop throws) ends the
  // thread quietly instead of the process; the next user makes a new connection.
  std::thread([self = shared_from_this()] {
    try {
      self->conn_->enterEventLoop();
    } catch (...) {
    }
    self->on_loop_end();
    // Stopped for exit: ending would release this thread's share of the bus while exit() runs.
    if (async::process_exiting()) async::park_until_process_ends();
  }).detach();
  async::on_process_exit([weak](async::ExitClock::time_point deadline) {
    if (auto b = weak.lock()) b->stop_for_exit(deadline);
  });
}

void Bus::stop_for_exit(async::ExitClock::time_point deadline) {
  try {
    conn_->leaveEventLoop();
  } catch (...) {
    if (async::forced_unwind_in_flight()) throw;
    return;  // the loop cannot be told: leave it
  }
  std::unique_lock lock(pending_mutex_);
  loop_done_cv_.wait_until(lock, deadline, [&] { return loop_done_; });
}

void Bus::on_loop_end() {
  broken_ = true;
  std::map<std::uint64_t, std::function<void(const Error&)>> abandoned;
  {
    std::lock_guard lock(pending_mutex_);
    loop_ended_ = true;
    abandoned.swap(pending_);
  }
  for (auto& [id, abandon] : abandoned) abandon(kConnectionLost);
  {
    std::lock_guard lock(mutex);
    forget_service_locked();
    // Nothing will reach this connection again, so its event streams end after the report.
    event_subs.clear();
  }
  std::lock_guard lock(pending_mutex_);
  loop_done_ = true;
  loop_done_cv_.notify_all();
}

// A device BlueZ no longer describes; a connected one is reported disconnected.
std::map<std::string, DeviceInfo>::iterator Bus::forget_device_locked(std::map<std::string, DeviceInfo>::iterator it) {
  const std::string& path = it->first;
  if (it->second.connected && it->second.address) {
    CentralEvent ev;
    ev.kind = CentralEvent::Kind::DeviceDisconnected;
    ev.id = *it->second.address;
    emit_locked(it->second.adapter, ev);
  }
  for (auto& [adapter, seen] : sighted) seen.erase(path);
  end_device_streams_locked(path);
  return devices.erase(it);
}

// An adapter BlueZ no longer describes: removed, or BlueZ left the bus. Its streams stay open,
// told Unknown, so that they follow an adapter that comes back at the same path (a restart of
// bluetoothd or a replugged dongle). The path is a copy: a caller may pass a key of `adapters`,
// which this erases.
void Bus::forget_adapter_locked(std::string path) {
  for (auto it = devices.begin(); it != devices.end();)
    it = it->second.adapter == path ? forget_device_locked(it) : std::next(it);
  CentralEvent ev;
  ev.kind = CentralEvent::Kind::StateUpdate;
  ev.state = AdapterState::Unknown;
  emit_locked(path, ev);
  adapters.erase(path);
  sighted.erase(path);
  if (auto it = scans.find(path); it != scans.end()) it->second.lost = true;
}

void Bus::forget_service_locked() {
  // An adapter already forgotten told its streams before; it is not told twice.
  while (!adapters.empty()) forget_adapter_locked(adapters.begin()->first);
  while (!devices.empty()) forget_device_locked(devices.begin());
  notify_subs.clear();
  subscribed.clear();
  services.clear();
  chars.clear();
  descs.clear();
  sighted.clear();
}

// Reads the objects of a BlueZ that has just taken the name. Adapters are new to the cache, so
// each one's Powered reaches its waiting streams as a state update.
void Bus::reload() {
  std::weak_ptr<Bus> weak = weak_from_this();
  auto handler = [weak](const sdbus::Error* e, ManagedObjects objects) {
    if (e) return;  // its InterfacesAdded signals still fill the cache
    if (auto b = weak.lock()) {
      {
        std::lock_guard lock(b->mutex);
        b->load_locked(objects);
      }
      b->restart_scans();
    }
  };
  auto no_args = [](sdbus::AsyncMethodInvoker&) {};
  (void)issue("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", no_args, std::move(handler));
}

void Bus::on_name_owner(sdbus::Message& msg) {
  try {
    std::string name, old_owner, new_owner;
    msg >> name >> old_owner >> new_owner;
    if (name != kBluez) return;
    if (!old_owner.empty()) {
      std::lock_guard lock(mutex);
      forget_service_locked();
    }
    if (!new_owner.empty()) reload();
  } catch (...) {
  }
}

void Bus::on_signal(sdbus::Message& msg) {
  bool scans_due = false;  // an adapter came back to a scan of ours
  try {
    const std::string member = msg.getMemberName();
    if (member == "InterfacesAdded") {
      sdbus::ObjectPath path;
      Interfaces ifaces;
      msg >> path >> ifaces;
      if (!under(path, "/org/bluez")) return;
      std::lock_guard lock(mutex);
      // Parents before children, as BlueZ announces them.
      for (const char* name : {kAdapterIface, kDeviceIface, kServiceIface, kCharIface, kDescIface})
        if (auto it = ifaces.find(name); it != ifaces.end()) apply_locked(path, name, it->second, true);
      scans_due = !scans_due_.empty();
    } else if (member == "InterfacesRemoved") {
      sdbus::ObjectPath path;
      std::vector<std::string> ifaces;
      msg >> path >> ifaces;
      std::lock_guard lock(mutex);
      remove_locked(path, ifaces);
    } else if (member == "PropertiesChanged") {
      std::string iface;
      Props changed;
      msg >> iface >> changed;
      const std::string path = msg.getPath();
      std::lock_guard lock(mutex);
      apply_locked(path, iface, changed, false);
      scans_due = !scans_due_.empty();
    }
  } catch (...) {
    // A signal of an unexpected shape is not ours to interpret.
  }
  if (scans_due) restart_scans();
}

void Bus::restart_scans() {
  std::vector<std::pair<std::string, Scan>> due;
  {
    std::lock_guard lock(mutex);
    for (auto& path : scans_due_)
      if (auto it = scans.find(path); it != scans.end()) due.emplace_back(path, it->second);
    scans_due_.clear();
  }
  std::weak_ptr<Bus> weak = weak_from_this();
  for (auto& [path, scan] : due) {
    auto args = [filter = scan.filter](sdbus::AsyncMethodInvoker& i) { i.withArguments(discovery_filter(filter)); };
    auto filtered = [weak, path, generation = scan.generation](const sdbus::Error* e) {
      auto b = weak.lock();
      if (e || !b) return;  // as when the user's own start fails: the scan is not retried
      // Sent under the lock, so that a stop that comes meanwhile is sent after this start.
      std::lock_guard lock(b->mutex);
      auto it = b->scans.find(path);
      if (it == b->scans.end() || it->second.generation != generation) return;  // stopped meanwhile
      b->sighted[path].clear();
      auto no_args = [](sdbus::AsyncMethodInvoker&) {};
      (void)b->issue(path, kAdapterIface, "StartDiscovery", no_args, [](const sdbus::Error*) {});
    };
    (void)issue(path, kAdapterIface, "SetDiscoveryFilter", args, std::move(filtered));
  }
}

void Bus::load_locked(const ManagedObjects& objects) {
  for (const auto& [path, ifaces] : objects) {
    if (!under(path, "/org/bluez")) continue;
    for (const char* name : {kAdapterIface, kDeviceIface, kServiceIface, kCharIface, kDescIface})
      if (auto it = ifaces.find(name); it != ifaces.end()) apply_locked(path, name, it->second, false);
  }
}

void Bus::apply_locked(const std::string& path, const std::string& iface, const Props& props, bool added) {
  auto prop = [&](const char* name) -> const sdbus::Variant* {
    auto it = props.find(name);
    return it == props.end() ? nullptr : &it->second;
  };
  if (iface == kAdapterIface) {
    auto& a = adapters[path];
    if (auto v = prop("Address")) a.address = as<std::string>(*v).value_or(a.address);
    if (auto v = prop("Name")) a.name = as<std::string>(*v).value_or(a.name);
    if (auto v = prop("Powered")) {
      if (auto p = as<bool>(*v)) {
        bool changed = a.powered != p;
        a.powered = p;
        // Also when the adapter is announced: streams may be waiting for it since BlueZ left.
        if (changed) {
          CentralEvent ev;
          ev.kind = CentralEvent::Kind::StateUpdate;
          ev.state = *p ? AdapterState::PoweredOn : AdapterState::PoweredOff;
          emit_locked(path, ev);
        }
      }
    }
    if (auto it = scans.find(path); it != scans.end() && it->second.lost && a.powered == true) {
      it->second.lost = false;
      scans_due_.push_back(path);
    }
    return;
  }
  if (iface == kDeviceIface) {
    std::string adapter = path.substr(0, path.rfind('/'));
    bool is_new = !devices.contains(path);
    auto& d = devices[path];
    d.adapter = adapter;
    DeviceChange ch;
    if (auto v = prop("Address"))
      if (auto s = as<std::string>(*v)) d.address = PeripheralId::parse(*s);
    if (auto v = prop("Name"))
      if (auto s = as<std::string>(*v)) d.name = *s;
    if (auto v = prop("RSSI"))
      if (auto r = as<std::int16_t>(*v)) {
        d.rssi = *r;
        ch.rssi = true;
      }
    if (auto v = prop("UUIDs"))
      if (auto list = as<std::vector<std::string>>(*v)) {
        d.uuids.clear();
        for (const auto& s : *list)
          if (auto u = Uuid::parse(s)) d.uuids.push_back(*u);
        ch.uuids = true;
      }
    if (auto v = prop("ManufacturerData"))
      if (auto m = as<std::map<std::uint16_t, sdbus::Variant>>(*v)) {
        d.manufacturer_data.clear();
        for (const auto& [company, inner] : *m)
          if (auto bytes = as<std::vector<std::uint8_t>>(inner)) d.manufacturer_data[company] = *bytes;
        ch.manufacturer = true;
      }
    if (auto v = prop("ServiceData"))
      if (auto m = as<std::map<std::string, sdbus::Variant>>(*v)) {
        d.service_data.clear();
        for (const auto& [uuid, inner] : *m) {
          auto u = Uuid::parse(uuid);
          auto bytes = as<std::vector<std::uint8_t>>(inner);
          if (u && bytes) d.service_data[*u] = *bytes;
        }
        ch.service_data = true;
      }
    if (auto v = prop("Connected"))
      if (auto c = as<bool>(*v)) {
        if (*c != d.connected) ch.connected = *c;
        d.connected = *c;
      }
    if (auto v = prop("ServicesResolved"))
      if (auto r = as<bool>(*v)) d.services_resolved = *r;
    if (!d.address) return;
    const PeripheralId id = *d.address;
    auto event = [&](CentralEvent::Kind kind) {
      CentralEvent ev;
      ev.kind = kind;
      ev.id = id;
      return ev;
    };
    // A device BlueZ already knew counts as discovered at its first sighting in a scan.
    auto& seen = sighted[adapter];
    bool first_sighting = !seen.contains(path) && (is_new || ch.rssi || ch.manufacturer || ch.service_data);
    if (first_sighting) {
      seen.insert(path);
      emit_locked(adapter, event(CentralEvent::Kind::DeviceDiscovered));
    } else if (!is_new) {
      emit_locked(adapter, event(CentralEvent::Kind::DeviceUpdated));
    }
    if (ch.connected) {
      emit_locked(adapter, event(*ch.connected ? CentralEvent::Kind::DeviceConnected
                                               : CentralEvent::Kind::DeviceDisconnected));
      if (!*ch.connected) end_device_streams_locked(path);
    }
    if (ch.manufacturer) {
      auto ev = event(CentralEvent::Kind::ManufacturerData);
      ev.manufacturer_data = d.manufacturer_data;
      emit_locked(adapter, ev);
    }
    if (ch.service_data) {
      auto ev = event(CentralEvent::Kind::ServiceData);
      ev.service_data = d.service_data;
      emit_locked(adapter, ev);
    }
    if (ch.uuids) {
      auto ev = event(CentralEvent::Kind::Services);
      ev.services = d.uuids;
      emit_locked(adapter, ev);
    }
    if (ch.rssi) {
      auto ev = event(CentralEvent::Kind::Rssi);
      ev.rssi = *d.rssi;
      emit_locked(adapter, ev);
    }
    return;
  }
  if (iface == kServiceIface) {
    auto& s = services[path];
    if (auto v = prop("UUID"))
      if (auto t = as<std::string>(*v)) s.uuid = Uuid::parse(*t);
    return;
  }
  if (iface == kCharIface) {
    auto& c = chars[path];
    if (auto v = prop("UUID"))
      if (auto t = as<std::string>(*v)) c.uuid = Uuid::parse(*t);
    if (auto v = prop("Service"))
      if (auto o = as<sdbus::ObjectPath>(*v)) c.service = *o;
    if (auto v = prop("Flags"))
      if (auto f = as<std::vector<std::string>>(*v)) c.flags = flag_bits(*f);
    if (auto v = prop("Value"); v && !added)
      if (auto bytes = as<std::vector<std::uint8_t>>(*v)) {
        // One ordered stream per peripheral: the characteristic's device is its grandparent.
        for (auto& [device, paths] : subscribed) {
          if (!paths.contains(path) || !c.uuid) continue;
          std::erase_if(notify_subs, [&](NotifySub& s) {
            return s.device == device && s.feed.offer(Notification{*c.uuid, *bytes}) == async::TrySend::Closed;
          });
        }
      }
    return;
  }
  if (iface == kDescIface) {
    auto& d = descs[path];
    if (auto v = prop("UUID"))
      if (auto t = as<std::string>(*v)) d.uuid = Uuid::parse(*t);
  }
}

void Bus::remove_locked(const std::string& path, const std::vector<std::string>& ifaces) {
  for (const auto& iface : ifaces) {
    if (iface == kDeviceIface) {
      if (auto it = devices.find(path); it != devices.end()) forget_device_locked(it);
    } else if (iface == kAdapterIface) {
      if (adapters.contains(path)) forget_adapter_locked(path);
    } else if (iface == kServiceIface) {
      services.erase(path);
    } else if (iface == kCharIface) {
      chars.erase(path);
    } else if (iface == kDescIface) {
      descs.erase(path);
    }
  }
}

// --- the seam -------------------------------------------------------------------------------------

class BluezPeripheral final : public Peripheral {
 public:
  BluezPeripheral(std::shared_ptr<Bus> bus, std::string path, PeripheralId id)
      : bus_(std::move(bus)), path_(std::move(path)), id_(id) {}
  PeripheralId id() const override { return id_; }

  asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() override {
    std::lock_guard lock(bus_->mutex);
    auto it = bus_->devices.find(path_);
    if (it == bus_->devices.end()) co_return unexpected(Error("Device not found"));
    co_return PeripheralProperties{it->second.name, it->second.rssi, it->second.uuids};
  }
  asio::awaitable<Result<void>> connect() override {
    auto r = co_await bus_->call0(path_, kDeviceIface, "Connect");
    if (!r && r.error().starts_with("org.bluez.Error.AlreadyConnected")) co_return Result<void>{};
    co_return r;
  }
  asio::awaitable<Result<void>> disconnect() override { co_return co_await bus_->call0(path_, kDeviceIface, "Disconnect"); }
  asio::awaitable<Result<void>> discover_services() override {
    auto end = std::chrono::steady_clock::now() + kResolveTimeout;
    for (;;) {
      {
        std::lock_guard lock(bus_->mutex);
        auto it = bus_->devices.find(path_);
        if (it == bus_->devices.end()) co_return unexpected(Error("Device not found"));
        if (!it->second.connected) co_return unexpected(Error("Device disconnected"));
        if (it->second.services_resolved) co_return Result<void>{};
      }
      if (std::chrono::steady_clock::now() > end) co_return unexpected(Error("Services not resolved in time"));
      co_await async::sleep_for(10ms);
    }
  }
  std::vector<Characteristic> characteristics() override {
    std::vector<Characteristic> list;
    std::lock_guard lock(bus_->mutex);
    for (const auto& [path, c] : bus_->chars) {
      if (!under(path, path_) || !c.uuid) continue;
      auto s = bus_->services.find(c.service);
      if (s == bus_->services.end() || !s->second.uuid) continue;
      Characteristic ch{*c.uuid, *s->second.uuid, c.flags, {}};
      for (const auto& [dpath, d] : bus_->descs)
        if (under(dpath, path) && d.uuid) ch.descriptors.push_back(*d.uuid);
      list.push_back(std::move(ch));
    }
    std::sort(list.begin(), list.end());
    return list;
  }
  asio::awaitable<Result<void>> subscribe(const Characteristic& c) override {
    auto path = find(c);
    if (!path) co_return unexpected(Error("Characteristic not found"));
    {
      std::lock_guard lock(bus_->mutex);
      bus_->subscribed[path_].insert(*path);
    }
    co_return co_await bus_->call0(*path, kCharIface, "StartNotify");
  }
  asio::awaitable<Result<Bytes>> read(const Characteristic& c) override {
    auto path = find(c);
    if (!path) co_return unexpected(Error("Characteristic not found"));
    auto r = co_await bus_->call<std::vector<std::uint8_t>>(*path, kCharIface, "ReadValue",
                                                            [](sdbus::AsyncMethodInvoker& i) { i.withArguments(Props{}); });
    if (!r) co_return unexpected(r.error());
    co_return std::get<0>(std::move(*r));
  }
  asio::awaitable<Result<void>> write(const Characteristic& c, Bytes data, WriteType type) override {
    auto path = find(c);
    if (!path) co_return unexpected(Error("Characteristic not found"));
    std::string kind = type == WriteType::WithoutResponse ? "command" : "request";
    auto args = [data = std::move(data), kind](sdbus::AsyncMethodInvoker& i) {
      i.withArguments(data, Props{{"type", sdbus::Variant(kind)}});
    };
    auto r = co_await bus_->call<>(*path, kCharIface, "WriteValue", std::move(args));
    if (!r) co_return unexpected(r.error());
    co_return Result<void>{};
  }
  asio::awaitable<Result<Stream<Notification>>> notifications() override {
    auto [tx, rx] = async::make_lossy_queue<Notification>(kNotificationStreamCapacity);
    std::lock_guard lock(bus_->mutex);
    auto it = bus_->devices.find(path_);
    if (it == bus_->devices.end()) co_return unexpected(Error("Device not found"));
    // One stream per device; a disconnected device's stream ends at once.
    std::erase_if(bus_->notify_subs, [&](const NotifySub& s) { return s.device == path_; });
    if (it->second.connected) bus_->notify_subs.push_back({path_, std::move(tx)});
    co_return std::move(rx);
  }

 private:
  std::optional<std::string> find(const Characteristic& c) {
    std::lock_guard lock(bus_->mutex);
    for (const auto& [path, ch] : bus_->chars) {
      if (!under(path, path_) || ch.uuid != c.uuid) continue;
      auto s = bus_->services.find(ch.service);
      if (s != bus_->services.end() && s->second.uuid == c.service) return path;
    }
    return std::nullopt;
  }
  std::shared_ptr<Bus> bus_;
  std::string path_;
  PeripheralId id_;
};

class BluezAdapter final : public Adapter {
 public:
  BluezAdapter(std::shared_ptr<Bus> bus, std::string path) : bus_(std::move(bus)), path_(std::move(path)) {}

  asio::awaitable<Result<std::string>> description() override {
    std::lock_guard lock(bus_->mutex);
    auto it = bus_->adapters.find(path_);
    if (it == bus_->adapters.end()) co_return unexpected(Error("Adapter not found"));
    co_return fmt::format("{} ({}, {})", path_.substr(path_.rfind('/') + 1), it->second.address, it->second.name);
  }
  asio::awaitable<Result<EventStream>> events(std::function<void(EventCloser)> opened) override {
    auto [tx, rx] = make_event_stream();
    std::lock_guard lock(bus_->mutex);
    auto it = bus_->adapters.find(path_);
    if (it == bus_->adapters.end()) co_return unexpected(Error("Adapter not found"));
    // The stream opens with the adapter's current power state.
    CentralEvent ev;
    ev.kind = CentralEvent::Kind::StateUpdate;
    ev.state = !it->second.powered ? AdapterState::Unknown
                                   : (*it->second.powered ? AdapterState::PoweredOn : AdapterState::PoweredOff);
    feed_event(tx, ev);
    bus_->event_subs.push_back({path_, std::move(tx)});
    if (opened) opened(rx.closer());
    co_return std::move(rx);
  }
  asio::awaitable<Result<void>> start_scan(std::vector<Uuid> services) override {
    std::vector<std::string> texts;
    for (const auto& u : services) texts.push_back(u.to_string());
    // Recorded before BlueZ is asked: if it leaves while it answers, its return asks again.
    std::uint64_t generation;
    {
      std::lock_guard lock(bus_->mutex);
      generation = bus_->next_scan++;
      bus_->scans[path_] = Bus::Scan{texts, generation, false};
    }
    auto args = [texts](sdbus::AsyncMethodInvoker& i) { i.withArguments(discovery_filter(texts)); };
    auto r = co_await bus_->call<>(path_, kAdapterIface, "SetDiscoveryFilter", std::move(args));
    if (r) {
      {
        std::lock_guard lock(bus_->mutex);
        bus_->sighted[path_].clear();
      }
      r = co_await bus_->call<>(path_, kAdapterIface, "StartDiscovery", [](sdbus::AsyncMethodInvoker&) {});
    }
    if (!r) {
      std::lock_guard lock(bus_->mutex);
      if (auto it = bus_->scans.find(path_); it != bus_->scans.end() && it->second.generation == generation)
        bus_->scans.erase(it);
      co_return unexpected(r.error());
    }
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> stop_scan() override {
    {
      std::lock_guard lock(bus_->mutex);
      bus_->scans.erase(path_);
    }
    co_return co_await bus_->call0(path_, kAdapterIface, "StopDiscovery");
  }
  asio::awaitable<Result<std::shared_ptr<Peripheral>>> peripheral(PeripheralId id) override {
    std::lock_guard lock(bus_->mutex);
    for (const auto& [path, d] : bus_->devices)
      if (d.adapter == path_ && d.address == id)
        co_return std::shared_ptr<Peripheral>(std::make_shared<BluezPeripheral>(bus_, path, id));
    co_return unexpected(Error("Device not found"));
  }

 private:
  std::shared_ptr<Bus> bus_;
  std::string path_;
};

class BluezManager final : public Manager {
 public:
  explicit BluezManager(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}
  asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
    auto r = co_await bus_->refresh();
    if (!r) co_return unexpected(r.error());
    std::vector<std::shared_ptr<Adapter>> list;
    std::lock_guard lock(bus_->mutex);
    for (const auto& [path, a] : bus_->adapters) list.push_back(std::make_shared<BluezAdapter>(bus_, path));
    co_return list;
  }

 private:
  std::shared_ptr<Bus> bus_;
};

}  // namespace

Result<std::shared_ptr<Manager>> make_platform_manager() {
  auto bus = Bus::get();
  if (!bus) return unexpected(bus.error());
  return std::shared_ptr<Manager>(std::make_shared<BluezManager>(std::move(*bus)));
}

}  // namespace vx_dodo_sdk::ble
