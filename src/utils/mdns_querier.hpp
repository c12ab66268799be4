// The DNS-SD browser's engine: continuous multicast DNS querying, the record cache, follow-up
// queries and the events of each browse. It does no I/O and reads no clock of its own: datagrams
// come in through on_datagram(), go out through a Transport, and time comes from a TimeSource,
// so the same engine runs on the daemon's sockets and in tests on an in-memory transport with a
// manual clock.
//
// Guarantees:
// - Queries for a browsed type follow continuous querying: the first 20-120 ms after the browse
//   starts, then after 1 s, 2 s, 4 s ... up to one hour, carrying the PTR answers still known
//   for more than half their TTL. Cached records of interest are re-asked at 80, 85, 90 and 95 %
//   of their TTL (plus up to 2 % jitter): a record for which a question of its name and type went
//   since its last try (or since it passed half its TTL) was asked for already, and a question
//   goes again no sooner than a second after it last went, whether a refresh or a follow-up asks
//   it (so a record of a TTL under 20 s has fewer than four tries: one under 5 s). A type's PTR
//   asks by bringing the type's next query forward, to no sooner than a second after the last one
//   and half a second more for each known answer that one carried (half an hour at most), so that
//   PTRs of short TTLs cannot make the type's list go out more often than that. An incomplete
//   instance is followed up (SRV and TXT, then A and AAAA of its host) at once and then after
//   1 s, 2 s, 4 s ... while it stays incomplete.
// - A record with TTL 0 (goodbye) leaves one second later; a cache-flush record ages out the
//   same name and type received more than one second before it, except a service type's PTR
//   (each instance's responder shares it with the others), a goodbye (which withdraws its own
//   record only) and link-local addresses heard on another interface.
// - Each browse has a bounded event channel: search started, then what the cache already holds
//   for the type, then found / resolved / removed as they happen. An instance is resolved when
//   its SRV, its TXT and at least one address are known, or with no address three seconds after
//   SRV and TXT; it is resolved again whenever that record changes. Of several live SRV or TXT
//   records, the one that appeared last holds; hearing a known one again changes nothing. Names
//   compare without case, in record data too, and keep the spelling they first appeared with.
// - stop_browse() puts search stopped into every channel of the type and closes each in the
//   same step, even a full one. A receiver that goes away ends its browse, and the type's
//   queries end with its last browse.
// - The cache holds only what serves a browse: PTR records of the browsed types, SRV and TXT of
//   their instances, A and AAAA of those instances' hosts; everything else in a response is
//   counted and left. It is bounded: a record that serves a browse always gets in, by evicting
//   expired records first, then the least recently stored or refreshed one.
// - The channels are bounded. A resolution that finds its channel full is owed to that browse
//   and offered again (within a quarter second, and on every answer) until it gets in, so a
//   reader that fell behind still learns of every instance.
// - A query goes out in datagrams that fit a 1500-byte MTU with IPv6 and UDP headers (1452 bytes
//   of message): a known-answer list that does not fit goes on in further datagrams flagged
//   truncated, each known answer once, and questions that do not fit go in further datagrams.
// - A drop or an eviction is told once by a Warn record until there is room again. Malformed
//   datagrams are dropped and counted.
// - What a datagram or a timer costs does not grow with the instances known: pending work
//   (expiries, refreshes, follow-ups, the no-address wait) is kept in order of time, and a
//   change looks again only at the instances whose records it touched. A record heard again
//   changes no resolution and looks at no instance; storing or refreshing one record does not
//   walk the other records of its name, and resolving an instance costs no more than sorting
//   its SRV records, its host's addresses and the keys of its TXT record. The hashed tables hash
//   names and record data under a key drawn once per process, so that records crafted to share a
//   hash value cost no more.
#pragma once

#include "async/wait_list.hpp"
#include "utils/dns_message.hpp"
#include "utils/expected.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vx_dodo_sdk::utils::mdns_querier {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

inline constexpr std::uint16_t kMdnsPort = 5353;

// An address with the interface it was seen on (index 0 and no name unless link-local IPv6).
struct ScopedAddress {
  asio::ip::address addr;
  std::uint32_t iface_index = 0;
  std::string iface_name;
  // "192.168.1.7", "2001:db8::1", "fe80::1%eth0"
  std::string to_scoped_string() const;
  std::string to_plain_string() const;
  bool operator==(const ScopedAddress&) const = default;
};
// Sorts IPv4 first, then global IPv6, then link-local IPv6, numerically within each.
bool address_order(const ScopedAddress& a, const ScopedAddress& b);

struct TxtProperty {
  std::string key;
  std::optional<std::string> value;  // absent for a key without '='
  bool operator==(const TxtProperty&) const = default;
};

struct ResolvedService {
  std::string fullname;
  std::string hostname;
  std::uint16_t port = 0;
  // IPv4 first, then global IPv6, then link-local IPv6; within each, the address that appeared
  // last first (so a cap that moved is reported at its new address), and in address_order among
  // addresses that appeared together. Hearing a known address again moves nothing.
  std::vector<ScopedAddress> addresses;
  std::vector<TxtProperty> txt;          // one entry per key: its first occurrence
  // Looked up without regard to case.
  const TxtProperty* get_property(std::string_view key) const;
  bool operator==(const ResolvedService&) const = default;
};

// TXT character-strings as properties: "key=value" or "key"; empty strings and strings that
// start with '=' are ignored; a repeated key (in any case) keeps its first occurrence.
std::vector<TxtProperty> txt_properties(const std::vector<std::string>& strings);

struct SearchStarted {
  std::string service_type;
};
struct ServiceFound {
  std::string service_type;
  std::string fullname;
};
struct ServiceResolved {
  ResolvedService service;
};
struct ServiceRemoved {
  std::string service_type;
  std::string fullname;
};
struct SearchStopped {
  std::string service_type;
};
using Event = std::variant<SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, SearchStopped>;
std::string debug_string(const Event& event);

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one datagram to the mDNS group on every interface in use. Called with the engine's
  // lock held: it must only queue.
  virtual void send(std::vector<std::uint8_t> datagram) = 0;
};

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual TimePoint now() = 0;
};

namespace detail {
struct Channel {
  explicit Channel(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  const std::size_t capacity;
  std::deque<Event> items;
  bool closed = false;
  bool warned = false;  // a drop was told; cleared when there is room again
  async::detail::WaitList waiters;
  // False when the event was dropped for want of room (the first drop sets `warned`).
  bool push(Event e, bool& first_drop);
  void push_final(Event e);
  void close();
};
}  // namespace detail

class Querier;

// The receiving end of one browse. Destroying it (or a cancelled task holding it) ends the
// browse.
class BrowseReceiver {
 public:
  BrowseReceiver() = default;
  BrowseReceiver(BrowseReceiver&& o) noexcept;
  BrowseReceiver& operator=(BrowseReceiver&& o) noexcept;
  BrowseReceiver(const BrowseReceiver&) = delete;
  BrowseReceiver& operator=(const BrowseReceiver&) = delete;
  ~BrowseReceiver();

  // The next event; nullopt once the channel is closed and drained. Cancellable.
  asio::awaitable<std::optional<Event>> recv();
  std::optional<Event> try_recv();
  // Closed by the engine and every event read.
  bool is_closed() const;

 private:
  friend class Querier;
  BrowseReceiver(std::weak_ptr<Querier> q, std::uint64_t id, std::shared_ptr<detail::Channel> ch)
      : querier_(std::move(q)), id_(id), channel_(std::move(ch)) {}
  void release();
  std::weak_ptr<Querier> querier_;
  std::uint64_t id_ = 0;
  std::shared_ptr<detail::Channel> channel_;
};

struct Stats {
  std::uint64_t datagrams = 0;
  std::uint64_t malformed = 0;
  std::array<std::uint64_t, dns::kParseErrorKinds> malformed_by_kind{};
  std::uint64_t foreign_port = 0;  // answers not from port 5353, ignored
  std::uint64_t unrelated = 0;        // answer records that serve no browse, not cached
  std::uint64_t cache_evictions = 0;  // live records evicted to make room
  std::uint64_t channel_drops = 0;
  std::size_t cache_size = 0;
  std::uint64_t queries_sent = 0;  // query datagrams
  std::uint64_t instances_examined = 0;  // times an instance was brought in line with the cache
  // Comparisons spent putting an instance's addresses and hosts in order, and its TXT keys in
  // order to keep each key's first occurrence.
  std::uint64_t order_steps = 0;
  std::uint64_t key_compares = 0;  // stored keys that the cache's hashed lookups compared theirs with
};

class Querier : public std::enable_shared_from_this<Querier> {
 public:
  struct Options {
    std::size_t cache_capacity = 4096;
    std::size_t channel_capacity = 1024;
    std::uint32_t seed = 0;  // 0: from the system's random device
  };

  static std::shared_ptr<Querier> create(Transport& transport, TimeSource& clock, Options options);
  static std::shared_ptr<Querier> create(Transport& transport, TimeSource& clock) {
    return create(transport, clock, Options{});
  }

  Expected<BrowseReceiver, std::string> browse(std::string_view service_type);
  void stop_browse(std::string_view service_type);

  // One datagram as received: its source port and arrival interface.
  void on_datagram(std::span<const std::uint8_t> datagram, std::uint16_t source_port, std::uint32_t iface_index,
                   std::string_view iface_name);
  // Runs what is due at the clock's now(): expiries, queries, the no-address resolution.
  void on_timer();
  // When on_timer() next has work; nullopt when nothing is scheduled.
  std::optional<TimePoint> next_deadline();
  // A new interface joined the group: query every browsed type again soon (20-120 ms) and
  // start its backoff afresh, so what sits behind the interface is found without waiting out
  // a long interval.
  void restart_queries();
  // Called (without the engine's lock) after a browse or stop changed the schedule.
  void set_wakeup(std::function<void()> wakeup);

  Stats stats();

  Querier(const Querier&) = delete;
  Querier& operator=(const Querier&) = delete;
  ~Querier();

 private:
  struct Impl;
  Querier(Transport& transport, TimeSource& clock, Options options);
  friend class BrowseReceiver;
  void cancel_browse(std::uint64_t id);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx_dodo_sdk::utils::mdns_querier
