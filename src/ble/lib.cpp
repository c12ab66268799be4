#include "ble/lib.hpp"

#include "async/mutex.hpp"
#include "async/oneshot.hpp"
#include "ble/loss_report.hpp"
#include "utils/logging.hpp"
#include "vx_ble_core/callbacks.hpp"
#include "vx_ble_core/runtime.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <variant>

namespace vx_dodo_sdk::ble {

namespace {

constexpr std::string_view kLogTarget = "vx_dodo_sdk::ble::lib";

using vx_ble_core::BLEDeviceInfo;
using vx_ble_core::ConnectionState;
using vx_ble_core::ScanResult;

Uuid uuid_of(std::string_view text) { return *Uuid::parse(text); }

const Uuid kHlvnService = uuid_of("0d740001-d26f-4dbb-95e8-a4f5c55c57a9");
const Uuid kPellixService = uuid_of("4de50001-a20c-ae01-bf63-0242ac130002");
constexpr std::uint16_t kCompanyIds[] = {0x4C56, 0x564C};
constexpr std::size_t kMaxBatch = 256;  // notifications handed to one blocking job

// The RX tap of one link of a peripheral. Its one sender lives here, so that the link's reported
// end closes every tap handed out for it even while an old listener still holds the box.
struct RxTapBox {
  explicit RxTapBox(std::uint64_t seq) : opened_seq(seq) {}
  // The newest event number when the box was opened: a disconnection numbered above it ended
  // this box's link.
  const std::uint64_t opened_seq;
  std::mutex mutex;
  std::optional<async::BroadcastSender<Bytes>> sender{std::in_place, kRxTapCapacity};
};

// Ends every tap handed out from the box. Called without the table's lock.
void close_tap(const std::shared_ptr<RxTapBox>& box) {
  if (!box) return;
  std::optional<async::BroadcastSender<Bytes>> gone;
  std::lock_guard lock(box->mutex);
  gone.swap(box->sender);
}

struct RxListener {
  std::uint64_t token = 0;
  // Null once the link has been reported Disconnected: the next listener opens a new tap, as it
  // does when the central has emitted a disconnection since this tap was opened.
  std::shared_ptr<RxTapBox> tap;
  // Ends (the sender goes) when the newest listener ends: the next one waits for it.
  std::optional<async::OneshotReceiver<bool>> done;
};

// One central event listener's turn. A later init_adapter's listener retires it, and every turn
// before it, as its own stream opens: this one then drains what its stream already holds and
// hands over.
struct ListenerTurn {
  std::mutex mutex;
  bool retired = false;
  std::optional<EventCloser> closer;  // once subscribed
  std::shared_ptr<ListenerTurn> earlier;  // until retired
};

// Closes the streams of every turn before `turn`. A turn that was never opened is retired too, so
// that it closes its stream as it opens; the chain is cut as it goes.
void retire_earlier(ListenerTurn& turn) {
  std::shared_ptr<ListenerTurn> t;
  {
    std::lock_guard lock(turn.mutex);
    t = std::exchange(turn.earlier, nullptr);
  }
  while (t) {
    std::optional<EventCloser> closer;
    std::shared_ptr<ListenerTurn> next;
    {
      std::lock_guard lock(t->mutex);
      t->retired = true;
      closer = std::exchange(t->closer, std::nullopt);
      next = std::exchange(t->earlier, nullptr);
    }
    if (closer) closer->close();
    t = std::move(next);
  }
}

// What a listener hands to the next: the number of the last event that it or any listener
// before it took. The next one skips those, which reached both streams.
using HandOver = async::OneshotReceiver<std::uint64_t>;

struct Reported {
  ConnectionState state;
  // The newest event number when the peripheral's latest Connecting was reported: a
  // disconnection numbered up to it was emitted before that link was even asked for.
  std::uint64_t link_seq = 0;
};

struct LinkState {
  std::mutex adapter_mutex;
  std::shared_ptr<Adapter> adapter;
  std::shared_ptr<ListenerTurn> listener_turn;
  std::optional<HandOver> listener_hand_over;

  std::atomic<bool> scan_running{false};

  std::mutex mtu_mutex;
  std::size_t mtu = 23;

  std::mutex listeners_mutex;
  std::uint64_t next_token = 1;
  std::map<PeripheralId, RxListener> listeners;

  std::mutex writers_mutex;
  std::map<PeripheralId, std::shared_ptr<async::AsyncMutex>> writers;
  std::map<PeripheralId, std::shared_ptr<async::AsyncMutex>> subscriptions;

  // The connection state last reported per id text.
  std::mutex reported_mutex;
  std::map<std::string, Reported> reported;
};

LinkState& state() {
  static auto* s = new LinkState;  // outlives every task that may still touch it at exit
  return *s;
}

// Closes the RX taps of the peripheral's current link: a transfer reading one ends with it
// instead of carrying on over whatever connects next.
void end_rx_tap(const std::string& id_text) {
  auto pid = PeripheralId::parse(id_text);
  if (!pid) return;
  std::shared_ptr<RxTapBox> box;
  {
    auto& st = state();
    std::lock_guard lock(st.listeners_mutex);
    if (auto it = st.listeners.find(*pid); it != st.listeners.end()) box = std::exchange(it->second.tap, nullptr);
  }
  close_tap(box);
}

// Every connection state goes to the user through here. A link that a failed connect took
// down has been reported Disconnected by connect_ble; the central then reports the same
// disconnection, which would tell the user twice of one failure. A central disconnection
// (`event_seq`, its event's number) emitted before the latest Connecting belongs to an earlier
// link: reported late, over the new link's state, it would tell the user a connected cap is gone.
asio::awaitable<void> report_connection_state(std::string id_text, ConnectionState to, std::uint64_t event_seq = 0) {
  {
    auto& st = state();
    std::lock_guard lock(st.reported_mutex);
    auto [it, first] = st.reported.try_emplace(id_text, Reported{to});
    auto& last = it->second;
    if (!first && to == ConnectionState::Disconnected) {
      if (last.state == ConnectionState::Disconnected) co_return;
      if (event_seq != 0 && event_seq <= last.link_seq) co_return;
    }
    last.state = to;
    if (to == ConnectionState::Connecting) last.link_seq = last_event_seq();
  }
  if (to == ConnectionState::Disconnected) end_rx_tap(id_text);
  co_await vx_ble_core::run_connection_state_callback(std::move(id_text), to);
}

std::string bytes_debug(const Bytes& b) { return fmt::format("[{}]", fmt::join(b, ", ")); }

std::string map_debug(const std::map<std::uint16_t, Bytes>& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}: {}", k, bytes_debug(v));
  }
  return out + "}";
}

std::string map_debug(const std::map<Uuid, Bytes>& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}: {}", k.to_string(), bytes_debug(v));
  }
  return out + "}";
}

std::string uuids_debug(const std::vector<Uuid>& list, bool short_form) {
  std::string out = "[";
  for (const auto& u : list) {
    if (out.size() > 1) out += ", ";
    out += short_form ? u.short_form() : u.to_string();
  }
  return out + "]";
}

std::string properties_debug(std::uint8_t bits) {
  static constexpr std::pair<std::uint8_t, const char*> kNames[] = {
      {0x01, "BROADCAST"}, {0x02, "READ"},     {0x04, "WRITE_WITHOUT_RESPONSE"}, {0x08, "WRITE"},
      {0x10, "NOTIFY"},    {0x20, "INDICATE"}, {0x40, "AUTHENTICATED_SIGNED_WRITES"},
      {0x80, "EXTENDED_PROPERTIES"}};
  std::string out;
  for (auto [bit, name] : kNames) {
    if (!(bits & bit)) continue;
    if (!out.empty()) out += " | ";
    out += name;
  }
  return out.empty() ? "(empty)" : out;
}

std::string characteristic_debug(const Characteristic& c) {
  return fmt::format("Characteristic {{ uuid: {}, service_uuid: {}, properties: {}, descriptors: {} }}",
                     c.uuid.to_string(), c.service.to_string(), properties_debug(c.properties),
                     uuids_debug(c.descriptors, false));
}

bool is_device_service(const Uuid& u) {
  return std::find(kDeviceServiceUuids.begin(), kDeviceServiceUuids.end(), u) != kDeviceServiceUuids.end();
}

const Characteristic* first_data_characteristic(const std::vector<Characteristic>& list, std::uint8_t mask) {
  for (const auto& c : list)
    if (is_device_service(c.service) && (c.properties & mask)) return &c;
  return nullptr;
}

const Characteristic* first_with_uuid(const std::vector<Characteristic>& list, const Uuid& uuid) {
  for (const auto& c : list)
    if (c.uuid == uuid) return &c;
  return nullptr;
}

std::string invalid_id_text(const std::string& id) { return fmt::format("invalid peripheral id '{}'", id); }

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(const Bytes& in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    std::uint8_t c = in[i];
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      std::uint8_t b = in[i + k];
      std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (k == len) out.append(reinterpret_cast<const char*>(&in[i]), len);
    else out += "\xEF\xBF\xBD";
    i += k;
  }
  return out;
}

// The name of a nameless cap: "Sendrel [EEG-{}]" from the last five characters of its id text
// without ":", or "N/A" when too few remain.
std::string derived_name(const std::string& id_text) {
  std::string digits;
  for (char ch : id_text)
    if (ch != ':') digits += ch;
  if (digits.size() < 5) return "N/A";
  return fmt::format("Sendrel [EEG-{}]", digits.substr(digits.size() - 5));
}

struct Sighting {
  std::shared_ptr<Peripheral> peripheral;
  PeripheralProperties properties;
};

asio::awaitable<std::optional<Sighting>> look_up(Adapter& adapter, PeripheralId id) {
  auto p = co_await adapter.peripheral(id);
  if (!p) co_return std::nullopt;
  auto props = co_await (*p)->properties();
  if (!props || !*props) co_return std::nullopt;
  co_return Sighting{std::move(*p), std::move(**props)};
}

asio::awaitable<void> report_discovered(Adapter& adapter, PeripheralId id) {
  auto seen = co_await look_up(adapter, id);
  if (!seen) co_return;
  std::string id_text = id.to_string();
  const auto& name = seen->properties.local_name;
  ScanResult r{id_text, (name && *name != "N/A") ? *name : derived_name(id_text), seen->properties.rssi.value_or(0),
               false, 0};
  auto fn = vx_ble_core::device_discovered_callback().take();
  if (!fn) co_return;
  std::function<void()> job = [fn, r = std::move(r)] { (*fn)(r); };
  co_await vx_ble_core::run_blocking(std::move(job));
}

asio::awaitable<void> report_scan_result(Adapter& adapter, const CentralEvent& ev) {
  VX_TRACE("ManufacturerDataAdvertisement: {}, {}", ev.id.to_string(), map_debug(ev.manufacturer_data));
  auto seen = co_await look_up(adapter, ev.id);
  if (!seen) co_return;
  std::string id_text = ev.id.to_string();
  const auto& props = seen->properties;
  std::int16_t rssi = props.rssi.value_or(0);
  bool is_hlvn = std::find(props.services.begin(), props.services.end(), kHlvnService) != props.services.end();
  bool is_pellix = std::find(props.services.begin(), props.services.end(), kPellixService) != props.services.end();
  bool pairing = false;
  std::uint8_t battery = 0;
  if (is_hlvn || is_pellix) {
    VX_WARN("is_hlvn: {}, is_pellix: {}", is_hlvn, is_pellix);
    const Bytes* data = nullptr;
    for (auto company : kCompanyIds) {
      if (auto it = ev.manufacturer_data.find(company); it != ev.manufacturer_data.end()) {
        data = &it->second;
        break;
      }
    }
    if (!data) {
      VX_WARN("No manufacturer data found.");
    } else if (is_hlvn && data->size() >= 2) {
      battery = (*data)[0];
      pairing = (*data)[1] == 1;
    } else if (is_pellix && data->size() >= 8) {
      battery = (*data)[6];
      pairing = (*data)[7] == 1;
    }
  }
  VX_INFO("Device address: {}, name: {}, RSSI: {}, is_in_pairing_mode: {}, battery_level: {}", id_text,
          props.local_name ? fmt::format("Some(\"{}\")", *props.local_name) : std::string("None"), rssi, pairing,
          battery);
  ScanResult r{id_text, props.local_name.value_or("N/A"), rssi, pairing, battery};
  auto fn = vx_ble_core::scan_result_callback().take();
  if (!fn) co_return;
  std::function<void()> job = [fn, r = std::move(r)] { (*fn)(r); };
  co_await vx_ble_core::run_blocking(std::move(job));
}

asio::awaitable<void> handle_event(Adapter& adapter, const CentralEvent& ev) {
  using K = CentralEvent::Kind;
  auto& st = state();
  switch (ev.kind) {
    case K::DeviceDiscovered:
      VX_TRACE("DeviceDiscovered: {}", ev.id.to_string());
      if (st.scan_running.load(std::memory_order_acquire)) co_await report_discovered(adapter, ev.id);
      break;
    case K::DeviceUpdated: VX_TRACE("DeviceUpdated: {}", ev.id.to_string()); break;
    case K::DeviceConnected: VX_INFO("DeviceConnected: {}", ev.id.to_string()); break;
    case K::DeviceDisconnected:
      VX_INFO("DeviceDisconnected: {}", ev.id.to_string());
      co_await report_connection_state(ev.id.to_string(), ConnectionState::Disconnected, ev.seq);
      break;
    case K::ManufacturerData:
      VX_DEBUG("ManufacturerDataAdvertisement: {}, {}", ev.id.to_string(), map_debug(ev.manufacturer_data));
      if (st.scan_running.load(std::memory_order_acquire)) co_await report_scan_result(adapter, ev);
      break;
    case K::ServiceData:
      VX_TRACE("ServiceDataAdvertisement: {}, {}", ev.id.to_string(), map_debug(ev.service_data));
      break;
    case K::Services:
      VX_TRACE("ServicesAdvertisement: {}, {}", ev.id.to_string(), uuids_debug(ev.services, true));
      break;
    case K::StateUpdate:
      VX_INFO("Central StateUpdate: {}", vx_ble_core::adapter_state_name(ev.state));
      co_await vx_ble_core::run_adapter_state_callback(ev.state);
      break;
    case K::ServicesModified:
    case K::Rssi: break;
  }
}

std::shared_ptr<async::AsyncMutex> writer_lock(PeripheralId id) {
  auto& st = state();
  std::lock_guard lock(st.writers_mutex);
  auto& m = st.writers[id];
  if (!m) m = std::make_shared<async::AsyncMutex>();
  return m;
}

// One delivery step of the notification listener, in stream order.
struct DataItem {
  Bytes value;
};
struct BatteryItem {
  std::uint8_t level;
};
using Delivery = std::variant<DataItem, BatteryItem>;

asio::awaitable<void> notification_listener(std::shared_ptr<Peripheral> p, std::uint64_t token,
                                            std::shared_ptr<RxTapBox> tap, Result<Stream<Notification>> stream,
                                            async::OneshotReceiver<bool> earlier_done,
                                            async::OneshotSender<bool> done) {
  const PeripheralId pid = p->id();
  // Leaves the table when this listener ends, unless a newer one has taken its place.
  struct Leave {
    PeripheralId id;
    std::uint64_t token;
    ~Leave() {
      std::optional<RxListener> gone;
      auto& st = state();
      std::lock_guard lock(st.listeners_mutex);
      if (auto it = st.listeners.find(id); it != st.listeners.end() && it->second.token == token) {
        gone.emplace(std::move(it->second));
        st.listeners.erase(it);
      }
    }
  } leave{pid, token};

  if (!stream) {
    VX_ERROR("Failed to process notifications data: {}", stream.error());
    co_return;
  }
  auto props = co_await p->properties();
  if (!props) {
    VX_ERROR("Failed to process notifications data: {}", props.error());
    co_return;
  }
  // A peripheral without a properties record still forwards; its log name is "N/A".
  const std::string name = (*props && (*props)->local_name) ? *(*props)->local_name : std::string("N/A");
  const std::string id_text = pid.to_string();
  // The earlier listener's stream ended when this one's began; it delivers what it still holds
  // first, so the peripheral's bytes stay in order across a reconnect.
  (void)co_await earlier_done.recv();
  std::vector<Notification> batch;
  std::vector<Delivery> deliveries;
  LossReport lag;
  auto warn_lag = [&](std::uint64_t n) { VX_WARN("BLE notification listener for {} lagged by {} notifications", id_text, n); };
  for (;;) {
    auto first = co_await recv_reporting(*stream, lag, warn_lag);
    if (!first) break;
    batch.clear();
    batch.push_back(std::move(*first));
    while (batch.size() < kMaxBatch) {
      auto more = stream->try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    deliveries.clear();
    for (auto& n : batch) {
      VX_TRACE("Received uuid: {}, value: {}", n.uuid.to_string(), bytes_debug(n.value));
      if (std::find(kRxCharacteristicUuids.begin(), kRxCharacteristicUuids.end(), n.uuid) !=
          kRxCharacteristicUuids.end()) {
        VX_TRACE("{}, Received data: {}", name, bytes_debug(n.value));
        deliveries.emplace_back(DataItem{std::move(n.value)});
      } else if (n.uuid == kBatteryLevelUuid) {
        if (n.value.empty()) {
          VX_WARN("{}, empty battery level notification", name);
          continue;
        }
        VX_DEBUG("{}, battery level: {}", name, n.value[0]);
        deliveries.emplace_back(BatteryItem{n.value[0]});
      }
    }
    if (deliveries.empty()) continue;
    {
      std::lock_guard lock(tap->mutex);
      if (tap->sender && tap->sender->receiver_count() > 0) {
        for (const auto& d : deliveries)
          if (const auto* data = std::get_if<DataItem>(&d)) tap->sender->send(data->value);
      }
    }
    auto data_fn = vx_ble_core::received_data_callback().take();
    auto battery_fn = vx_ble_core::battery_level_callback().take();
    bool any = false;
    for (const auto& d : deliveries) any |= std::holds_alternative<DataItem>(d) ? bool(data_fn) : bool(battery_fn);
    if (!any) continue;
    std::function<void()> job = [&] {
      for (auto& d : deliveries) {
        if (auto* data = std::get_if<DataItem>(&d)) {
          if (data_fn) (*data_fn)(id_text, std::move(data->value));
        } else if (battery_fn) {
          (*battery_fn)(id_text, std::get<BatteryItem>(d).level);
        }
      }
    };
    co_await vx_ble_core::run_blocking(std::move(job));
  }
}

std::shared_ptr<async::AsyncMutex> subscription_lock(PeripheralId id) {
  auto& st = state();
  std::lock_guard lock(st.writers_mutex);
  auto& m = st.subscriptions[id];
  if (!m) m = std::make_shared<async::AsyncMutex>();
  return m;
}

// Makes the peripheral's one notification listener. Its stream replaces the earlier listener's
// (which then ends after delivering what it holds), and the RX tap carries on across while the
// link does: not when it was reported Disconnected in between, nor when the central has emitted
// a disconnection since the tap was opened, which the event listener, behind, may not have
// reported yet (or never will, once a newer Connecting makes it an earlier link's).
asio::awaitable<void> start_notification_listener(std::shared_ptr<Peripheral> p) {
  // Streams are asked for in the order the listeners are chained.
  auto held = co_await subscription_lock(p->id())->lock();
  auto [done_tx, done_rx] = async::make_oneshot<bool>();
  auto& st = state();
  std::optional<async::OneshotReceiver<bool>> earlier;
  std::shared_ptr<RxTapBox> tap, ended;
  std::uint64_t token = 0;
  const std::uint64_t dropped = last_disconnection_seq(p->id());
  {
    std::lock_guard lock(st.listeners_mutex);
    auto& entry = st.listeners[p->id()];
    earlier = std::exchange(entry.done, std::move(done_rx));
    token = entry.token = st.next_token++;
    if (entry.tap && entry.tap->opened_seq < dropped) ended = std::exchange(entry.tap, nullptr);
    if (!entry.tap) entry.tap = std::make_shared<RxTapBox>(last_event_seq());
    tap = entry.tap;
  }
  close_tap(ended);
  // Asked for once this listener holds the entry: the earlier stream ends now, and its listener,
  // finding the entry no longer its own, leaves the tap to this one.
  auto stream = co_await p->notifications();
  if (!earlier) earlier = async::make_oneshot<bool>().second;  // nobody before: already done
  // Started without the table's lock: a listener that ends at once leaves the table inline.
  vx_ble_core::core_spawn(notification_listener(p, token, std::move(tap), std::move(stream), std::move(*earlier),
                                                std::move(done_tx)));
}

enum class Step : std::uint8_t { BeforeLink, LinkUp };

asio::awaitable<Result<void>> connect_steps(Adapter& adapter, PeripheralId pid, std::shared_ptr<Peripheral>& p,
                                            Step& step) {
  auto found = co_await adapter.peripheral(pid);
  if (!found) co_return unexpected(found.error());
  p = std::move(*found);
  if (auto r = co_await p->connect(); !r) co_return r;
  step = Step::LinkUp;
  if (auto r = co_await p->discover_services(); !r) co_return r;
  auto list = p->characteristics();
  for (const auto& c : list) VX_DEBUG("Characteristic: {}", c.uuid.to_string());
  const Characteristic* rx = first_data_characteristic(list, kNotify);
  if (!rx) co_return unexpected(Error("Notify characteristic not found"));
  const Characteristic* tx = first_data_characteristic(list, kWriteWithoutResponse | kWrite);
  if (!tx) co_return unexpected(Error("Write characteristic not found"));
  VX_DEBUG("RX Characteristic: {}", characteristic_debug(*rx));
  VX_DEBUG("TX Characteristic: {}", characteristic_debug(*tx));
  if (auto r = co_await p->subscribe(*rx); !r) co_return r;
  VX_DEBUG("Subscribed to RX characteristic.");

  if (const Characteristic* battery = first_with_uuid(list, kBatteryLevelUuid)) {
    if (auto r = co_await p->subscribe(*battery); !r)
      VX_ERROR("Failed to subscribe to battery characteristic: {}", r.error());
    auto level = co_await p->read(*battery);
    if (!level) VX_ERROR("Failed to read battery level: {}", level.error());
    else if (level->empty()) VX_ERROR("Failed to read battery level: empty value");
    else VX_INFO("Read battery level: {}", (*level)[0]);
  } else {
    VX_INFO("Battery characteristic not found.");
  }

  if (vx_ble_core::has_device_info_callback()) {
    BLEDeviceInfo info;
    info.manufacturer = co_await read_characteristic_string(*p, Uuid::from_u16(0x2A29));
    info.model = co_await read_characteristic_string(*p, Uuid::from_u16(0x2A24));
    info.serial = co_await read_characteristic_string(*p, Uuid::from_u16(0x2A25));
    info.hardware = co_await read_characteristic_string(*p, Uuid::from_u16(0x2A27));
    info.firmware = co_await read_characteristic_string(*p, Uuid::from_u16(0x2A26));
    VX_INFO("Device info: {}", vx_ble_core::debug_string(info));
    co_await vx_ble_core::run_device_info_callback(pid.to_string(), std::move(info));
  }
  co_await start_notification_listener(p);
  co_return Result<void>{};
}

// The central's events, one at a time, in order. A later init_adapter's listener takes over
// without losing or doubling any: in the instant its own stream opens, it retires the earlier
// listeners, which drain what their streams hold (events and loss counts) and end; until then the
// later one reports nothing, and it skips the events the earlier ones took (numbered up to what
// they hand over). An event never reaches a retired stream and the new one both, so an event that
// a full earlier stream dropped and counted is not also reported.
asio::awaitable<void> run_central_event_listener(std::shared_ptr<Adapter> adapter, std::shared_ptr<ListenerTurn> turn,
                                             std::optional<HandOver> earlier,
                                             async::OneshotSender<std::uint64_t> hand_over) {
  std::uint64_t taken = 0;
  struct Send {
    async::OneshotSender<std::uint64_t>& tx;
    const std::uint64_t& taken;
    ~Send() { tx.send(taken); }
  } send_on_end{hand_over, taken};

  VX_INFO("Starting central event listener...");
  VX_INFO("Initializing central event listener...");
  // Named, not a temporary in the co_await: GCC 12 may destroy such a temporary twice.
  std::function<void(EventCloser)> opened = [turn](EventCloser own) {
    std::optional<EventCloser> closer(std::move(own));
    {
      std::lock_guard lock(turn->mutex);
      if (!turn->retired) turn->closer = std::exchange(closer, std::nullopt);
    }
    if (closer) closer->close();  // retired already: a later listener has its own stream
    retire_earlier(*turn);
  };
  auto stream = co_await adapter->events(std::move(opened));
  if (!stream) retire_earlier(*turn);
  if (!stream) VX_WARN("Failed to initialize event listener: {}", stream.error());
  else VX_INFO("central.events listener started.");
  if (earlier) taken = (co_await earlier->recv()).value_or(0);
  if (!stream) co_return;
  const std::uint64_t taken_before = taken;
  LossReport lag;
  auto warn_lag = [](std::uint64_t n) { VX_WARN("BLE central event listener lagged by {} events", n); };
  for (;;) {
    auto ev = co_await recv_reporting(*stream, lag, warn_lag);
    if (!ev) break;
    if (ev->seq != 0 && ev->seq <= taken_before) continue;
    taken = std::max(taken, ev->seq);
    co_await handle_event(*adapter, *ev);
  }
  VX_INFO("central.events stopped.");
}

}  // namespace

const std::vector<Uuid> kDeviceServiceUuids = {
    uuid_of("0d740001-d26f-4dbb-95e8-a4f5c55c57a9"), uuid_of("4de50001-a20c-ae01-bf63-0242ac130002"),
    uuid_of("4de50001-a20c-ae0c-bf63-0242ac130002"), uuid_of("4de5a20c-0001-ae0b-bf63-0242ac130002")};
const std::vector<Uuid> kRxCharacteristicUuids = {
    uuid_of("0d740003-d26f-4dbb-95e8-a4f5c55c57a9"), uuid_of("4de50003-a20c-ae01-bf63-0242ac130002"),
    uuid_of("4de50003-a20c-ae0c-bf63-0242ac130002"), uuid_of("4de5a20c-0003-ae0b-bf63-0242ac130002")};
const Uuid kBatteryLevelUuid = Uuid::from_u16(0x2A19);

asio::awaitable<Result<void>> init_adapter() {
  auto manager = make_manager();
  if (!manager) co_return unexpected(manager.error());
  auto list = co_await (*manager)->adapters();
  if (!list) co_return unexpected(list.error());
  if (list->empty()) co_return unexpected(Error("No Bluetooth adapters found."));
  std::shared_ptr<Adapter> first = list->front();
  // The descriptions are only wanted for these records, so a hidden level skips them.
  if (log::enabled(log::Level::Info)) {
    auto text = co_await first->description();
    if (!text) co_return unexpected(text.error());
    VX_INFO("Using adapter: {}", *text);
  }
  if (log::enabled(log::Level::Debug)) {
    for (std::size_t i = 1; i < list->size(); ++i) {
      auto text = co_await (*list)[i]->description();
      if (!text) co_return unexpected(text.error());
      VX_DEBUG("Other adapter: {}", *text);
    }
  }
  auto& st = state();
  std::shared_ptr<Adapter> replaced;
  auto turn = std::make_shared<ListenerTurn>();
  auto [hand_tx, hand_rx] = async::make_oneshot<std::uint64_t>();
  std::optional<HandOver> earlier;
  {
    std::lock_guard lock(st.adapter_mutex);
    replaced = std::exchange(st.adapter, first);
    turn->earlier = std::exchange(st.listener_turn, turn);
    earlier = std::exchange(st.listener_hand_over, std::move(hand_rx));
  }
  // Started outside the lock: its first records may be written inline. Two listeners would
  // report every event twice, so the earlier one gives way to it (see run_central_event_listener).
  vx_ble_core::core_spawn(
      run_central_event_listener(first, std::move(turn), std::move(earlier), std::move(hand_tx)));
  VX_INFO("Central adapter initialized.");
  co_return Result<void>{};
}

std::shared_ptr<Adapter> get_central() {
  auto& st = state();
  std::lock_guard lock(st.adapter_mutex);
  return st.adapter;
}

bool scan_running() { return state().scan_running.load(std::memory_order_acquire); }

Result<void> start_scan_with_uuids(std::vector<Uuid> uuids) {
  VX_INFO("start_scan_with_uuids: {}", uuids_debug(uuids, false));
  auto& st = state();
  bool expected = false;
  if (!st.scan_running.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
    return unexpected(Error("Scan already running."));
  auto adapter = get_central();
  if (!adapter) {
    st.scan_running.store(false, std::memory_order_release);
    return unexpected(Error("BLE adapter not initialized. Call ble_init_adapter() first."));
  }
  auto r = vx_ble_core::core_block_on(adapter->start_scan(std::move(uuids)));
  if (!r) st.scan_running.store(false, std::memory_order_release);
  return r;
}

void stop_scan() {
  VX_INFO("stop_scan");
  vx_ble_core::clear_scan_result_callback();
  vx_ble_core::clear_device_discovered_callback();
  auto& st = state();
  if (!st.scan_running.load(std::memory_order_acquire)) return;
  if (auto adapter = get_central()) (void)vx_ble_core::core_block_on(adapter->stop_scan());
  st.scan_running.store(false, std::memory_order_release);
}

asio::awaitable<void> connect_ble(std::string id) {
  auto adapter = get_central();
  if (!adapter) {
    VX_ERROR("No central adapter available.");
    co_return;
  }
  auto pid = PeripheralId::parse(id);
  std::string id_text = pid ? pid->to_string() : id;
  VX_INFO("connect_ble, peripheral_id: {}", id_text);
  co_await report_connection_state(id_text, ConnectionState::Connecting);
  std::shared_ptr<Peripheral> p;
  Step step = Step::BeforeLink;
  Result<void> r = unexpected(invalid_id_text(id));
  if (pid) r = co_await connect_steps(*adapter, *pid, p, step);
  if (!r) {
    VX_ERROR("Failed to connect to peripheral: {}", r.error());
    // A half-made connection would stay up unseen by the user: take it down.
    if (step == Step::LinkUp) (void)co_await p->disconnect();
    co_await report_connection_state(id_text, ConnectionState::Disconnected);
    co_return;
  }
  VX_INFO("Successfully connected to peripheral: {}", id);
  co_await report_connection_state(id_text, ConnectionState::Connected);
}

asio::awaitable<void> disconnect_ble(std::string id) {
  auto adapter = get_central();
  if (!adapter) {
    VX_ERROR("No central adapter available.");
    co_return;
  }
  auto pid = PeripheralId::parse(id);
  std::string id_text = pid ? pid->to_string() : id;
  VX_INFO("disconnect_ble, peripheral_id: {}", id_text);
  co_await report_connection_state(id_text, ConnectionState::Disconnecting);
  if (!pid) {
    VX_ERROR("Failed to disconnect from peripheral: {}", invalid_id_text(id));
    co_return;
  }
  auto p = co_await adapter->peripheral(*pid);
  if (!p) {
    VX_ERROR("Failed to disconnect from peripheral: {}", p.error());
    co_return;
  }
  if (auto r = co_await (*p)->disconnect(); !r) {
    VX_ERROR("Failed to disconnect from peripheral: {}", r.error());
    co_return;
  }
  VX_INFO("Successfully disconnected from peripheral: {}", id_text);
}

asio::awaitable<void> write_value(std::string peripheral_id, Bytes data, bool without_response) {
  auto adapter = get_central();
  if (!adapter) {
    VX_ERROR("No central adapter available.");
    co_return;
  }
  auto pid = PeripheralId::parse(peripheral_id);
  if (!pid) {
    VX_ERROR("Write value process failed: {}", invalid_id_text(peripheral_id));
    co_return;
  }
  const std::string id_text = pid->to_string();
  VX_TRACE("write_value, peripheral_id: {}, data: {}", id_text, bytes_debug(data));
  VX_TRACE("Writing value to peripheral...");
  VX_TRACE("Writing value to peripheral: {}, data: {}", id_text, bytes_debug(data));
  auto writer = writer_lock(*pid);
  auto held = co_await writer->lock();
  auto p = co_await adapter->peripheral(*pid);
  if (!p) {
    VX_ERROR("Write value process failed: {}", p.error());
    co_return;
  }
  auto list = (*p)->characteristics();
  const Characteristic* c = first_data_characteristic(list, without_response ? kWriteWithoutResponse : kWrite);
  if (!c) {
    VX_ERROR("Write value process failed: {}", fmt::format("Write characteristic not found for peripheral: {}", id_text));
    co_return;
  }
  std::size_t chunk;
  {
    auto& st = state();
    std::lock_guard lock(st.mtu_mutex);
    chunk = st.mtu - 3;
  }
  const WriteType type = without_response ? WriteType::WithoutResponse : WriteType::WithResponse;
  for (std::size_t offset = 0; offset < data.size();) {
    std::size_t n = std::min(chunk, data.size() - offset);
    Bytes piece(data.begin() + offset, data.begin() + offset + n);
    auto r = co_await (*p)->write(*c, std::move(piece), type);
    if (!r) {
      VX_ERROR("Write value process failed: {}", r.error());
      co_return;
    }
    offset += n;
  }
}

asio::awaitable<void> run_ble_write_task(std::string device_id, Bytes frame) {
  co_await write_value(std::move(device_id), std::move(frame), true);
}

asio::awaitable<std::string> read_characteristic_string(Peripheral& peripheral, const Uuid& uuid) {
  auto list = peripheral.characteristics();
  const Characteristic* c = first_with_uuid(list, uuid);
  if (!c) co_return std::string();
  auto value = co_await peripheral.read(*c);
  if (!value) co_return std::string();
  co_return utf8_lossy(*value);
}

Result<RxTap> subscribe_rx(const std::string& peripheral_id) {
  auto pid = PeripheralId::parse(peripheral_id);
  if (!pid) return unexpected(invalid_id_text(peripheral_id));
  auto& st = state();
  std::lock_guard lock(st.listeners_mutex);
  auto it = st.listeners.find(*pid);
  if (it != st.listeners.end() && it->second.tap) {
    std::lock_guard tap_lock(it->second.tap->mutex);
    if (it->second.tap->sender) return it->second.tap->sender->subscribe();
  }
  return unexpected(fmt::format("peripheral {} is not connected", pid->to_string()));
}

bool has_notification_listener(const std::string& peripheral_id) {
  auto pid = PeripheralId::parse(peripheral_id);
  if (!pid) return false;
  auto& st = state();
  std::lock_guard lock(st.listeners_mutex);
  return st.listeners.contains(*pid);
}

}  // namespace vx_dodo_sdk::ble
