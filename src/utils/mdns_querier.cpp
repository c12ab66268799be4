#include "utils/mdns_querier.hpp"

#include "utils/keyed_hash.hpp"
#include "utils/logging.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <list>
#include <set>
#include <tuple>
#include <unordered_map>

namespace vx_dodo_sdk::utils::mdns_querier {

namespace {

constexpr std::string_view kLogTarget = "vx_dodo_sdk::utils::mdns_querier";

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

constexpr auto kMaxQueryInterval = std::chrono::duration_cast<Ms>(60min);
constexpr auto kGoodbyeDelay = 1s;
constexpr auto kNoAddressWait = 3s;
constexpr auto kMaxFollowupInterval = std::chrono::duration_cast<Ms>(60s);
// A query datagram must fit the link's MTU whole: one lost fragment loses the datagram, and with
// it the questions it leads with. 1452 bytes fit a 1500-byte Ethernet or Wi-Fi MTU under IPv6 and
// UDP headers. Every question and known PTR fits an empty datagram (names are at most 255 bytes),
// so no datagram needs the larger size that a single oversized record may take.
constexpr std::size_t kMaxQueryBytes = 1500 - 40 - 8;
// A question is asked again no sooner than a second after it last went, however short the TTL of
// the records that ask it.
constexpr auto kMinRepeatInterval = std::chrono::duration_cast<Ms>(1s);
// A type's PTR asked again near the end of a TTL goes with the type's known answers, so it costs
// what they do, and anyone on the link can announce PTRs of a short TTL one after another. Such a
// question brings the type's next query forward, but no sooner than a second after the type's
// last one, and half a second later for each known answer that one carried: the refreshes send on
// average no more than two known answers a second, whatever TTLs a peer announces. Never more than
// half an hour, so that every PTR of the usual 75 minutes still meets a question in the second
// half of its life, when it is not listed. (A PTR of a TTL of T seconds meets one in time while
// its type lists fewer than about 2T: one of 120 s beside 240 others.)
constexpr auto kRefreshSpacingPerKnownAnswer = Ms(500);
constexpr auto kMaxRefreshSpacing = std::chrono::duration_cast<Ms>(30min);
// How soon a resolution that found a browse's channel full is offered to it again.
constexpr auto kRedeliverInterval = std::chrono::duration_cast<Ms>(250ms);

bool iequals(std::string_view a, std::string_view b) { return dns::names_equal(a, b); }

bool is_link_local(const asio::ip::address& a) { return a.is_v6() && a.to_v6().is_link_local(); }

int address_class(const ScopedAddress& a) {
  if (a.addr.is_v4()) return 0;
  return is_link_local(a.addr) ? 2 : 1;
}

// The hashed tables are keyed by names and record data that anyone on the link chooses, so they
// hash under the process's secret key: nobody can pile keys with one hash value into them.
using CacheKey = std::pair<std::string, std::uint16_t>;  // lower-case name, type
struct CacheKeyHash {
  keyed_hash::StringHash text;
  std::size_t operator()(const CacheKey& k) const noexcept {
    return text(k.first) ^ (static_cast<std::size_t>(k.second) * 0x9e3779b97f4a7c15ULL);
  }
};
}  // namespace
}  // namespace vx_dodo_sdk::utils::mdns_querier

#ifdef __GLIBCXX__
// As for the string hash it wraps (utils/keyed_hash.hpp): nodes keep their hash.
template <>
struct std::__is_fast_hash<vx_dodo_sdk::utils::mdns_querier::CacheKeyHash> : std::false_type {};
#endif

namespace vx_dodo_sdk::utils::mdns_querier {
namespace {

// Key equality for the hashed tables, counting each stored key a lookup compares with: the work
// a lookup does, which keys crafted to share a hash value would make grow.
template <class K>
struct CountedEqual {
  std::uint64_t* count;
  bool operator()(const K& a, const K& b) const {
    ++*count;
    return a == b;
  }
};

struct CacheEntry;
struct Instance;
// The engine's pending work by when it is due, so that neither a datagram nor a timer has to
// look through every record or instance it knows. Each entry or instance keeps its own place in
// an index, to move or leave it when its time changes.
using EntryTimers = std::multimap<TimePoint, CacheEntry*>;
using InstanceTimers = std::multimap<TimePoint, Instance*>;

struct CacheEntry {
  dns::Record record;
  std::uint32_t iface_index = 0;  // only for link-local AAAA records
  std::string iface_name;
  TimePoint received;  // the latest receipt
  // The first receipt, and the cache's count then: a refresh leaves both, so what is reported
  // (which address comes first, which SRV or TXT holds) never depends on when a record was last
  // repeated, only on when it appeared.
  TimePoint since;
  std::uint64_t born = 0;
  TimePoint expires;
  std::uint32_t ttl = 0;
  std::array<TimePoint, 4> refresh_at{};
  int refreshes_sent = 0;
  // A record's refresh is asked already by any question of its name and type (of its type, for a
  // PTR) sent after this: the time it passed half its TTL (from then on the question lists it no
  // longer), then the time of its latest try.
  TimePoint asked_after;
  bool goodbye = false;
  std::uint64_t last_use = 0;  // when last stored or refreshed, on the cache's own count
  const CacheKey* key = nullptr;  // of its record set, in the cache's node (which stays put)
  bool leaving = false;  // bound to leave within a second: in its set's `leaving` list
  std::list<CacheEntry>::iterator self;  // its place in its record set
  std::optional<EntryTimers::iterator> expiry_timer, refresh_timer;
};

// What tells the records of one name and type apart: the rdata, and the interface of a
// link-local address. A name in the rdata compares without case, as names do, so "Cap-A.local."
// and "cap-a.local." as an SRV target are one record, which keeps the spelling it was first
// heard with.
std::string rdata_key(const dns::RData& data, std::uint32_t iface_index) {
  std::string k(1, static_cast<char>(data.index()));
  auto put_name = [&](std::string_view name) {
    const std::size_t at = k.size();
    k += name;
    for (std::size_t i = at; i < k.size(); ++i)
      if (k[i] >= 'A' && k[i] <= 'Z') k[i] = static_cast<char>(k[i] - 'A' + 'a');
  };
  auto put16 = [&](std::uint16_t v) {
    k += static_cast<char>(v >> 8);
    k += static_cast<char>(v & 0xff);
  };
  auto put32 = [&](std::uint32_t v) {
    put16(static_cast<std::uint16_t>(v >> 16));
    put16(static_cast<std::uint16_t>(v & 0xffff));
  };
  std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, dns::PtrData>) {
          put_name(d.target);
        } else if constexpr (std::is_same_v<D, dns::SrvData>) {
          put16(d.priority);
          put16(d.weight);
          put16(d.port);
          put_name(d.target);
        } else if constexpr (std::is_same_v<D, dns::TxtData>) {
          for (const auto& str : d.strings) {
            put32(static_cast<std::uint32_t>(str.size()));
            k += str;
          }
        } else {
          k.append(reinterpret_cast<const char*>(d.addr.data()), d.addr.size());
        }
      },
      data);
  put32(iface_index);
  return k;
}

// The records of one name and type. A set can hold thousands (one host announcing that many
// addresses), so nothing done for one record walks through the others.
struct RecordSet {
  // Entries by their latest receipt, oldest first: a cache-flush record finds the outdated ones
  // at the front and stops at the first heard within the last second. Entries already bound to
  // leave within a second (flushed, said goodbye, at the end of their TTL) wait in `leaving`,
  // where no later flush needs to look at them. Lists, so that an entry stays put while others
  // come and go: the indexes point at it.
  explicit RecordSet(std::uint64_t* compares) : by_rdata(0, {}, CountedEqual<std::string>{compares}) {}
  std::list<CacheEntry> heard, leaving;
  TimePoint asked{};  // when the set's question last went
  std::unordered_map<std::string, CacheEntry*, keyed_hash::StringHash, CountedEqual<std::string>> by_rdata;

  CacheEntry* find(const dns::Record& r, std::uint32_t iface_index) {
    auto it = by_rdata.find(rdata_key(r.data, iface_index));
    return it == by_rdata.end() ? nullptr : it->second;
  }
  bool empty() const { return heard.empty() && leaving.empty(); }
  template <class F>
  void each(F&& f) const {
    for (const auto& e : leaving) f(e);
    for (const auto& e : heard) f(e);
  }
  // The entry was heard just now.
  void heard_now(CacheEntry& e) {
    heard.splice(heard.end(), e.leaving ? leaving : heard, e.self);
    e.leaving = false;
  }
  void bound_to_leave(CacheEntry& e) {
    if (e.leaving) return;
    leaving.splice(leaving.end(), heard, e.self);
    e.leaving = true;
  }
  void erase(CacheEntry& e) {
    by_rdata.erase(rdata_key(e.record.data, e.iface_index));
    (e.leaving ? leaving : heard).erase(e.self);
  }
};

struct TypeState;

struct Instance {
  TypeState* type = nullptr;
  const std::string* key = nullptr;  // lower-case full name, in its type's node
  std::string fullname;
  std::optional<ResolvedService> emitted;
  std::optional<TimePoint> srv_txt_since;
  TimePoint next_followup;
  Ms followup_interval{0};
  bool complete = false;
  std::vector<std::string> hosts;  // lower-case hosts its live SRV records name, as indexed
  std::optional<InstanceTimers::iterator> followup_timer, no_address_timer;
};

struct Browse {
  std::uint64_t id;
  std::shared_ptr<detail::Channel> channel;
  // Instances (by lower-case full name) whose latest resolution found the channel full: they
  // are offered again until one gets in, as their answers may never change again.
  std::set<std::string> owed;
  std::optional<TimePoint> retry_at;
};

struct TypeState {
  std::string service_type;
  std::vector<Browse> browses;
  TimePoint next_query;
  Ms interval{0};  // 0: the first query is still to go
  std::optional<TimePoint> last_query;  // when its PTR question last went, on schedule or brought forward
  std::size_t last_known = 0;  // the known answers that question carried
  std::map<std::string, Instance> instances;  // by lower-case full name
  // Live PTR records of the type by the instance they name (lower-case full name).
  std::map<std::string, int> named;
  // What changed since the type was last brought in line with the cache: names that gained
  // their first PTR (in order of arrival, with the name as received), and instances whose
  // records changed.
  std::vector<std::pair<std::string, std::string>> appeared;
  std::set<std::string> dirty;
};

template <class Timers, class T>
void schedule(Timers& timers, std::optional<typename Timers::iterator>& place, T* item, TimePoint at) {
  if (place) {
    if ((*place)->first == at) return;
    timers.erase(*place);
  }
  place = timers.emplace(at, item);
}

template <class Timers>
void unschedule(Timers& timers, std::optional<typename Timers::iterator>& place) {
  if (!place) return;
  timers.erase(*place);
  place.reset();
}

}  // namespace

// ---- ScopedAddress, TXT, events ----------------------------------------------------------------

std::string ScopedAddress::to_plain_string() const { return addr.to_string(); }

std::string ScopedAddress::to_scoped_string() const {
  if (addr.is_v4()) return addr.to_string();
  // The interface index rides on the record, not on the address, so the text stays one form.
  auto v6 = addr.to_v6();
  v6.scope_id(0);
  std::string s = v6.to_string();
  if (iface_index != 0) s += "%" + (iface_name.empty() ? std::to_string(iface_index) : iface_name);
  return s;
}

bool address_order(const ScopedAddress& a, const ScopedAddress& b) {
  const int ca = address_class(a), cb = address_class(b);
  if (ca != cb) return ca < cb;
  if (a.addr.is_v4()) return a.addr.to_v4().to_bytes() < b.addr.to_v4().to_bytes();
  const auto ba = a.addr.to_v6().to_bytes(), bb = b.addr.to_v6().to_bytes();
  if (ba != bb) return ba < bb;
  return a.iface_index < b.iface_index;
}

const TxtProperty* ResolvedService::get_property(std::string_view key) const {
  for (const auto& p : txt)
    if (iequals(p.key, key)) return &p;
  return nullptr;
}

namespace {

// The properties of a TXT record, counting in `steps` the keys compared with one another. One
// record can carry thousands of keys, so the keys seen so far are kept in order (lower-cased),
// not searched one by one.
std::vector<TxtProperty> properties_of(const std::vector<std::string>& strings, std::uint64_t& steps) {
  std::vector<TxtProperty> out;
  auto less = [&steps](const std::string& a, const std::string& b) {
    ++steps;
    return a < b;
  };
  std::set<std::string, decltype(less)> seen(less);
  for (const auto& s : strings) {
    if (s.empty() || s.front() == '=') continue;
    TxtProperty p;
    const auto eq = s.find('=');
    if (eq == std::string::npos) {
      p.key = s;
    } else {
      p.key = s.substr(0, eq);
      p.value = s.substr(eq + 1);
    }
    if (seen.insert(dns::name_key(p.key)).second) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::vector<TxtProperty> txt_properties(const std::vector<std::string>& strings) {
  std::uint64_t steps = 0;
  return properties_of(strings, steps);
}

std::string debug_string(const Event& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, SearchStarted>) {
          return fmt::format("SearchStarted(\"{}\")", e.service_type);
        } else if constexpr (std::is_same_v<E, ServiceFound>) {
          return fmt::format("ServiceFound(\"{}\", \"{}\")", e.service_type, e.fullname);
        } else if constexpr (std::is_same_v<E, ServiceRemoved>) {
          return fmt::format("ServiceRemoved(\"{}\", \"{}\")", e.service_type, e.fullname);
        } else if constexpr (std::is_same_v<E, SearchStopped>) {
          return fmt::format("SearchStopped(\"{}\")", e.service_type);
        } else {
          std::string addrs;
          for (const auto& a : e.service.addresses) addrs += (addrs.empty() ? "" : ", ") + a.to_scoped_string();
          return fmt::format("ServiceResolved(\"{}\", host \"{}\", port {}, [{}])", e.service.fullname,
                             e.service.hostname, e.service.port, addrs);
        }
      },
      event);
}

// ---- channel -------------------------------------------------------------------------------------

namespace detail {

bool Channel::push(Event e, bool& first_drop) {
  std::shared_ptr<async::detail::WaitNode> woken;
  {
    std::lock_guard lock(mutex);
    if (closed) return true;
    if (items.size() >= capacity) {
      first_drop = !warned;
      warned = true;
      return false;
    }
    items.push_back(std::move(e));
    woken = waiters.pop();
  }
  if (woken) woken->fire({});
  return true;
}

void Channel::push_final(Event e) {
  std::vector<std::shared_ptr<async::detail::WaitNode>> woken;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    // Past the bound on purpose: a reader must always learn that its search ended.
    items.push_back(std::move(e));
    closed = true;
    woken = waiters.take_all();
  }
  async::detail::fire_all(woken);
}

void Channel::close() {
  std::vector<std::shared_ptr<async::detail::WaitNode>> woken;
  {
    std::lock_guard lock(mutex);
    closed = true;
    woken = waiters.take_all();
  }
  async::detail::fire_all(woken);
}

}  // namespace detail

BrowseReceiver::BrowseReceiver(BrowseReceiver&& o) noexcept
    : querier_(std::move(o.querier_)), id_(std::exchange(o.id_, 0)), channel_(std::move(o.channel_)) {}

BrowseReceiver& BrowseReceiver::operator=(BrowseReceiver&& o) noexcept {
  if (this != &o) {
    release();
    querier_ = std::move(o.querier_);
    id_ = std::exchange(o.id_, 0);
    channel_ = std::move(o.channel_);
  }
  return *this;
}

BrowseReceiver::~BrowseReceiver() { release(); }

void BrowseReceiver::release() {
  if (id_ == 0) return;
  if (auto q = querier_.lock()) q->cancel_browse(id_);
  if (channel_) channel_->close();
  id_ = 0;
}

asio::awaitable<std::optional<Event>> BrowseReceiver::recv() {
  auto ch = channel_;
  if (!ch) co_return std::nullopt;
  for (;;) {
    {
      std::lock_guard lock(ch->mutex);
      if (!ch->items.empty()) {
        Event e = std::move(ch->items.front());
        ch->items.pop_front();
        if (ch->items.size() < ch->capacity) ch->warned = false;
        co_return e;
      }
      if (ch->closed) co_return std::nullopt;
    }
    co_await async::detail::park(ch->mutex, ch->waiters, ch, [&] { return !ch->items.empty() || ch->closed; });
  }
}

std::optional<Event> BrowseReceiver::try_recv() {
  if (!channel_) return std::nullopt;
  std::lock_guard lock(channel_->mutex);
  if (channel_->items.empty()) return std::nullopt;
  Event e = std::move(channel_->items.front());
  channel_->items.pop_front();
  if (channel_->items.size() < channel_->capacity) channel_->warned = false;
  return e;
}

bool BrowseReceiver::is_closed() const {
  if (!channel_) return true;
  std::lock_guard lock(channel_->mutex);
  return channel_->closed && channel_->items.empty();
}

// ---- the engine ----------------------------------------------------------------------------------

struct Querier::Impl {
  Impl(Transport& t, TimeSource& c, Options o)
      : transport(t), clock(c), options(o), rng(o.seed ? o.seed : std::random_device{}()) {}

  Transport& transport;
  TimeSource& clock;
  Options options;
  std::mt19937 rng;

  std::mutex mutex;
  Stats stats;
  // Hashed: resolving each of thousands of instances on one host looks it up several times.
  std::unordered_map<CacheKey, RecordSet, CacheKeyHash, CountedEqual<CacheKey>> cache{
      0, CacheKeyHash{}, CountedEqual<CacheKey>{&stats.key_compares}};
  std::size_t cache_size = 0;
  bool cache_warned = false;
  // The cache's entries by last use, least recent first, for eviction.
  std::map<std::uint64_t, CacheEntry*> by_use;
  std::uint64_t use_count = 0;
  EntryTimers expiries;  // every entry, at its expiry
  EntryTimers refreshes;  // entries with a refresh query still to ask, at the next one
  InstanceTimers followups;  // incomplete instances, at their next follow-up
  InstanceTimers address_waits;  // instances with SRV and TXT but no address, at the end of the wait
  std::map<std::string, TypeState> types;  // by lower-case service type
  // Lower-case host names that a live SRV of a browsed instance points to, with those instances.
  std::map<std::string, std::set<Instance*>> hosts;
  std::uint64_t next_id = 1;
  std::function<void()> wakeup;
  std::vector<std::string> warnings;  // logged once the lock is released
  // The questions of names and types (other than the types' own) asked within the last second,
  // whether a refresh or a follow-up asked them, in the order they went: none goes again sooner.
  std::map<CacheKey, TimePoint> recent;
  std::deque<std::pair<TimePoint, CacheKey>> recent_order;

  Ms random_ms(int lo, int hi) { return Ms(std::uniform_int_distribution<int>(lo, hi)(rng)); }

  // ---- cache ----
  const RecordSet* entries(std::string_view name, std::uint16_t t) const {
    auto it = cache.find({dns::name_key(name), t});
    return it == cache.end() ? nullptr : &it->second;
  }

  // The live record of the set that appeared last.
  static const CacheEntry* latest_live(const RecordSet* set, TimePoint now) {
    const CacheEntry* best = nullptr;
    if (!set) return nullptr;
    set->each([&](const CacheEntry& e) {
      if (e.expires > now && (!best || e.born > best->born)) best = &e;
    });
    return best;
  }

  void set_refresh(CacheEntry& e) {
    e.refreshes_sent = 0;
    const auto ttl = std::chrono::duration_cast<Ms>(std::chrono::seconds(e.ttl));
    // One draw for the four tries (80 % + up to 2 %, then 5 % apart): tries of a 20 s record stay
    // a second apart, as a question must.
    const int jitter = static_cast<int>(rng() % 21);
    for (int i = 0; i < 4; ++i) {
      const int percent_tenths = 800 + 50 * i + jitter;
      e.refresh_at[static_cast<std::size_t>(i)] = e.received + ttl * percent_tenths / 1000;
    }
    e.asked_after = e.received + ttl / 2;
    schedule(refreshes, e.refresh_timer, &e, e.refresh_at[0]);
  }

  void set_expiry(CacheEntry& e, TimePoint expires) {
    e.expires = expires;
    schedule(expiries, e.expiry_timer, &e, expires);
  }

  void touch(CacheEntry& e) {
    if (e.last_use != 0) by_use.erase(e.last_use);
    e.last_use = ++use_count;
    by_use.emplace(e.last_use, &e);
  }

  bool is_instance(const std::string& key) const {
    for (const auto& [tkey, t] : types)
      if (t.instances.count(key)) return true;
    return false;
  }

  // Whether a cached record still serves a browse: the PTR of a browsed type, the SRV or TXT of
  // one of its instances, an address of one of their hosts.
  bool serves_browse(const CacheKey& key) const {
    switch (key.second) {
      case dns::type::PTR: return types.count(key.first) > 0;
      case dns::type::SRV:
      case dns::type::TXT: return is_instance(key.first);
      case dns::type::A:
      case dns::type::AAAA: return hosts.count(key.first) > 0;
      default: return false;
    }
  }

  // ---- what a change of the cache touches ----
  void ptr_live(TypeState& t, const CacheEntry& e) {
    const auto& target = std::get<dns::PtrData>(e.record.data).target;
    std::string k = dns::name_key(target);
    if (++t.named[k] == 1) t.appeared.emplace_back(std::move(k), target);
  }

  void ptr_gone(TypeState& t, const CacheEntry& e) {
    std::string k = dns::name_key(std::get<dns::PtrData>(e.record.data).target);
    auto it = t.named.find(k);
    if (it == t.named.end() || --it->second > 0) return;
    t.named.erase(it);
    t.dirty.insert(std::move(k));
  }

  // A record was stored or removed: the instances that it may change are looked at again. A
  // refresh changes no resolution, so it looks at none: a host's repeated address would
  // otherwise bring every instance on that host back in line for nothing.
  void changed(const CacheKey& key) {
    switch (key.second) {
      case dns::type::SRV:
      case dns::type::TXT:
        for (auto& [tkey, t] : types)
          if (t.instances.count(key.first)) t.dirty.insert(key.first);
        break;
      case dns::type::A:
      case dns::type::AAAA:
        if (auto it = hosts.find(key.first); it != hosts.end())
          for (Instance* inst : it->second) inst->type->dirty.insert(*inst->key);
        break;
      default: break;
    }
  }

  void remove_entry(CacheEntry& e) {
    unschedule(expiries, e.expiry_timer);
    unschedule(refreshes, e.refresh_timer);
    by_use.erase(e.last_use);
    const CacheKey key = *e.key;
    if (key.second == dns::type::PTR)
      if (auto t = types.find(key.first); t != types.end()) ptr_gone(t->second, e);
    auto it = cache.find(key);
    auto& set = it->second;
    set.erase(e);
    if (set.empty()) cache.erase(it);
    --cache_size;
    changed(key);
  }

  // Takes what a response holds for the browses and leaves the rest, so that a busy network's
  // other services cannot crowd a cap out of the cache. Each kind is judged after the kind that
  // names it (PTR, then SRV and TXT, then addresses), as a response may carry them in any order
  // and in either section. True when anything was taken.
  bool admit(const dns::Message& m, std::uint32_t iface_index, std::string_view iface_name, TimePoint now) {
    std::set<std::string> new_instances, new_hosts;
    bool taken = false;
    auto pass = [&](auto&& wanted) {
      for (const auto* section : {&m.answers, &m.additionals})
        for (const auto& r : *section) {
          const auto verdict = wanted(r);
          if (!verdict) continue;  // judged in another pass
          if (*verdict) {
            add_record(r, iface_index, iface_name, now);
            taken = true;
          } else {
            ++stats.unrelated;
          }
        }
    };
    pass([&](const dns::Record& r) -> std::optional<bool> {
      if (r.rtype() != dns::type::PTR) return std::nullopt;
      if (!types.count(dns::name_key(r.name))) return false;
      new_instances.insert(dns::name_key(std::get<dns::PtrData>(r.data).target));
      return true;
    });
    pass([&](const dns::Record& r) -> std::optional<bool> {
      if (r.rtype() != dns::type::SRV && r.rtype() != dns::type::TXT) return std::nullopt;
      const std::string key = dns::name_key(r.name);
      if (!new_instances.count(key) && !is_instance(key)) return false;
      if (const auto* srv = std::get_if<dns::SrvData>(&r.data)) new_hosts.insert(dns::name_key(srv->target));
      return true;
    });
    pass([&](const dns::Record& r) -> std::optional<bool> {
      if (r.rtype() != dns::type::A && r.rtype() != dns::type::AAAA) return std::nullopt;
      const std::string key = dns::name_key(r.name);
      return new_hosts.count(key) > 0 || hosts.count(key) > 0;
    });
    return taken;
  }

  void add_record(const dns::Record& r, std::uint32_t iface_index, std::string_view iface_name, TimePoint now) {
    std::uint32_t scope = 0;
    std::string scope_name;
    if (const auto* a = std::get_if<dns::AaaaData>(&r.data)) {
      if (asio::ip::address_v6(a->addr).is_link_local()) {
        scope = iface_index;
        scope_name = iface_name;
      }
    }
    CacheKey key{dns::name_key(r.name), r.rtype()};
    if (auto it = cache.find(key); it != cache.end()) {
      auto& set = it->second;
      CacheEntry* found = set.find(r, scope);
      // Records of the same name and type that are more than a second old are outdated. Not for
      // a service type's PTRs: each instance's responder owns one of them, and none speaks for
      // the others, however it sets the bit. Nor for a goodbye, which withdraws its own record
      // only, nor for a link-local address heard on another interface, which this one says
      // nothing of.
      if (r.cache_flush && r.ttl != 0 && key.second != dns::type::PTR) {
        for (auto next = set.heard.begin(); next != set.heard.end() && next->received + 1s < now;) {
          CacheEntry& e = *next++;
          if (&e == found || (e.iface_index != 0 && e.iface_index != iface_index)) continue;
          if (e.expires > now + kGoodbyeDelay) set_expiry(e, now + kGoodbyeDelay);
          set.bound_to_leave(e);
        }
      }
      if (found) {
        CacheEntry& e = *found;
        if (r.ttl == 0) {
          e.goodbye = true;
          unschedule(refreshes, e.refresh_timer);
          set_expiry(e, std::min(e.expires, now + kGoodbyeDelay));
          set.bound_to_leave(e);
        } else {
          // A refresh, which leaves the names spelled as first heard (whatever their case now):
          // it changes what is reported only where a link-local address's interface got a new
          // name.
          const bool renamed = e.iface_name != scope_name;
          e.ttl = r.ttl;
          e.received = now;
          set_expiry(e, now + std::chrono::seconds(r.ttl));
          e.goodbye = false;
          e.iface_name = std::move(scope_name);
          set.heard_now(e);
          set_refresh(e);
          touch(e);
          if (renamed) changed(key);
        }
        return;
      }
    }
    if (r.ttl == 0) return;
    make_room(now);
    auto node = cache.try_emplace(std::move(key), &stats.key_compares).first;
    auto& set = node->second;
    CacheEntry& e = set.heard.emplace_back();
    e.self = std::prev(set.heard.end());
    e.record = r;
    e.iface_index = scope;
    e.iface_name = std::move(scope_name);
    e.received = e.since = now;
    e.ttl = r.ttl;
    e.key = &node->first;
    set_expiry(e, now + std::chrono::seconds(r.ttl));
    set_refresh(e);
    touch(e);
    e.born = e.last_use;
    ++cache_size;
    set.by_rdata.emplace(rdata_key(e.record.data, e.iface_index), &e);
    if (node->first.second == dns::type::PTR)
      if (auto t = types.find(node->first.first); t != types.end()) ptr_live(t->second, e);
    changed(node->first);
  }

  // A record that serves a browse always gets in: what has expired leaves first, then what was
  // least recently stored or refreshed.
  void make_room(TimePoint now) {
    if (cache_size < options.cache_capacity) return;
    expire(now);
    while (cache_size >= options.cache_capacity && !by_use.empty()) {
      remove_entry(*by_use.begin()->second);
      ++stats.cache_evictions;
      if (!cache_warned) {
        cache_warned = true;
        warnings.push_back(fmt::format("mDNS cache full ({} records): evicting the least recently used",
                                       options.cache_capacity));
      }
    }
  }

  // Removes what has expired by now: afterwards every entry in the cache is live.
  void expire(TimePoint now) {
    while (!expiries.empty() && expiries.begin()->first <= now) remove_entry(*expiries.begin()->second);
    if (cache_size < options.cache_capacity) cache_warned = false;
  }

  // ---- events ----
  // Pushes into one browse's channel; false when the channel was full.
  bool deliver(const TypeState& t, Browse& b, Event e) {
    bool first_drop = false;
    if (b.channel->push(std::move(e), first_drop)) return true;
    ++stats.channel_drops;
    if (first_drop)
      warnings.push_back(fmt::format("mDNS browse channel of {} full ({} events): dropping events", t.service_type,
                                     options.channel_capacity));
    return false;
  }

  void owe(Browse& b, const std::string& instance_key, TimePoint now) {
    b.owed.insert(instance_key);
    if (!b.retry_at) b.retry_at = now + kRedeliverInterval;
  }

  void emit(TypeState& t, const Event& e) {
    for (auto& b : t.browses) deliver(t, b, e);
  }

  // A resolution counts as told to a browse only once it is in that browse's channel.
  void emit_resolved(TypeState& t, const std::string& instance_key, const ResolvedService& s, TimePoint now) {
    for (auto& b : t.browses) {
      if (deliver(t, b, ServiceResolved{s})) b.owed.erase(instance_key);
      else owe(b, instance_key, now);
    }
  }

  // Offers each browse the latest resolution of the instances it is owed, while its channel has
  // room; gone instances are owed nothing.
  void redeliver(TypeState& t, TimePoint now) {
    for (auto& b : t.browses) {
      for (auto it = b.owed.begin(); it != b.owed.end();) {
        auto inst = t.instances.find(*it);
        if (inst == t.instances.end() || !inst->second.emitted) {
          it = b.owed.erase(it);
          continue;
        }
        bool first_drop = false;
        if (!b.channel->push(ServiceResolved{*inst->second.emitted}, first_drop)) break;
        it = b.owed.erase(it);
      }
      if (b.owed.empty()) b.retry_at.reset();
      else if (!b.retry_at || *b.retry_at <= now) b.retry_at = now + kRedeliverInterval;
    }
  }

  std::optional<ResolvedService> snapshot(const Instance& inst, const CacheEntry& srv_e, const CacheEntry& txt_e,
                                          TimePoint now) {
    const auto& srv = std::get<dns::SrvData>(srv_e.record.data);
    ResolvedService s;
    s.fullname = inst.fullname;
    s.hostname = srv.target;
    s.port = srv.port;
    s.txt = properties_of(std::get<dns::TxtData>(txt_e.record.data).strings, stats.order_steps);
    // Plain keys to sort, the addresses themselves built once in their final order.
    struct Heard {
      int cls;
      std::array<std::uint8_t, 16> bytes;  // an IPv4 address in the first four
      std::uint32_t iface;
      TimePoint at;  // when the address first appeared
      const CacheEntry* entry;
      auto address_key() const { return std::tie(cls, bytes, iface); }
    };
    std::vector<Heard> heard;
    for (std::uint16_t t : {dns::type::A, dns::type::AAAA}) {
      if (const auto* set = entries(srv.target, t)) {
        set->each([&](const CacheEntry& e) {
          if (e.expires <= now) return;
          // Each entry is its own address: a set holds one entry per address and interface.
          Heard h{0, {}, e.iface_index, e.since, &e};
          if (const auto* a4 = std::get_if<dns::AData>(&e.record.data)) {
            std::copy(a4->addr.begin(), a4->addr.end(), h.bytes.begin());
          } else {
            h.bytes = std::get<dns::AaaaData>(e.record.data).addr;
            h.cls = asio::ip::address_v6(h.bytes).is_link_local() ? 2 : 1;
          }
          heard.push_back(h);
        });
      }
    }
    auto counted = [this](auto less) {
      return [this, less](const Heard& x, const Heard& y) {
        ++stats.order_steps;
        return less(x, y);
      };
    };
    // In address_order first. One link-local address heard on several interfaces counts as
    // appearing when its latest copy did, so that its copies stay side by side: each run of one
    // address takes the latest of its times.
    std::sort(heard.begin(), heard.end(),
              counted([](const Heard& x, const Heard& y) { return x.address_key() < y.address_key(); }));
    for (std::size_t i = 0; i < heard.size();) {
      std::size_t j = i;
      TimePoint at = heard[i].at;
      for (; j < heard.size() && heard[j].cls == heard[i].cls && heard[j].bytes == heard[i].bytes; ++j)
        at = std::max(at, heard[j].at);
      for (; i < j; ++i) heard[i].at = at;
    }
    // A cap that moved announces its new address with the cache-flush bit, but the old one stays
    // cached for a while (a second at least, its whole TTL when it was heard less than a second
    // before). Whoever takes the first address must get the new one, so within each family the
    // address that appeared last comes first; addresses that appeared together keep address
    // order. A refresh moves nothing, so repeating an announcement reports nothing new.
    std::stable_sort(heard.begin(), heard.end(), counted([](const Heard& x, const Heard& y) {
                       if (x.cls != y.cls) return x.cls < y.cls;
                       return x.at > y.at;
                     }));
    s.addresses.reserve(heard.size());
    for (const auto& h : heard) {
      ScopedAddress& a = s.addresses.emplace_back();
      const auto& data = h.entry->record.data;
      if (const auto* a4 = std::get_if<dns::AData>(&data)) a.addr = asio::ip::address_v4(a4->addr);
      else a.addr = asio::ip::address_v6(std::get<dns::AaaaData>(data).addr);
      a.iface_index = h.entry->iface_index;
      a.iface_name = h.entry->iface_name;
    }
    return s;
  }

  // Keeps the host index in step with the hosts that the instance's live SRV records name.
  void index_hosts(Instance& inst, TimePoint now) {
    std::vector<std::string> named;
    if (const auto* set = entries(inst.fullname, dns::type::SRV))
      set->each([&](const CacheEntry& e) {
        if (e.expires > now) named.push_back(dns::name_key(std::get<dns::SrvData>(e.record.data).target));
      });
    // Sorted, so that thousands of SRV records naming as many hosts cost no pairwise search.
    std::sort(named.begin(), named.end(), [this](const std::string& x, const std::string& y) {
      ++stats.order_steps;
      return x < y;
    });
    named.erase(std::unique(named.begin(), named.end()), named.end());
    if (named == inst.hosts) return;
    unindex_hosts(inst);
    for (const auto& h : named) hosts[h].insert(&inst);
    inst.hosts = std::move(named);
  }

  void unindex_hosts(Instance& inst) {
    for (const auto& h : inst.hosts) {
      auto it = hosts.find(h);
      it->second.erase(&inst);
      if (it->second.empty()) hosts.erase(it);
    }
    inst.hosts.clear();
  }

  void forget(TypeState& t, std::map<std::string, Instance>::iterator it) {
    unschedule(followups, it->second.followup_timer);
    unschedule(address_waits, it->second.no_address_timer);
    unindex_hosts(it->second);
    t.instances.erase(it);
  }

  void forget_type(std::map<std::string, TypeState>::iterator it) {
    auto& instances = it->second.instances;
    while (!instances.empty()) forget(it->second, instances.begin());
    types.erase(it);
  }

  // Brings one instance in line with the cache, emitting what changed.
  void evaluate(TypeState& t, Instance& inst, TimePoint now) {
    ++stats.instances_examined;
    const CacheEntry* srv = latest_live(entries(inst.fullname, dns::type::SRV), now);
    const CacheEntry* txt = latest_live(entries(inst.fullname, dns::type::TXT), now);
    inst.complete = false;
    if (srv && txt) {
      if (!inst.srv_txt_since) inst.srv_txt_since = now;
      auto s = snapshot(inst, *srv, *txt, now);
      inst.complete = !s->addresses.empty();
      const TimePoint wait_end = *inst.srv_txt_since + kNoAddressWait;
      if ((inst.complete || now >= wait_end) && s != inst.emitted) {
        inst.emitted = std::move(*s);
        emit_resolved(t, *inst.key, *inst.emitted, now);
      }
      if (!inst.complete && now < wait_end) schedule(address_waits, inst.no_address_timer, &inst, wait_end);
      else unschedule(address_waits, inst.no_address_timer);
    } else {
      inst.srv_txt_since.reset();
      unschedule(address_waits, inst.no_address_timer);
    }
    if (inst.complete) {
      inst.followup_interval = Ms(0);
      unschedule(followups, inst.followup_timer);
    } else {
      schedule(followups, inst.followup_timer, &inst, inst.next_followup);
    }
    index_hosts(inst, now);
  }

  // Brings every browsed type in line with what changed in the cache since the last time: new
  // instances are found, instances whose last PTR left are removed, and those whose records
  // changed are resolved again when their resolution differs.
  void settle(TimePoint now) {
    for (auto& [tkey, t] : types) {
      std::vector<std::pair<std::string, std::string>> appeared;
      appeared.swap(t.appeared);
      for (auto& [k, target] : appeared) {
        if (!t.named.count(k) || t.instances.count(k)) continue;
        auto it = t.instances.try_emplace(k).first;
        Instance& inst = it->second;
        inst.type = &t;
        inst.key = &it->first;
        inst.fullname = std::move(target);
        inst.next_followup = now;
        emit(t, ServiceFound{t.service_type, inst.fullname});
        t.dirty.insert(k);
      }
      std::set<std::string> dirty;
      dirty.swap(t.dirty);
      for (const auto& k : dirty) {
        auto it = t.instances.find(k);
        if (it == t.instances.end()) continue;
        if (!t.named.count(k)) {
          emit(t, ServiceRemoved{t.service_type, it->second.fullname});
          for (auto& b : t.browses) b.owed.erase(k);
          forget(t, it);
          continue;
        }
        evaluate(t, it->second, now);
      }
      redeliver(t, now);
    }
  }

  // ---- queries ----
  void run_due(TimePoint now) {
    expire(now);
    while (!address_waits.empty() && address_waits.begin()->first <= now) {
      Instance* inst = address_waits.begin()->second;
      unschedule(address_waits, inst->no_address_timer);
      inst->type->dirty.insert(*inst->key);
    }
    settle(now);
    std::vector<dns::Question> questions;
    while (!recent_order.empty() && recent_order.front().first + kMinRepeatInterval <= now) {
      auto it = recent.find(recent_order.front().second);
      if (it->second == recent_order.front().first) recent.erase(it);
      recent_order.pop_front();
    }
    // The types' own questions keep their schedule (each type asks once a call); any other goes
    // again a second after it last went at the soonest, so once a call too, and asks for every
    // record of its set that nears its end.
    auto ask = [&](std::string_view name, std::uint16_t t) {
      if (t != dns::type::PTR) {
        CacheKey key{dns::name_key(name), t};
        auto [it, fresh] = recent.try_emplace(key, now);
        if (!fresh && now - it->second < kMinRepeatInterval) return;
        it->second = now;
        if (auto set = cache.find(key); set != cache.end()) set->second.asked = now;
        recent_order.emplace_back(now, std::move(key));
      }
      questions.push_back({std::string(name), t, false});
    };
    // Records nearing the end of their TTL first: a type's PTR among them may bring the type's
    // query forward to now. The others are asked after the follow-ups.
    std::vector<const CacheEntry*> refreshed;
    std::vector<CacheEntry*> ageing;
    while (!refreshes.empty() && refreshes.begin()->first <= now) {
      ageing.push_back(refreshes.begin()->second);
      unschedule(refreshes, ageing.back()->refresh_timer);
    }
    for (CacheEntry* e : ageing) {
      while (e->refreshes_sent < 4 && e->refresh_at[static_cast<std::size_t>(e->refreshes_sent)] <= now)
        ++e->refreshes_sent;
      const bool wanted = serves_browse(*e->key);
      if (wanted && e->key->second != dns::type::PTR) {
        // One question of the name and type asks for every record of the set: a record asks only
        // when none went since its last try (or since it passed half its TTL), so a set of many
        // short-lived records costs one question a try.
        if (cache.find(*e->key)->second.asked <= e->asked_after) refreshed.push_back(e);
        e->asked_after = now;
      } else if (wanted) {
        // A question of the type that went after this PTR's last try (or, for its first, after
        // it passed half its TTL) did not list it, so it asked for it already.
        TypeState& t = types.find(e->key->first)->second;
        if (!(t.last_query && *t.last_query > e->asked_after)) bring_forward(t);
        e->asked_after = now;
      }
      if (e->refreshes_sent < 4)
        schedule(refreshes, e->refresh_timer, e, e->refresh_at[static_cast<std::size_t>(e->refreshes_sent)]);
    }
    // The browsed types' own queries, on schedule or brought forward. A query brought forward is
    // the type's next query come early: the backoff goes on from it.
    std::vector<TypeState*> ptr_queries;
    for (auto& [tkey, t] : types) {
      if (t.next_query <= now) {
        ask(t.service_type, dns::type::PTR);
        ptr_queries.push_back(&t);
        t.interval = t.interval == Ms(0) ? Ms(1000) : std::min(t.interval * 2, kMaxQueryInterval);
        t.next_query = now + t.interval;
        t.last_query = now;
      }
    }
    std::vector<Instance*> incomplete;
    while (!followups.empty() && followups.begin()->first <= now) {
      incomplete.push_back(followups.begin()->second);
      unschedule(followups, incomplete.back()->followup_timer);
    }
    for (Instance* inst : incomplete) {
      const CacheEntry* srv = latest_live(entries(inst->fullname, dns::type::SRV), now);
      const CacheEntry* txt = latest_live(entries(inst->fullname, dns::type::TXT), now);
      if (!srv) ask(inst->fullname, dns::type::SRV);
      if (!txt) ask(inst->fullname, dns::type::TXT);
      if (srv) {
        const auto& host = std::get<dns::SrvData>(srv->record.data).target;
        ask(host, dns::type::A);
        ask(host, dns::type::AAAA);
      }
      inst->followup_interval =
          inst->followup_interval == Ms(0) ? Ms(1000) : std::min(inst->followup_interval * 2, kMaxFollowupInterval);
      inst->next_followup = now + inst->followup_interval;
      schedule(followups, inst->followup_timer, inst, inst->next_followup);
    }
    for (const CacheEntry* e : refreshed) ask(e->record.name, e->key->second);
    if (questions.empty()) return;
    // The types' PTR questions lead, so that the first datagram carries them with their known
    // answers even when the follow-ups and the refreshes fill several datagrams.
    std::stable_partition(questions.begin(), questions.end(),
                          [](const dns::Question& x) { return x.qtype == dns::type::PTR; });

    // Known answers: what we hold for the types whose PTR records we ask, with more than half
    // its TTL left.
    std::vector<dns::Record> known;
    for (TypeState* t : ptr_queries) {
      const std::size_t before = known.size();
      t->last_known = 0;
      const auto* ptrs = entries(t->service_type, dns::type::PTR);
      if (!ptrs) continue;
      ptrs->each([&](const CacheEntry& e) {
        if (e.goodbye || e.expires <= now) return;
        const auto left = std::chrono::duration_cast<Ms>(e.expires - now);
        if (left * 2 <= std::chrono::duration_cast<Ms>(std::chrono::seconds(e.ttl))) return;
        dns::Record k = e.record;
        k.cache_flush = false;
        k.ttl = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
        known.push_back(std::move(k));
      });
      t->last_known = known.size() - before;
    }
    send_query(questions, known);
  }

  // A PTR of the type nears the end of its TTL and asks for the type's question: the type's next
  // query comes as soon as the spacing after its last one allows.
  void bring_forward(TypeState& t) {
    if (!t.last_query) return;  // the first query is on its way
    const Ms spacing = std::clamp(kRefreshSpacingPerKnownAnswer * static_cast<Ms::rep>(t.last_known),
                                  kMinRepeatInterval, kMaxRefreshSpacing);
    t.next_query = std::min(t.next_query, *t.last_query + spacing);
  }

  // Sends a query in datagrams that each fit: the first takes the questions that fit, then the
  // known answers; known answers left over go on in datagrams without questions, each but the
  // last flagged truncated so that responders wait for the whole list; questions left over go
  // in further datagrams of their own. Every single question or known answer fits an empty
  // datagram, so nothing is left out for want of room.
  void send_query(const std::vector<dns::Question>& questions, const std::vector<dns::Record>& known) {
    dns::MessageBuilder b(0, kMaxQueryBytes);
    auto flush = [&](std::uint16_t flags) {
      if (b.empty()) return;
      b.set_flags(flags);
      ++stats.queries_sent;
      transport.send(b.take());
    };
    std::size_t qi = 0;
    for (; qi < questions.size(); ++qi)
      if (b.question(questions[qi]) == dns::MessageBuilder::Added::NoRoom) break;
    for (const auto& k : known) {
      if (b.answer(k) != dns::MessageBuilder::Added::NoRoom) continue;
      flush(dns::kFlagTruncated);
      (void)b.answer(k);
    }
    flush(0);
    for (; qi < questions.size(); ++qi) {
      if (b.question(questions[qi]) != dns::MessageBuilder::Added::NoRoom) continue;
      flush(0);
      (void)b.question(questions[qi]);
    }
    flush(0);
  }

  std::optional<TimePoint> deadline() {
    std::optional<TimePoint> d;
    auto consider = [&](TimePoint t) {
      if (!d || t < *d) d = t;
    };
    for (const auto* timers : {&expiries, &refreshes})
      if (!timers->empty()) consider(timers->begin()->first);
    for (const auto* timers : {&followups, &address_waits})
      if (!timers->empty()) consider(timers->begin()->first);
    for (auto& [tkey, t] : types) {
      consider(t.next_query);
      for (const auto& b : t.browses)
        if (b.retry_at) consider(*b.retry_at);
    }
    return d;
  }

  void flush_warnings(std::unique_lock<std::mutex>& lock) {
    std::vector<std::string> w;
    w.swap(warnings);
    lock.unlock();
    for (const auto& s : w) VX_WARN("{}", s);
  }
};

std::shared_ptr<Querier> Querier::create(Transport& transport, TimeSource& clock, Options options) {
  return std::shared_ptr<Querier>(new Querier(transport, clock, options));
}

Querier::Querier(Transport& transport, TimeSource& clock, Options options)
    : impl_(std::make_unique<Impl>(transport, clock, options)) {}

Querier::~Querier() {
  // Readers still waiting learn that nothing more comes.
  for (auto& [k, t] : impl_->types)
    for (auto& b : t.browses) b.channel->close();
}

void Querier::set_wakeup(std::function<void()> wakeup) {
  std::lock_guard lock(impl_->mutex);
  impl_->wakeup = std::move(wakeup);
}

Expected<BrowseReceiver, std::string> Querier::browse(std::string_view service_type) {
  std::vector<std::string> labels;
  dns::Message probe;
  probe.questions.push_back({std::string(service_type), dns::type::PTR, false});
  if (!dns::split_name(service_type, labels) || labels.size() < 2 || dns::encode(probe).empty())
    return unexpected(fmt::format("invalid service type: {}", service_type));
  std::unique_lock lock(impl_->mutex);
  const TimePoint now = impl_->clock.now();
  // The cache as it stands now, so that what this browse is told first holds.
  impl_->expire(now);
  impl_->settle(now);
  const std::uint64_t id = impl_->next_id++;
  auto channel = std::make_shared<detail::Channel>(impl_->options.channel_capacity);
  std::string key = dns::name_key(service_type);
  auto [it, fresh] = impl_->types.try_emplace(key);
  TypeState& t = it->second;
  Browse b{id, channel, {}, {}};
  if (fresh) t.service_type = std::string(service_type);
  impl_->deliver(t, b, SearchStarted{std::string(service_type)});
  if (!fresh) {
    // What the cache already holds, as found and resolved events of this browse alone.
    for (auto& [ikey, inst] : t.instances) {
      impl_->deliver(t, b, ServiceFound{t.service_type, inst.fullname});
      if (inst.emitted && !impl_->deliver(t, b, ServiceResolved{*inst.emitted})) impl_->owe(b, ikey, now);
    }
  }
  // A new browser wants fresh answers: query soon and start the backoff again.
  const TimePoint first = now + impl_->random_ms(20, 120);
  if (fresh || t.interval > Ms(1000)) {
    t.next_query = first;
    t.interval = Ms(0);
  }
  t.browses.push_back(std::move(b));
  if (fresh) {
    // Instances already in the cache reach the new browse.
    if (auto* ptrs = impl_->entries(service_type, dns::type::PTR))
      ptrs->each([&](const CacheEntry& e) { impl_->ptr_live(t, e); });
    impl_->settle(now);
  }
  auto wakeup = impl_->wakeup;
  impl_->flush_warnings(lock);
  if (wakeup) wakeup();
  return BrowseReceiver(weak_from_this(), id, std::move(channel));
}

void Querier::stop_browse(std::string_view service_type) {
  std::unique_lock lock(impl_->mutex);
  auto it = impl_->types.find(dns::name_key(service_type));
  if (it != impl_->types.end()) {
    for (auto& b : it->second.browses) b.channel->push_final(SearchStopped{it->second.service_type});
    impl_->forget_type(it);
  }
  auto wakeup = impl_->wakeup;
  lock.unlock();
  if (wakeup) wakeup();
}

void Querier::restart_queries() {
  std::unique_lock lock(impl_->mutex);
  const TimePoint now = impl_->clock.now();
  for (auto& [k, t] : impl_->types) {
    t.next_query = now + impl_->random_ms(20, 120);
    t.interval = Ms(0);
  }
  auto wakeup = impl_->wakeup;
  lock.unlock();
  if (wakeup) wakeup();
}

void Querier::cancel_browse(std::uint64_t id) {
  std::unique_lock lock(impl_->mutex);
  for (auto it = impl_->types.begin(); it != impl_->types.end(); ++it) {
    auto& bs = it->second.browses;
    auto b = std::find_if(bs.begin(), bs.end(), [&](const Browse& x) { return x.id == id; });
    if (b == bs.end()) continue;
    b->channel->close();
    bs.erase(b);
    if (bs.empty()) impl_->forget_type(it);
    break;
  }
}

void Querier::on_datagram(std::span<const std::uint8_t> datagram, std::uint16_t source_port,
                          std::uint32_t iface_index, std::string_view iface_name) {
  std::unique_lock lock(impl_->mutex);
  ++impl_->stats.datagrams;
  auto m = dns::parse(datagram);
  if (!m) {
    ++impl_->stats.malformed;
    ++impl_->stats.malformed_by_kind[static_cast<std::size_t>(m.error())];
    return;
  }
  if (!m->is_response()) return;  // someone's query, ours included (multicast loop)
  if (source_port != kMdnsPort) {
    ++impl_->stats.foreign_port;
    return;
  }
  const TimePoint now = impl_->clock.now();
  impl_->expire(now);
  impl_->admit(*m, iface_index, iface_name, now);
  impl_->settle(now);
  impl_->flush_warnings(lock);
}

void Querier::on_timer() {
  std::unique_lock lock(impl_->mutex);
  impl_->run_due(impl_->clock.now());
  impl_->flush_warnings(lock);
}

std::optional<TimePoint> Querier::next_deadline() {
  std::lock_guard lock(impl_->mutex);
  return impl_->deadline();
}

Stats Querier::stats() {
  std::lock_guard lock(impl_->mutex);
  Stats s = impl_->stats;
  s.cache_size = impl_->cache_size;
  return s;
}

}  // namespace vx_dodo_sdk::utils::mdns_querier
