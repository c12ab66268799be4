// The DNS-SD querier engine beside simulated responders that answer its questions, and peers
// that choose their records' TTLs and flags, on a manual clock: shared by the suites that
// check the engine against them.
#pragma once

#include "utils/dns_message.hpp"
#include "utils/mdns_querier.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>

namespace {
using namespace std::chrono_literals;
using namespace vx_dodo_sdk::utils::mdns_querier;
namespace dns = vx_dodo_sdk::utils::dns;
using Ms = std::chrono::milliseconds;

constexpr const char* kType = "_veltaro-eeg._tcp.local.";
constexpr std::size_t kMaxDatagram = 1452;

std::string lower(std::string s) { return dns::name_key(s); }
std::string inst_name(const std::string& label, const std::string& type = kType) { return label + "." + type; }

struct ManualClock final : TimeSource {
  TimePoint t = TimePoint{} + 1000h;
  TimePoint now() override { return t; }
};

struct Sent {
  TimePoint at;
  std::size_t chain = 0;  // the on_timer call that sent it
  dns::Message message;
  std::size_t size = 0;
};

struct Transport_ final : Transport {
  ManualClock* clock = nullptr;
  std::size_t chain = 0;
  std::vector<Sent> sent;
  void send(std::vector<std::uint8_t> datagram) override {
    auto m = dns::parse(datagram);
    ASSERT_TRUE(m);
    sent.push_back({clock->t, chain, std::move(*m), datagram.size()});
  }
};

// A legitimate responder: one instance, its PTR under a type and optionally its SRV, TXT and host
// address, answering the querier's questions after a fixed delay unless the querier listed the
// record with at least half its TTL (the responder's side of known-answer suppression).
struct Responder {
  std::string type = kType;
  std::string instance;
  std::uint32_t ptr_ttl = 4500;
  bool host_records = false;
  std::uint32_t host_ttl = 120;
  Ms delay = 60ms;
  bool answering = true;
  std::uint32_t txt_ttl = 4500;
  std::array<std::uint8_t, 4> addr{10, 0, 0, 1};
  bool flush = true;  // the cache-flush bit on its SRV, TXT and addresses
  bool has_txt = true;
  // Link-local IPv6 addresses of its host, answered on each of its interfaces.
  std::vector<std::array<std::uint8_t, 16>> link_local;
  std::vector<std::uint32_t> ifaces{2};
  // Multicasts a record on an interface no sooner than a second after it last did there: an
  // answer due sooner waits until then.
  bool rate_limited = false;
  std::map<std::string, TimePoint> last_multicast;  // "name|type|iface"

  std::string host() const { return lower(instance.substr(0, instance.find('.'))) + ".local."; }
  std::vector<dns::Record> records_for(const dns::Question& q) const {
    std::vector<dns::Record> out;
    if (q.qtype == dns::type::PTR && lower(q.name) == lower(type)) out.push_back({type, ptr_ttl, false, dns::PtrData{instance}});
    if (!host_records) return out;
    if (q.qtype == dns::type::SRV && lower(q.name) == lower(instance))
      out.push_back({instance, host_ttl, flush, dns::SrvData{0, 0, 5000, host()}});
    if (has_txt && q.qtype == dns::type::TXT && lower(q.name) == lower(instance))
      out.push_back({instance, txt_ttl, flush, dns::TxtData{{"sn=1"}}});
    if (q.qtype == dns::type::A && lower(q.name) == lower(host()))
      out.push_back({host(), host_ttl, flush, dns::AData{addr}});
    if (q.qtype == dns::type::AAAA && lower(q.name) == lower(host()))
      for (const auto& a : link_local) out.push_back({host(), host_ttl, flush, dns::AaaaData{a}});
    return out;
  }
};

// What the querier should hold of each browsed type's PTR records, kept from the datagrams fed to
// it: the known answers a query must carry are computed from this, not from the engine.
struct PtrModel {
  struct Entry {
    TimePoint heard;
    std::uint32_t ttl = 0;
    TimePoint expires;
    bool goodbye = false;
  };
  std::map<std::string, std::map<std::string, Entry>> by_type;  // lower-case type, target
  std::set<std::string> browsed;

  void expire(TimePoint now) {
    for (auto& [t, set] : by_type)
      std::erase_if(set, [&](const auto& kv) { return kv.second.expires <= now; });
  }
  void heard(const dns::Record& r, TimePoint now) {
    const std::string type = lower(r.name);
    if (!browsed.count(type)) return;
    auto& set = by_type[type];
    const std::string target = lower(std::get<dns::PtrData>(r.data).target);
    // The cache-flush bit says nothing of a shared PTR's other owners.
    auto it = set.find(target);
    if (r.ttl == 0) {
      if (it != set.end()) {
        it->second.goodbye = true;
        it->second.expires = std::min(it->second.expires, now + 1s);
      }
      return;
    }
    set[target] = {now, r.ttl, now + std::chrono::seconds(r.ttl), false};
  }
  // "target ttl" strings of the known answers a question for `type` must carry at `now`.
  std::multiset<std::string> known(const std::string& type, TimePoint now) const {
    std::multiset<std::string> out;
    auto it = by_type.find(type);
    if (it == by_type.end()) return out;
    for (const auto& [k, e] : it->second) {
      if (e.goodbye || e.expires <= now) continue;
      const auto left = e.expires - now;
      if (left * 2 <= std::chrono::seconds(e.ttl)) continue;
      out.insert(k + " " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(left).count()));
    }
    return out;
  }
};

struct Sim {
  ManualClock clock;
  Transport_ net;
  std::shared_ptr<Querier> q;
  TimePoint t0;
  std::multimap<TimePoint, std::function<void()>> events;  // peers' datagrams, answers
  std::vector<Responder> responders;
  PtrModel model;
  bool check_model = true;
  std::vector<std::string> faults;
  std::size_t spins = 0;  // on_timer calls that left work due at the time they ran
  std::map<std::string, BrowseReceiver> rx;
  std::map<std::string, int> removed, found;  // by lower-case full name
  // The address counts of each resolution told, by lower-case full name.
  std::map<std::string, std::vector<std::size_t>> resolutions;
  // Names whose records are watched: a record of one of them heard again at or after the end of
  // its TTL lapsed in between (the querier held it no longer).
  std::set<std::string> watched;
  std::map<std::string, TimePoint> live_until;  // "name|type|rdata|iface"
  std::vector<std::string> lapses;
  std::function<bool(const dns::Record&)> watch_only;  // of the watched names' records, these
  // Whether an answer datagram of a responder on an interface is lost.
  std::function<bool(std::size_t responder, std::uint32_t iface)> lose;

  explicit Sim(Querier::Options o = {}) {
    net.clock = &clock;
    o.seed = 7;
    q = Querier::create(net, clock, o);
    t0 = clock.t;
  }
  Ms elapsed() const { return std::chrono::duration_cast<Ms>(clock.t - t0); }

  void browse(const std::string& type) {
    auto r = q->browse(type);
    ASSERT_TRUE(r);
    rx.insert_or_assign(lower(type), std::move(*r));
    model.browsed.insert(lower(type));
    after_step();
  }
  void stop(const std::string& type) {
    q->stop_browse(type);
    rx.erase(lower(type));
    model.browsed.erase(lower(type));
    after_step();
  }
  // A response datagram from a peer on the link.
  void feed(std::vector<dns::Record> records, std::uint32_t iface = 2) {
    model.expire(clock.t);
    for (const auto& r : records) {
      if (r.rtype() == dns::type::PTR) model.heard(r, clock.t);
      if (!watched.count(lower(r.name)) || (watch_only && !watch_only(r))) continue;
      dns::Message one;
      one.flags = 0x8400;
      one.answers.push_back(r);
      one.answers.back().ttl = 1;
      one.answers.back().cache_flush = false;
      auto bytes = dns::encode(one);
      const std::string k = lower(r.name) + "|" + std::string(bytes.begin(), bytes.end()) + "|" + std::to_string(iface);
      auto it = live_until.find(k);
      if (it != live_until.end() && clock.t >= it->second && lapses.size() < 50)
        lapses.push_back(std::to_string(elapsed().count()) + " ms: " + lower(r.name) + " type " +
                         std::to_string(r.rtype()) + " on " + std::to_string(iface) + " lapsed " +
                         std::to_string(std::chrono::duration_cast<Ms>(clock.t - it->second).count()) + " ms before");
      if (r.ttl == 0) live_until.erase(k);
      else live_until[k] = clock.t + std::chrono::seconds(r.ttl);
    }
    dns::Message m;
    m.flags = 0x8400;
    m.answers = std::move(records);
    auto wire = dns::encode(m);
    ASSERT_FALSE(wire.empty());
    q->on_datagram(wire, 5353, iface, "eth" + std::to_string(iface - 2));
    after_step();
  }
  void at(Ms when, std::function<void()> f) { events.emplace(t0 + when, std::move(f)); }

  void after_step() {
    for (auto& [type, r] : rx)
      while (auto e = r.try_recv()) {
        if (auto* x = std::get_if<ServiceRemoved>(&*e)) ++removed[lower(x->fullname)];
        if (auto* x = std::get_if<ServiceFound>(&*e)) ++found[lower(x->fullname)];
        if (auto* x = std::get_if<ServiceResolved>(&*e))
          resolutions[lower(x->service.fullname)].push_back(x->service.addresses.size());
      }
  }

  // The datagrams of one on_timer call: their shape, their known answers against the model, and
  // the responders' answers.
  void on_chain(std::size_t from) {
    if (from == net.sent.size()) return;
    const TimePoint now = clock.t;
    std::vector<const Sent*> chain;
    for (std::size_t i = from; i < net.sent.size(); ++i) chain.push_back(&net.sent[i]);
    auto fault = [&](std::string what) {
      if (faults.size() < 20) faults.push_back(std::to_string(elapsed().count()) + " ms: " + what);
    };
    std::set<std::string> ptr_types;
    std::size_t ptr_question_at = chain.size(), last_with_answers = 0;
    bool any_answers = false;
    std::multiset<std::string> listed;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const auto& m = chain[i]->message;
      if (chain[i]->size > kMaxDatagram) fault("datagram of " + std::to_string(chain[i]->size) + " bytes");
      if (m.is_response()) fault("a response");
      for (const auto& qq : m.questions)
        if (qq.qtype == dns::type::PTR) {
          ptr_types.insert(lower(qq.name));
          if (ptr_question_at == chain.size()) ptr_question_at = i;
          if (i != 0) fault("a PTR question in datagram " + std::to_string(i) + " of its query");
        }
      if (!m.answers.empty()) {
        if (any_answers && last_with_answers + 1 != i) fault("known answers resume after a datagram without");
        any_answers = true;
        last_with_answers = i;
      }
      for (const auto& r : m.answers) {
        if (r.cache_flush) fault("a known answer with the cache-flush bit");
        if (r.rtype() != dns::type::PTR) {
          fault("a known answer that is no PTR");
          continue;
        }
        listed.insert(lower(std::get<dns::PtrData>(r.data).target) + " " + std::to_string(r.ttl));
      }
    }
    if (any_answers) {
      for (std::size_t i = 0; i <= last_with_answers; ++i) {
        const bool tc = chain[i]->message.flags & dns::kFlagTruncated;
        if (i < last_with_answers && !tc) fault("a known-answer datagram before the last lacks TC");
        if (i == last_with_answers && tc) fault("the last known-answer datagram is flagged TC");
      }
      if (ptr_question_at != 0) fault("known answers without the PTR question in the first datagram");
    }
    for (std::size_t i = last_with_answers + 1; i < chain.size(); ++i)
      if (chain[i]->message.flags & dns::kFlagTruncated) fault("a datagram of questions alone flagged TC");
    if (check_model) {
      std::multiset<std::string> expected;
      if (!ptr_types.empty()) model.expire(now);
      for (const auto& t : ptr_types)
        for (const auto& k : model.known(t, now)) expected.insert(k);
      if (expected != listed) {
        std::size_t missing = 0, extra = 0;
        for (const auto& k : expected)
          if (listed.count(k) < expected.count(k)) ++missing;
        for (const auto& k : listed)
          if (expected.count(k) < listed.count(k)) ++extra;
        std::string sample;
        for (const auto& k : listed)
          if (!expected.count(k)) {
            sample = " e.g. listed " + k;
            break;
          }
        for (const auto& k : expected)
          if (sample.empty() && !listed.count(k)) sample = " e.g. missing " + k;
        fault("known answers differ from the model: " + std::to_string(missing) + " missing, " + std::to_string(extra) +
              " extra of " + std::to_string(expected.size()) + sample);
      }
    }
    // Responders: every question of the query, its known answers from the whole chain.
    std::map<std::string, std::uint32_t> known_ttl;  // "type|target" -> listed ttl
    for (const auto* s : chain)
      for (const auto& r : s->message.answers)
        if (r.rtype() == dns::type::PTR)
          known_ttl[lower(r.name) + "|" + lower(std::get<dns::PtrData>(r.data).target)] = r.ttl;
    std::map<std::size_t, std::vector<dns::Record>> answers;  // by responder
    if (index_size != responders.size()) {
      index.clear();
      for (std::size_t i = 0; i < responders.size(); ++i) {
        index[lower(responders[i].type)].push_back(i);
        index[lower(responders[i].instance)].push_back(i);
        index[lower(responders[i].host())].push_back(i);
      }
      index_size = responders.size();
    }
    for (const auto* s : chain)
      for (const auto& qq : s->message.questions) {
        auto it = index.find(lower(qq.name));
        if (it == index.end()) continue;
        for (std::size_t i : it->second) {
          const auto& resp = responders[i];
          if (!resp.answering) continue;
          for (auto& r : resp.records_for(qq)) {
            if (r.rtype() == dns::type::PTR) {
              auto k = known_ttl.find(lower(resp.type) + "|" + lower(resp.instance));
              if (k != known_ttl.end() && k->second * 2 >= resp.ptr_ttl) continue;
            }
            answers[i].push_back(std::move(r));
          }
        }
      }
    for (auto& [i, answer] : answers) {
      if (responders[i].host_records && answer.size() == 1 && answer[0].rtype() == dns::type::PTR) {
        // A PTR answer carries the instance's other records along, as responders do.
        for (std::uint16_t t : {dns::type::SRV, dns::type::TXT})
          for (auto& r : responders[i].records_for({responders[i].instance, t, false})) answer.push_back(std::move(r));
        for (std::uint16_t t : {dns::type::A, dns::type::AAAA})
          for (auto& r : responders[i].records_for({responders[i].host(), t, false})) answer.push_back(std::move(r));
      }
      auto& resp = responders[i];
      for (std::uint32_t iface : resp.ifaces) {
        // A record already on its way is not sent twice; one sent within the last second waits.
        std::map<TimePoint, std::vector<dns::Record>> by_time;
        for (const auto& r : answer) {
          TimePoint when = now + resp.delay;
          if (resp.rate_limited) {
            auto& last = resp.last_multicast[lower(r.name) + "|" + std::to_string(r.rtype()) + "|" + std::to_string(iface)];
            if (last > now) continue;
            if (last != TimePoint{}) when = std::max(when, last + 1s);
            last = when;
          }
          by_time[when].push_back(r);
        }
        for (auto& [when, records] : by_time) {
          if (lose && lose(i, iface)) continue;
          events.emplace(when, [this, a = std::move(records), iface] { feed(a, iface); });
        }
      }
    }
  }
  std::map<std::string, std::vector<std::size_t>> index;
  std::size_t index_size = 0;

  // Runs the engine's timers and the scheduled datagrams up to t0 + d.
  void run_to(Ms d) {
    const TimePoint target = t0 + d;
    for (;;) {
      auto dl = q->next_deadline();
      const bool has_event = !events.empty() && events.begin()->first <= target;
      const bool has_timer = dl && *dl <= target;
      if (!has_event && !has_timer) break;
      if (has_event && (!has_timer || events.begin()->first <= *dl)) {
        auto node = events.extract(events.begin());
        clock.t = std::max(clock.t, node.key());
        node.mapped()();
        continue;
      }
      clock.t = std::max(clock.t, *dl);
      const std::size_t from = net.sent.size();
      ++net.chain;
      q->on_timer();
      after_step();
      on_chain(from);
      if (auto again = q->next_deadline(); again && *again <= clock.t) {
        if (++spins > 100000) {
          faults.push_back("spinning: the deadline stays due at " + std::to_string(elapsed().count()) + " ms");
          return;
        }
      }
    }
    clock.t = std::max(clock.t, target);
  }

  struct Cost {
    std::size_t bytes = 0, datagrams = 0, records = 0, known = 0;
    std::size_t type_queries = 0, list_bytes = 0;  // queries with a PTR question, their bytes
  };
  Cost cost(Ms from, Ms to) const {
    Cost c;
    std::set<std::size_t> typed;
    for (const auto& s : net.sent)
      for (const auto& qq : s.message.questions)
        if (qq.qtype == dns::type::PTR) typed.insert(s.chain);
    std::set<std::size_t> counted;
    for (const auto& s : net.sent)
      if (s.at >= t0 + from && s.at < t0 + to) {
        if (typed.count(s.chain)) {
          c.list_bytes += s.size;
          if (counted.insert(s.chain).second) ++c.type_queries;
        }
        c.bytes += s.size;
        ++c.datagrams;
        c.records += s.message.questions.size() + s.message.answers.size();
        c.known += s.message.answers.size();
      }
    return c;
  }
  // The least time between two questions of one name and type, over [from, to).
  Ms closest_repeat(Ms from, Ms to) const {
    std::map<std::string, TimePoint> last;
    Ms closest = 24h;
    for (const auto& s : net.sent) {
      if (s.at < t0 + from || s.at >= t0 + to) continue;
      std::set<std::string> here;
      for (const auto& qq : s.message.questions) here.insert(lower(qq.name) + "/" + std::to_string(qq.qtype));
      for (const auto& k : here) {
        auto it = last.find(k);
        if (it != last.end() && it->second != s.at)
          closest = std::min(closest, std::chrono::duration_cast<Ms>(s.at - it->second));
        last[k] = s.at;
      }
    }
    return closest;
  }
};

[[maybe_unused]] std::string fmt_cost(const Sim::Cost& c) {
  char buf[200];
  std::snprintf(buf, sizeof buf, "%8zu B %5zu dg %6zu rec | %3zu q %7zu KA %8zu B", c.bytes, c.datagrams, c.records,
                c.type_queries, c.known, c.list_bytes);
  return buf;
}


}  // namespace
