/*
 * Backs the Manager, Adapter and Peripheral interfaces with one shared MemoryCentral world. Each
 * asynchronous operation yields to the executor, passes through check(), which logs the call and
 * returns any injected failure, and only then touches the world under its mutex. Events and
 * notifications reach streams through feed lists that feed_all trims of closed receivers. Hooks
 * are copied under the lock and run after its release, so they may call back into the world.
 */
#include "ble/memory_central.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace vx_dodo_sdk::ble {

namespace {

using World = std::shared_ptr<MemoryCentral>;

// Lets other tasks run between operations, as a platform round trip would.
asio::awaitable<void> yield() {
  // Resumes only after the handlers already queued on the coroutine's executor have run.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

void feed_all(std::vector<StreamFeed<Notification>>& feeds, const Notification& item) {
  // Only a Closed result drops a feed; a full lossy queue keeps it.
  std::erase_if(feeds, [&](StreamFeed<Notification>& f) { return f.offer(item) == async::TrySend::Closed; });
}

void feed_all(std::vector<EventFeed>& feeds, CentralEvent ev) {
  // Stamped once before the loop, so every stream gets the same value; feeds that feed_event
  // refuses are removed.
  stamp_event(ev);
  std::erase_if(feeds, [&](EventFeed& f) { return !feed_event(f, ev); });
}

// All handles to one id share that id's Node, so connection, subscriptions and feeds outlive any
// single handle.
class MemPeripheral final : public Peripheral {
 public:
  MemPeripheral(World w, PeripheralId id) : w_(std::move(w)), id_(id) {}
  PeripheralId id() const override { return id_; }

  asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() override {
    co_await yield();
    // check() locks the mutex itself, and std::mutex is not recursive, so each operation calls it
    // before taking the lock.
    if (auto e = w_->check("properties")) co_return unexpected(*e);
    std::lock_guard lock(w_->mutex);
    co_return node().spec.properties;
  }
  asio::awaitable<Result<void>> connect() override {
    co_await yield();
    if (auto e = w_->check("connect", id_.to_string())) co_return unexpected(*e);
    CentralEvent ev;
    ev.kind = CentralEvent::Kind::DeviceConnected;
    ev.id = id_;
    std::lock_guard lock(w_->mutex);
    // Emits DeviceConnected on every call, even when the node is already connected.
    node().connected = true;
    feed_all(w_->event_feeds, ev);
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> disconnect() override {
    co_await yield();
    if (auto e = w_->check("disconnect", id_.to_string())) co_return unexpected(*e);
    CentralEvent ev;
    ev.kind = CentralEvent::Kind::DeviceDisconnected;
    ev.id = id_;
    std::lock_guard lock(w_->mutex);
    auto& n = node();
    // DeviceDisconnected goes out only for a node that was connected, so a repeated disconnect is
    // silent.
    bool was = n.connected;
    n.connected = false;
    n.subscribed.clear();
    n.feeds.clear();
    if (was) feed_all(w_->event_feeds, ev);
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> discover_services() override {
    co_await yield();
    if (auto e = w_->check("discover_services")) co_return unexpected(*e);
    co_return Result<void>{};
  }
  // Returns a sorted, deduplicated copy; it needs no connection and passes through no check().
  std::vector<Characteristic> characteristics() override {
    std::lock_guard lock(w_->mutex);
    auto list = node().spec.characteristics;
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
  }
  asio::awaitable<Result<void>> subscribe(const Characteristic& c) override {
    co_await yield();
    if (auto e = w_->check("subscribe", c.uuid.to_string())) co_return unexpected(*e);
    std::lock_guard lock(w_->mutex);
    // Needs no connection; a duplicate leaves one entry, and only disconnect() clears the set.
    node().subscribed.insert(c.uuid);
    co_return Result<void>{};
  }
  asio::awaitable<Result<Bytes>> read(const Characteristic& c) override {
    co_await yield();
    if (auto e = w_->check("read", c.uuid.to_string())) co_return unexpected(*e);
    std::lock_guard lock(w_->mutex);
    auto& values = node().spec.values;
    auto it = values.find(c.uuid);
    // A characteristic with no stored value reads as empty bytes, not as an error.
    co_return it == values.end() ? Bytes{} : it->second;
  }
  asio::awaitable<Result<void>> write(const Characteristic& c, Bytes data, WriteType type) override {
    co_await yield();
    std::optional<Error> failure = w_->check("write", c.uuid.to_string());
    std::shared_ptr<const std::function<void(const MemoryCentral::Write&)>> hook;
    std::optional<MemoryCentral::Write> written;
    {
      std::lock_guard lock(w_->mutex);
      // Counts every write, failed ones too, and an op-wide failure wins over a chunk one.
      // Example: fail_write_chunk(2, ...) at count 5 marks call 7, so the sixth write succeeds and
      // the seventh fails.
      std::size_t n = ++w_->write_calls;
      if (auto it = w_->chunk_failures.find(n); !failure && it != w_->chunk_failures.end()) failure = it->second;
      if (!failure) {
        w_->write_log.push_back({id_, c.uuid, std::move(data), type});
        hook = w_->write_hook;
        // The hook and a copy of the entry are taken under the lock, so the hook can run unlocked
        // and call notify() while later writes grow write_log.
        if (hook) written = w_->write_log.back();
      }
    }
    if (failure) co_return unexpected(*failure);
    if (hook) (*hook)(*written);
    co_return Result<void>{};
  }
  asio::awaitable<Result<Stream<Notification>>> notifications() override {
    co_await yield();
    if (auto e = w_->check("notifications")) co_return unexpected(*e);
    auto [tx, rx] = async::make_lossy_queue<Notification>(kNotificationStreamCapacity);
    std::lock_guard lock(w_->mutex);
    // Each new stream replaces the earlier feeds, so only the latest one receives notifications.
    auto& n = node();
    // A stream asked for while disconnected ends at once, as the platform's would.
    n.feeds.clear();
    if (n.connected) n.feeds.push_back(std::move(tx));
    co_return std::move(rx);
  }

 private:
  // at() throws for an unknown id; handles exist only for ids that peripheral() found.
  MemoryCentral::Node& node() { return w_->nodes.at(id_); }
  World w_;
  PeripheralId id_;
};

class MemAdapter final : public Adapter {
 public:
  MemAdapter(World w, std::size_t index) : w_(std::move(w)), index_(index) {}
  asio::awaitable<Result<std::string>> description() override {
    co_await yield();
    if (auto e = w_->check("description")) co_return unexpected(*e);
    std::lock_guard lock(w_->mutex);
    // at() throws if set_adapters has since shortened the list below index_.
    co_return w_->adapters_.at(index_);
  }
  asio::awaitable<Result<EventStream>> events(std::function<void(EventCloser)> opened) override {
    co_await yield();
    if (auto e = w_->check("events")) co_return unexpected(*e);
    auto [tx, rx] = make_event_stream();
    std::shared_ptr<const std::function<void()>> hook;
    {
      std::lock_guard lock(w_->mutex);
      w_->event_feeds.push_back(std::move(tx));
      // Joining and handing out the closer share one locked section, so no emission falls between
      // them; opened must not call into the world.
      if (opened) opened(rx.closer());
      hook = w_->events_opened_hook;
    }
    // Runs unlocked so it may call emit(); the new stream already receives what it emits.
    if (hook) (*hook)();
    co_return std::move(rx);
  }
  asio::awaitable<Result<void>> start_scan(std::vector<Uuid> services) override {
    co_await yield();
    if (auto e = w_->check("start_scan")) co_return unexpected(*e);
    std::lock_guard lock(w_->mutex);
    w_->scanning_ = true;
    w_->filter_ = std::move(services);
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> stop_scan() override {
    co_await yield();
    if (auto e = w_->check("stop_scan")) co_return unexpected(*e);
    std::lock_guard lock(w_->mutex);
    w_->scanning_ = false;
    co_return Result<void>{};
  }
  asio::awaitable<Result<std::shared_ptr<Peripheral>>> peripheral(PeripheralId id) override {
    co_await yield();
    if (auto e = w_->check("peripheral", id.to_string())) co_return unexpected(*e);
    {
      std::lock_guard lock(w_->mutex);
      // Tested after check(), so calls for unknown ids are logged too; each success returns a
      // fresh handle.
      if (!w_->nodes.contains(id)) co_return unexpected(Error("Device not found"));
    }
    co_return std::shared_ptr<Peripheral>(std::make_shared<MemPeripheral>(w_, id));
  }

 private:
  World w_;
  std::size_t index_;
};

class MemManager final : public Manager {
 public:
  explicit MemManager(World w) : w_(std::move(w)) {}
  asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
    co_await yield();
    if (auto e = w_->check("adapters")) co_return unexpected(*e);
    std::vector<std::shared_ptr<Adapter>> list;
    std::lock_guard lock(w_->mutex);
    for (std::size_t i = 0; i < w_->adapters_.size(); ++i) list.push_back(std::make_shared<MemAdapter>(w_, i));
    co_return list;
  }

 private:
  World w_;
};

}  // namespace

ManagerFactory MemoryCentral::factory() {
  // A weak capture keeps an installed factory from holding the world alive; each manager it makes
  // holds the world strongly.
  std::weak_ptr<MemoryCentral> weak = weak_from_this();
  return [weak]() -> Result<std::shared_ptr<Manager>> {
    auto w = weak.lock();
    if (!w) return unexpected(Error("in-memory central is gone"));
    return std::shared_ptr<Manager>(std::make_shared<MemManager>(std::move(w)));
  };
}

std::optional<Error> MemoryCentral::check(const std::string& op, const std::string& detail) {
  std::lock_guard lock(mutex);
  // Logs every call. An op-wide failure wins over one narrowed as "op:detail", which works for any
  // op passing a detail, connect and write included. A failure stays until clear_failures(),
  // failing every matching call.
  call_log.push_back(detail.empty() ? op : op + " " + detail);
  if (auto it = failures.find(op); it != failures.end()) return it->second;
  if (!detail.empty())
    if (auto it = failures.find(op + ":" + detail); it != failures.end()) return it->second;
  return std::nullopt;
}

void MemoryCentral::set_adapters(std::vector<std::string> descriptions) {
  std::lock_guard lock(mutex);
  adapters_ = std::move(descriptions);
}

void MemoryCentral::add_peripheral(PeripheralSpec spec) {
  std::lock_guard lock(mutex);
  auto id = spec.id;
  // For a known id only the spec is replaced; connection, subscriptions and feeds stay.
  nodes[id].spec = std::move(spec);
}

void MemoryCentral::set_properties(PeripheralId id, std::optional<PeripheralProperties> properties) {
  std::lock_guard lock(mutex);
  nodes.at(id).spec.properties = std::move(properties);
}

void MemoryCentral::fail(std::string op, std::string text) {
  std::lock_guard lock(mutex);
  failures[std::move(op)] = std::move(text);
}

void MemoryCentral::clear_failures() {
  std::lock_guard lock(mutex);
  failures.clear();
  // write_calls is kept, so fail_write_chunk goes on counting from the running total.
  chunk_failures.clear();
}

void MemoryCentral::fail_write_chunk(std::size_t n, std::string text) {
  std::lock_guard lock(mutex);
  chunk_failures[write_calls + n] = std::move(text);
}

void MemoryCentral::emit(const CentralEvent& event) {
  std::lock_guard lock(mutex);
  feed_all(event_feeds, event);
}

bool MemoryCentral::notify(PeripheralId id, Uuid characteristic, Bytes value) {
  std::lock_guard lock(mutex);
  auto it = nodes.find(id);
  // True only means some feed was offered the value, not that any stream kept it.
  if (it == nodes.end() || !it->second.subscribed.contains(characteristic) || it->second.feeds.empty()) return false;
  feed_all(it->second.feeds, Notification{characteristic, std::move(value)});
  return true;
}

void MemoryCentral::end_notifications(PeripheralId id) {
  std::lock_guard lock(mutex);
  // Subscriptions stay, so a stream opened later through notifications() receives again.
  if (auto it = nodes.find(id); it != nodes.end()) it->second.feeds.clear();
}

void MemoryCentral::end_events() {
  std::lock_guard lock(mutex);
  event_feeds.clear();
}

void MemoryCentral::end_all() {
  std::lock_guard lock(mutex);
  event_feeds.clear();
  // Connection flags, subscriptions and scan state are unchanged; only the streams end.
  for (auto& [id, n] : nodes) n.feeds.clear();
}

void MemoryCentral::on_write(std::function<void(const Write&)> hook) {
  // Empty hooks become null, so write() tests only the pointer; the shared wrapper keeps a running
  // hook alive if it is replaced meanwhile.
  auto h = hook ? std::make_shared<const std::function<void(const Write&)>>(std::move(hook)) : nullptr;
  std::lock_guard lock(mutex);
  write_hook = std::move(h);
}

void MemoryCentral::on_events_opened(std::function<void()> hook) {
  auto h = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  std::lock_guard lock(mutex);
  events_opened_hook = std::move(h);
}

std::vector<MemoryCentral::Write> MemoryCentral::writes() const {
  std::lock_guard lock(mutex);
  return write_log;
}
std::vector<std::string> MemoryCentral::calls() const {
  std::lock_guard lock(mutex);
  return call_log;
}
bool MemoryCentral::scanning() const {
  std::lock_guard lock(mutex);
  return scanning_;
}
std::vector<Uuid> MemoryCentral::scan_filter() const {
  std::lock_guard lock(mutex);
  return filter_;
}
bool MemoryCentral::connected(PeripheralId id) const {
  std::lock_guard lock(mutex);
  auto it = nodes.find(id);
  return it != nodes.end() && it->second.connected;
}
std::size_t MemoryCentral::event_streams() const {
  std::lock_guard lock(mutex);
  // Closed feeds linger until the next emission trims them, so they are filtered out of the count
  // here.
  return std::count_if(event_feeds.begin(), event_feeds.end(), [](const auto& f) { return !f.is_closed(); });
}

}  // namespace vx_dodo_sdk::ble
