// The DNS-SD querier engine beside simulated responders that answer its questions, and peers that
// choose their records' TTLs and flags: its known-answer lists checked against an independent
// model of what it holds, what a peer's short TTLs make it send, and whether answering responders
// stay found.
#include "mdns_querier_sim.hpp"

namespace {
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
