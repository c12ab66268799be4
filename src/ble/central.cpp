/*
 * Shared parts of the BLE central seam: text forms of UUIDs and peripheral addresses, process-wide
 * event numbering, the rule for feeding event streams, and the swappable manager factory. A
 * backend stamps each event once with stamp_event, then offers it to each stream through
 * feed_event. Readers compare the saved numbers with last_event_seq and last_disconnection_seq to
 * tell whether a disconnection came later. The process-wide objects are allocated once and never
 * deleted.
 */
#include "ble/central.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace vx_dodo_sdk::ble {

namespace {

// Gives -1 for any non-digit, so callers reject bad text with a single sign check.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits, with hyphens exactly at 8, 13, 18 and 23 when `hyphenated`.
std::optional<Uuid> parse_digits(std::string_view s, bool hyphenated) {
  Uuid u;
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(s[i]);
    // The n >= 32 check stops any digit past the 32nd from writing beyond the 16 bytes.
    if (v < 0 || n >= 32) return std::nullopt;
    // An even n sets the high nibble and an odd n ORs in the low one; "ab" gives 0xa0, then 0xab.
    u.bytes[n / 2] = static_cast<std::uint8_t>((n % 2) ? (u.bytes[n / 2] | v) : (v << 4));
    ++n;
  }
  if (n != 32) return std::nullopt;
  return u;
}

constexpr std::array<std::uint8_t, 12> kBaseTail = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                   0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};

std::mutex& factory_mutex() {
  // Never deleted, so calls made during static destruction still find it usable.
  static auto* m = new std::mutex;
  return *m;
}
ManagerFactory& factory_slot() {
  static auto* f = new ManagerFactory;
  return *f;
}

// Starts at 0 and stamp_event hands out the incremented value, so 0 is never a stamped number.
std::atomic<std::uint64_t> g_event_seq{0};

// The number of each peripheral's newest disconnection, kept when it is stamped: the link can
// learn that a link ended long before its listener, behind, gets to the event.
struct Disconnections {
  std::mutex mutex;
  std::map<PeripheralId, std::uint64_t> last;
};
Disconnections& disconnections() {
  static auto* d = new Disconnections;
  return *d;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view t) {
  if (t.size() == 36) return parse_digits(t, true);
  if (t.size() == 32) return parse_digits(t, false);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') return parse_digits(t.substr(1, 36), true);
  // "urn:uuid:" is nine characters, which leaves the 36-character hyphenated form.
  if (t.size() == 45 && t.starts_with("urn:uuid:")) return parse_digits(t.substr(9), true);
  return std::nullopt;
}

Uuid Uuid::from_u16(std::uint16_t v) {
  Uuid u;
  // Bytes 0 and 1 stay zero; 0x2A19 puts 0x2a in byte 2 and 0x19 in byte 3.
  u.bytes[2] = static_cast<std::uint8_t>(v >> 8);
  u.bytes[3] = static_cast<std::uint8_t>(v);
  std::copy(kBaseTail.begin(), kBaseTail.end(), u.bytes.begin() + 4);
  return u;
}

std::string Uuid::to_string() const {
  const auto& b = bytes;
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                     b[14], b[15]);
}

std::string Uuid::short_form() const {
  if (!std::equal(kBaseTail.begin(), kBaseTail.end(), bytes.begin() + 4)) return to_string();
  // Leading zero bytes vanish in the number, so from_u16(0x2A19) prints "0x2a19".
  std::uint32_t v = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                    (std::uint32_t{bytes[2]} << 8) | bytes[3];
  return fmt::format("{:#x}", v);
}

std::optional<PeripheralId> PeripheralId::parse(std::string_view t) {
  // 17 is six pairs of digits plus five colons.
  if (t.size() != 17) return std::nullopt;
  PeripheralId id;
  for (std::size_t i = 0; i < 6; ++i) {
    int hi = hex_value(t[i * 3]);
    int lo = hex_value(t[i * 3 + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The last pair has no separator after it.
    if (i < 5 && t[i * 3 + 2] != ':') return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

std::string PeripheralId::to_string() const {
  const auto& b = bytes;
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

void stamp_event(CentralEvent& ev) {
  // fetch_add returns the previous value, so concurrent callers each get a distinct number from 1
  // up.
  ev.seq = g_event_seq.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (ev.kind != CentralEvent::Kind::DeviceDisconnected) return;
  auto& d = disconnections();
  std::lock_guard lock(d.mutex);
  // operator[] starts a first disconnection at 0. std::max keeps the newest even if two threads
  // reach the lock out of stamping order.
  auto& last = d.last[ev.id];
  last = std::max(last, ev.seq);
}

std::uint64_t last_event_seq() { return g_event_seq.load(std::memory_order_acquire); }

std::uint64_t last_disconnection_seq(PeripheralId id) {
  auto& d = disconnections();
  std::lock_guard lock(d.mutex);
  auto it = d.last.find(id);
  // 0 for a peripheral never disconnected, which is below every stamped number.
  return it == d.last.end() ? 0 : it->second;
}

bool feed_event(EventFeed& feed, CentralEvent ev) {
  using K = CentralEvent::Kind;
  std::optional<StateSubject> subject;
  if (ev.kind == K::StateUpdate) subject = StateSubject{true, {}};
  else if (ev.kind == K::DeviceConnected || ev.kind == K::DeviceDisconnected) subject = StateSubject{false, ev.id};
  auto r = subject ? feed.offer_kept(std::move(ev), *subject) : feed.offer(std::move(ev));
  // A full stream that drops and counts the event still yields true.
  return r != async::TrySend::Closed;
}

void set_manager_factory(ManagerFactory factory) {
  std::lock_guard lock(factory_mutex());
  factory_slot() = std::move(factory);
}

Result<std::shared_ptr<Manager>> make_manager() {
  ManagerFactory f;
  {
    std::lock_guard lock(factory_mutex());
    // Copied under the lock so the factory itself runs without holding it.
    f = factory_slot();
  }
  if (f) return f();
  // An empty slot, whether never set or set to an empty function, falls back to the platform
  // manager.
  return make_platform_manager();
}

}  // namespace vx_dodo_sdk::ble
