// The querier's refreshes of SRV, TXT and address records beside simulated responders that answer
// what they are asked: that those records outlive a lost answer and a peer's records or questions
// of the same name, that a name and type is asked at most once a second, and what a cache-flush
// record ages out of its set.
#include "mdns_querier_sim.hpp"

namespace {

Responder make_cap(std::uint32_t host_ttl) {
  Responder cap;
  cap.instance = inst_name("Cap");
  cap.host_records = true;
  cap.host_ttl = host_ttl;
  return cap;
}

// Questions of one name and type less than a second after the last one, the first of them told
// in `first`.
std::size_t quick_repeats(const Sim& s, std::string& first) {
  std::map<std::string, TimePoint> last;
  std::size_t n = 0;
  for (const auto& x : s.net.sent) {
    std::set<std::string> here;
    for (const auto& qq : x.message.questions) here.insert(lower(qq.name) + "/" + std::to_string(qq.qtype));
    for (const auto& k : here) {
      auto it = last.find(k);
      if (it != last.end() && it->second != x.at && x.at - it->second < 1s && n++ == 0)
        first = k + " at " + std::to_string(std::chrono::duration_cast<Ms>(x.at - s.t0).count()) + " ms, " +
                std::to_string(std::chrono::duration_cast<Ms>(x.at - it->second).count()) + " ms after the last";
      last[k] = x.at;
    }
  }
  return n;
}

std::string told(const std::vector<std::size_t>& address_counts) {
  std::string out;
  for (auto n : address_counts) out += std::to_string(n) + " ";
  return out;
}

using Addr6 = std::array<std::uint8_t, 16>;
Addr6 v6(const char* text) { return asio::ip::make_address_v6(text).to_bytes(); }

// A cap whose SRV and address records have a short TTL, answering every question it hears. Its
// tries near the end of a TTL are there so that a lost answer costs nothing while another try is
// left: a record of 20 s or more has four, one of 10 s two (its name's question goes once a
// second at the most), one of a few seconds one, which an answer that arrives keeps alive.
TEST(QuerierRefresh, AnAnsweringCapsShortLivedRecordsOutliveALostAnswer) {
  struct Row {
    std::uint32_t ttl;
    int lose;  // 0: none; 1: the first answer after a minute; n: every n-th answer
  };
  for (const Row row : {Row{2, 0}, Row{4, 0}, Row{10, 1}, Row{10, 3}, Row{20, 2}, Row{120, 2}}) {
    SCOPED_TRACE("TTL " + std::to_string(row.ttl) + ", losing " + std::to_string(row.lose));
    Sim s;
    const auto cap = make_cap(row.ttl);
    s.responders.push_back(cap);
    s.watched = {lower(cap.instance), lower(cap.host())};
    int answers = 0;
    bool lost_one = false;
    s.lose = [&](std::size_t, std::uint32_t) {
      ++answers;
      if (row.lose == 1 && !lost_one && s.elapsed() >= 60s) return lost_one = true;
      return row.lose > 1 && answers > 3 && answers % row.lose == 0;
    };
    s.browse(kType);
    s.run_to(std::max<Ms>(5min, std::chrono::seconds(row.ttl) * 20));
    EXPECT_TRUE(s.lapses.empty()) << s.lapses.size() << " lapses, the first " << s.lapses.front();
    EXPECT_EQ(told(s.resolutions[lower(cap.instance)]), "1 ");
    EXPECT_EQ(s.spins, 0u);
  }
}

// A peer that answers each address question for the cap's host with an address of its own, of a
// TTL and after a delay of its choosing: its records join the cap's set, and every try of the
// set's records may find the set's question asked just before. The cap's records never lapse.
TEST(QuerierRefresh, APeersAddressesInACapsSetMakeNoneOfTheCapsRecordsLapse) {
  for (std::uint32_t ttl : {2u, 4u, 20u, 120u})
    for (std::uint32_t peer_ttl : {1u, 3u, 5u, 60u})
      for (Ms delay : {10ms, 500ms, 900ms, 3000ms}) {
        SCOPED_TRACE("cap TTL " + std::to_string(ttl) + ", peer TTL " + std::to_string(peer_ttl) + " after " +
                     std::to_string(delay.count()) + " ms");
        Sim s;
        auto cap = make_cap(ttl);
        cap.rate_limited = true;
        s.responders.push_back(cap);
        Responder peer;
        peer.type = "_nothing._tcp.local.";
        peer.instance = "Cap._nothing._tcp.local.";  // the same host name
        peer.host_records = true;
        peer.host_ttl = peer_ttl;
        peer.addr = {10, 9, 9, 9};
        peer.flush = false;
        peer.delay = delay;
        s.responders.push_back(peer);
        s.watched = {lower(cap.instance), lower(cap.host())};
        s.watch_only = [](const dns::Record& r) {
          const auto* a = std::get_if<dns::AData>(&r.data);
          return !a || a->addr[1] == 0;
        };
        s.browse(kType);
        s.at(5s, [&] { s.feed({{cap.host(), peer_ttl, false, dns::AData{peer.addr}}}); });
        s.run_to(std::max<Ms>(5min, std::chrono::seconds(ttl) * 20));
        EXPECT_TRUE(s.lapses.empty()) << s.lapses.front();
        EXPECT_EQ(s.spins, 0u);
      }
}

// A peer's instance that never gets its TXT record and whose SRV names the cap's host: its
// follow-ups ask the cap's host's addresses every minute from a moment of the peer's choosing,
// and may cover the cap's own tries. The cap's answers are sometimes lost; its records never
// lapse, and no question goes within a second of the same one.
TEST(QuerierRefresh, APeersFollowUpsOfTheCapsHostLetNoneOfItsRecordsLapse) {
  for (std::uint32_t ttl : {20u, 30u, 60u, 120u})
    for (Ms peer_at : {5000ms, 5900ms, 14100ms, 15100ms, 15900ms, 23900ms})
      for (int lose : {0, 3, 4}) {
        SCOPED_TRACE("cap TTL " + std::to_string(ttl) + ", peer at " + std::to_string(peer_at.count()) +
                     " ms, losing every " + std::to_string(lose));
        Sim s;
        s.check_model = false;
        Responder cap;
        cap.instance = inst_name("Cap");
        cap.host_records = true;
        cap.host_ttl = ttl;
        cap.rate_limited = true;
        s.responders.push_back(cap);
        s.watched = {lower(cap.instance), lower(cap.host())};
        int n = 0;
        s.lose = [&](std::size_t, std::uint32_t) { return lose && ++n > 3 && n % lose == 0; };
        s.browse(kType);
        const std::string peer = inst_name("Peer");
        s.at(peer_at, [&] {
          s.feed({{kType, 4500, false, dns::PtrData{peer}}, {peer, 4500, true, dns::SrvData{0, 0, 1, cap.host()}}});
        });
        s.run_to(15min);
        EXPECT_TRUE(s.lapses.empty()) << s.lapses.size() << " lapses, the first " << s.lapses.front();
        EXPECT_EQ(s.closest_repeat(0ms, 15min) >= 1s, true) << s.closest_repeat(0ms, 15min).count();
        EXPECT_EQ(s.spins, 0u);
      }
}

// No question of a name and type goes less than a second after the last one, whichever of a
// refresh and a follow-up asked it: a peer's instances whose SRV, TXT and addresses live a few
// seconds beside a PTR of the usual TTL (followed up when they lapse), and a cap that never
// answers for its TXT record (followed up while its address records of 4 s are refreshed).
TEST(QuerierRefresh, NoQuestionGoesWithinASecondOfTheSameQuestion) {
  for (std::uint32_t ttl : {1u, 2u, 4u, 10u}) {
    SCOPED_TRACE("a peer's records of TTL " + std::to_string(ttl));
    Sim s;
    s.check_model = false;
    s.browse(kType);
    int n = 0;
    for (Ms at = 40s; at < 50s; at += 100ms)
      s.at(at, [&s, &n, ttl] {
        const std::string inst = inst_name("Peer " + std::to_string(n)), host = "peer-" + std::to_string(n) + ".local.";
        const auto k = static_cast<std::uint8_t>(n++);
        s.feed({{kType, 4500, false, dns::PtrData{inst}},
                {inst, ttl, true, dns::SrvData{0, 0, 5000, host}},
                {inst, ttl, true, dns::TxtData{{"sn=1"}}},
                {host, ttl, true, dns::AData{{10, 1, 0, k}}}});
      });
    s.run_to(3min);
    std::string first;
    EXPECT_EQ(quick_repeats(s, first), 0u) << first;
  }
  {
    SCOPED_TRACE("a cap without TXT, its addresses of TTL 4");
    Sim s;
    auto cap = make_cap(4);
    cap.has_txt = false;
    s.responders.push_back(cap);
    s.browse(kType);
    s.run_to(10min);
    std::string first;
    EXPECT_EQ(quick_repeats(s, first), 0u) << first;
  }
}

// A host with two addresses withdraws one with a goodbye that carries the cache-flush bit, as
// responders set it on every record they own, goodbyes too. The goodbye speaks for its own
// record: the other address stays, and the cap is never reported without one.
TEST(QuerierCacheFlush, AGoodbyeWithTheCacheFlushBitWithdrawsOnlyItsOwnRecord) {
  Sim s;
  const auto cap = make_cap(120);
  s.responders.push_back(cap);
  s.browse(kType);
  s.at(10s, [&] {
    s.feed({{cap.host(), 120, true, dns::AData{{10, 0, 0, 1}}}, {cap.host(), 120, true, dns::AData{{192, 168, 1, 5}}}});
  });
  s.at(30s, [&] { s.feed({{cap.host(), 0, true, dns::AData{{192, 168, 1, 5}}}}); });
  s.run_to(40s);
  EXPECT_EQ(told(s.resolutions[lower(cap.instance)]), "1 2 1 ");
}

// The cap's link-local address heard on two interfaces is two records, each reported with its
// interface. The cap announcing it again on one interface (that link came back) says nothing of
// the other: the copy heard there stays.
TEST(QuerierCacheFlush, AnAnnouncementOnOneInterfaceLeavesALinkLocalCopyOnAnother) {
  Sim s;
  auto cap = make_cap(120);
  cap.ifaces = {2, 3};
  cap.link_local = {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  s.responders.push_back(cap);
  s.browse(kType);
  s.at(30s, [&] { s.feed({{cap.host(), 120, true, dns::AaaaData{cap.link_local[0]}}}, 3); });
  s.run_to(40s);
  // 10.0.0.1 and the link-local copy on the first interface, then with the copy on the second.
  EXPECT_EQ(told(s.resolutions[lower(cap.instance)]), "2 3 ");
}

// A cap that moved to another link, or whose address changed on its link, announces the new
// address with the cache-flush bit: the old one leaves within a second or two, whatever it was,
// so long as it was heard where the new one is. A link-local address heard on a link the cap
// left can only lapse (it is asked for near the end of its TTL, and nobody answers).
TEST(QuerierCacheFlush, AMovedCapsOldAddressLeaves) {
  struct Row {
    const char* what;
    std::uint32_t old_iface, new_iface;
    dns::RData old_addr, new_addr;
    Ms gone_within;
  };
  const std::vector<Row> rows{
      {"IPv4 to IPv4, same link", 2, 2, dns::AData{{10, 0, 0, 1}}, dns::AData{{10, 0, 0, 7}}, 2s},
      {"IPv4 to IPv4, another link", 2, 3, dns::AData{{10, 0, 0, 1}}, dns::AData{{192, 168, 1, 7}}, 2s},
      {"IPv4 link-local, same link", 2, 2, dns::AData{{169, 254, 1, 1}}, dns::AData{{169, 254, 9, 9}}, 2s},
      {"IPv6 link-local, same link", 2, 2, dns::AaaaData{v6("fe80::1")}, dns::AaaaData{v6("fe80::9")}, 2s},
      {"IPv6 link-local, another link", 2, 3, dns::AaaaData{v6("fe80::1")}, dns::AaaaData{v6("fe80::9")}, 95s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Sim s;
    s.check_model = false;
    const std::string inst = inst_name("Cap"), host = "cap.local.";
    s.browse(kType);
    s.at(1s, [&] {
      s.feed({{kType, 4500, false, dns::PtrData{inst}},
              {inst, 4500, true, dns::SrvData{0, 0, 5000, host}},
              {inst, 4500, true, dns::TxtData{{"sn=1"}}},
              {host, 120, true, row.old_addr}},
             row.old_iface);
    });
    s.at(30s, [&] { s.feed({{host, 120, true, row.new_addr}}, row.new_iface); });
    s.run_to(30s + row.gone_within);
    EXPECT_EQ(told(s.resolutions[lower(inst)]), "1 2 1 ");
  }
}

}  // namespace
