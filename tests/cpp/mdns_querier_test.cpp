// The DNS-SD querier engine on an in-memory transport and a manual clock: query timing and
// known answers, follow-ups, resolution, goodbyes and expiry, bounds, stop and cancel.
#include "async/runtime.hpp"
#include "support/mdns_colliding_records.hpp"
#include "utils/dns_message.hpp"
#include "utils/logging.hpp"
#include "utils/mdns_querier.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

namespace {
using namespace std::chrono_literals;
using namespace vx_dodo_sdk;
using namespace vx_dodo_sdk::utils::mdns_querier;
namespace dns = vx_dodo_sdk::utils::dns;

constexpr const char* kType = "_veltaro-eeg._tcp.local.";
constexpr const char* kInst = "Cap A._veltaro-eeg._tcp.local.";
constexpr const char* kHost = "cap-a.local.";

struct ManualClock final : TimeSource {
  TimePoint t = TimePoint{} + 1000h;
  TimePoint now() override { return t; }
};

struct Sent {
  TimePoint at;
  dns::Message message;
  std::size_t size = 0;
};

struct MemoryTransport final : Transport {
  explicit MemoryTransport(ManualClock& c) : clock(c) {}
  ManualClock& clock;
  std::vector<Sent> sent;
  void send(std::vector<std::uint8_t> datagram) override {
    auto m = dns::parse(datagram);
    ASSERT_TRUE(m) << "the querier sent a datagram it cannot parse";
    sent.push_back({clock.t, std::move(*m), datagram.size()});
  }
};

struct Fixture : ::testing::Test {
  ManualClock clock;
  MemoryTransport net{clock};
  TimePoint t0 = clock.t;
  std::shared_ptr<Querier> q = make({});

  std::shared_ptr<Querier> make(Querier::Options o) {
    o.seed = 7;
    return Querier::create(net, clock, o);
  }
  // Runs the engine's timers up to t0 + d.
  void run_until(std::chrono::milliseconds d) {
    const TimePoint target = t0 + d;
    for (;;) {
      auto dl = q->next_deadline();
      if (!dl || *dl > target) break;
      clock.t = std::max(clock.t, *dl);
      q->on_timer();
    }
    clock.t = target;
  }
  void answer(std::vector<dns::Record> records, std::uint16_t port = 5353, std::uint32_t iface = 2,
              std::string_view name = "eth0") {
    dns::Message m;
    m.flags = 0x8400;
    m.answers = std::move(records);
    auto wire = dns::encode(m);
    q->on_datagram(wire, port, iface, name);
  }
  static dns::Record ptr(std::uint32_t ttl = 4500, std::string inst = kInst) {
    return {kType, ttl, false, dns::PtrData{inst}};
  }
  static dns::Record srv(std::uint16_t port = 5000, std::uint32_t ttl = 120) {
    return {kInst, ttl, true, dns::SrvData{0, 0, port, kHost}};
  }
  static dns::Record txt(std::vector<std::string> s, std::uint32_t ttl = 4500) {
    return {kInst, ttl, true, dns::TxtData{std::move(s)}};
  }
  static dns::Record a(std::array<std::uint8_t, 4> addr, std::uint32_t ttl = 120) {
    return {kHost, ttl, true, dns::AData{addr}};
  }
  static dns::Record aaaa(const char* text, std::uint32_t ttl = 120) {
    return {kHost, ttl, false, dns::AaaaData{asio::ip::make_address_v6(text).to_bytes()}};
  }
  static std::vector<Event> drain(BrowseReceiver& rx) {
    std::vector<Event> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  static std::vector<std::string> kinds(const std::vector<Event>& events) {
    static const char* names[] = {"started", "found", "resolved", "removed", "stopped"};
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(names[e.index()]);
    return out;
  }
  static const ResolvedService& resolved(const Event& e) { return std::get<ServiceResolved>(e).service; }
  // Questions sent in [from, to) as "name/type" strings.
  std::vector<std::string> questions(std::chrono::milliseconds from, std::chrono::milliseconds to) {
    std::vector<std::string> out;
    for (const auto& s : net.sent)
      if (s.at >= t0 + from && s.at < t0 + to)
        for (const auto& qq : s.message.questions) out.push_back(qq.name + "/" + std::to_string(qq.qtype));
    return out;
  }
};

using Querier_ = Fixture;

TEST_F(Querier_, QueriesBackOffFromTheFirstAndCarryFreshKnownAnswers) {
  auto rx = q->browse(kType);
  ASSERT_TRUE(rx);
  run_until(200ms);
  ASSERT_EQ(net.sent.size(), 1u);
  const auto first = std::chrono::duration_cast<std::chrono::milliseconds>(net.sent[0].at - t0);
  EXPECT_GE(first, 20ms);
  EXPECT_LE(first, 120ms);
  const auto& m0 = net.sent[0].message;
  EXPECT_FALSE(m0.is_response());
  ASSERT_EQ(m0.questions.size(), 1u);
  EXPECT_EQ(m0.questions[0].name, kType);
  EXPECT_EQ(m0.questions[0].qtype, dns::type::PTR);
  EXPECT_FALSE(m0.questions[0].unicast_response);  // QM
  EXPECT_TRUE(m0.answers.empty());

  // A PTR with a 10 s TTL: known while more than half of it is left.
  answer({ptr(10, "Other._veltaro-eeg._tcp.local."), ptr(4500)});
  run_until(first + 8000ms);
  std::vector<std::chrono::milliseconds> gaps;
  std::vector<std::size_t> known;
  for (std::size_t i = 1; i < net.sent.size(); ++i) {
    const auto& m = net.sent[i].message;
    if (m.questions.empty() || m.questions[0].qtype != dns::type::PTR || m.questions[0].name != kType) continue;
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(net.sent[i].at - net.sent[0].at));
    known.push_back(m.answers.size());
  }
  // Queries at +1 s, +3 s, +7 s after the first; the refresh of the short PTR at 80 %+ may add
  // questions but never a query of its own at those times.
  ASSERT_GE(gaps.size(), 3u);
  EXPECT_EQ(gaps[0], 1000ms);
  EXPECT_EQ(gaps[1], 3000ms);
  EXPECT_EQ(gaps[2], 7000ms);
  EXPECT_EQ(known[0], 2u);  // both fresh
  EXPECT_EQ(known[2], 1u);  // the 10 s one is past half its life at +7 s
  for (const auto& s : net.sent)
    for (const auto& r : s.message.answers) EXPECT_FALSE(r.cache_flush);
}

// The ordinary case: PTRs of the usual 75-minute TTL, heard at different times. Two that were heard
// first near the end of their TTL together, long after the type's schedule has backed off, and ask
// for the type's question again at 80, 85, 90 and 95 % of it: one question for each of those times
// (the one that asks second finds the other's question gone since its last try), each listing the
// PTRs heard later, which have more than half their TTL left, as the scheduled query does, and
// neither ageing one.
TEST_F(Querier_, APtrRefreshQuestionCarriesTheKnownAnswersOfItsType) {
  const std::string ageing = "Ageing._veltaro-eeg._tcp.local.", fresh = "Fresh._veltaro-eeg._tcp.local.",
                    later = "Later._veltaro-eeg._tcp.local.";
  auto rx = q->browse(kType);
  run_until(200ms);  // past the first query
  answer({ptr(4500, ageing), ptr(4500, kInst)});
  run_until(2500s);
  answer({ptr(4500, fresh)});
  run_until(3000s);
  answer({ptr(4500, later)});
  run_until(4500s);
  std::vector<TimePoint> refreshes;
  for (const auto& s : net.sent) {
    if (s.at < t0 + 3600s) continue;  // from 80 % of the first two PTRs' TTL
    const auto& m = s.message;
    if (m.questions.empty() || m.questions[0].name != kType || m.questions[0].qtype != dns::type::PTR) continue;
    refreshes.push_back(s.at);
    std::set<std::string> known;
    for (const auto& r : m.answers) known.insert(std::get<dns::PtrData>(r.data).target);
    EXPECT_EQ(known, (std::set<std::string>{fresh, later})) << "at " << (s.at - t0) / 1s << " s";
  }
  ASSERT_EQ(refreshes.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto at = refreshes[i] - t0 - 200ms;  // since the two were heard
    EXPECT_GE(at, 4500s * (80 + 5 * static_cast<int>(i)) / 100) << i;
    EXPECT_LE(at, 4500s * (82 + 5 * static_cast<int>(i)) / 100 + 1s) << i;
  }
}

// The type's question falling due with a thousand other questions, as when the timer fires late:
// the follow-ups of incomplete instances, or the refreshes of complete ones' SRV and TXT records.
// The questions fill several datagrams, and the type's question must still go with the first,
// ahead of its known answers, not after them in a datagram of questions alone.
TEST_F(Querier_, APtrQuestionDueBesideManyOthersLeadsItsKnownAnswers) {
  constexpr int kMany = 1000;
  auto instance = [](int i) { return "Cap " + std::to_string(i) + "._veltaro-eeg._tcp.local."; };
  const std::vector<std::pair<const char*, std::function<std::vector<dns::Record>(int)>>> rows{
      {"follow-ups", [&](int i) { return std::vector<dns::Record>{ptr(4500, instance(i))}; }},
      {"refreshes",
       [&](int i) {
         return std::vector<dns::Record>{ptr(4500, instance(i)),
                                         {instance(i), 18, true, dns::SrvData{0, 0, 5000, "gw.local."}},
                                         {instance(i), 18, true, dns::TxtData{{"sn=" + std::to_string(i)}}}};
       }},
  };
  for (const auto& [name, records] : rows) {
    SCOPED_TRACE(name);
    q = make({.cache_capacity = 8192});
    t0 = clock.t;
    net.sent.clear();
    auto rx = q->browse(kType);
    run_until(150ms);
    std::vector<dns::Record> many{{"gw.local.", 4500, true, dns::AData{{10, 0, 0, 1}}}};
    for (int i = 0; i < kMany; ++i)
      for (auto& r : records(i)) many.push_back(std::move(r));
    answer(std::move(many));
    run_until(7140ms);  // the type's query of about 7.1 s has gone; its next is at about 15.1 s
    const std::size_t before = net.sent.size();
    // Late: the type's query, with the follow-ups of 7.15 s or the refreshes of the 18 s records
    // at 14.55-14.9 s.
    clock.t = t0 + 15500ms;
    q->on_timer();
    ASSERT_GT(net.sent.size(), before + 2);
    std::size_t asked_in = net.sent.size(), known = 0;
    for (std::size_t i = before; i < net.sent.size(); ++i) {
      const auto& m = net.sent[i].message;
      for (const auto& qq : m.questions)
        if (qq.qtype == dns::type::PTR && qq.name == kType) asked_in = i;
      if (!m.answers.empty()) {
        EXPECT_LE(asked_in, i) << "known answers in datagram " << i - before << ", before the question";
      }
      known += m.answers.size();
    }
    EXPECT_EQ(asked_in, before);
    EXPECT_EQ(known, static_cast<std::size_t>(kMany));
  }
}

// Every PTR of a type that nears the end of its TTL asks for the type's question again, and each
// such question lists the type's known PTRs. Otherwise than by bringing the type's next query
// forward, spaced by the known answers the last one carried, anyone on the link could announce
// PTRs of a short TTL, one after the other, and have the querier send its whole list for each of
// them: what goes out would grow with their number times the PTRs known. Ten times as many such
// PTRs, each heard again before it leaves, send about as many known answers over 40 s as their
// type's scheduled query does.
TEST_F(Querier_, ManyPtrsNearingTheEndOfTheirTtlAskTheirTypeNoMoreOften) {
  constexpr int kKnown = 500;
  auto known_answers_sent = [&](int ageing) {
    q = make({.cache_capacity = 8192});
    t0 = clock.t;
    net.sent.clear();
    auto rx = q->browse(kType);
    run_until(150ms);
    std::vector<dns::Record> known;
    for (int i = 0; i < kKnown; ++i) known.push_back(ptr(4500, "Known " + std::to_string(i) + "._veltaro-eeg._tcp.local."));
    answer(std::move(known));
    run_until(16s);  // past the type's query of about 15.1 s; its next is at about 31 s
    const std::size_t before = net.sent.size();
    // Each ageing PTR, of a 2 s TTL, heard every 1.9 s, after its refreshes of 1.6 to 1.9 s; the
    // PTRs one after the other over those 1.9 s.
    for (int ms = 0; ms < 40000; ms += 10) {
      run_until(16s + std::chrono::milliseconds(ms));
      for (int k = 0; k < ageing; ++k)
        if (k * 190 / ageing == ms % 1900 / 10) answer({ptr(2, "Ageing " + std::to_string(k) + "._veltaro-eeg._tcp.local.")});
    }
    std::size_t sent = 0;
    for (std::size_t i = before; i < net.sent.size(); ++i) sent += net.sent[i].message.answers.size();
    return sent;
  };
  const std::size_t few = known_answers_sent(20), many = known_answers_sent(200);
  EXPECT_GT(few, static_cast<std::size_t>(kKnown));
  EXPECT_LE(many, 2 * few) << "with 20 ageing PTRs: " << few;
}

// A peer sends tiny datagrams, each one fresh PTR of the type with a TTL of 1 s, beside the type's
// thousands of known PTRs (anyone may announce those). Each such PTR nears the end of its TTL
// within its second and asks for the type's question, which lists every known PTR. Over a minute
// that costs no more than three times what the same datagrams cost with an ordinary TTL, in bytes
// sent and in records written (the work that grows with the list), at one datagram a second and
// at ten; and the type's questions stay at least a second apart. The minute starts once the
// type's schedule has backed off to half a minute, when the ordinary stream's minute holds one
// scheduled query.
TEST_F(Querier_, FreshPtrsOfAOneSecondTtlCostAboutWhatTheyCostWithAnOrdinaryTtl) {
  struct Shape {
    int known;
    std::chrono::milliseconds every;
  };
  struct Cost {
    std::size_t bytes = 0, records = 0;
    std::chrono::milliseconds closest{std::chrono::hours(1)};  // between two of the type's questions
  };
  for (const Shape shape : {Shape{3000, 1000ms}, Shape{4000, 100ms}, Shape{10, 1000ms}}) {
    SCOPED_TRACE(std::to_string(shape.known) + " known, a datagram every " + std::to_string(shape.every.count()) + " ms");
    auto cost = [&](std::uint32_t ttl) {
      q = make({});
      t0 = clock.t;
      net.sent.clear();
      auto rx = q->browse(kType);
      run_until(150ms);
      std::vector<dns::Record> known;
      for (int i = 0; i < shape.known; ++i)
        known.push_back(ptr(4500, "Known " + std::to_string(i) + "._veltaro-eeg._tcp.local."));
      answer(std::move(known));
      run_until(40s);  // the type's query of about 31 s has gone; its next is at about 63 s
      const std::size_t from = net.sent.size();
      int fresh = 0;
      for (auto at = std::chrono::milliseconds(40s); at < 100s; at += shape.every) {
        run_until(at);
        answer({ptr(ttl, "Fresh " + std::to_string(fresh++) + "._veltaro-eeg._tcp.local.")});
        drain(*rx);
      }
      run_until(100s);
      Cost c;
      std::optional<TimePoint> asked;
      for (std::size_t i = from; i < net.sent.size(); ++i) {
        const auto& s = net.sent[i];
        c.bytes += s.size;
        c.records += s.message.questions.size() + s.message.answers.size();
        for (const auto& qq : s.message.questions) {
          if (qq.name != kType) continue;
          if (asked) c.closest = std::min(c.closest, std::chrono::duration_cast<std::chrono::milliseconds>(s.at - *asked));
          asked = s.at;
        }
      }
      return c;
    };
    const Cost ordinary = cost(4500), short_lived = cost(1);
    EXPECT_LE(short_lived.bytes, 3 * ordinary.bytes) << "TTL 4500: " << ordinary.bytes << " bytes";
    EXPECT_LE(short_lived.records, 3 * ordinary.records) << "TTL 4500: " << ordinary.records << " records";
    EXPECT_GE(short_lived.closest, 1s);
  }
}

TEST_F(Querier_, ANewInterfaceRestartsTheBackoff) {
  auto rx = q->browse(kType);
  run_until(20s);  // queries at ~0.1, 1.1, 3.1, 7.1, 15.1 s; the next at ~31 s
  const auto n = net.sent.size();
  q->restart_queries();
  run_until(20120ms);
  ASSERT_EQ(net.sent.size(), n + 1);
  EXPECT_GE(net.sent.back().at, t0 + 20020ms);
  run_until(21200ms);
  EXPECT_EQ(net.sent.size(), n + 2);  // one second later, as after a first query
}

TEST_F(Querier_, FollowsUpAnIncompleteInstanceThenResolvesIt) {
  auto rx = q->browse(kType);
  run_until(150ms);
  answer({ptr()});
  EXPECT_EQ(kinds(drain(*rx)), (std::vector<std::string>{"started", "found"}));
  run_until(200ms);
  auto asked = questions(150ms, 200ms);
  EXPECT_EQ(asked, (std::vector<std::string>{std::string(kInst) + "/33", std::string(kInst) + "/16"}));
  answer({srv(), txt({"sn=A1", "model=M"})});
  run_until(2000ms);
  // With SRV known, the host's addresses are asked for next (and again while still missing).
  auto later = questions(200ms, 2000ms);
  EXPECT_NE(std::find(later.begin(), later.end(), std::string(kHost) + "/1"), later.end());
  EXPECT_NE(std::find(later.begin(), later.end(), std::string(kHost) + "/28"), later.end());
  EXPECT_TRUE(drain(*rx).empty());
  answer({a({10, 0, 0, 5})});
  auto ev = drain(*rx);
  ASSERT_EQ(kinds(ev), (std::vector<std::string>{"resolved"}));
  const auto& s = resolved(ev[0]);
  EXPECT_EQ(s.fullname, kInst);
  EXPECT_EQ(s.hostname, kHost);
  EXPECT_EQ(s.port, 5000);
  ASSERT_EQ(s.addresses.size(), 1u);
  EXPECT_EQ(s.addresses[0].to_scoped_string(), "10.0.0.5");
  // Complete: no more follow-ups for it.
  const auto before = net.sent.size();
  run_until(2500ms);
  for (std::size_t i = before; i < net.sent.size(); ++i)
    for (const auto& qq : net.sent[i].message.questions) EXPECT_EQ(qq.name, kType);
}

TEST_F(Querier_, ResolvesWithoutAddressAfterThreeSecondsAndAgainOnEachChange) {
  auto rx = q->browse(kType);
  run_until(100ms);
  answer({ptr(), srv(), txt({"sn=A1"})});
  run_until(3099ms);
  EXPECT_EQ(kinds(drain(*rx)), (std::vector<std::string>{"started", "found"}));
  run_until(3100ms);
  auto ev = drain(*rx);
  ASSERT_EQ(kinds(ev), (std::vector<std::string>{"resolved"}));
  EXPECT_TRUE(resolved(ev[0]).addresses.empty());
  answer({a({10, 0, 0, 5})});
  ev = drain(*rx);
  ASSERT_EQ(kinds(ev), (std::vector<std::string>{"resolved"}));
  EXPECT_EQ(resolved(ev[0]).addresses.size(), 1u);
  // The same records again change nothing; a new TXT (cache-flush, a second later) does.
  answer({srv(), txt({"sn=A1"}), a({10, 0, 0, 5})});
  EXPECT_TRUE(drain(*rx).empty());
  run_until(4200ms);
  answer({txt({"sn=A2"})});
  run_until(5300ms);
  ev = drain(*rx);
  ASSERT_FALSE(ev.empty());
  const auto& last = resolved(ev.back());
  ASSERT_NE(last.get_property("SN"), nullptr);
  EXPECT_EQ(*last.get_property("SN")->value, "A2");
}

TEST_F(Querier_, GoodbyeRemovesAfterOneSecondAndExpiryRemovesAtTtl) {
  auto rx = q->browse(kType);
  run_until(100ms);
  answer({ptr(4500), ptr(3, "Short._veltaro-eeg._tcp.local.")});
  drain(*rx);
  answer({ptr(0)});
  run_until(1099ms);
  EXPECT_TRUE(drain(*rx).empty());
  run_until(1100ms);
  auto ev = drain(*rx);
  ASSERT_EQ(kinds(ev), (std::vector<std::string>{"removed"}));
  EXPECT_EQ(std::get<ServiceRemoved>(ev[0]).fullname, kInst);
  // The 3 s record was asked for again near its end (refresh) and leaves at its TTL.
  run_until(3100ms);
  auto asked = questions(2300ms, 3000ms);
  EXPECT_NE(std::find(asked.begin(), asked.end(), std::string(kType) + "/12"), asked.end());
  ev = drain(*rx);
  ASSERT_EQ(kinds(ev), (std::vector<std::string>{"removed"}));
  EXPECT_EQ(std::get<ServiceRemoved>(ev[0]).fullname, "Short._veltaro-eeg._tcp.local.");
}

TEST_F(Querier_, OrdersAddressesAndScopesLinkLocalOnesToTheirInterface) {
  auto rx = q->browse(kType);
  answer({ptr(), srv(), txt({"sn=1", "SN=2", "Model", "x=a=b"}), aaaa("fe80::9"), aaaa("2001:db8::2"),
          a({192, 168, 0, 9}), aaaa("2001:db8::1"), a({10, 0, 0, 1})},
         5353, 7, "veth0");
  auto ev = drain(*rx);
  ASSERT_EQ(kinds(ev).back(), "resolved");
  const auto& s = resolved(ev.back());
  std::vector<std::string> addrs;
  for (const auto& x : s.addresses) addrs.push_back(x.to_scoped_string());
  EXPECT_EQ(addrs, (std::vector<std::string>{"10.0.0.1", "192.168.0.9", "2001:db8::1", "2001:db8::2", "fe80::9%veth0"}));
  EXPECT_EQ(s.addresses.back().iface_index, 7u);
  EXPECT_EQ(s.addresses.back().to_plain_string(), "fe80::9");
  EXPECT_EQ(s.addresses[2].iface_index, 0u);
  // TXT: the first of "sn"/"SN" wins; a key without '=' has no value; '=' inside a value stays.
  ASSERT_EQ(s.txt.size(), 3u);
  EXPECT_EQ(*s.get_property("Sn")->value, "1");
  EXPECT_FALSE(s.get_property("model")->value);
  EXPECT_EQ(*s.get_property("x")->value, "a=b");
}

// A cap that moved re-announces itself at its new address with the cache-flush bit, less or more
// than a second after its old address was last heard. The new address is reported first at once,
// to the running browse and to browses that start afterwards (a one-shot scan right after the
// move, or long after it); the old one, here numerically lower, is never put back ahead of it.
TEST_F(Querier_, ACapThatMovedIsReportedFirstAtItsNewAddress) {
  auto first_addresses = [](const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.index() == 2 && !resolved(e).addresses.empty()) out.push_back(resolved(e).addresses[0].to_scoped_string());
    return out;
  };
  for (const auto moved_after : {500ms, 1500ms}) {
    SCOPED_TRACE("moved after " + std::to_string(moved_after.count()) + " ms");
    q = make({});
    t0 = clock.t;
    auto rx = q->browse(kType);
    answer({ptr(), srv(), txt({"sn=A1"}), a({10, 0, 0, 2})});
    EXPECT_EQ(first_addresses(drain(*rx)), (std::vector<std::string>{"10.0.0.2"}));
    run_until(moved_after);
    answer({a({10, 0, 0, 9})});
    auto after_move = first_addresses(drain(*rx));
    ASSERT_FALSE(after_move.empty()) << "the move was not reported";
    auto right_after = q->browse(kType);
    EXPECT_EQ(first_addresses(drain(*right_after)), (std::vector<std::string>{"10.0.0.9"}));
    run_until(moved_after + 20s);
    for (const auto& addr : first_addresses(drain(*rx))) after_move.push_back(addr);
    EXPECT_EQ(after_move, std::vector<std::string>(after_move.size(), "10.0.0.9"));
    auto later = q->browse(kType);
    auto ev = drain(*later);
    EXPECT_EQ(first_addresses(ev), (std::vector<std::string>{"10.0.0.9"}));
    // Replaced more than a second after it was heard, the old address leaves a second later.
    if (moved_after > 1s && !ev.empty()) {
      EXPECT_EQ(resolved(ev.back()).addresses.size(), 1u);
    }
  }
}

// Two addresses of one announcement, in one datagram or in two within a second, are both kept;
// the same announcement again, within or after a second, reports nothing new.
TEST_F(Querier_, AddressesOfOneAnnouncementStayTogether) {
  auto rx = q->browse(kType);
  answer({ptr(), srv(), txt({"sn=A1"}), a({10, 0, 0, 7}), a({10, 0, 0, 3})});
  auto ev = drain(*rx);
  ASSERT_EQ(kinds(ev).back(), "resolved");
  EXPECT_EQ(resolved(ev.back()).addresses.size(), 2u);
  for (const auto at : {300ms, 1800ms, 4000ms}) {
    run_until(at);
    answer({a({10, 0, 0, 7}), a({10, 0, 0, 3})});
    EXPECT_TRUE(drain(*rx).empty()) << "at " << at.count() << " ms";
  }
  run_until(10s);
  answer({a({10, 0, 0, 4})});
  run_until(10400ms);
  answer({a({10, 0, 0, 8})});
  run_until(12s);
  ev = drain(*rx);
  ASSERT_FALSE(ev.empty());
  std::set<std::string> addrs;
  for (const auto& x : resolved(ev.back()).addresses) addrs.insert(x.to_scoped_string());
  EXPECT_EQ(addrs, (std::set<std::string>{"10.0.0.4", "10.0.0.8"}));
}

// A responder answering on two interfaces sends each interface's address in a datagram of its
// own, a few milliseconds apart. The address that appeared second comes first, once; the same
// pair again, in either order, within or after a second, reports nothing new; a cap that then
// moves is still reported at its new address at once.
TEST_F(Querier_, AnAnnouncementRepeatedOverTwoDatagramsReportsNothingNew) {
  auto addresses = [](const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      std::string line;
      if (e.index() == 2)
        for (const auto& x : resolved(e).addresses) line += (line.empty() ? "" : " ") + x.to_scoped_string();
      out.push_back(line);
    }
    return out;
  };
  auto rx = q->browse(kType);
  drain(*rx);
  answer({ptr(), srv(), txt({"sn=A1"}), a({10, 0, 0, 3})});
  run_until(4ms);
  answer({a({10, 0, 0, 7})});
  EXPECT_EQ(addresses(drain(*rx)), (std::vector<std::string>{"", "10.0.0.3", "10.0.0.7 10.0.0.3"}));
  struct Repeat {
    std::chrono::milliseconds at;
    bool reversed;
  };
  for (const auto& r : {Repeat{1500ms, false}, Repeat{2000ms, false}, Repeat{4000ms, true}, Repeat{8000ms, false}}) {
    SCOPED_TRACE("repeated at " + std::to_string(r.at.count()) + " ms" + (r.reversed ? ", reversed" : ""));
    run_until(r.at);
    if (r.reversed) answer({a({10, 0, 0, 7})});
    else answer({ptr(), srv(), txt({"sn=A1"}), a({10, 0, 0, 3})});
    run_until(r.at + 4ms);
    if (r.reversed) answer({ptr(), srv(), txt({"sn=A1"}), a({10, 0, 0, 3})});
    else answer({a({10, 0, 0, 7})});
    run_until(r.at + 1500ms);  // past the second in which a flushed address would leave
    EXPECT_EQ(addresses(drain(*rx)), (std::vector<std::string>{}));
  }
  run_until(12s);
  answer({a({10, 0, 0, 5})});
  run_until(14s);
  EXPECT_EQ(addresses(drain(*rx)), (std::vector<std::string>{"10.0.0.5 10.0.0.7 10.0.0.3", "10.0.0.5"}));
}

// Fifty caps behind one host name: the host's address heard again, or a cap's own records heard
// again, changes no resolution and looks at no instance; a new address of the host is a change
// for every cap on it, reported first.
TEST_F(Querier_, ARefreshLooksAtNoInstanceEvenWithManyOnItsHost) {
  constexpr int kCaps = 50;
  q = make({.channel_capacity = 4096});
  auto rx = q->browse(kType);
  auto records = [](int i) {
    const std::string inst = "Cap " + std::to_string(i) + "." + kType;
    return std::vector<dns::Record>{{kType, 4500, false, dns::PtrData{inst}},
                                    {inst, 120, true, dns::SrvData{0, 0, static_cast<std::uint16_t>(5000 + i), "gw.local."}},
                                    {inst, 4500, true, dns::TxtData{{"sn=" + std::to_string(i)}}}};
  };
  const dns::Record known{"gw.local.", 120, true, dns::AData{{10, 0, 0, 1}}};
  for (int i = 0; i < kCaps; ++i) answer(records(i));
  answer({known});
  run_until(2s);
  ASSERT_EQ(kinds(drain(*rx)).size(), 1u + 2 * kCaps);
  const auto before = q->stats().instances_examined;
  for (const auto at : {2500ms, 3000ms, 6000ms}) {
    run_until(at);
    answer({known});
    auto again = records(7);
    again.push_back(known);
    answer(again);
  }
  run_until(8s);
  EXPECT_EQ(q->stats().instances_examined, before);
  EXPECT_TRUE(drain(*rx).empty());
  answer({{"gw.local.", 120, true, dns::AData{{10, 0, 0, 2}}}});
  EXPECT_EQ(q->stats().instances_examined, before + kCaps);
  auto ev = drain(*rx);
  ASSERT_EQ(ev.size(), static_cast<std::size_t>(kCaps));
  for (const auto& e : ev) EXPECT_EQ(resolved(e).addresses.at(0).to_scoped_string(), "10.0.0.2");
}

// One host announcing a thousand addresses, or one instance a thousand SRV records naming as
// many hosts: a datagram that adds one more record costs a bounded number of comparisons per
// record held (ordering them), never one per pair.
TEST_F(Querier_, ANewRecordBesideThousandsOnOneKeyCostsNoPairwiseWork) {
  constexpr int kMany = 1000;
  auto address = [](int i) {
    return dns::Record{kHost, 4500, false,
                       dns::AData{{10, 3, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}}};
  };
  auto target = [](int i) {
    return dns::Record{kInst, 4500, false, dns::SrvData{0, 0, 5000, "h" + std::to_string(i) + ".local."}};
  };
  for (const auto& [name, record] :
       {std::pair<const char*, std::function<dns::Record(int)>>{"addresses of one host", address},
        {"SRV records of one instance", target}}) {
    SCOPED_TRACE(name);
    q = make({.cache_capacity = 8192, .channel_capacity = 8192});
    auto rx = q->browse(kType);
    answer({ptr(), srv(), txt({"sn=A1"}), a({10, 0, 0, 5})});
    std::vector<dns::Record> many;
    for (int i = 0; i < kMany; ++i) many.push_back(record(i));
    answer(std::move(many));
    drain(*rx);
    const auto before = q->stats();
    answer({record(kMany)});
    const auto after = q->stats();
    EXPECT_EQ(after.instances_examined, before.instances_examined + 1);
    EXPECT_GT(after.order_steps, before.order_steps);
    EXPECT_LE(after.order_steps - before.order_steps, 64u * kMany);
  }
}

// One TXT record of thousands of keys (a datagram holds some 3,000 two-byte ones), changed with
// each datagram: each key is kept at its first occurrence, in any case, at a bounded number of
// comparisons per key, never one per pair of keys.
TEST_F(Querier_, ATxtRecordOfThousandsOfKeysResolvesWithoutPairwiseWork) {
  constexpr int kKeys = 2000;
  auto rx = q->browse(kType);
  answer({ptr(), srv(), txt({"sn=A1"}), a({10, 0, 0, 5})});
  drain(*rx);
  std::vector<std::string> strings;
  for (int i = 0; i < kKeys; ++i) strings.push_back("k" + std::to_string(i) + (i % 2 ? "=" + std::to_string(i) : ""));
  for (const char* again : {"K7=again", "k1", "", "=no key"}) strings.push_back(again);
  const auto before = q->stats().order_steps;
  answer({txt(strings)});
  const auto steps = q->stats().order_steps - before;
  const auto ev = drain(*rx);
  ASSERT_EQ(kinds(ev), (std::vector<std::string>{"resolved"}));
  const auto& props = resolved(ev[0]).txt;
  ASSERT_EQ(props.size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(props[1], (TxtProperty{"k1", "1"}));
  EXPECT_EQ(props[7], (TxtProperty{"k7", "7"}));
  EXPECT_EQ(props[8], (TxtProperty{"k8", std::nullopt}));
  EXPECT_EQ(props.back().key, "k1999");
  EXPECT_LE(steps, 64u * kKeys);
}


// Anyone on the link can compute records whose keys share one value of an unkeyed hash: TXT
// records of one instance, IPv6 addresses of one host, instance names (which compare without
// case, so it is their lower-case forms that collide; they are sent in capitals). A pile of them
// costs a refreshing datagram no more work than a plain pile of the same size: the stored keys
// its lookups compare with stay within twice the plain figure.
TEST_F(Querier_, RecordsCraftedToShareAHashCostARefreshNoMoreThanOthers) {
#ifndef __GLIBCXX__
  GTEST_SKIP() << "the crafted keys collide under libstdc++'s string hash";
#endif
  namespace crafted = vx_test::mdns_colliding_records;
  constexpr int kMany = 1000, kPerDatagram = 20, kDatagrams = 10;
  using Unit = std::vector<dns::Record>;  // what one refreshed thing takes
  struct Pile {
    std::vector<Unit> units;
    std::set<std::size_t> hashes;  // of the keys the engine files them under
  };
  struct Row {
    const char* name;
    std::function<Pile(bool crafted)> pile;
    std::vector<dns::Record> before, after;  // heard before the pile (so that it serves the browse) and after it
  };
  const std::string host = "gw.local.";
  auto hash = [](const std::string& key) { return std::hash<std::string>{}(key); };
  const std::vector<Row> rows{
      {"TXT records of one instance",
       [&](bool is_crafted) {
         Pile p;
         std::vector<std::string> strings = crafted::txt_strings(kMany);
         if (!is_crafted)
           for (int i = 0; i < kMany; ++i) strings[static_cast<std::size_t>(i)] = "sn=" + std::to_string(i);
         for (auto& s : strings) {
           p.hashes.insert(hash(crafted::txt_key(s)));
           p.units.push_back({{kInst, 4500, false, dns::TxtData{{std::move(s)}}}});
         }
         return p;
       },
       {ptr(), srv(), txt({"sn=first"}), a({10, 0, 0, 5})},
       {}},
      {"IPv6 addresses of one host",
       [&](bool is_crafted) {
         Pile p;
         auto addresses = crafted::ipv6_addresses(kMany);
         if (!is_crafted)
           for (int i = 0; i < kMany; ++i) {
             auto& addr = addresses[static_cast<std::size_t>(i)];
             addr = asio::ip::make_address_v6("2001:db8::").to_bytes();
             addr[14] = static_cast<std::uint8_t>(i >> 8);
             addr[15] = static_cast<std::uint8_t>(i);
           }
         for (const auto& addr : addresses) {
           p.hashes.insert(hash(crafted::address_key(addr)));
           p.units.push_back({{kHost, 4500, false, dns::AaaaData{addr}}});
         }
         return p;
       },
       {ptr(), srv(), txt({"sn=A1"})},
       {}},
      {"instance names",
       [&](bool is_crafted) {
         Pile p;
         auto names = crafted::instance_names(kMany, kType);
         if (!is_crafted)
           for (int i = 0; i < kMany; ++i) names[static_cast<std::size_t>(i)] = "Cap " + std::to_string(i) + "." + kType;
         for (const auto& inst : names) {
           p.hashes.insert(hash(dns::name_key(inst)));
           p.units.push_back({{kType, 4500, false, dns::PtrData{inst}},
                              {inst, 4500, true, dns::SrvData{0, 0, 5000, host}},
                              {inst, 4500, true, dns::TxtData{{"sn=1"}}}});
         }
         return p;
       },
       {},
       {{host, 4500, true, dns::AData{{10, 0, 0, 1}}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::uint64_t work[2] = {0, 0};
    for (const bool is_crafted : {false, true}) {
      const Pile pile = row.pile(is_crafted);
      ASSERT_EQ(pile.hashes.size(), is_crafted ? 1u : pile.units.size()) << "crafted " << is_crafted;
      q = make({.cache_capacity = 16384, .channel_capacity = 16384});
      auto rx = q->browse(kType);
      answer(row.before);
      for (std::size_t i = 0; i < pile.units.size(); i += 100) {
        std::vector<dns::Record> rs;
        for (std::size_t j = i; j < std::min(pile.units.size(), i + 100); ++j)
          rs.insert(rs.end(), pile.units[j].begin(), pile.units[j].end());
        answer(std::move(rs));
      }
      answer(row.after);
      ASSERT_EQ(q->stats().cache_size, row.before.size() + pile.units.front().size() * kMany + row.after.size())
          << "crafted " << is_crafted;
      drain(*rx);
      const auto before = q->stats();
      for (int d = 0; d < kDatagrams; ++d) {
        std::vector<dns::Record> rs;
        for (int k = 0; k < kPerDatagram; ++k) {
          const auto& unit = pile.units[static_cast<std::size_t>((d * kPerDatagram + k) * 37 % kMany)];
          rs.insert(rs.end(), unit.begin(), unit.end());
        }
        answer(std::move(rs));
      }
      const auto after = q->stats();
      EXPECT_EQ(after.cache_size, before.cache_size);
      EXPECT_TRUE(drain(*rx).empty());
      work[is_crafted] = after.key_compares - before.key_compares;
    }
    EXPECT_GE(work[false], static_cast<std::uint64_t>(kDatagrams * kPerDatagram));
    EXPECT_LE(work[true], 2 * work[false]) << "plain pile: " << work[false];
  }
}

// A lab network with many devices: what a datagram or a timer costs must not grow with the
// instances known, so each looks again only at the instances whose records it touched.
TEST_F(Querier_, ADatagramOrATimerLooksOnlyAtTheInstancesItTouches) {
  q = make({.channel_capacity = 4096});
  auto rx = q->browse(kType);
  auto announce = [&](const std::string& tag, int i) {
    const std::string inst = tag + std::to_string(i) + "." + kType, host = tag + std::to_string(i) + ".local.";
    answer({{kType, 4500, false, dns::PtrData{inst}},
            {inst, 120, true, dns::SrvData{0, 0, 5000, host}},
            {inst, 4500, true, dns::TxtData{{"sn=" + std::to_string(i)}}},
            {host, 120, true, dns::AData{{10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}}}});
  };
  for (int i = 0; i < 1000; ++i) announce("Known", i);
  run_until(40s);  // past the first queries: nothing is due for a while
  drain(*rx);
  const auto before = q->stats().instances_examined;
  q->on_timer();  // nothing due
  EXPECT_EQ(q->stats().instances_examined, before);
  announce("Fresh", 0);
  EXPECT_EQ(q->stats().instances_examined, before + 1);
  answer({{"known7.local.", 120, true, dns::AData{{10, 1, 0, 7}}}});  // one known cap's address again
  EXPECT_EQ(q->stats().instances_examined, before + 1);
  answer({{"known7.local.", 120, false, dns::AData{{10, 9, 0, 7}}}});  // and a new one
  EXPECT_EQ(q->stats().instances_examined, before + 2);
  answer({{"_printer._tcp.local.", 4500, false, dns::PtrData{"P._printer._tcp.local."}}});
  EXPECT_EQ(q->stats().instances_examined, before + 2);
  EXPECT_EQ(kinds(drain(*rx)), (std::vector<std::string>{"found", "resolved", "resolved"}));
}

TEST_F(Querier_, IgnoresForeignPortsAndCountsMalformedDatagrams) {
  auto rx = q->browse(kType);
  answer({ptr()}, 40000);
  const std::uint8_t bad[] = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xC0, 12};
  q->on_datagram(bad, 5353, 2, "eth0");
  q->on_datagram(std::span<const std::uint8_t>(bad, 5), 5353, 2, "eth0");
  EXPECT_EQ(kinds(drain(*rx)), (std::vector<std::string>{"started"}));
  const auto st = q->stats();
  EXPECT_EQ(st.foreign_port, 1u);
  EXPECT_EQ(st.malformed, 2u);
  EXPECT_EQ(st.malformed_by_kind[static_cast<std::size_t>(dns::ParseError::BadPointer)], 1u);
  EXPECT_EQ(st.malformed_by_kind[static_cast<std::size_t>(dns::ParseError::ShortHeader)], 1u);
}

TEST_F(Querier_, BoundedCacheAndChannelDropWithOneWarnEach) {
  log::CaptureScope logs;
  q = make({.cache_capacity = 8, .channel_capacity = 4});
  auto rx = q->browse(kType);
  for (int round = 0; round < 2; ++round) {
    std::vector<dns::Record> many;
    for (int i = 0; i < 10; ++i)
      many.push_back(ptr(4500, "C" + std::to_string(round * 10 + i) + "._veltaro-eeg._tcp.local."));
    answer(std::move(many));
  }
  const auto st = q->stats();
  EXPECT_EQ(st.cache_size, 8u);
  EXPECT_EQ(st.cache_evictions, 12u);
  EXPECT_GT(st.channel_drops, 0u);
  EXPECT_EQ(drain(*rx).size(), 4u);
  const auto warns = logs.messages("vx_dodo_sdk::utils::mdns_querier", log::Level::Warn);
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_NE(warns[0].find("cache full"), std::string::npos);
  EXPECT_NE(warns[1].find("channel"), std::string::npos);
}

TEST_F(Querier_, StopEndsEveryBrowseWithSearchStoppedEvenWhenFull) {
  q = make({.channel_capacity = 2});
  auto rx1 = q->browse(kType);
  answer({ptr(), ptr(4500, "B._veltaro-eeg._tcp.local."), ptr(4500, "C._veltaro-eeg._tcp.local.")});
  auto rx2 = q->browse(kType);  // gets the cache, also beyond its room
  q->stop_browse(kType);
  for (auto* rx : {&*rx1, &*rx2}) {
    EXPECT_FALSE(rx->is_closed());  // events are still to be read
    auto ev = drain(*rx);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(kinds(ev).front(), "started");
    EXPECT_EQ(kinds(ev).back(), "stopped");
    EXPECT_TRUE(rx->is_closed());
  }
  // No browse left: no more queries.
  const auto n = net.sent.size();
  run_until(10s);
  EXPECT_EQ(net.sent.size(), n);
  // Stopping with nothing browsed is fine, and a new browse starts afresh with the cache.
  q->stop_browse(kType);
  auto rx3 = q->browse(kType);
  EXPECT_EQ(kinds(drain(*rx3)), (std::vector<std::string>{"started", "found"}));  // then full
}

TEST_F(Querier_, ANewBrowseFirstGetsWhatTheCacheHolds) {
  auto rx1 = q->browse(kType);
  answer({ptr(), srv(), txt({"sn=A1"}), a({10, 0, 0, 5})});
  auto rx2 = q->browse(kType);
  EXPECT_EQ(kinds(drain(*rx2)), (std::vector<std::string>{"started", "found", "resolved"}));
  EXPECT_EQ(kinds(drain(*rx1)), (std::vector<std::string>{"started", "found", "resolved"}));
}

TEST_F(Querier_, CancellingAWaitingReceiveEndsTheBrowseAndItsQueries) {
  auto rt = async::Runtime::create({.workers = 2});
  auto rx = q->browse(kType);
  ASSERT_TRUE(rx);
  auto task = rt->spawn([](BrowseReceiver r) -> asio::awaitable<void> {
    for (;;)
      if (!co_await r.recv()) co_return;
  }(std::move(*rx)));
  run_until(150ms);
  ASSERT_EQ(questions(0ms, 150ms).size(), 1u);
  task.abort();
  EXPECT_EQ(task.wait(), async::TaskOutcome::Cancelled);
  EXPECT_FALSE(q->next_deadline());
  run_until(60s);
  EXPECT_EQ(questions(150ms, 60s).size(), 0u);
}

// A busy network announces many services beside a cap; none of it may keep the cap out.
TEST_F(Querier_, CachesOnlyWhatServesABrowseSoOtherServicesCannotCrowdOutACap) {
  q = make({.cache_capacity = 16});
  auto rx = q->browse(kType);
  constexpr const char* kOther = "_printer._tcp.local.";
  std::size_t sent_records = 0;
  for (int i = 0; i < 50; ++i) {
    const std::string inst = "P" + std::to_string(i) + "." + kOther;
    const std::string host = "p" + std::to_string(i) + ".local.";
    answer({{kOther, 4500, false, dns::PtrData{inst}},
            {inst, 120, true, dns::SrvData{0, 0, 631, host}},
            {inst, 4500, true, dns::TxtData{{"rp=x"}}},
            {host, 120, true, dns::AData{{10, 1, 0, static_cast<std::uint8_t>(i)}}},
            // Names of our type but no PTR of it: nothing a browse asked for.
            {"Ghost" + std::to_string(i) + "._veltaro-eeg._tcp.local.", 120, true, dns::SrvData{0, 0, 1, host}},
            {"cap-a.local.", 120, true, dns::AData{{10, 9, 9, 9}}}});
    sent_records += 6;
  }
  auto st = q->stats();
  EXPECT_EQ(st.cache_size, 0u);
  EXPECT_EQ(st.unrelated, sent_records);
  EXPECT_EQ(st.cache_evictions, 0u);

  // The cap's records in the reverse of the order that names them, answers and additionals mixed:
  // each is still judged after the record that makes it wanted.
  dns::Message m;
  m.flags = 0x8400;
  m.answers = {a({10, 0, 0, 5}), txt({"sn=A1"}), srv()};
  m.additionals = {ptr()};
  q->on_datagram(dns::encode(m), 5353, 2, "eth0");
  auto ev = drain(*rx);
  ASSERT_EQ(kinds(ev), (std::vector<std::string>{"started", "found", "resolved"}));
  ASSERT_EQ(resolved(ev.back()).addresses.size(), 1u);
  EXPECT_EQ(resolved(ev.back()).addresses[0].to_scoped_string(), "10.0.0.5");
  EXPECT_EQ(q->stats().cache_size, 4u);
}

TEST_F(Querier_, AFullCacheEvictsExpiredRecordsFirstThenTheLeastRecentlyUsed) {
  log::CaptureScope logs;
  q = make({.cache_capacity = 4});
  auto rx = q->browse(kType);
  auto inst = [](const char* n) { return std::string(n) + "._veltaro-eeg._tcp.local."; };
  answer({ptr(2, inst("A")), ptr(4500, inst("B")), ptr(4500, inst("C")), ptr(4500, inst("D"))});
  drain(*rx);
  // A has expired, though no timer has run to remove it yet.
  clock.t += 3s;
  answer({ptr(4500, inst("E"))});
  auto ev = drain(*rx);
  ASSERT_EQ(kinds(ev), (std::vector<std::string>{"found", "removed"}));
  EXPECT_EQ(std::get<ServiceRemoved>(ev[1]).fullname, inst("A"));
  EXPECT_EQ(q->stats().cache_evictions, 0u);
  // Every record is live now: B, refreshed, is the most recently used, so C leaves for F.
  answer({ptr(4500, inst("B"))});
  answer({ptr(4500, inst("F"))});
  ev = drain(*rx);
  ASSERT_EQ(kinds(ev), (std::vector<std::string>{"found", "removed"}));
  EXPECT_EQ(std::get<ServiceFound>(ev[0]).fullname, inst("F"));
  EXPECT_EQ(std::get<ServiceRemoved>(ev[1]).fullname, inst("C"));
  const auto st = q->stats();
  EXPECT_EQ(st.cache_size, 4u);
  EXPECT_EQ(st.cache_evictions, 1u);
  const auto warns = logs.messages("vx_dodo_sdk::utils::mdns_querier", log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("cache full"), std::string::npos);
}

// A reader that fell behind must still learn of a cap whose answers never change again.
TEST_F(Querier_, AResolutionThatFoundTheChannelFullIsDeliveredOnceThereIsRoom) {
  q = make({.channel_capacity = 4});
  auto behind = q->browse(kType);
  answer({ptr(4500, "F1._veltaro-eeg._tcp.local."), ptr(4500, "F2._veltaro-eeg._tcp.local."),
          ptr(4500, "F3._veltaro-eeg._tcp.local.")});  // with "started": full
  auto current = q->browse(kType);
  drain(*current);
  answer({ptr(), srv(), txt({"sn=A1"}), a({10, 0, 0, 5})});
  EXPECT_EQ(kinds(drain(*current)), (std::vector<std::string>{"found", "resolved"}));
  EXPECT_EQ(kinds(drain(*behind)), (std::vector<std::string>{"started", "found", "found", "found"}));
  // Room now, and nothing on the wire: the owed resolution comes within a quarter second.
  run_until(300ms);
  auto ev = drain(*behind);
  ASSERT_EQ(kinds(ev), (std::vector<std::string>{"resolved"}));
  EXPECT_EQ(resolved(ev[0]).fullname, kInst);
  // Told once: the same answers again bring nothing new to either browse.
  answer({ptr(), srv(), txt({"sn=A1"}), a({10, 0, 0, 5})});
  run_until(1000ms);
  EXPECT_EQ(kinds(drain(*behind)), (std::vector<std::string>{}));
  EXPECT_EQ(kinds(drain(*current)), (std::vector<std::string>{}));
}

TEST_F(Querier_, AnOwedResolutionFollowsTheNextAnswerAndIsDroppedWithItsInstance) {
  q = make({.channel_capacity = 2});
  auto rx = q->browse(kType);
  answer({ptr(), srv(), txt({"sn=A1"}), a({10, 0, 0, 5})});  // started, found; resolved owed
  EXPECT_EQ(kinds(drain(*rx)), (std::vector<std::string>{"started", "found"}));
  answer({a({10, 0, 0, 5})});  // the same answer, before any timer
  auto ev = drain(*rx);
  ASSERT_EQ(kinds(ev), (std::vector<std::string>{"resolved"}));
  // Owed again, and gone before the reader catches up: nothing is delivered for it.
  answer({ptr(4500, "F1._veltaro-eeg._tcp.local."), ptr(4500, "F2._veltaro-eeg._tcp.local.")});  // full
  answer({txt({"sn=A2"})});  // a changed resolution that finds no room
  answer({ptr(0)});
  run_until(1500ms);  // retried without room; at 1 s the cap is gone
  EXPECT_EQ(kinds(drain(*rx)), (std::vector<std::string>{"found", "found"}));
  run_until(3000ms);
  EXPECT_EQ(kinds(drain(*rx)), (std::vector<std::string>{}));
}

// Thousands of instances still being followed up: every question and known answer goes out, each
// known answer once, in datagrams that fit a 1500-byte MTU whole (IPv6 and UDP headers take 48
// bytes), so that none is fragmented; and the cap's records are still asked for in time.
TEST_F(Querier_, LongQueriesAreSplitIntoDatagramsThatFitTheMtu) {
  q = make({.cache_capacity = 8192});
  auto rx = q->browse(kType);
  run_until(150ms);
  constexpr int kPending = 3000;
  std::vector<dns::Record> pending;
  for (int i = 0; i < kPending; ++i) pending.push_back(ptr(4500, "Pending " + std::to_string(i) + "._veltaro-eeg._tcp.local."));
  answer(std::move(pending));
  answer({ptr(), srv(5000, 10), txt({"sn=A1"}), a({10, 0, 0, 5}, 10)});
  run_until(10s);

  std::map<TimePoint, std::vector<const Sent*>> queries;  // by the instant they went out
  for (const auto& s : net.sent) {
    EXPECT_LE(s.size, 1452u);
    queries[s.at].push_back(&s);
  }
  bool followed_up_all = false, carried_all_known = false;
  for (const auto& [at, datagrams] : queries) {
    std::set<std::string> asked;
    for (const auto* d : datagrams)
      for (const auto& qq : d->message.questions) asked.insert(qq.name + "/" + std::to_string(qq.qtype));
    int pending_asked = 0;
    for (int i = 0; i < kPending; ++i) {
      const std::string name = "Pending " + std::to_string(i) + "._veltaro-eeg._tcp.local.";
      pending_asked += asked.count(name + "/33") + asked.count(name + "/16");
    }
    if (pending_asked == 2 * kPending) followed_up_all = true;
    // A known-answer list: starts with the type's question, runs on flagged truncated, ends
    // unflagged; later datagrams hold questions only.
    const auto& first = datagrams.front()->message;
    if (first.questions.empty() || first.questions[0].name != kType) continue;
    std::size_t known = 0, i = 0;
    std::set<std::string> listed;
    for (; i < datagrams.size(); ++i) {
      const auto& m = datagrams[i]->message;
      if (i > 0) {
        EXPECT_TRUE(m.questions.empty());
      }
      known += m.answers.size();
      for (const auto& r : m.answers) listed.insert(dns::name_key(std::get<dns::PtrData>(r.data).target));
      if (!(m.flags & dns::kFlagTruncated)) break;
    }
    EXPECT_EQ(listed.size(), known) << "a known answer listed twice";
    ASSERT_LT(i, datagrams.size()) << "the last known-answer datagram is flagged truncated";
    for (++i; i < datagrams.size(); ++i) {
      EXPECT_TRUE(datagrams[i]->message.answers.empty());
      EXPECT_FALSE(datagrams[i]->message.flags & dns::kFlagTruncated);
    }
    if (known == kPending + 1u && datagrams.size() > 2) carried_all_known = true;
  }
  EXPECT_TRUE(followed_up_all);
  EXPECT_TRUE(carried_all_known);
  // The cap's 10 s records are asked for again from 8 s on, beside all that.
  auto refreshed = questions(8000ms, 10s);
  EXPECT_NE(std::find(refreshed.begin(), refreshed.end(), std::string(kInst) + "/33"), refreshed.end());
  EXPECT_NE(std::find(refreshed.begin(), refreshed.end(), std::string(kHost) + "/1"), refreshed.end());
}

// ---- an independent try at breaking "the same announcement reports nothing new" -----------------

// Events as text: "resolved port [first addresses...]" or the kind alone.
std::vector<std::string> lines(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.index() != 2) {
      out.push_back(debug_string(e).substr(0, debug_string(e).find('(')));
      continue;
    }
    const auto& s = std::get<ServiceResolved>(e).service;
    std::string line = std::to_string(s.port);
    for (const auto& x : s.addresses) line += " " + x.to_scoped_string();
    for (const auto& p : s.txt) line += " " + p.key + "=" + p.value.value_or("");
    out.push_back(line);
  }
  return out;
}

// One announcement of a cap with two IPv4, one global and one link-local IPv6 address, repeated
// in many shapes: the same datagrams, reversed, its records shuffled, split into datagrams that
// come a few milliseconds apart in either order, on two interfaces (the link-local address then
// counts once per interface), with and without the cache-flush bit, soon or long after. Once the
// first announcement settled, no repetition reports anything.
TEST_F(Querier_, EveryShapeOfARepeatedAnnouncementReportsNothingNew) {
  struct Shape {
    const char* name;
    bool flush;
    bool two_interfaces;
    int split;  // records per datagram; 0: all in one
    bool reversed;
  };
  const Shape shapes[] = {
      {"one datagram", true, false, 0, false},        {"one datagram, no flush", false, false, 0, false},
      {"reversed", true, false, 0, true},             {"split by one", true, false, 1, false},
      {"split by one, reversed", true, false, 1, true}, {"split by three, no flush", false, false, 3, true},
      {"two interfaces", true, true, 0, false},       {"two interfaces, split, reversed", true, true, 2, true},
      {"two interfaces, no flush", false, true, 1, false},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    q = make({});
    t0 = clock.t;
    auto rx = q->browse(kType);
    auto records = [&](bool reversed) {
      std::vector<dns::Record> rs{ptr(), srv(), txt({"sn=A1"}), a({10, 0, 0, 3}), a({10, 0, 0, 7}),
                                  aaaa("2001:db8::5"), aaaa("fe80::5")};
      for (auto& r : rs)
        if (r.rtype() != dns::type::PTR) r.cache_flush = shape.flush;
      if (reversed) std::reverse(rs.begin(), rs.end());
      return rs;
    };
    // Each repetition: on each interface, the records in datagrams 3 ms apart.
    auto announce = [&](std::chrono::milliseconds at, bool reversed) {
      auto step = at;
      const std::vector<std::pair<std::uint32_t, const char*>> ifaces =
          shape.two_interfaces ? std::vector<std::pair<std::uint32_t, const char*>>{{2, "eth0"}, {3, "wlan0"}}
                               : std::vector<std::pair<std::uint32_t, const char*>>{{2, "eth0"}};
      for (std::size_t k = 0; k < ifaces.size(); ++k) {
        const auto& [index, name] = ifaces[reversed ? ifaces.size() - 1 - k : k];
        auto rs = records(reversed);
        const std::size_t chunk = shape.split ? static_cast<std::size_t>(shape.split) : rs.size();
        for (std::size_t i = 0; i < rs.size(); i += chunk) {
          run_until(step);
          answer({rs.begin() + static_cast<std::ptrdiff_t>(i),
                  rs.begin() + static_cast<std::ptrdiff_t>(std::min(rs.size(), i + chunk))},
                 5353, index, name);
          step += 3ms;
        }
      }
    };
    announce(0ms, false);
    run_until(2s);
    auto first = drain(*rx);
    ASSERT_FALSE(first.empty());
    const auto settled = lines(first).back();
    for (const char* addr : {" 10.0.0.3", " 10.0.0.7", " 2001:db8::5", " fe80::5%eth0"})
      EXPECT_NE(settled.find(addr), std::string::npos) << settled;
    bool reversed = false;
    for (const std::chrono::milliseconds at : {2300ms, 3500ms, 3800ms, 7000ms, 30000ms, 60000ms, 95000ms, 150000ms, 260000ms}) {
      reversed = !reversed;
      announce(at, shape.reversed && reversed);
      run_until(at + 1500ms);
      EXPECT_EQ(lines(drain(*rx)), (std::vector<std::string>{})) << "repeated at " << at.count() << " ms";
    }
  }
}

// Names compare without case, so a responder (or two) may spell one name differently from one
// announcement to the next. Whatever spelling is heard later, an instance keeps the full name and
// host name it was first heard with: hearing it again reports nothing, and a browse started
// later, beside the first or after it stopped, reports the first spelling too.
TEST_F(Querier_, ANameKeepsTheSpellingItFirstAppearedWith) {
  const std::string inst = "Cap A._veltaro-eeg._tcp.local.", host = "Cap-A.local.";
  auto announce = [](const std::string& type, const std::string& instance, const std::string& target) {
    return std::vector<dns::Record>{{type, 4500, false, dns::PtrData{instance}},
                                    {instance, 120, true, dns::SrvData{0, 0, 5000, target}},
                                    {instance, 4500, true, dns::TxtData{{"sn=A1"}}},
                                    {target, 120, true, dns::AData{{10, 0, 0, 2}}}};
  };
  const std::string lower_inst = dns::name_key(inst), upper_inst = "CAP A._VELTARO-EEG._TCP.LOCAL.";
  const std::vector<std::pair<const char*, std::vector<std::vector<dns::Record>>>> cases{
      {"instance name", {announce(kType, lower_inst, host), announce(kType, inst, host)}},
      {"host name", {announce(kType, inst, "cap-a.local."), announce(kType, inst, host), announce(kType, inst, "CAP-A.LOCAL.")}},
      {"every name",
       {announce("_VELTARO-EEG._TCP.LOCAL.", upper_inst, "CAP-A.LOCAL."), announce(kType, lower_inst, "cap-a.local."),
        announce(kType, inst, host)}},
  };
  // The found and resolved events of one browse, with the names they carry.
  auto names = [](const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (const auto* f = std::get_if<ServiceFound>(&e)) out.push_back("found " + f->fullname);
      if (const auto* r = std::get_if<ServiceResolved>(&e))
        out.push_back("resolved " + r->service.fullname + " on " + r->service.hostname);
    }
    return out;
  };
  const std::vector<std::string> first{"found " + inst, "resolved " + inst + " on " + host};
  for (const auto& [name, later] : cases) {
    SCOPED_TRACE(name);
    q = make({});
    t0 = clock.t;
    auto rx = q->browse(kType);
    answer(announce(kType, inst, host));
    ASSERT_EQ(names(drain(*rx)), first);
    auto at = 0ms;
    for (const auto& datagram : later) {
      at += 2s;
      run_until(at);
      answer(datagram);
      EXPECT_EQ(lines(drain(*rx)), (std::vector<std::string>{})) << "at " << at.count() << " ms";
    }
    auto beside = q->browse(kType);
    EXPECT_EQ(names(drain(*beside)), first) << "a browse beside the first";
    beside = {};
    q->stop_browse(kType);
    rx = q->browse(kType);
    EXPECT_EQ(names(drain(*rx)), first) << "a browse started again";
    answer(later.front());
    EXPECT_EQ(lines(drain(*rx)), (std::vector<std::string>{})) << "heard again by the browse started again";
  }
}

// Goodbyes, moves and changes after a settled announcement (PTR, SRV, TXT "sn=A1", A 10.0.0.2 at
// 0 s): what each reports, and when. A record said goodbye to or flushed that is heard again
// before it leaves stays as it was, so a cap that returns within that second to the address or
// TXT it just left is reported at the one it left until its next announcement flushes that.
TEST_F(Querier_, GoodbyesMovesAndChangesReportOnceWhenTheyHappen) {
  using Steps = std::vector<std::pair<std::chrono::milliseconds, std::vector<dns::Record>>>;
  struct Case {
    const char* name;
    Steps steps;
    std::vector<std::pair<std::chrono::milliseconds, std::vector<std::string>>> expect;  // events by then
  };
  auto txt2 = [](const char* v) { return txt({std::string("sn=") + v}); };
  const std::vector<Case> cases{
      {"goodbye then back within the second", {{5000ms, {ptr(0)}}, {5500ms, {ptr()}}}, {{9000ms, {}}}},
      {"goodbye then back after it left",
       {{5000ms, {ptr(0)}}, {6500ms, {ptr()}}},
       {{6200ms, {"ServiceRemoved"}}, {9000ms, {"ServiceFound", "5000 10.0.0.2 sn=A1"}}}},
      {"goodbye spelled in capitals",
       {{5000ms, {{"_VELTARO-EEG._TCP.LOCAL.", 0, false, dns::PtrData{"CAP A._VELTARO-EEG._TCP.LOCAL."}}}}},
       {{6200ms, {"ServiceRemoved"}}}},
      {"address goodbye then back within the second", {{5000ms, {a({10, 0, 0, 2}, 0)}}, {5500ms, {a({10, 0, 0, 2})}}},
       {{9000ms, {}}}},
      {"address goodbye, back after it left",
       {{5000ms, {a({10, 0, 0, 2}, 0)}}, {6500ms, {a({10, 0, 0, 2})}}},
       {{6200ms, {"5000 sn=A1"}}, {9000ms, {"5000 10.0.0.2 sn=A1"}}}},
      {"moved", {{5000ms, {a({10, 0, 0, 9})}}}, {{5000ms, {"5000 10.0.0.9 10.0.0.2 sn=A1"}}, {9000ms, {"5000 10.0.0.9 sn=A1"}}}},
      {"goodbye and new address together",
       {{5000ms, {a({10, 0, 0, 2}, 0), a({10, 0, 0, 9})}}},
       {{5000ms, {"5000 10.0.0.9 10.0.0.2 sn=A1"}}, {9000ms, {"5000 10.0.0.9 sn=A1"}}}},
      {"moved, then back to the old address after it left",
       {{5000ms, {a({10, 0, 0, 9})}}, {8000ms, {a({10, 0, 0, 2})}}},
       {{7000ms, {"5000 10.0.0.9 10.0.0.2 sn=A1", "5000 10.0.0.9 sn=A1"}},
        {12000ms, {"5000 10.0.0.2 10.0.0.9 sn=A1", "5000 10.0.0.2 sn=A1"}}}},
      {"moved, back within the second, announced again a second later",
       {{5000ms, {a({10, 0, 0, 9})}}, {5500ms, {a({10, 0, 0, 2})}}, {6500ms, {a({10, 0, 0, 2})}}},
       {{6400ms, {"5000 10.0.0.9 10.0.0.2 sn=A1"}}, {9000ms, {"5000 10.0.0.2 sn=A1"}}}},
      {"TXT changed", {{5000ms, {txt2("A2")}}}, {{5000ms, {"5000 10.0.0.2 sn=A2"}}, {9000ms, {}}}},
      {"TXT changed, back within the second, announced again a second later",
       {{5000ms, {txt2("A2")}}, {5500ms, {txt2("A1")}}, {6500ms, {txt2("A1")}}},
       {{6400ms, {"5000 10.0.0.2 sn=A2"}}, {9000ms, {"5000 10.0.0.2 sn=A1"}}}},
      {"port changed", {{5000ms, {srv(5001)}}}, {{5000ms, {"5001 10.0.0.2 sn=A1"}}, {9000ms, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    q = make({});
    t0 = clock.t;
    auto rx = q->browse(kType);
    answer({ptr(), srv(), txt({"sn=A1"}), a({10, 0, 0, 2})});
    run_until(2s);
    ASSERT_EQ(lines(drain(*rx)).back(), "5000 10.0.0.2 sn=A1");
    std::size_t step = 0;
    for (const auto& [by, events] : c.expect) {
      for (; step < c.steps.size() && c.steps[step].first <= by; ++step) {
        run_until(c.steps[step].first);
        answer(c.steps[step].second);
      }
      run_until(by);
      EXPECT_EQ(lines(drain(*rx)), events) << "by " << by.count() << " ms";
    }
  }
}

// Thousands of records on one key while they age, change and are asked for again: each datagram
// or timer looks at each instance it changes once, a refresh at none, and every change is told.
TEST_F(Querier_, PilesOnOneKeyAgeAndChangeAtACostOfOneLookPerInstanceTouched) {
  constexpr int kMany = 2000;
  q = make({.cache_capacity = 16384, .channel_capacity = 8192});
  auto rx = q->browse(kType);
  auto examined = [&] { return q->stats().instances_examined; };
  auto inst = [](int i) { return "Cap " + std::to_string(i) + "." + kType; };
  auto addr = [](int i, std::uint32_t ttl = 120, bool flush = false) {
    return dns::Record{"gw.local.", ttl, flush,
                       dns::AData{{10, 2, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}}};
  };
  // Many caps on one host, whose one address then ages out while the caps' own records are heard.
  for (int i = 0; i < kMany; ++i)
    answer({{kType, 4500, false, dns::PtrData{inst(i)}},
            {inst(i), 4500, true, dns::SrvData{0, 0, 5000, "gw.local."}},
            {inst(i), 4500, true, dns::TxtData{{"sn=" + std::to_string(i)}}}});
  answer({addr(0, 10)});
  run_until(2s);
  ASSERT_EQ(drain(*rx).size(), 1u + 2 * kMany);
  auto before = examined();
  run_until(9s);
  answer({{inst(5), 4500, true, dns::SrvData{0, 0, 5000, "gw.local."}}});
  EXPECT_EQ(examined(), before);
  run_until(10s);  // the address expires: every cap is told it has none, once
  EXPECT_EQ(examined(), before + kMany);
  auto ev = drain(*rx);
  ASSERT_EQ(ev.size(), static_cast<std::size_t>(kMany));
  EXPECT_EQ(lines(ev)[0], "5000 sn=0");
  answer({addr(1)});
  EXPECT_EQ(examined(), before + 2 * kMany);
  EXPECT_EQ(drain(*rx).size(), static_cast<std::size_t>(kMany));

  // One host's thousands of addresses: adds interleaved with refreshes report the new address first,
  // once each; then half of them age out together, one look and one report.
  q = make({.cache_capacity = 16384, .channel_capacity = 8192});
  t0 = clock.t;
  rx = q->browse(kType);
  answer({ptr(), {kInst, 4500, true, dns::SrvData{0, 0, 5000, "gw.local."}}, txt({"sn=A1"})});
  std::vector<dns::Record> many;
  for (int i = 0; i < kMany; ++i) many.push_back(addr(i, i % 2 ? 4500 : 30));
  answer(std::move(many));
  run_until(2s);
  drain(*rx);
  before = examined();
  for (int i = 0; i < 50; ++i) {
    run_until(2s + std::chrono::milliseconds(10 * i));
    answer({addr(i * 7 % kMany, i % 2 ? 4500 : 30)});
    answer({addr(kMany + i)});
  }
  EXPECT_EQ(examined(), before + 50);
  ev = drain(*rx);
  ASSERT_EQ(ev.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(resolved(ev[static_cast<std::size_t>(i)]).addresses.size(), static_cast<std::size_t>(kMany + i + 1));
    EXPECT_EQ(resolved(ev[static_cast<std::size_t>(i)]).addresses.front().to_scoped_string(),
              asio::ip::address_v4({10, 2, static_cast<std::uint8_t>((kMany + i) >> 8), static_cast<std::uint8_t>(kMany + i)}).to_string());
  }
  before = examined();
  run_until(31s);  // the even ones, 30 s TTL, leave together, but for the 25 refreshed at 2 s
  EXPECT_EQ(examined(), before + 1);
  ev = drain(*rx);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(resolved(ev[0]).addresses.size(), static_cast<std::size_t>(kMany / 2 + 25 + 50));

  // A thousand TXT versions of one instance, without the cache-flush bit: each new one holds and is
  // told; hearing older ones again tells nothing.
  q = make({.cache_capacity = 16384, .channel_capacity = 8192});
  t0 = clock.t;
  rx = q->browse(kType);
  answer({ptr(), srv(), txt({"sn=0"}), a({10, 0, 0, 5})});
  drain(*rx);
  auto shared_txt = [](int i) { return dns::Record{kInst, 4500, false, dns::TxtData{{"sn=" + std::to_string(i)}}}; };
  for (int i = 1; i < 1000; ++i) answer({shared_txt(i)});
  ev = drain(*rx);
  ASSERT_EQ(ev.size(), 999u);
  EXPECT_EQ(lines(ev).back(), "5000 10.0.0.5 sn=999");
  for (int i = 0; i < 1000; i += 3) answer({shared_txt(i)});
  EXPECT_TRUE(drain(*rx).empty());

  // The browse stopped and started again while the pile is refreshed: the cache's caps come back
  // once each, and the refreshes between tell the new browse nothing more.
  q = make({.cache_capacity = 16384, .channel_capacity = 8192});
  t0 = clock.t;
  rx = q->browse(kType);
  for (int i = 0; i < kMany; ++i)
    answer({{kType, 4500, false, dns::PtrData{inst(i)}},
            {inst(i), 4500, true, dns::SrvData{0, 0, 5000, "gw.local."}},
            {inst(i), 4500, true, dns::TxtData{{"sn=" + std::to_string(i)}}}});
  answer({addr(0)});
  q->stop_browse(kType);
  ASSERT_EQ(lines(drain(*rx)).back(), "SearchStopped");
  answer({addr(0)});
  answer({addr(1)});  // not wanted while nothing is browsed
  rx = q->browse(kType);
  ev = drain(*rx);
  ASSERT_EQ(ev.size(), 1u + 2 * kMany);
  EXPECT_EQ(lines(ev).back().substr(0, 14), "5000 10.2.0.0 ");
  answer({addr(0)});
  EXPECT_TRUE(drain(*rx).empty());
}

}  // namespace
