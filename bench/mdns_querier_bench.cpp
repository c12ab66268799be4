// CPU time the discovery engine spends on one received datagram that announces a fresh instance
// of the cap's type (PTR, SRV, TXT and A in one response), with 20 and with 1,000 instances of
// the type already known. The engine runs as the daemon drives it: the datagram, then every
// timer that fell due, then the browse's reader takes the events. Each repetition starts from a
// fresh engine that has learnt its known instances beforehand (untimed); the clock advances
// 0.2 ms per datagram, as at 5,000 datagrams a second. Prints the median time per datagram at
// both sizes and their ratio (1,000 / 20); the target is at most 2.
//
// Then three shapes that pile records on one key, each at 20 records and at thousands: many
// instances on one host, many addresses of one host, many SRV records of one instance. For each
// it times a datagram that only refreshes a record already known (target: at most 2 times the
// 20-record figure) and a datagram that adds one record (target: growing at most linearly with
// the records, so the ratio of the two sizes at most the ratio of their records).
//
// Then records crafted to share one value of libstdc++'s unkeyed string hash, beside plain
// records of the same number and sizes: 4,000 TXT records of one instance, 4,000 IPv6 addresses of
// one host, and 1,300 instances on one host (three records each, about what the 4,096-record cache
// holds) whose names collide once lower-cased. For each it times a datagram that refreshes 20 of
// them and a datagram that adds one more, and prints crafted / plain (target: at most 2).
//
// With "sizes", it times only the pile shapes' adding datagram at 500 to 8,000 records, and prints
// each size's figure per record held against the 500-record one, to tell linear growth from worse.
//
// Usage: mdns_querier_bench [repetitions] | mdns_querier_bench sizes [repetitions]
#include "support/mdns_colliding_records.hpp"
#include "utils/dns_message.hpp"
#include "utils/mdns_querier.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace vx_dodo_sdk::utils::mdns_querier;
namespace dns = vx_dodo_sdk::utils::dns;

namespace {

constexpr const char* kType = "_veltaro-eeg._tcp.local.";
constexpr int kFresh = 200;  // timed datagrams per repetition

struct ManualClock final : TimeSource {
  TimePoint t = TimePoint{} + 1000h;
  TimePoint now() override { return t; }
};

struct NullTransport final : Transport {
  std::size_t sent = 0, bytes = 0;
  void send(std::vector<std::uint8_t> datagram) override {
    ++sent;
    bytes += datagram.size();
  }
};

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::vector<std::uint8_t> announcement(const std::string& tag, int i) {
  const std::string inst = tag + " " + std::to_string(i) + "." + kType;
  const std::string host = tag + "-" + std::to_string(i) + ".local.";
  dns::Message m;
  m.flags = 0x8400;
  m.answers = {{kType, 4500, false, dns::PtrData{inst}},
               {inst, 120, true, dns::SrvData{0, 0, 5000, host}},
               {inst, 4500, true, dns::TxtData{{"sn=" + std::to_string(i), "model=M"}}},
               {host, 120, true,
                dns::AData{{10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                            static_cast<std::uint8_t>(i)}}}};
  return dns::encode(m);
}

// What the daemon does with one datagram, and the browse's reader after it.
void receive(Querier& q, ManualClock& clock, BrowseReceiver& rx, const std::vector<std::uint8_t>& datagram) {
  q.on_datagram(datagram, kMdnsPort, 2, "eth0");
  for (auto d = q.next_deadline(); d && *d <= clock.t; d = q.next_deadline()) q.on_timer();
  while (rx.try_recv()) {
  }
}

// Seconds of CPU per fresh-instance datagram, with `known` instances known beforehand.
double per_datagram(int known) {
  ManualClock clock;
  NullTransport net;
  auto q = Querier::create(net, clock, {.seed = 1});
  auto rx = q->browse(kType);
  if (!rx) std::abort();
  for (int i = 0; i < known; ++i) {
    clock.t += 200us;
    receive(*q, clock, *rx, announcement("Known", i));
  }
  // Past the type's first queries: the next one is due half a minute after the timed window.
  clock.t += 40s;
  for (auto d = q->next_deadline(); d && *d <= clock.t; d = q->next_deadline()) q->on_timer();
  while (rx->try_recv()) {
  }
  std::vector<std::vector<std::uint8_t>> fresh;
  for (int i = 0; i < kFresh; ++i) fresh.push_back(announcement("Fresh", i));
  const double start = thread_cpu_seconds();
  for (const auto& d : fresh) {
    clock.t += 200us;
    receive(*q, clock, *rx, d);
  }
  return (thread_cpu_seconds() - start) / kFresh;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<std::uint8_t> response(std::vector<dns::Record> records) {
  dns::Message m;
  m.flags = 0x8400;
  m.answers = std::move(records);
  return dns::encode(m);
}

dns::Record address_of(const std::string& host, int i, bool flush) {
  return {host, 120, flush,
          dns::AData{{10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}}};
}

// Records piled on one key: what the engine learns first (in datagrams), and the i-th datagram
// that refreshes a known record or adds a new one.
struct Pile {
  const char* name;
  std::function<std::vector<std::vector<std::uint8_t>>(int records)> learn;
  std::function<std::vector<std::uint8_t>(int records, int i)> refresh, add;
};

const std::string kPileInst = std::string("Pile.") + kType;
const std::string kPileHost = "pile.local.";

// `per` records per datagram, as a host would send them; put(j, records) adds the j-th.
std::vector<std::vector<std::uint8_t>> in_chunks(int n, int per,
                                                 const std::function<void(int, std::vector<dns::Record>&)>& put) {
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < n; i += per) {
    std::vector<dns::Record> rs;
    for (int j = i; j < std::min(n, i + per); ++j) put(j, rs);
    out.push_back(response(std::move(rs)));
  }
  return out;
}

// The pile's one instance (PTR, SRV to the pile's host, TXT) and `more`.
std::vector<std::uint8_t> one_instance(std::vector<dns::Record> more) {
  std::vector<dns::Record> rs{{kType, 4500, false, dns::PtrData{kPileInst}},
                              {kPileInst, 120, true, dns::SrvData{0, 0, 5000, kPileHost}},
                              {kPileInst, 4500, true, dns::TxtData{{"sn=P"}}}};
  for (auto& r : more) rs.push_back(std::move(r));
  return response(std::move(rs));
}

std::vector<Pile> piles() {
  auto instance = [](int i) { return "Cap " + std::to_string(i) + "." + kType; };
  auto srv_to = [](int i) {
    return dns::Record{kPileInst, 4500, false, dns::SrvData{0, 0, 5000, "h" + std::to_string(i) + ".local."}};
  };
  auto chunked = [](int n, const std::function<dns::Record(int)>& record) {
    return in_chunks(n, 200, [&](int j, std::vector<dns::Record>& rs) { rs.push_back(record(j)); });
  };
  return {
      {"instances on one host",
       [=](int n) {
         std::vector<std::vector<std::uint8_t>> out;
         for (int i = 0; i < n; ++i)
           out.push_back(response({{kType, 4500, false, dns::PtrData{instance(i)}},
                                   {instance(i), 120, true, dns::SrvData{0, 0, 5000, kPileHost}},
                                   {instance(i), 4500, true, dns::TxtData{{"sn=" + std::to_string(i)}}}}));
         out.push_back(response({address_of(kPileHost, 0, true)}));
         return out;
       },
       [](int, int) { return response({address_of(kPileHost, 0, true)}); },
       [](int, int i) { return response({address_of(kPileHost, i + 1, false)}); }},
      {"addresses of one host",
       [=](int n) {
         auto out = chunked(n, [](int i) { return address_of(kPileHost, i, false); });
         out.insert(out.begin(), one_instance({}));  // first: it makes the host's addresses wanted
         return out;
       },
       [](int n, int i) { return response({address_of(kPileHost, i % n, false)}); },
       [](int n, int i) { return response({address_of(kPileHost, n + i, false)}); }},
      {"SRV records of one instance",
       [=](int n) {
         auto out = chunked(n, srv_to);
         out.insert(out.begin(), one_instance({address_of(kPileHost, 0, true)}));
         return out;
       },
       [=](int n, int i) { return response({srv_to(i % n)}); },
       [=](int n, int i) { return response({srv_to(n + i)}); }},
  };
}

// Piles of `n` crafted records and their plain twins, each refreshed 20 at a time.
struct CraftedPile {
  const char* name;
  int n;
  Pile plain, crafted;
};

std::vector<CraftedPile> crafted_piles() {
  namespace crafted = vx_test::mdns_colliding_records;
  constexpr int kExtra = 64;  // beyond the pile, for the adding datagrams
  // Twenty records spread over the pile, the i-th time.
  auto twenty = [](int n, int i, const std::function<void(int, std::vector<dns::Record>&)>& put) {
    std::vector<dns::Record> rs;
    for (int k = 0; k < 20; ++k) put((i * 20 + k) * 37 % n, rs);
    return response(std::move(rs));
  };
  // A pile from its i-th record, what comes before it, and what comes after it.
  auto pile = [=](const char* name, std::function<void(int, std::vector<dns::Record>&)> put, int per,
                  std::vector<std::uint8_t> first, std::vector<std::uint8_t> last) {
    return Pile{name,
                [=](int n) {
                  auto out = in_chunks(n, per, put);
                  if (!first.empty()) out.insert(out.begin(), first);
                  if (!last.empty()) out.push_back(last);
                  return out;
                },
                [=](int n, int i) { return twenty(n, i, put); },
                [=](int n, int i) {
                  std::vector<dns::Record> rs;
                  put(n + i, rs);
                  return response(std::move(rs));
                }};
  };
  std::vector<CraftedPile> out;
  {
    constexpr int n = 4000;
    auto crafted_txt = std::make_shared<std::vector<std::string>>(crafted::txt_strings(n + kExtra));
    auto txt = [](std::string s) { return dns::Record{kPileInst, 4500, false, dns::TxtData{{std::move(s)}}}; };
    auto first = one_instance({address_of(kPileHost, 0, true)});
    out.push_back({"TXT records of one instance", n,
                   pile("plain", [=](int i, auto& rs) {
                     char s[32];
                     std::snprintf(s, sizeof s, "sn=%08d-plain-%02d", i % 100000000, i % 100);
                     rs.push_back(txt(s));
                   }, 200, first, {}),
                   pile("crafted", [=](int i, auto& rs) { rs.push_back(txt((*crafted_txt)[static_cast<std::size_t>(i)])); },
                        200, first, {})});
  }
  {
    constexpr int n = 4000;
    auto crafted_addresses = std::make_shared<std::vector<std::array<std::uint8_t, 16>>>(crafted::ipv6_addresses(n + kExtra));
    auto aaaa = [](const std::array<std::uint8_t, 16>& a) { return dns::Record{kPileHost, 4500, false, dns::AaaaData{a}}; };
    out.push_back({"IPv6 addresses of one host", n,
                   pile("plain", [=](int i, auto& rs) {
                     std::array<std::uint8_t, 16> a{0x20, 0x01, 0x0d, 0xb8};
                     a[12] = static_cast<std::uint8_t>(i >> 24);
                     a[13] = static_cast<std::uint8_t>(i >> 16);
                     a[14] = static_cast<std::uint8_t>(i >> 8);
                     a[15] = static_cast<std::uint8_t>(i);
                     rs.push_back(aaaa(a));
                   }, 200, one_instance({}), {}),
                   pile("crafted", [=](int i, auto& rs) { rs.push_back(aaaa((*crafted_addresses)[static_cast<std::size_t>(i)])); },
                        200, one_instance({}), {})});
  }
  {
    constexpr int n = 1300;
    auto crafted_names = std::make_shared<std::vector<std::string>>(crafted::instance_names(n + kExtra, kType));
    auto records = [](const std::string& inst, std::vector<dns::Record>& rs) {
      rs.push_back({kType, 4500, false, dns::PtrData{inst}});
      rs.push_back({inst, 4500, true, dns::SrvData{0, 0, 5000, kPileHost}});
      rs.push_back({inst, 4500, true, dns::TxtData{{"sn=1"}}});
    };
    auto last = response({address_of(kPileHost, 0, true)});
    out.push_back({"instances on one host (names colliding once lower-cased)", n,
                   pile("plain", [=](int i, auto& rs) {
                     char label[32];
                     std::snprintf(label, sizeof label, "CAP%05d-PLAIN-%02d", i % 100000, i % 100);
                     records(std::string(label) + "." + kType, rs);
                   }, 20, {}, last),
                   pile("crafted", [=](int i, auto& rs) { records((*crafted_names)[static_cast<std::size_t>(i)], rs); },
                        20, {}, last)});
  }
  return out;
}

// Seconds of CPU per datagram of each kind with `n` records on the pile's key.
std::pair<double, double> pile_per_datagram(const Pile& pile, int n) {
  constexpr int kRefreshes = 200, kAdds = 40;
  ManualClock clock;
  NullTransport net;
  // Room for every record of the largest pile, so that no eviction falls in the timed window.
  const auto room = static_cast<std::size_t>(std::max(16384, 4 * n));
  auto q = Querier::create(net, clock, {.cache_capacity = room, .channel_capacity = room, .seed = 1});
  auto rx = q->browse(kType);
  if (!rx) std::abort();
  for (const auto& d : pile.learn(n)) {
    clock.t += 200us;
    receive(*q, clock, *rx, d);
  }
  clock.t += 40s;
  for (auto d = q->next_deadline(); d && *d <= clock.t; d = q->next_deadline()) q->on_timer();
  while (rx->try_recv()) {
  }
  std::vector<std::vector<std::uint8_t>> refreshes, adds;
  for (int i = 0; i < kRefreshes; ++i) refreshes.push_back(pile.refresh(n, i));
  for (int i = 0; i < kAdds; ++i) adds.push_back(pile.add(n, i));
  auto timed = [&](const std::vector<std::vector<std::uint8_t>>& datagrams) {
    const double start = thread_cpu_seconds();
    for (const auto& d : datagrams) {
      clock.t += 200us;
      receive(*q, clock, *rx, d);
    }
    return (thread_cpu_seconds() - start) / static_cast<double>(datagrams.size());
  };
  const double refresh = timed(refreshes);
  return {refresh, timed(adds)};
}

// Runs every timer at its own time up to `until`, as the daemon does between datagrams.
void advance(Querier& q, ManualClock& clock, BrowseReceiver& rx, TimePoint until) {
  for (auto d = q.next_deadline(); d && *d <= until; d = q.next_deadline()) {
    clock.t = std::max(clock.t, *d);
    q.on_timer();
  }
  clock.t = until;
  while (rx.try_recv()) {
  }
}

// A peer's stream of tiny datagrams, each one fresh PTR of the type, beside `known` PTRs of the
// type that anyone may announce (learnt first, and announced again every half hour as responders
// would, untimed). From `after` into the browse, the stream runs for `span`: the CPU the engine
// spends on it and the bytes it sends meanwhile.
struct StreamCost {
  double cpu = 0;
  std::size_t bytes = 0;
};

StreamCost ptr_stream(int known, std::chrono::milliseconds every, std::uint32_t ttl, std::chrono::seconds after,
                      std::chrono::seconds span) {
  ManualClock clock;
  NullTransport net;
  auto q = Querier::create(net, clock, {.seed = 1});
  auto rx = q->browse(kType);
  if (!rx) std::abort();
  const TimePoint t0 = clock.t;
  const auto announced = in_chunks(known, 200, [](int j, std::vector<dns::Record>& rs) {
    rs.push_back({kType, 4500, false, dns::PtrData{"Known " + std::to_string(j) + "." + kType}});
  });
  auto announce = [&] {
    for (const auto& d : announced) q->on_datagram(d, kMdnsPort, 2, "eth0");
  };
  advance(*q, clock, *rx, t0 + 150ms);
  announce();
  for (auto at = t0 + 30min; at < t0 + after; at += 30min) {
    advance(*q, clock, *rx, at);
    announce();
  }
  advance(*q, clock, *rx, t0 + after);
  std::vector<std::vector<std::uint8_t>> stream;
  for (auto at = std::chrono::milliseconds(0); at < span; at += every)
    stream.push_back(response({{kType, ttl, false, dns::PtrData{"Fresh " + std::to_string(stream.size()) + "." + kType}}}));
  const std::size_t bytes = net.bytes;
  const double start = thread_cpu_seconds();
  TimePoint at = clock.t;
  for (const auto& d : stream) {
    advance(*q, clock, *rx, at);
    q->on_datagram(d, kMdnsPort, 2, "eth0");
    at += every;
  }
  advance(*q, clock, *rx, t0 + after + span);
  return {thread_cpu_seconds() - start, net.bytes - bytes};
}

}  // namespace

// The adding datagram of each pile at growing sizes, interleaved within each repetition.
int sizes(int reps) {
  const std::vector<int> ns{500, 1000, 2000, 4000, 8000};
  for (const auto& pile : piles()) {
    std::vector<std::vector<double>> add(ns.size()), refresh(ns.size());
    for (int r = 0; r < reps; ++r)
      for (std::size_t k = 0; k < ns.size(); ++k) {
        const auto [fr, fa] = pile_per_datagram(pile, ns[k]);
        refresh[k].push_back(fr);
        add[k].push_back(fa);
      }
    std::printf("%s, %d repetitions: adding datagram (refreshing datagram)\n", pile.name, reps);
    const double base = median(add[0]) / ns[0];
    for (std::size_t k = 0; k < ns.size(); ++k) {
      const double a = median(add[k]);
      std::printf("  %5d: %9.1f us (%6.1f us); per record held %.3f us, x%.2f of the %d-record figure\n", ns[k],
                  a * 1e6, median(refresh[k]) * 1e6, a / ns[k] * 1e6, a / ns[k] / base, ns[0]);
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "sizes") return sizes(argc > 2 ? std::atoi(argv[2]) : 5);
  const int reps = argc > 1 ? std::atoi(argv[1]) : 15;
  std::vector<double> small, large;
  for (int r = 0; r < reps; ++r) {  // interleaved, so that a busy spell weighs on both
    small.push_back(per_datagram(20));
    large.push_back(per_datagram(1000));
  }
  const double s = median(small), l = median(large);
  std::printf("datagram announcing a fresh instance, %d per repetition, %d repetitions\n", kFresh, reps);
  std::printf("  20 instances known:    median %8.2f us CPU per datagram (min %.2f)\n", s * 1e6,
              *std::min_element(small.begin(), small.end()) * 1e6);
  std::printf("  1000 instances known:  median %8.2f us CPU per datagram (min %.2f)\n", l * 1e6,
              *std::min_element(large.begin(), large.end()) * 1e6);
  std::printf("ratio 1000 / 20: %.2f (target <= 2)\n", l / s);

  constexpr int kFew = 20, kPiled = 4000;
  const int pile_reps = std::max(3, reps / 2);
  for (const auto& pile : piles()) {
    std::vector<double> few_refresh, few_add, many_refresh, many_add;
    for (int r = 0; r < pile_reps; ++r) {
      const auto [fr, fa] = pile_per_datagram(pile, kFew);
      const auto [mr, ma] = pile_per_datagram(pile, kPiled);
      few_refresh.push_back(fr);
      few_add.push_back(fa);
      many_refresh.push_back(mr);
      many_add.push_back(ma);
    }
    const double fr = median(few_refresh), fa = median(few_add), mr = median(many_refresh), ma = median(many_add);
    std::printf("%s, %d repetitions\n", pile.name, pile_reps);
    std::printf("  refreshing datagram: %d: %8.2f us, %d: %8.2f us CPU; ratio %.2f (target <= 2)\n", kFew, fr * 1e6,
                kPiled, mr * 1e6, mr / fr);
    std::printf("  adding datagram:     %d: %8.2f us, %d: %8.1f us CPU; ratio %.1f (target <= %d, linear)\n", kFew,
                fa * 1e6, kPiled, ma * 1e6, ma / fa, kPiled / kFew);
  }

  for (const auto& shape : crafted_piles()) {
    std::vector<double> plain_refresh, plain_add, crafted_refresh, crafted_add;
    for (int r = 0; r < pile_reps; ++r) {
      const auto [pr, pa] = pile_per_datagram(shape.plain, shape.n);
      const auto [cr, ca] = pile_per_datagram(shape.crafted, shape.n);
      plain_refresh.push_back(pr);
      plain_add.push_back(pa);
      crafted_refresh.push_back(cr);
      crafted_add.push_back(ca);
    }
    const double pr = median(plain_refresh), pa = median(plain_add), cr = median(crafted_refresh),
                 ca = median(crafted_add);
    std::printf("crafted to share a hash value: %d %s, %d repetitions\n", shape.n, shape.name, pile_reps);
    std::printf("  refreshing 20:  plain %8.2f us, crafted %8.2f us CPU; ratio %.2f (target <= 2)\n", pr * 1e6, cr * 1e6,
                cr / pr);
    std::printf("  adding one:     plain %8.2f us, crafted %8.2f us CPU; ratio %.2f (target <= 2)\n", pa * 1e6, ca * 1e6,
                ca / pa);
  }

  struct Stream {
    int known;
    std::chrono::milliseconds every;
    std::chrono::seconds after, span;
    const char* when;
  };
  for (const Stream st : {Stream{3000, 1000ms, 40s, 60s, "for a minute, 40 s into the browse"},
                          Stream{4000, 100ms, 40s, 60s, "for a minute, 40 s into the browse"},
                          Stream{3000, 1000ms, 2h, 1h, "for an hour, 2 h into the browse"},
                          Stream{4000, 100ms, 2h, 1h, "for an hour, 2 h into the browse"}}) {
    std::vector<double> cpu_ratio, byte_ratio;
    StreamCost last_short, last_ordinary;
    for (int r = 0; r < std::max(3, reps / 5); ++r) {
      last_short = ptr_stream(st.known, st.every, 1, st.after, st.span);
      last_ordinary = ptr_stream(st.known, st.every, 4500, st.after, st.span);
      cpu_ratio.push_back(last_short.cpu / last_ordinary.cpu);
      byte_ratio.push_back(static_cast<double>(last_short.bytes) / static_cast<double>(last_ordinary.bytes));
    }
    std::printf("fresh PTRs of TTL 1 against TTL 4500, one every %d ms beside %d known, %s, %zu repetitions\n",
                static_cast<int>(st.every.count()), st.known, st.when, cpu_ratio.size());
    std::printf("  bytes sent: %zu against %zu; ratio %.2f (target <= 3)\n", last_short.bytes, last_ordinary.bytes,
                median(byte_ratio));
    std::printf("  CPU: %.1f ms against %.1f ms; median ratio %.2f (target <= 3)\n", last_short.cpu * 1e3,
                last_ordinary.cpu * 1e3, median(cpu_ratio));
  }
  return 0;
}
