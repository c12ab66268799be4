// CPU time the discovery engine spends on one received datagram that announces a fresh instance
// of the cap's type (PTR, SRV, TXT and A in one response), with 20 and with 1,000 instances of
// the type already known. The engine runs as the daemon drives it: the datagram, then every
// timer that fell due, then the browse's reader takes the events. Each repetition starts from a
// fresh engine that has learnt its known instances beforehand (untimed); the clock advances
// 0.2 ms per datagram, as at 5,000 datagrams a second. Prints the median time per datagram at
// both sizes and their ratio (1,000 / 20); the target is at most 2.
//
// Usage: mdns_querier_bench [repetitions]
#include "utils/dns_message.hpp"
#include "utils/mdns_querier.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
  std::size_t sent = 0;
  void send(std::vector<std::uint8_t>) override { ++sent; }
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

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 15;
  std::vector<double> small, large;
  for (int r = 0; r < reps; ++r) {  // interleaved, so that a busy spell weighs on both
    small.push_back(per_datagram(20));
    large.push_back(per_datagram(1000));
  }
  const double s = median(small), l = median(large);
  std::printf("datagram announcing a fresh instance, %d per repetition, %d repetitions\n", kFresh, reps);
  std::printf("  20 instances known:    median %8.1f us CPU per datagram (min %.1f)\n", s * 1e6,
              *std::min_element(small.begin(), small.end()) * 1e6);
  std::printf("  1000 instances known:  median %8.1f us CPU per datagram (min %.1f)\n", l * 1e6,
              *std::min_element(large.begin(), large.end()) * 1e6);
  std::printf("ratio 1000 / 20: %.2f (target <= 2)\n", l / s);
  return 0;
}
