// The DNS-SD querier engine beside simulated responders that answer its questions, and peers that
// choose their records' TTLs and flags: its known-answer lists checked against an independent
// model of what it holds, what a peer's short TTLs make it send, and whether answering responders
// stay found.
#include "utils/dns_message.hpp"
#include "utils/mdns_querier.hpp"

#include <gtest/gtest.h>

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

  std::string host() const { return lower(instance.substr(0, instance.find('.'))) + ".local."; }
  std::vector<dns::Record> records_for(const dns::Question& q) const {
    std::vector<dns::Record> out;
    if (q.qtype == dns::type::PTR && lower(q.name) == lower(type)) out.push_back({type, ptr_ttl, false, dns::PtrData{instance}});
    if (!host_records) return out;
    if (q.qtype == dns::type::SRV && lower(q.name) == lower(instance))
      out.push_back({instance, host_ttl, true, dns::SrvData{0, 0, 5000, host()}});
    if (q.qtype == dns::type::TXT && lower(q.name) == lower(instance))
      out.push_back({instance, 4500, true, dns::TxtData{{"sn=1"}}});
    if (q.qtype == dns::type::A && lower(q.name) == lower(host()))
      out.push_back({host(), host_ttl, true, dns::AData{{10, 0, 0, 1}}});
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
  void feed(std::vector<dns::Record> records) {
    model.expire(clock.t);
    for (const auto& r : records)
      if (r.rtype() == dns::type::PTR) model.heard(r, clock.t);
    dns::Message m;
    m.flags = 0x8400;
    m.answers = std::move(records);
    auto wire = dns::encode(m);
    ASSERT_FALSE(wire.empty());
    q->on_datagram(wire, 5353, 2, "eth0");
    after_step();
  }
  void at(Ms when, std::function<void()> f) { events.emplace(t0 + when, std::move(f)); }

  void after_step() {
    for (auto& [type, r] : rx)
      while (auto e = r.try_recv()) {
        if (auto* x = std::get_if<ServiceRemoved>(&*e)) ++removed[lower(x->fullname)];
        if (auto* x = std::get_if<ServiceFound>(&*e)) ++found[lower(x->fullname)];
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
        for (auto& r : responders[i].records_for({responders[i].host(), dns::type::A, false})) answer.push_back(std::move(r));
      }
      events.emplace(now + responders[i].delay, [this, a = std::move(answer)] { feed(a); });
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

std::string fmt_cost(const Sim::Cost& c) {
  char buf[200];
  std::snprintf(buf, sizeof buf, "%8zu B %5zu dg %6zu rec | %3zu q %7zu KA %8zu B", c.bytes, c.datagrams, c.records,
                c.type_queries, c.known, c.list_bytes);
  return buf;
}


struct Flicker {
  int removed = 0;
  Ms gone{0};  // total time not found
  Ms longest{0};
};

// One answering responder whose PTR has `ttl`, beside `others` answering responders of TTL 4500
// (listed as known answers while fresh), all of the same type, over `length`.
Flicker short_ptr_liveness(std::uint32_t ttl, int others, Ms length) {
  Sim s;
  s.check_model = false;
  for (int i = 0; i < others; ++i) {
    Responder r;
    r.instance = inst_name("Known " + std::to_string(i));
    s.responders.push_back(r);
  }
  Responder cap;
  cap.instance = inst_name("Cap");
  cap.ptr_ttl = ttl;
  s.responders.push_back(cap);
  s.browse(kType);
  Flicker f;
  TimePoint lost{};  // when it was last removed, while not found again
  bool gone = false;
  const std::string key = lower(cap.instance);
  int seen_removed = 0;
  bool ever_found = false;
  auto back = [&] {
    const auto gap = std::chrono::duration_cast<Ms>(s.clock.t - lost);
    f.gone += gap;
    f.longest = std::max(f.longest, gap);
    gone = false;
  };
  for (Ms at = 500ms; at <= length; at += 500ms) {
    s.run_to(at);
    if (!ever_found && s.found[key] > 0) ever_found = true;
    if (s.removed[key] > seen_removed) {
      seen_removed = s.removed[key];
      if (!gone) lost = s.clock.t;
      gone = true;
    }
    if (gone && s.found[key] > seen_removed) back();
  }
  if (gone) back();
  f.removed = seen_removed;
  EXPECT_TRUE(ever_found);
  EXPECT_EQ(s.spins, 0u);
  return f;
}

// A mixed stream against the independent model: three browsed types with answering responders
// of ordinary and short TTLs, a peer's fresh and repeated PTRs of TTLs 1 to 10 and 4500,
// goodbyes, cache-flush PTRs, a type stopped and browsed again, a new interface. Every query's
// known answers must be the model's, each once, in a chain that starts with the questions and
// continues in TC-flagged datagrams; no datagram over 1452 bytes; no timer left due.
TEST(QuerierModel, KnownAnswersMatchAnIndependentModelUnderAMixedStream) {
  const std::vector<std::string> types{kType, "_other._tcp.local.", "_third-with-a-longer-name._udp.local."};
  Sim s({.cache_capacity = 16384, .channel_capacity = 1 << 20});
  constexpr int kResponders = 200;  // per type
  std::mt19937 rng(12345);
  for (std::size_t t = 0; t < types.size(); ++t)
    for (int i = 0; i < kResponders; ++i) {
      Responder r;
      r.type = types[t];
      r.instance = inst_name("Responder " + std::to_string(i), types[t]);
      r.ptr_ttl = i % 10 == 0 ? 120 : (i % 25 == 1 ? 20 : 4500);
      r.delay = Ms(20 + rng() % 100);
      r.answering = i % 40 != 7;  // a few that went away
      s.responders.push_back(r);
    }
  for (const auto& t : types) s.browse(t);
  int fresh = 0;
  for (Ms at = 500ms; at < 2h; at += Ms(50 + rng() % 900)) {
    s.at(at, [&s, &types, &fresh, &rng] {
      const auto& type = types[rng() % types.size()];
      std::vector<dns::Record> d;
      const int n = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < n; ++k) {
        const int kind = static_cast<int>(rng() % 10);
        std::uint32_t ttl = kind < 4 ? 1 + rng() % 10 : (kind < 7 ? 4500 : 0);
        if (kind == 6 && rng() % 8 == 0) ttl = 0xffffffff;  // the largest a peer can write
        std::string target = kind % 2 ? inst_name("Peer " + std::to_string(fresh++), type)
                                      : inst_name("Peer " + std::to_string(rng() % 50), type);
        if (kind == 9) target = inst_name("Responder " + std::to_string(rng() % kResponders), type);  // a spoofed goodbye
        d.push_back({type, ttl, kind == 8, dns::PtrData{target}});
      }
      s.feed(std::move(d));
    });
  }
  s.at(20min, [&] { s.stop(types[1]); });
  s.at(20min + 30s, [&] { s.browse(types[1]); });
  s.at(50min, [&] { s.q->restart_queries(); });
  s.at(70min, [&] { s.browse(types[2]); });  // a second browse of a browsed type
  s.run_to(2h);
  EXPECT_EQ(s.q->stats().cache_evictions, 0u);
  EXPECT_EQ(s.spins, 0u);
  for (const auto& f : s.faults) ADD_FAILURE() << f;
}

// One response from a peer: a PTR of the type with the cache-flush bit, which no responder sets
// on a shared record. The type's other PTRs belong to other responders and stay; otherwise all
// fifty would leave within a second, and come back only with the type's next query, up to an
// hour on.
TEST(QuerierModel, ACacheFlushPtrFromOnePeerRemovesNoOtherInstance) {
  Sim s;
  s.check_model = false;
  for (int i = 0; i < 50; ++i) {
    Responder r;
    r.instance = inst_name("Cap " + std::to_string(i));
    s.responders.push_back(r);
  }
  s.browse(kType);
  s.run_to(3h + 20min);
  s.feed({{kType, 4500, true, dns::PtrData{inst_name("Peer")}}});
  s.run_to(3h + 20min + 2s);
  std::size_t removed = 0;
  for (auto& [k, v] : s.removed) removed += v > 0;
  EXPECT_EQ(removed, 0u);
}

// Responders that answer every question of their type: one whose PTR has a TTL of its own,
// beside others of the usual 75 minutes, which the querier lists as known answers while fresh.
// The one nears the end of its TTL and asks for the type's question, which its list spaces by
// half a second per known answer: it gets it in time, and is never removed, while its type lists
// fewer than about twice its TTL in seconds (at 75 minutes, whatever the cache holds).
TEST(QuerierModel, AnAnsweringPtrOfAShortTtlStaysFoundBesideManyListedOnes) {
  struct Row {
    std::uint32_t ttl;
    int others;
    Ms length;
  };
  for (const Row row : {Row{10, 15, 10min}, Row{120, 200, 1h}, Row{4500, 3000, 4h}}) {
    SCOPED_TRACE("TTL " + std::to_string(row.ttl) + " beside " + std::to_string(row.others));
    const auto f = short_ptr_liveness(row.ttl, row.others, row.length);
    EXPECT_EQ(f.removed, 0) << "gone " << f.gone.count() / 1000 << " s in all, " << f.longest.count() / 1000
                            << " s at most";
  }
}

// A cache larger than the default, and a peer that keeps six thousand instances of the type
// fresh (announcing them again every half hour): each question of the type lists them all, and
// its refreshes wait for as long as such a list allows, but never so long that an answering
// responder of the usual 75 minutes, joining at any point of that cycle, goes unasked for the
// second half of its TTL and is removed.
TEST(QuerierModel, AnAnsweringPtrOfTheUsualTtlStaysFoundBesideALargeCachesList) {
  std::vector<std::vector<dns::Record>> announcements;
  for (int i = 0; i < 6000; i += 20) {
    std::vector<dns::Record> d;
    for (int k = i; k < i + 20; ++k) {
      const std::string inst = inst_name("Fake " + std::to_string(k));
      d.push_back({kType, 4500, false, dns::PtrData{inst}});
      d.push_back({inst, 4500, true, dns::SrvData{0, 0, 5000, "fakes.local."}});
      d.push_back({inst, 4500, true, dns::TxtData{{"sn=" + std::to_string(k)}}});
    }
    if (i == 0) d.push_back({"fakes.local.", 4500, true, dns::AData{{10, 0, 0, 9}}});
    announcements.push_back(std::move(d));
  }
  for (Ms joins : {Ms(1000s), Ms(2500s), Ms(6000s)}) {
    SCOPED_TRACE("joining at " + std::to_string(joins.count() / 1000) + " s");
    Sim s({.cache_capacity = 32768, .channel_capacity = 1 << 20});
    s.check_model = false;
    s.browse(kType);
    const Ms end = joins + 80min;  // past the end of its first TTL
    for (Ms at = 5s; at < end; at += 30min)
      s.at(at, [&s, &announcements] {
        for (const auto& d : announcements) s.feed(d);
      });
    Responder cap;
    cap.instance = inst_name("Cap");
    s.at(joins, [&s, cap] {
      s.responders.push_back(cap);
      s.feed({{cap.type, cap.ptr_ttl, false, dns::PtrData{cap.instance}}});
    });
    s.run_to(end);
    EXPECT_EQ(s.q->stats().cache_evictions, 0u);
    EXPECT_EQ(s.found[lower(cap.instance)], 1);
    EXPECT_EQ(s.removed[lower(cap.instance)], 0);
  }
}

// The records of one name and type nearing the end of their TTL together, unanswered: a cap that
// went away with two IPv6 addresses, a peer announcing a hundred addresses of a short TTL. Each
// try asks the host's question once (four in all), not each record at its own jitter (8 questions
// for the two, 80 for the hundred, several within a few milliseconds).
TEST(QuerierModel, ARecordSetNearingItsEndAsksItsQuestionOncePerTry) {
  struct Row {
    const char* what;
    int addresses;
    std::uint32_t ttl;
    bool v6;
  };
  for (const Row row : {Row{"two AAAA of TTL 120", 2, 120, true}, Row{"a hundred A of TTL 10", 100, 10, false}}) {
    SCOPED_TRACE(row.what);
    Sim s;
    s.browse(kType);
    const std::string inst = inst_name("Cap"), host = "cap.local.";
    std::vector<dns::Record> d{{kType, 4500, false, dns::PtrData{inst}},
                               {inst, 4500, true, dns::SrvData{0, 0, 5000, host}},
                               {inst, 4500, true, dns::TxtData{{"sn=1"}}}};
    for (int i = 0; i < row.addresses; ++i) {
      const auto b = static_cast<std::uint8_t>(i + 1);
      if (row.v6) d.push_back({host, row.ttl, true, dns::AaaaData{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, b}}});
      else d.push_back({host, row.ttl, true, dns::AData{{10, 0, 0, b}}});
    }
    s.at(200ms, [&s, d] { s.feed(d); });
    s.run_to(std::chrono::seconds(row.ttl));  // until just before they expire (and are followed up)
    const std::string asked = host + "/" + std::to_string(row.v6 ? dns::type::AAAA : dns::type::A);
    std::size_t count = 0;
    for (const auto& x : s.net.sent)
      for (const auto& qq : x.message.questions) count += lower(qq.name) + "/" + std::to_string(qq.qtype) == asked;
    EXPECT_LE(count, 4u);
  }
}

// A peer's datagrams, each announcing a fresh complete instance (PTR, SRV, TXT, A) with TTL 1,
// against the same datagrams at the usual TTLs (4500, 120), over a minute: early with a few known
// instances, and hours in with three thousand, ten datagrams a second. Each short-lived SRV, TXT
// and A nears the end of its TTL within its second; its name's question goes at most once a
// second, so it costs at most one question, not one at each of 80, 85, 90 and 95 % of that second
// in a datagram of its own, the same question again within 30 ms.
TEST(QuerierModel, ShortTtlsOfCompleteInstancesAskEachQuestionAtMostOnceASecond) {
  struct Row {
    int known;
    Ms every, start;
  };
  for (const Row row : {Row{10, 1000ms, 40s}, Row{3000, 100ms, 90min}}) {
    SCOPED_TRACE(std::to_string(row.known) + " known, every " + std::to_string(row.every.count()) + " ms");
    Ms closest{};
    std::size_t peer_records = 0;
    auto run = [&](bool short_ttl) {
      Sim s;
      s.check_model = false;
      for (int i = 0; i < row.known; ++i) {
        Responder r;
        r.instance = inst_name("Known " + std::to_string(i));
        s.responders.push_back(r);
      }
      s.browse(kType);
      int n = 0;
      for (Ms at = row.start; at < row.start + 60s; at += row.every)
        s.at(at, [&s, &n, short_ttl] {
          const std::string inst = inst_name("Peer " + std::to_string(n)), host = "peer-" + std::to_string(n) + ".local.";
          const auto k = static_cast<std::uint8_t>(n++);
          const std::uint32_t ttl = short_ttl ? 1 : 4500, host_ttl = short_ttl ? 1 : 120;
          s.feed({{kType, ttl, false, dns::PtrData{inst}},
                  {inst, host_ttl, true, dns::SrvData{0, 0, 5000, host}},
                  {inst, ttl, true, dns::TxtData{{"sn=1"}}},
                  {host, host_ttl, true, dns::AData{{10, 1, 0, k}}}});
        });
      s.run_to(row.start + 60s);
      peer_records = 4 * static_cast<std::size_t>(n);
      if (short_ttl) closest = s.closest_repeat(row.start, row.start + 60s);
      return s.cost(row.start, row.start + 60s);
    };
    const auto ordinary = run(false), short_lived = run(true);
    const std::size_t questions = short_lived.records - short_lived.known;
    EXPECT_LE(questions, ordinary.records - ordinary.known + peer_records)
        << "TTL 1: " << fmt_cost(short_lived) << "; usual: " << fmt_cost(ordinary);
    EXPECT_GE(closest, 1s);
  }
}

}  // namespace
