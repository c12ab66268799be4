// The BLE link against the in-memory central: reports, scan flag, connection steps,
// notifications, chunked and serialised writes, radio-module commands and the RX tap.
#include "ble/commands.hpp"
#include "ble/lib.hpp"
#include "ble/loss_report.hpp"
#include "ble/memory_central.hpp"
#include "proto/msg_builder.hpp"
#include "utils/logging.hpp"
#include "vx_ble_core/callbacks.hpp"
#include "vx_ble_core/runtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace vx_dodo_sdk;
using namespace vx_dodo_sdk::ble;
using vx_ble_core::BLEDeviceInfo;
using vx_ble_core::ScanResult;
using Level = log::Level;
constexpr std::string_view kLib = "vx_dodo_sdk::ble::lib";

Uuid U(std::string_view t) { return *Uuid::parse(t); }
PeripheralId P(std::string_view t) { return *PeripheralId::parse(t); }

const Uuid kHlvnService = U("0d740001-d26f-4dbb-95e8-a4f5c55c57a9");
const Uuid kPellixService = U("4de50001-a20c-ae01-bf63-0242ac130002");
const Uuid kRx = U("0d740003-d26f-4dbb-95e8-a4f5c55c57a9");
const Uuid kTx = U("0d740002-d26f-4dbb-95e8-a4f5c55c57a9");
const Uuid kBattery = Uuid::from_u16(0x2A19);
const PeripheralId kCap = P("00:11:22:33:44:55");

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

template <class T>
T run(asio::awaitable<T> work) {
  return vx_ble_core::core_block_on(std::move(work));
}

// What the native slots received, in order.
struct Seen {
  std::mutex mutex;
  std::vector<std::pair<std::string, ScanResult>> reports;  // "discovered" / "scan"
  std::vector<std::pair<std::string, int>> states;          // id, state
  std::vector<int> adapter_states;
  std::vector<std::pair<std::string, Bytes>> data;
  std::vector<std::pair<std::string, int>> battery;
  std::vector<std::pair<std::string, BLEDeviceInfo>> infos;

  template <class F>
  auto with(F f) {
    std::lock_guard lock(mutex);
    return f(*this);
  }
};

MemoryCentral::PeripheralSpec cap_spec(PeripheralId id = kCap) {
  MemoryCentral::PeripheralSpec s;
  s.id = id;
  s.properties = PeripheralProperties{"Cap", -42, {kHlvnService}};
  s.characteristics = {
      {kRx, kHlvnService, kNotify, {}},
      {kTx, kHlvnService, kWrite | kWriteWithoutResponse, {}},
      {kBattery, Uuid::from_u16(0x180F), kNotify | 0x02, {}},
      {Uuid::from_u16(0x2A29), Uuid::from_u16(0x180A), 0x02, {}},
      {Uuid::from_u16(0x2A24), Uuid::from_u16(0x180A), 0x02, {}},
      {Uuid::from_u16(0x2A25), Uuid::from_u16(0x180A), 0x02, {}},
      {Uuid::from_u16(0x2A27), Uuid::from_u16(0x180A), 0x02, {}},
      {Uuid::from_u16(0x2A26), Uuid::from_u16(0x180A), 0x02, {}},
  };
  s.values = {{kBattery, {77}},
              {Uuid::from_u16(0x2A29), {'V', 'x'}},
              {Uuid::from_u16(0x2A24), {'M', '1'}},
              {Uuid::from_u16(0x2A25), {'S', 0xff, '2'}},  // an invalid byte becomes U+FFFD
              {Uuid::from_u16(0x2A27), {'H'}},
              {Uuid::from_u16(0x2A26), {'F'}}};
  return s;
}

class BleLink : public ::testing::Test {
 protected:
  void SetUp() override {
    world = MemoryCentral::create();
    world->set_adapters({"hci0 (memory)", "hci1 (memory)"});
    world->add_peripheral(cap_spec());
    set_manager_factory(world->factory());
    seen = std::make_shared<Seen>();
    install_all();
    ASSERT_TRUE(run(init_adapter()));
    ASSERT_TRUE(eventually([&] { return world->event_streams() == 1; }));
    stop_scan();  // a clean flag whatever an earlier test left
    install_all();
  }
  void TearDown() override {
    stop_scan();
    for (auto* slot : {&vx_ble_core::device_discovered_callback(), &vx_ble_core::scan_result_callback()}) slot->clear();
    vx_ble_core::adapter_state_callback().clear();
    vx_ble_core::connection_state_callback().clear();
    vx_ble_core::received_data_callback().clear();
    vx_ble_core::battery_level_callback().clear();
    vx_ble_core::device_info_callback().clear();
    world->end_all();
    for (const char* id : {"00:11:22:33:44:55", "00:11:22:33:44:66"})
      EXPECT_TRUE(eventually([&] { return !has_notification_listener(id); }));
    set_manager_factory(nullptr);
  }

  void install_all() {
    auto s = seen;
    vx_ble_core::device_discovered_callback().set([s](ScanResult r) {
      s->with([&](Seen& x) { x.reports.emplace_back("discovered", r); });
    });
    vx_ble_core::scan_result_callback().set([s](ScanResult r) {
      s->with([&](Seen& x) { x.reports.emplace_back("scan", r); });
    });
    vx_ble_core::connection_state_callback().set([s](std::string id, std::uint8_t v) {
      s->with([&](Seen& x) { x.states.emplace_back(id, v); });
    });
    vx_ble_core::adapter_state_callback().set([s](std::uint8_t v) {
      s->with([&](Seen& x) { x.adapter_states.push_back(v); });
    });
    vx_ble_core::received_data_callback().set([s](std::string id, Bytes b) {
      s->with([&](Seen& x) { x.data.emplace_back(id, std::move(b)); });
    });
    vx_ble_core::battery_level_callback().set([s](std::string id, std::uint8_t v) {
      s->with([&](Seen& x) { x.battery.emplace_back(id, v); });
    });
    vx_ble_core::device_info_callback().set([s](std::string id, BLEDeviceInfo i) {
      s->with([&](Seen& x) { x.infos.emplace_back(id, i); });
    });
  }

  std::vector<int> states() {
    return seen->with([](Seen& x) {
      std::vector<int> v;
      for (auto& [id, st] : x.states) v.push_back(st);
      return v;
    });
  }
  std::size_t reports() { return seen->with([](Seen& x) { return x.reports.size(); }); }

  // The listener handles events one at a time, in order: once a marker sent now has reached the
  // adapter-state callback, every event before it has been handled. The marker is a power-on,
  // which no test sends otherwise: any other state change still on its way when this is called
  // would end a wait for just any new report before the marker itself is told.
  void listener_caught_up() {
    static constexpr int kMarker = static_cast<int>(AdapterState::PoweredOn);
    auto markers = [&] {
      return seen->with([](Seen& x) { return std::count(x.adapter_states.begin(), x.adapter_states.end(), kMarker); });
    };
    const auto before = markers();
    CentralEvent ev;
    ev.kind = CentralEvent::Kind::StateUpdate;
    ev.state = AdapterState::PoweredOn;
    world->emit(ev);
    ASSERT_TRUE(eventually([&] { return markers() > before; })) << "the marker was never reported";
  }

  void connect(PeripheralId id = kCap) {
    run(connect_ble(id.to_string()));
    ASSERT_TRUE(eventually([&] { return has_notification_listener(id.to_string()); }));
  }
  // Feeds a notification once the listener's stream exists.
  void notify(Uuid c, Bytes v, PeripheralId id = kCap) {
    ASSERT_TRUE(eventually([&] { return world->notify(id, c, v); }));
  }

  std::shared_ptr<MemoryCentral> world;
  std::shared_ptr<Seen> seen;
};

TEST(BleIds, UuidAndAddressForms) {
  const std::string canon = "0d740001-d26f-4dbb-95e8-a4f5c55c57a9";
  for (std::string t : {canon, std::string("0D740001-D26F-4DBB-95E8-A4F5C55C57A9"),
                        std::string("0d740001d26f4dbb95e8a4f5c55c57a9"), "{" + canon + "}", "urn:uuid:" + canon}) {
    auto u = Uuid::parse(t);
    ASSERT_TRUE(u) << t;
    EXPECT_EQ(u->to_string(), canon);
  }
  for (std::string t : {canon.substr(1), canon + "0", std::string("0d740001-d26f-4dbb-95e8a-4f5c55c57a9"),
                        "(" + canon + ")", "urn:uid:" + canon, std::string("zd740001-d26f-4dbb-95e8-a4f5c55c57a9")})
    EXPECT_FALSE(Uuid::parse(t)) << t;
  EXPECT_EQ(Uuid::from_u16(0x2A19).to_string(), "00002a19-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(Uuid::from_u16(0x180F).short_form(), "0x180f");
  EXPECT_EQ(U(canon).short_form(), canon);

  EXPECT_EQ(P("AA:bB:0c:DD:ee:FF").to_string(), "aa:bb:0c:dd:ee:ff");
  for (std::string t : {"aa:bb:cc:dd:ee", "aa-bb-cc-dd-ee-ff", "aa:bb:cc:dd:ee:fg", "aabbccddeeff", "xyz", ""})
    EXPECT_FALSE(PeripheralId::parse(t)) << t;
}

TEST_F(BleLink, InitAdapterFailuresLeaveTheStoredAdapter) {
  auto before = get_central();
  ASSERT_TRUE(before);
  struct Case {
    const char* op;
    std::size_t adapters;
    const char* error;
  };
  for (const Case& c : {Case{"adapters", 1, "org.bluez unreachable"}, Case{nullptr, 0, "No Bluetooth adapters found."},
                        Case{"description", 1, "no description"}}) {
    world->clear_failures();
    world->set_adapters(std::vector<std::string>(c.adapters, "hciX"));
    if (c.op) world->fail(c.op, c.error);
    log::CaptureScope logs;  // the description is only asked for while its record is wanted
    auto r = run(init_adapter());
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(get_central(), before);
  }
  // With Info hidden the description is never asked for, so its failure does not matter.
  world->set_adapters({"hci0"});
  ASSERT_TRUE(run(init_adapter()));
  auto calls = world->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "description"), 1);  // the captured attempt only
  before = get_central();

  auto factory_down = [] { return Result<std::shared_ptr<Manager>>(unexpected(Error("no system bus"))); };
  set_manager_factory(factory_down);
  auto r = run(init_adapter());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no system bus");
  EXPECT_EQ(get_central(), before);
}

TEST_F(BleLink, InitAdapterLogsAndReplacesTheListener) {
  log::CaptureScope logs;
  ASSERT_TRUE(run(init_adapter()));
  EXPECT_NE(get_central(), nullptr);
  EXPECT_TRUE(logs.contains("Using adapter: hci0 (memory)"));
  EXPECT_TRUE(logs.contains("Other adapter: hci1 (memory)"));
  EXPECT_TRUE(logs.contains("Central adapter initialized."));
  // The first listener has given way: one stream left, each event reported once.
  ASSERT_TRUE(eventually([&] { return world->event_streams() == 1 && logs.contains("central.events listener started."); }));
  CentralEvent ev;
  ev.kind = CentralEvent::Kind::StateUpdate;
  ev.state = AdapterState::PoweredOff;
  world->emit(ev);
  ASSERT_TRUE(eventually([&] { return seen->with([](Seen& x) { return x.adapter_states.size(); }) >= 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen->with([](Seen& x) { return x.adapter_states; }), std::vector<int>{2});
  EXPECT_TRUE(logs.contains("Central StateUpdate: PoweredOff"));

  // Without a callback the update is logged as an error; the listener goes on.
  vx_ble_core::adapter_state_callback().clear();
  world->emit(ev);
  ASSERT_TRUE(eventually([&] { return logs.contains("Adapter state callback is not set"); }));

  world->end_events();
  EXPECT_TRUE(eventually([&] { return logs.contains("central.events stopped."); }));
}

TEST_F(BleLink, EventSubscriptionFailureEndsTheListenerWithAWarning) {
  log::CaptureScope logs;
  world->fail("events", "no object manager");
  ASSERT_TRUE(run(init_adapter()));
  EXPECT_TRUE(eventually([&] { return logs.contains("Failed to initialize event listener: no object manager"); }));
  EXPECT_NE(get_central(), nullptr);
}

TEST_F(BleLink, DiscoveredReportsNameNamelessCaps) {
  struct Case {
    std::string id;
    std::optional<std::string> name;
    std::string expected;
  };
  const Case cases[] = {
      {"00:11:22:33:44:55", std::nullopt, "Sendrel [EEG-34455]"},
      {"01:23:45:67:89:AB", std::nullopt, "Sendrel [EEG-789ab]"},
      {"01:23:45:67:89:ac", std::string("N/A"), "Sendrel [EEG-789ac]"},
      {"01:23:45:67:89:ad", std::string("Cap-7"), "Cap-7"},
  };
  ASSERT_TRUE(start_scan_with_uuids({}));
  for (const auto& c : cases) {
    auto spec = cap_spec(P(c.id));
    spec.properties->local_name = c.name;
    spec.properties->rssi = std::nullopt;
    world->add_peripheral(spec);
    CentralEvent ev;
    ev.kind = CentralEvent::Kind::DeviceDiscovered;
    ev.id = P(c.id);
    world->emit(ev);
  }
  ASSERT_TRUE(eventually([&] { return reports() == std::size(cases); }));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto [kind, r] = seen->with([&](Seen& x) { return x.reports[i]; });
    EXPECT_EQ(kind, "discovered");
    EXPECT_EQ(r, (ScanResult{P(cases[i].id).to_string(), cases[i].expected, 0, false, 0}));
  }
}

TEST_F(BleLink, ScanResultsReadTheManufacturerData) {
  using MD = std::map<std::uint16_t, Bytes>;
  struct Case {
    std::vector<Uuid> services;
    MD data;
    bool pairing;
    int battery;
    const char* warn;  // an expected Warn, or null when none may appear
  };
  const Bytes eight = {0, 0, 0, 0, 0, 0, 55, 1};
  const Case cases[] = {
      {{kHlvnService}, MD{{0x4C56, {87, 1}}}, true, 87, "is_hlvn: true, is_pellix: false"},
      {{kHlvnService}, MD{{0x564C, {12, 2}}}, false, 12, "is_hlvn: true, is_pellix: false"},
      {{kHlvnService}, MD{{0x4C56, {9}}, {0x564C, {50, 1}}}, false, 0, nullptr},
      {{kPellixService}, MD{{0x4C56, {0, 0, 0, 0, 0, 0, 55}}}, false, 0, "is_hlvn: false, is_pellix: true"},
      {{kPellixService}, MD{{0x4C56, eight}}, true, 55, nullptr},
      {{kHlvnService, kPellixService}, MD{{0x4C56, {3, 1, 0, 0, 0, 0, 55, 0}}}, true, 3, "is_hlvn: true, is_pellix: true"},
      {{kHlvnService}, MD{}, false, 0, "No manufacturer data found."},
      {{}, MD{{0x4C56, {87, 1}}}, false, 0, nullptr},
  };
  ASSERT_TRUE(start_scan_with_uuids({}));
  std::size_t i = 0;
  for (const auto& c : cases) {
    log::CaptureScope logs;
    auto id = PeripheralId{{0x10, 0, 0, 0, 0, static_cast<std::uint8_t>(i)}};
    auto spec = cap_spec(id);
    spec.properties->services = c.services;
    spec.properties->local_name = i == 0 ? std::optional<std::string>("N/A") : std::nullopt;
    world->add_peripheral(spec);
    CentralEvent ev;
    ev.kind = CentralEvent::Kind::ManufacturerData;
    ev.id = id;
    ev.manufacturer_data = c.data;
    world->emit(ev);
    ASSERT_TRUE(eventually([&] { return reports() == i + 1; })) << i;
    auto [kind, r] = seen->with([&](Seen& x) { return x.reports[i]; });
    EXPECT_EQ(kind, "scan");
    EXPECT_EQ(r, (ScanResult{id.to_string(), "N/A", -42, c.pairing, static_cast<std::uint8_t>(c.battery)})) << i;
    auto warns = logs.messages(kLib, Level::Warn);
    if (c.warn) {
      EXPECT_NE(std::find(warns.begin(), warns.end(), c.warn), warns.end()) << i;
    }
    if (c.services.empty()) {
      EXPECT_TRUE(warns.empty()) << i;
    }
    ++i;
  }
}

TEST_F(BleLink, NoReportsWhileNoScanRuns) {
  log::CaptureScope logs;
  CentralEvent ev;
  ev.kind = CentralEvent::Kind::ManufacturerData;
  ev.id = kCap;
  ev.manufacturer_data = {{0x4C56, {1, 1}}};
  world->emit(ev);
  ev.kind = CentralEvent::Kind::DeviceDiscovered;
  world->emit(ev);
  ASSERT_TRUE(eventually([&] { return logs.contains("DeviceDiscovered: 00:11:22:33:44:55"); }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(reports(), 0u);
  EXPECT_TRUE(logs.contains("ManufacturerDataAdvertisement: 00:11:22:33:44:55, {19542: [1, 1]}"));
}

TEST_F(BleLink, ScanFlagFollowsWhatTheAdapterWasAsked) {
  // A start that finds no adapter or fails leaves no flag behind to block the next start.
  world->fail("start_scan", "org.bluez.Error.NotReady");
  auto r = start_scan_with_uuids({kHlvnService});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "org.bluez.Error.NotReady");
  EXPECT_FALSE(scan_running());
  world->clear_failures();

  ASSERT_TRUE(start_scan_with_uuids({kHlvnService, kHlvnService}));
  EXPECT_TRUE(scan_running());
  EXPECT_TRUE(world->scanning());
  EXPECT_EQ(world->scan_filter(), (std::vector<Uuid>{kHlvnService, kHlvnService}));
  r = start_scan_with_uuids({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Scan already running.");
  EXPECT_TRUE(scan_running());

  // A stop empties the two report slots and tells the adapter, whatever its answer.
  world->fail("stop_scan", "org.bluez.Error.Failed");
  stop_scan();
  EXPECT_FALSE(scan_running());
  EXPECT_FALSE(vx_ble_core::scan_result_callback().has());
  EXPECT_FALSE(vx_ble_core::device_discovered_callback().has());
  EXPECT_TRUE(vx_ble_core::connection_state_callback().has());
  world->clear_failures();
  install_all();
  stop_scan();  // no scan: only the slots
  EXPECT_FALSE(vx_ble_core::scan_result_callback().has());
}

TEST_F(BleLink, ConnectReportsConnectingThenConnectedAndReadsDeviceInfo) {
  log::CaptureScope logs;
  run(connect_ble("00:11:22:33:44:55"));
  EXPECT_EQ(states(), (std::vector<int>{0, 1}));
  EXPECT_TRUE(logs.contains("Read battery level: 77"));
  EXPECT_TRUE(logs.contains("Successfully connected to peripheral: 00:11:22:33:44:55"));
  auto infos = seen->with([](Seen& x) { return x.infos; });
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].first, "00:11:22:33:44:55");
  EXPECT_EQ(infos[0].second, (BLEDeviceInfo{"Vx", "M1", "S\xEF\xBF\xBD" "2", "H", "F"}));
  EXPECT_TRUE(has_notification_listener("00:11:22:33:44:55"));

  // An id in upper case is reported in lower case; the success record shows it as given.
  seen->with([](Seen& x) { x.states.clear(); return 0; });
  run(connect_ble("00:11:22:33:44:AA"));
  auto st = seen->with([](Seen& x) { return x.states; });
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].first, "00:11:22:33:44:aa");
  EXPECT_EQ(st[1].second, 3);  // never seen: Device not found
  EXPECT_TRUE(logs.contains("Failed to connect to peripheral: Device not found"));
}

TEST_F(BleLink, DeviceInfoReadsOnlyWithACallbackAndTolerateMissingFields) {
  vx_ble_core::device_info_callback().clear();
  run(connect_ble(kCap.to_string()));
  auto calls = world->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "read 00002a29-0000-1000-8000-00805f9b34fb"), 0);

  install_all();
  auto spec = cap_spec(P("00:11:22:33:44:66"));
  std::erase_if(spec.characteristics, [](const Characteristic& c) { return c.uuid == Uuid::from_u16(0x2A25); });
  world->add_peripheral(spec);
  world->fail("read:" + Uuid::from_u16(0x2A27).to_string(), "read failed");
  run(connect_ble("00:11:22:33:44:66"));
  auto infos = seen->with([](Seen& x) { return x.infos; });
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].second, (BLEDeviceInfo{"Vx", "M1", "", "", "F"}));
}

TEST_F(BleLink, ConnectFailingAtEachStepReportsDisconnectedOnceAndTakesTheLinkDown) {
  struct Case {
    std::string id;
    std::function<void(MemoryCentral&, MemoryCentral::PeripheralSpec&)> setup;
    std::string error;
    bool link_was_up;
  };
  auto drop = [](std::uint8_t mask) {
    return [mask](MemoryCentral&, MemoryCentral::PeripheralSpec& s) {
      std::erase_if(s.characteristics, [mask](const Characteristic& c) { return c.uuid != kBattery && (c.properties & mask); });
    };
  };
  const Case cases[] = {
      {"aa:00:00:00:00:01", [](MemoryCentral& w, auto&) { w.fail("peripheral", "Device not found"); }, "Device not found", false},
      {"aa:00:00:00:00:02", [](MemoryCentral& w, auto&) { w.fail("connect", "org.bluez.Error.Failed: le-connection-abort-by-local"); },
       "org.bluez.Error.Failed: le-connection-abort-by-local", false},
      {"aa:00:00:00:00:03", [](MemoryCentral& w, auto&) { w.fail("discover_services", "services not resolved"); },
       "services not resolved", true},
      {"aa:00:00:00:00:04", drop(kNotify), "Notify characteristic not found", true},
      {"aa:00:00:00:00:05", drop(kWrite | kWriteWithoutResponse), "Write characteristic not found", true},
      {"aa:00:00:00:00:06", [](MemoryCentral& w, auto&) { w.fail("subscribe:" + kRx.to_string(), "org.bluez.Error.NotPermitted"); },
       "org.bluez.Error.NotPermitted", true},
      {"not-an-address", nullptr, "invalid peripheral id 'not-an-address'", false},
  };
  for (const auto& c : cases) {
    log::CaptureScope logs;
    world->clear_failures();
    seen->with([](Seen& x) { x.states.clear(); return 0; });
    if (c.setup) {
      auto spec = cap_spec(P(c.id));
      c.setup(*world, spec);
      world->add_peripheral(spec);
    }
    run(connect_ble(c.id));
    // Where the link had come up, the central reports the teardown too: still one Disconnected.
    listener_caught_up();
    EXPECT_EQ(states(), (std::vector<int>{0, 3})) << c.id;
    EXPECT_TRUE(logs.contains("Failed to connect to peripheral: " + c.error)) << c.id;
    if (c.setup) {
      EXPECT_FALSE(world->connected(P(c.id))) << c.id;
      auto calls = world->calls();
      bool disconnected = std::count(calls.begin(), calls.end(), "disconnect " + c.id) > 0;
      EXPECT_EQ(disconnected, c.link_was_up) << c.id;
    }
    EXPECT_FALSE(has_notification_listener(c.id));
  }
  // A battery characteristic that cannot be read or subscribed costs only a record.
  log::CaptureScope logs;
  world->clear_failures();
  seen->with([](Seen& x) { x.states.clear(); return 0; });
  world->fail("subscribe:" + kBattery.to_string(), "sub");
  world->fail("read:" + kBattery.to_string(), "rd");
  run(connect_ble(kCap.to_string()));
  EXPECT_EQ(states(), (std::vector<int>{0, 1}));
  EXPECT_TRUE(logs.contains("Failed to subscribe to battery characteristic: sub"));
  EXPECT_TRUE(logs.contains("Failed to read battery level: rd"));
}

std::uint64_t lag_sum(const log::CaptureScope& logs, std::string_view what) {
  const std::string prefix = fmt::format("BLE {} lagged by ", what);
  std::uint64_t sum = 0;
  for (const auto& m : logs.messages(kLib, Level::Warn))
    if (m.starts_with(prefix)) sum += std::stoull(m.substr(prefix.size()));
  return sum;
}

// Calls of a callback that holds its first call until opened.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::size_t calls = 0;
  void pass() {
    std::unique_lock lock(mutex);
    ++calls;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return calls;
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

TEST_F(BleLink, StateChangesComeThroughAFullEventStreamWhoseLossIsCounted) {
  log::CaptureScope logs;
  connect();
  auto gate = std::make_shared<Gate>();
  vx_ble_core::scan_result_callback().set([gate](ScanResult) { gate->pass(); });
  ASSERT_TRUE(start_scan_with_uuids({}));
  const PeripheralId other = P("00:11:22:33:44:66");
  world->add_peripheral(cap_spec(other));
  CentralEvent adv;
  adv.kind = CentralEvent::Kind::ManufacturerData;
  adv.id = other;
  adv.manufacturer_data = {{0x4C56, {1, 0}}};
  world->emit(adv);
  ASSERT_TRUE(eventually([&] { return gate->count() == 1; }));  // the listener is held on it
  // A flood the held listener cannot take, then the cap's link and the adapter change state.
  constexpr std::size_t n = 6000;
  for (std::size_t i = 1; i < n; ++i) world->emit(adv);
  for (auto [kind, state] : {std::pair{CentralEvent::Kind::DeviceDisconnected, AdapterState::Unknown},
                             std::pair{CentralEvent::Kind::StateUpdate, AdapterState::PoweredOff}}) {
    CentralEvent ev;
    ev.kind = kind;
    ev.id = kCap;
    ev.state = state;
    world->emit(ev);
  }
  gate->release();
  ASSERT_TRUE(eventually([&] { return states().size() == 3 && seen->with([](Seen& x) { return x.adapter_states.size(); }) == 1; }, 120s))
      << "a state change was lost";
  EXPECT_EQ(states(), (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(seen->with([](Seen& x) { return x.adapter_states; }), std::vector<int>{2});
  // Every advertisement was reported or counted as lost.
  EXPECT_TRUE(eventually([&] { return gate->count() == 1 + kEventStreamCapacity; }, 120s)) << gate->count();
  EXPECT_TRUE(eventually([&] { return gate->count() + lag_sum(logs, "central event listener") == n; }))
      << gate->count() << " reported, " << lag_sum(logs, "central event listener") << " counted";
}

CentralEvent advertisement(PeripheralId advertiser) {
  CentralEvent adv;
  adv.kind = CentralEvent::Kind::ManufacturerData;
  adv.id = advertiser;
  adv.manufacturer_data = {{0x4C56, {1, 0}}};
  return adv;
}

// Holds the central's listener on a scan report until the gate opens: events behind it wait.
std::shared_ptr<Gate> hold_listener(MemoryCentral& world, PeripheralId advertiser) {
  auto gate = std::make_shared<Gate>();
  vx_ble_core::scan_result_callback().set([gate](ScanResult) { gate->pass(); });
  EXPECT_TRUE(start_scan_with_uuids({}));
  world.add_peripheral(cap_spec(advertiser));
  world.emit(advertisement(advertiser));
  EXPECT_TRUE(eventually([&] { return gate->count() == 1; }));
  return gate;
}

TEST_F(BleLink, AnEarlierLinksLateDisconnectionIsNotReportedOverARetry) {
  // The earlier link goes down while the listener is behind, and the app connects again at once:
  // its disconnection, handled late, must not tell the app that the new link is gone.
  struct Case {
    const char* name;
    std::function<void()> first_link;  // leaves the peripheral's disconnection waiting
    std::vector<int> before_retry;
  };
  const Case cases[] = {
      {"refused at StartNotify",
       [&] {
         world->fail("subscribe:" + kRx.to_string(), "org.bluez.Error.NotPermitted");
         run(connect_ble(kCap.to_string()));
         world->clear_failures();
       },
       {0, 3}},
      {"disconnected by the app",
       [&] {
         connect();
         run(disconnect_ble(kCap.to_string()));
       },
       {0, 1, 2}},
  };
  const PeripheralId advertiser = P("00:11:22:33:44:66");
  for (const auto& c : cases) {
    seen->with([](Seen& x) { x.states.clear(); return 0; });
    auto gate = hold_listener(*world, advertiser);
    c.first_link();
    EXPECT_EQ(states(), c.before_retry) << c.name;
    connect();  // the retry
    gate->release();
    listener_caught_up();
    auto expected = c.before_retry;
    expected.insert(expected.end(), {0, 1});
    EXPECT_EQ(states(), expected) << c.name;
    // The new link's own end is still reported.
    run(disconnect_ble(kCap.to_string()));
    expected.insert(expected.end(), {2, 3});
    EXPECT_TRUE(eventually([&] { return states() == expected; })) << c.name;
    EXPECT_TRUE(eventually([&] { return !has_notification_listener(kCap.to_string()); }));
    stop_scan();
    install_all();
  }
}

TEST_F(BleLink, ASecondInitAdapterReportsWhatTheFirstListenerStillHeld) {
  log::CaptureScope logs;
  connect();
  auto gate = hold_listener(*world, P("00:11:22:33:44:66"));
  // Behind the held listener: a flood it cannot take, then the cap's link drops.
  CentralEvent adv;
  adv.kind = CentralEvent::Kind::ManufacturerData;
  adv.id = P("00:11:22:33:44:66");
  adv.manufacturer_data = {{0x4C56, {1, 0}}};
  constexpr std::size_t n = kEventStreamCapacity + 500;
  for (std::size_t i = 1; i < n; ++i) world->emit(adv);
  CentralEvent drop;
  drop.kind = CentralEvent::Kind::DeviceDisconnected;
  drop.id = kCap;
  world->emit(drop);
  ASSERT_TRUE(run(init_adapter()));
  // Events from now on reach both streams until the first one closes: each is reported once.
  CentralEvent power;
  power.kind = CentralEvent::Kind::StateUpdate;
  power.state = AdapterState::PoweredOff;
  world->emit(power);
  gate->release();
  ASSERT_TRUE(eventually([&] { return states().size() == 3; }, 60s)) << "the drop was never reported";
  EXPECT_EQ(states(), (std::vector<int>{0, 1, 3}));
  EXPECT_TRUE(eventually([&] { return world->event_streams() == 1; }));
  // Every advertisement was reported or counted as lost.
  EXPECT_TRUE(eventually([&] { return gate->count() + lag_sum(logs, "central event listener") == n; }, 60s))
      << gate->count() << " reported, " << lag_sum(logs, "central event listener") << " counted";
  listener_caught_up();
  EXPECT_EQ(seen->with([](Seen& x) { return x.adapter_states; }), (std::vector<int>{2, 1}));
  EXPECT_EQ(states(), (std::vector<int>{0, 1, 3}));
}

TEST_F(BleLink, ThreeInitAdaptersWithDropsAndFloodsQueuedReportEachOnce) {
  // Two more init_adapter calls while the first listener is held: each earlier listener's stream
  // holds a flood and the drop of one cap when the next one takes over.
  log::CaptureScope logs;
  const PeripheralId second = P("00:11:22:33:44:77");
  world->add_peripheral(cap_spec(second));
  connect();
  connect(second);
  const PeripheralId advertiser = P("00:11:22:33:44:66");
  auto gate = hold_listener(*world, advertiser);
  const CentralEvent adv = advertisement(advertiser);
  std::size_t n = 1;  // the advertisement the gate holds
  auto flood = [&](std::size_t k) {
    for (std::size_t i = 0; i < k; ++i) world->emit(adv);
    n += k;
  };
  auto drop = [&](PeripheralId id) {
    CentralEvent ev;
    ev.kind = CentralEvent::Kind::DeviceDisconnected;
    ev.id = id;
    world->emit(ev);
  };
  flood(kEventStreamCapacity + 300);
  drop(kCap);
  ASSERT_TRUE(run(init_adapter()));
  flood(kEventStreamCapacity + 200);
  drop(second);
  ASSERT_TRUE(run(init_adapter()));
  flood(50);
  gate->release();
  const std::vector<int> expected{0, 1, 0, 1, 3, 3};
  ASSERT_TRUE(eventually([&] { return states().size() >= expected.size(); }, 60s))
      << ::testing::PrintToString(states()) << "; " << gate->count() << " reported, "
      << lag_sum(logs, "central event listener") << " counted, of " << n << "; streams " << world->event_streams();
  listener_caught_up();
  EXPECT_EQ(states(), expected);
  EXPECT_TRUE(eventually([&] { return world->event_streams() == 1; }));
  EXPECT_TRUE(eventually([&] { return gate->count() + lag_sum(logs, "central event listener") == n; }, 60s))
      << gate->count() << " reported, " << lag_sum(logs, "central event listener") << " counted, of " << n;
  stop_scan();
}

TEST_F(BleLink, AnEventDroppedByAFullRetiredStreamIsNotAlsoReportedByTheNextListener) {
  // Events emitted while the next listener's stream is opening reach one stream or the other,
  // never both: the held listener's full stream must not drop and count what the next one reports.
  log::CaptureScope logs;
  const PeripheralId advertiser = P("00:11:22:33:44:66");
  auto gate = hold_listener(*world, advertiser);
  const CentralEvent adv = advertisement(advertiser);
  for (std::size_t i = 0; i < kEventStreamCapacity + 1; ++i) world->emit(adv);  // full, one lost
  constexpr std::size_t racing = 10;
  auto once = std::make_shared<std::atomic<bool>>(false);
  world->on_events_opened([w = world.get(), adv, once] {
    if (once->exchange(true)) return;
    for (std::size_t i = 0; i < racing; ++i) w->emit(adv);
  });
  ASSERT_TRUE(run(init_adapter()));
  gate->release();
  const std::size_t reported = 1 + kEventStreamCapacity + racing;
  ASSERT_TRUE(eventually([&] { return gate->count() == reported && world->event_streams() == 1; }, 60s))
      << gate->count() << " reported";
  listener_caught_up();
  world->on_events_opened(nullptr);
  // The last count is told at the next tick of the loss report.
  ASSERT_TRUE(eventually([&] { return lag_sum(logs, "central event listener") >= 1; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(gate->count(), reported);
  EXPECT_EQ(lag_sum(logs, "central event listener"), 1u) << "an event was counted lost and reported";
  stop_scan();
}

TEST_F(BleLink, BackToBackInitAdaptersReportEveryLaterEventOnce) {
  // init_adapter called again before the previous listener has even opened its stream.
  for (int round = 0; round < 20; ++round) {
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(run(init_adapter()));
    const auto before = seen->with([](Seen& x) { return x.adapter_states.size(); });
    CentralEvent ev;
    ev.kind = CentralEvent::Kind::StateUpdate;
    ev.state = AdapterState::PoweredOff;
    // Once the newest stream is open, an event reaches every open stream: it must be told once.
    ASSERT_TRUE(eventually([&] { return world->event_streams() >= 1; }));
    world->emit(ev);
    ASSERT_TRUE(eventually([&] { return world->event_streams() == 1; }));
    // The power-off may still be on its way through the hand-over: the marker comes after it.
    listener_caught_up();
    const auto after = seen->with([](Seen& x) { return x.adapter_states; });
    // The power-off, then the marker: each once.
    ASSERT_EQ(after.size(), before + 2) << "round " << round;
    EXPECT_EQ(std::vector<int>(after.end() - 2, after.end()), (std::vector<int>{2, 1})) << "round " << round;
  }
}

TEST_F(BleLink, NotificationsLostToAFullStreamAreCountedAndTheRestDeliveredInOrder) {
  log::CaptureScope logs;
  connect();
  auto gate = std::make_shared<Gate>();
  auto got = std::make_shared<std::vector<std::uint32_t>>();  // written only by the held listener
  vx_ble_core::received_data_callback().set([gate, got](std::string, Bytes b) {
    got->push_back(std::uint32_t{b[0]} << 16 | std::uint32_t{b[1]} << 8 | b[2]);
    gate->pass();
  });
  auto value = [](std::uint32_t k) { return Bytes{std::uint8_t(k >> 16), std::uint8_t(k >> 8), std::uint8_t(k)}; };
  notify(kRx, value(0));
  ASSERT_TRUE(eventually([&] { return gate->count() == 1; }));
  constexpr std::uint32_t n = 70000;
  for (std::uint32_t k = 1; k < n; ++k) notify(kRx, value(k));
  gate->release();
  // What the stream held, then the count (the capture is too large to scan while it grows).
  EXPECT_TRUE(eventually([&] { return gate->count() == 1 + kNotificationStreamCapacity; }, 120s)) << gate->count();
  const std::string what = "notification listener for 00:11:22:33:44:55";
  ASSERT_TRUE(eventually([&] { return gate->count() + lag_sum(logs, what) == n; }))
      << gate->count() << " delivered, " << lag_sum(logs, what) << " counted";
  EXPECT_TRUE(std::is_sorted(got->begin(), got->end()));
  EXPECT_EQ(std::adjacent_find(got->begin(), got->end()), got->end());
}

TEST(BleLossReport, RecordsAtMostOnceASecondAndTheLastCountAtTheNextTick) {
  auto [tx, rx] = async::make_lossy_queue<int>(4);
  // The reader takes one item per permit, so that what is lost depends on the test alone.
  auto [permit_tx, permit_rx] = async::make_mpsc<int>(64);
  struct Warned {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, LossReport::Clock::time_point>> list;
    std::uint64_t received = 0;
  };
  auto warned = std::make_shared<Warned>();
  auto reader = vx_ble_core::core_spawn([](async::LossyReceiver<int> rx, async::MpscReceiver<int> permits,
                                           std::shared_ptr<Warned> w) -> asio::awaitable<void> {
    LossReport report;
    auto warn = [&](std::uint64_t n) {
      std::lock_guard lock(w->mutex);
      w->list.emplace_back(n, LossReport::Clock::now());
    };
    while (co_await permits.recv()) {
      if (!co_await recv_reporting(rx, report, warn)) break;
      std::lock_guard lock(w->mutex);
      ++w->received;
    }
  }(std::move(rx), std::move(permit_rx), warned));
  auto warnings = [&] {
    std::lock_guard lock(warned->mutex);
    return warned->list;
  };
  auto offer_ten = [&] {
    for (int i = 0; i < 10; ++i) tx.offer(i);  // 4 fit, 6 are lost
  };
  auto permits = [&](int n) {
    for (int i = 0; i < n; ++i) permit_tx.try_send(i);
  };
  auto received = [&] {
    std::lock_guard lock(warned->mutex);
    return warned->received;
  };
  offer_ten();
  permits(4);
  ASSERT_TRUE(eventually([&] { return warnings().size() == 1 && received() == 4; }));
  // Lost again while the first record is recent: owed, and written once it is due although
  // nothing more arrives.
  offer_ten();
  permits(5);
  ASSERT_TRUE(eventually([&] { return warnings().size() == 2; }));
  auto w = warnings();
  EXPECT_EQ(w[0].first, 6u);
  EXPECT_EQ(w[1].first, 6u);
  EXPECT_GE(w[1].second - w[0].second, LossReport::kInterval);
  // A count owed when the stream ends is not lost either. (The fifth permit's wait is still
  // open, so it may take one of these before the queue fills.)
  offer_ten();
  { auto gone = std::move(tx); }
  permits(5);
  EXPECT_EQ(reader.wait_for(10s), async::TaskOutcome::Completed);
  w = warnings();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].first + w[1].first + w[2].first + received(), 30u);
}

TEST_F(BleLink, EmptyBatteryValuesNeverCrash) {
  log::CaptureScope logs;
  auto spec = cap_spec();
  spec.values[kBattery] = {};
  world->add_peripheral(spec);
  connect();
  EXPECT_TRUE(logs.contains("Failed to read battery level: empty value"));
  notify(kBattery, {});
  notify(kBattery, {64});
  ASSERT_TRUE(eventually([&] { return seen->with([](Seen& x) { return x.battery.size(); }) == 1; }));
  EXPECT_EQ(seen->with([](Seen& x) { return x.battery[0].second; }), 64);
  EXPECT_EQ(logs.messages(kLib, Level::Warn).size(), 1u);
}

TEST_F(BleLink, NotificationsReachTheirCallbacksInStreamOrder) {
  world->set_properties(kCap, std::nullopt);  // no record: forwarding goes on under "N/A"
  connect();
  for (int i = 0; i < 500; ++i) notify(i % 100 == 99 ? kBattery : kRx, {static_cast<std::uint8_t>(i), 1, 2});
  ASSERT_TRUE(eventually([&] { return seen->with([](Seen& x) { return x.data.size() + x.battery.size(); }) == 500; }));
  auto data = seen->with([](Seen& x) { return x.data; });
  auto battery = seen->with([](Seen& x) { return x.battery; });
  int next = 0;
  for (auto& [id, b] : data) {
    if (next % 100 == 99) ++next;
    EXPECT_EQ(id, "00:11:22:33:44:55");
    EXPECT_EQ(b, (Bytes{static_cast<std::uint8_t>(next), 1, 2}));
    ++next;
  }
  ASSERT_EQ(battery.size(), 5u);
  EXPECT_EQ(battery[0].second, 99);
}

TEST_F(BleLink, AListenerWithoutAStreamLogsAndLeavesTheConnection) {
  for (const char* op : {"notifications", "properties"}) {
    log::CaptureScope logs;
    world->clear_failures();
    seen->with([](Seen& x) { x.states.clear(); return 0; });
    world->fail(op, "org.bluez.Error.Failed");
    run(connect_ble(kCap.to_string()));
    EXPECT_EQ(states(), (std::vector<int>{0, 1})) << op;
    EXPECT_TRUE(eventually([&] { return logs.contains("Failed to process notifications data: org.bluez.Error.Failed"); }))
        << op;
    EXPECT_TRUE(world->connected(kCap));
  }
}

TEST_F(BleLink, AnRxCharacteristicOutsideTheListIsDropped) {
  const Uuid other = U("0d740009-d26f-4dbb-95e8-a4f5c55c57a9");
  auto spec = cap_spec();
  spec.characteristics[0].uuid = other;
  world->add_peripheral(spec);
  connect();
  notify(other, {1});
  notify(kBattery, {5});
  ASSERT_TRUE(eventually([&] { return seen->with([](Seen& x) { return x.battery.size(); }) == 1; }));
  EXPECT_EQ(seen->with([](Seen& x) { return x.data.size(); }), 0u);
}

TEST_F(BleLink, AReconnectReplacesTheListenerAndNeverDoublesBytes) {
  connect();
  // Reconnects while bytes are in flight: every byte once, in order.
  int sent = 0;
  for (int round = 0; round < 6; ++round) {
    std::thread feeder([&] {
      for (int i = 0; i < 200; ++i, ++sent) notify(kRx, {static_cast<std::uint8_t>(sent), static_cast<std::uint8_t>(sent >> 8)});
    });
    run(connect_ble(kCap.to_string()));
    feeder.join();
  }
  ASSERT_TRUE(eventually([&] { return seen->with([](Seen& x) { return x.data.size(); }) >= std::size_t(sent); }));
  std::this_thread::sleep_for(50ms);
  auto data = seen->with([](Seen& x) { return x.data; });
  ASSERT_EQ(data.size(), std::size_t(sent));
  for (int i = 0; i < sent; ++i)
    ASSERT_EQ(data[i].second, (Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)})) << i;
}

TEST_F(BleLink, DisconnectReportsDisconnectingAndTheCentralCompletesIt) {
  connect();
  auto tap = subscribe_rx(kCap.to_string());
  ASSERT_TRUE(tap);
  seen->with([](Seen& x) { x.states.clear(); return 0; });
  run(disconnect_ble("00:11:22:33:44:55"));
  // Disconnecting from the call; Disconnected from the central's event; the stream ends with it.
  ASSERT_TRUE(eventually([&] { return states().size() == 2; }));
  EXPECT_EQ(states(), (std::vector<int>{2, 3}));
  EXPECT_TRUE(eventually([&] { return !has_notification_listener(kCap.to_string()); }));
  // The listener leaves the table a moment before its frame lets go of its copy of the tap.
  EXPECT_TRUE(eventually([&] { return tap->try_recv().status == async::RecvStatus::Closed; }));
  auto refused = subscribe_rx(kCap.to_string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "peripheral 00:11:22:33:44:55 is not connected");
}

TEST_F(BleLink, ARepeatedConnectOnALiveLinkKeepsItsRxTap) {
  // No disconnection in between: the link goes on, and so does a transfer reading its tap.
  connect();
  auto tap = subscribe_rx(kCap.to_string());
  ASSERT_TRUE(tap);
  run(connect_ble(kCap.to_string()));
  run(connect_ble(kCap.to_string()));
  notify(kRx, {7});
  async::BroadcastRecv<Bytes> got;
  ASSERT_TRUE(eventually([&] { return (got = tap->try_recv()).status != async::RecvStatus::Empty; }));
  ASSERT_EQ(got.status, async::RecvStatus::Value);
  EXPECT_EQ(*got, Bytes{7});
}

TEST_F(BleLink, RxTapSeesDataInOrderAndCountsLag) {
  EXPECT_FALSE(subscribe_rx(kCap.to_string()));
  connect();
  auto tap = subscribe_rx(kCap.to_string());
  ASSERT_TRUE(tap);
  vx_ble_core::received_data_callback().clear();  // the tap works without the user's callback
  const std::size_t n = kRxTapCapacity + 10;
  for (std::size_t i = 0; i < n; ++i) notify(kRx, {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)});
  notify(kBattery, {1});
  ASSERT_TRUE(eventually([&] { return seen->with([](Seen& x) { return x.battery.size(); }) == 1; }));
  auto first = tap->try_recv();
  ASSERT_EQ(first.status, async::RecvStatus::Lagged);
  EXPECT_EQ(first.lagged, 10u);
  std::size_t expect = 10;
  for (;;) {
    auto r = tap->try_recv();
    if (r.status != async::RecvStatus::Value) break;
    EXPECT_EQ(*r, (Bytes{static_cast<std::uint8_t>(expect), static_cast<std::uint8_t>(expect >> 8)}));
    ++expect;
  }
  EXPECT_EQ(expect, n);
}

std::vector<std::size_t> chunk_sizes(const std::vector<MemoryCentral::Write>& w) {
  std::vector<std::size_t> v;
  for (auto& x : w) v.push_back(x.data.size());
  return v;
}

TEST_F(BleLink, WritesGoOutInTwentyByteChunks) {
  connect();
  const std::pair<std::size_t, std::vector<std::size_t>> cases[] = {
      {0, {}}, {20, {20}}, {21, {20, 1}}, {45, {20, 20, 5}}};
  for (const auto& [len, sizes] : cases) {
    log::CaptureScope logs;
    std::size_t before = world->writes().size();
    Bytes data(len);
    for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i);
    run(write_value("00:11:22:33:44:55", data, true));
    auto all = world->writes();
    std::vector<MemoryCentral::Write> mine(all.begin() + before, all.end());
    EXPECT_EQ(chunk_sizes(mine), sizes) << len;
    Bytes joined;
    for (auto& w : mine) {
      joined.insert(joined.end(), w.data.begin(), w.data.end());
      EXPECT_EQ(w.type, WriteType::WithoutResponse);
      EXPECT_EQ(w.uuid, kTx);
    }
    EXPECT_EQ(joined, data);
    EXPECT_TRUE(logs.messages(kLib, Level::Error).empty());
  }
}

TEST_F(BleLink, WriteFailuresAreLoggedOnly) {
  auto spec = cap_spec(P("00:11:22:33:44:77"));
  spec.characteristics[1].properties = kWrite;  // no write without response
  world->add_peripheral(spec);
  struct Case {
    std::string id;
    std::size_t len;
    std::function<void()> setup;
    std::string error;
    std::size_t written;
  };
  const Case cases[] = {
      {"00:11:22:33:44:77", 5, nullptr, "Write characteristic not found for peripheral: 00:11:22:33:44:77", 0},
      {"00:11:22:33:44:99", 5, nullptr, "Device not found", 0},
      {"bogus", 5, nullptr, "invalid peripheral id 'bogus'", 0},
      {"00:11:22:33:44:55", 45, [&] { world->fail_write_chunk(2, "org.bluez.Error.Failed"); }, "org.bluez.Error.Failed", 1},
  };
  for (const auto& c : cases) {
    log::CaptureScope logs;
    if (c.setup) c.setup();
    std::size_t before = world->writes().size();
    run(write_value(c.id, Bytes(c.len, 1), true));
    EXPECT_EQ(world->writes().size() - before, c.written) << c.id;
    EXPECT_EQ(logs.messages(kLib, Level::Error), std::vector<std::string>{"Write value process failed: " + c.error});
  }
  // With response, the Write-only characteristic is taken.
  std::size_t before = world->writes().size();
  run(write_value("00:11:22:33:44:77", Bytes(3, 1), false));
  ASSERT_EQ(world->writes().size(), before + 1);
  EXPECT_EQ(world->writes().back().type, WriteType::WithResponse);
}

TEST_F(BleLink, ConcurrentWritersNeverInterleave) {
  connect();
  constexpr int kWriters = 16;
  std::vector<vx_ble_core::TaskHandle> tasks;
  for (int w = 0; w < kWriters; ++w)
    tasks.push_back(vx_ble_core::core_spawn(run_ble_write_task(kCap.to_string(), Bytes(95, static_cast<std::uint8_t>(w)))));
  for (auto& t : tasks) ASSERT_EQ(t.wait_for(10s), async::TaskOutcome::Completed);
  auto writes = world->writes();
  ASSERT_EQ(writes.size(), kWriters * 5u);
  for (std::size_t i = 0; i < writes.size(); i += 5) {
    for (std::size_t k = 0; k < 5; ++k) {
      ASSERT_EQ(writes[i + k].data.size(), k < 4 ? 20u : 15u);
      EXPECT_EQ(writes[i + k].data[0], writes[i].data[0]) << "chunks of two writes interleaved at " << i + k;
    }
  }
}

TEST_F(BleLink, RadioModuleCommandsFrameTheirRequests) {
  connect();
  struct Case {
    pb::AppBle message;
    Bytes payload;
  };
  const Case cases[] = {
      {device_info_request(), {0x08, 0x05, 0x32, 0x02, 0x08, 0x01}},
      {wifi_config_request(), {0x08, 0x05, 0x3A, 0x02, 0x08, 0x01}},
      {wifi_status_request(), {0x08, 0x05, 0x42, 0x02, 0x08, 0x01}},
      {set_device_info_request("M1", "S2"), {0x08, 0x05, 0x1A, 0x08, 0x0A, 0x02, 0x4D, 0x31, 0x12, 0x02, 0x53, 0x32}},
      {set_wifi_config_request(false, pb::WiFiSecurity::SECURITY_OPEN, "ab", ""),
       {0x08, 0x05, 0x22, 0x0A, 0x0A, 0x00, 0x12, 0x06, 0x08, 0x01, 0x12, 0x02, 0x61, 0x62}},
  };
  for (const auto& c : cases) {
    proto::message_id_counter().store(5);
    std::size_t before = world->writes().size();
    pb::AppBle m = c.message;
    EXPECT_EQ(run(send_ble_command("00:11:22:33:44:55", std::move(m))), 5u);
    auto all = world->writes();
    Bytes frame;
    for (std::size_t i = before; i < all.size(); ++i) {
      EXPECT_LE(all[i].data.size(), 20u);
      EXPECT_EQ(all[i].type, WriteType::WithoutResponse);
      frame.insert(frame.end(), all[i].data.begin(), all[i].data.end());
    }
    ASSERT_EQ(frame.size(), 13 + c.payload.size());
    EXPECT_EQ(Bytes(frame.begin() + 11, frame.end() - 2), c.payload);
    EXPECT_EQ(frame[9], 1);  // to the radio module
  }
  // From id 16384 on the short requests take 21 bytes: two writes.
  proto::message_id_counter().store(16384);
  std::size_t before = world->writes().size();
  run(send_ble_command("00:11:22:33:44:55", wifi_status_request()));
  auto all = world->writes();
  EXPECT_EQ(chunk_sizes({all.begin() + before, all.end()}), (std::vector<std::size_t>{20, 1}));
}

}  // namespace
