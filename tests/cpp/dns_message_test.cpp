// The DNS message codec: round trips, a table of malformed datagrams that must be refused
// without reading past their end, and seeded mutation fuzzing (meant for the ASan build).
#include "utils/dns_message.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {
using namespace vx_dodo_sdk::utils::dns;
using Bytes = std::vector<std::uint8_t>;

// Builds a response with PTR, SRV and TXT answers and A and AAAA additionals. Their owner names
// share suffixes, which the compression check below relies on. The TXT entry holds a bare key, a
// string with an embedded zero octet and an empty string. The AAAA owner differs from the A owner
// only in letter case.
Message sample() {
  Message m;
  m.id = 0;
  // 0x8400 sets the response bit and the authoritative-answer bit of the standard DNS flags word.
  m.flags = 0x8400;
  // "\\." inside the instance label is an escaped dot, so the first label keeps a literal dot
  // rather than splitting there.
  m.answers.push_back({"_veltaro-eeg._tcp.local.", 4500, false, PtrData{"Cap\\.1 A._veltaro-eeg._tcp.local."}});
  m.answers.push_back({"Cap\\.1 A._veltaro-eeg._tcp.local.", 120, true, SrvData{0, 0, 5000, "cap-1.local."}});
  m.answers.push_back({"Cap\\.1 A._veltaro-eeg._tcp.local.", 4500, true,
                       TxtData{{"sn=X1", "model=M", "flag", std::string("bin=\xff\x00", 6), ""}}});
  m.additionals.push_back({"cap-1.local.", 120, true, AData{{192, 168, 1, 7}}});
  m.additionals.push_back({"CAP-1.local.", 120, true, AaaaData{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}}});
  return m;
}

TEST(DnsMessage, RoundTripsResponsesAndQueriesWithCompression) {
  Message resp = sample();
  Message query;
  query.questions.push_back({"_veltaro-eeg._tcp.local.", type::PTR, false});
  query.questions.push_back({"cap-1.local.", type::AAAA, true});
  query.answers.push_back({"_veltaro-eeg._tcp.local.", 3000, false, PtrData{"x._veltaro-eeg._tcp.local."}});
  // The response and the query, which carries questions plus one known answer, each go through
  // encode then parse. Equality needs every field to survive, including the cache-flush flags and
  // the TXT bytes.
  for (const Message& m : {resp, query}) {
    Bytes wire = encode(m);
    ASSERT_FALSE(wire.empty());
    auto back = parse(wire);
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(*back, m);
  }
  // Compression: the service type and "local" are written once in full, then by pointers.
  Bytes wire = encode(resp);
  // Reading the wire as a string lets find and rfind compare the first and last occurrences; equal
  // positions mean the text was written once.
  const std::string text(wire.begin(), wire.end());
  EXPECT_EQ(text.find("_veltaro-eeg"), text.rfind("_veltaro-eeg"));
  EXPECT_EQ(text.find("local"), text.rfind("local"));
}

// Records of an unrecognised type or of a class other than 1 must be skipped by their rdlength, so
// that the following record is still read from the right offset.
TEST(DnsMessage, SkipsOtherTypesAndClassesByLength) {
  // One NSEC-like record (type 47) and one A record of class CH, then a real A record.
  Bytes wire = {0, 0, 0x84, 0, 0, 0, 0, 3, 0, 0, 0, 0,
                1, 'a', 0, 0, 47, 0, 1, 0, 0, 0, 10, 0, 3, 9, 9, 9,
                1, 'b', 0, 0, 1, 0, 3, 0, 0, 0, 10, 0, 4, 1, 2, 3, 4,
                1, 'c', 0, 0, 1, 0x80, 1, 0, 0, 0, 10, 0, 4, 10, 0, 0, 1};
  // The header declares three answers and no questions; of the three, only the last is kept.
  auto m = parse(wire);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].name, "c.");
  // The top bit of the class field is read as the cache-flush flag, and the remaining bits give
  // class 1, so the record counts as a normal A record.
  EXPECT_TRUE(m->answers[0].cache_flush);
  EXPECT_EQ(std::get<AData>(m->answers[0].data).addr, (std::array<std::uint8_t, 4>{10, 0, 0, 1}));
}

// Builds a 12-octet header with the question and answer counts in the low octet of their 16-bit
// fields, so only counts up to 255 can be expressed.
Bytes header(std::uint16_t qd, std::uint16_t an) {
  return {0, 0, 0x84, 0, 0, static_cast<std::uint8_t>(qd), 0, static_cast<std::uint8_t>(an), 0, 0, 0, 0};
}
// Takes a by value and returns it extended, so calls nest freely without changing their arguments.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// One label of n 'x' octets behind its length octet. Since n is written unchecked, lengths of 64
// or more give the over-long labels the cases need.
Bytes label(std::size_t n) {
  Bytes b{static_cast<std::uint8_t>(n)};
  b.insert(b.end(), n, 'x');
  return b;
}
// An answer "a." of the given type with the given rdata.
Bytes answer(std::uint16_t t, const Bytes& rdata, int rdlength = -1) {
  // A negative rdlength means "use the real size". A given value lets a case declare more than
  // follows: answer(type::A, {1,2,3,4}, 9) declares 9 octets but supplies 4.
  const auto len = static_cast<std::uint16_t>(rdlength < 0 ? rdata.size() : rdlength);
  // Owner "a.", then the type (low octet only), class 1, TTL 10, then rdlength big-endian.
  return cat({1, 'a', 0, 0, static_cast<std::uint8_t>(t), 0, 1, 0, 0, 0, 10,
              static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)},
             rdata);
}

// Each case must fail with exactly its listed error, not just fail. Reordering the parser's checks
// can change which error an input reports.
TEST(DnsMessage, RefusesEveryMalformedDatagramWithItsReason) {
  Bytes name255;  // three labels of 63: 192 octets with their lengths
  for (int i = 0; i < 3; ++i) name255 = cat(name255, label(63));
  Bytes name_ok = cat(name255, cat(label(61), {0}));  // 3*64 + 62 + 1 = 255
  Bytes name_long = cat(name255, cat(label(62), {0}));  // 256
  // Ties a label used in failure messages to a datagram and the error it must produce.
  struct Case {
    const char* what;
    Bytes wire;
    ParseError error;
  } cases[] = {
      {"short header", {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0}, ParseError::ShortHeader},
      {"self pointer", cat(header(1, 0), {0xC0, 12, 0, 12, 0, 1}), ParseError::BadPointer},
      {"two-pointer loop", cat(header(1, 0), {1, 'a', 0xC0, 16, 0xC0, 12, 0, 12, 0, 1}), ParseError::BadPointer},
      {"pointer back into its own name",
       cat(header(1, 0), {1, 'a', 1, 'b', 0xC0, 14, 0, 12, 0, 1}), ParseError::BadPointer},
      {"forward pointer", cat(header(1, 0), {0xC0, 20, 0, 12, 0, 1, 0, 0, 1, 'a', 0}), ParseError::BadPointer},
      {"pointer out of range", cat(header(1, 0), {0xFF, 0xFF, 0, 12, 0, 1}), ParseError::BadPointer},
      {"half a pointer", cat(header(1, 0), {0xC0}), ParseError::Truncated},
      {"64-octet label", cat(header(1, 0), cat(label(64), {0, 0, 12, 0, 1})), ParseError::LabelTooLong},
      {"256-octet name", cat(header(1, 0), cat(name_long, {0, 12, 0, 1})), ParseError::NameTooLong},
      {"label past the end", cat(header(1, 0), {5, 'a', 'b'}), ParseError::Truncated},
      {"question count past the end", cat(header(2, 0), {1, 'a', 0, 0, 12, 0, 1}), ParseError::Truncated},
      {"answer count past the end", header(0, 1), ParseError::Truncated},
      {"rdlength past the end", cat(header(0, 1), answer(type::A, {1, 2, 3, 4}, 9)), ParseError::Truncated},
      {"A of 3 octets", cat(header(0, 1), answer(type::A, {1, 2, 3})), ParseError::BadRdata},
      {"AAAA of 15 octets", cat(header(0, 1), answer(type::AAAA, Bytes(15, 0))), ParseError::BadRdata},
      {"TXT string past its rdata", cat(header(0, 1), cat(answer(type::TXT, {5, 'a', 'b'}), {'c', 'd', 'e'})),
       ParseError::BadRdata},
      {"PTR name past its rdata", cat(header(0, 1), cat(answer(type::PTR, {3, 'a'}), {'b', 'c', 0})),
       ParseError::Truncated},
      {"SRV shorter than its fixed part", cat(header(0, 1), answer(type::SRV, {0, 0, 0})), ParseError::BadRdata},
      {"SRV with bytes after its target", cat(header(0, 1), answer(type::SRV, {0, 0, 0, 0, 0, 1, 0, 9})),
       ParseError::BadRdata},
  };
  // The cases pin the split between errors. Any pointer that does not point strictly back to an
  // earlier name is BadPointer. Running off the datagram is Truncated. Bad content inside a
  // record's declared rdata is BadRdata. A PTR name crossing its rdlength is Truncated, while a
  // TXT string doing the same is BadRdata.
  for (const auto& c : cases) {
    auto r = parse(c.wire);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what << ": " << to_string(r.error());
  }
  // The longest legal name passes, and a pointer to an earlier name passes.
  EXPECT_TRUE(parse(cat(header(1, 0), cat(name_ok, {0, 12, 0, 1}))));
  // Offset 12 is the first octet after the header, where the first question's name "a." starts; so
  // the second name, "b" plus that pointer, reads as "b.a.".
  auto ok = parse(cat(header(2, 0), {1, 'a', 0, 0, 12, 0, 1, 1, 'b', 0xC0, 12, 0, 12, 0, 1}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->questions[1].name, "b.a.");
}

// split_name turns "\\." into a dot and "\\\\" into a backslash inside a label, and fails on an
// empty label. join_labels escapes them again. names_equal ignores letter case but not a missing
// trailing dot.
TEST(DnsMessage, TextNamesEscapeDotsAndCompareWithoutCase) {
  std::vector<std::string> labels;
  ASSERT_TRUE(split_name("My\\.Cap\\\\x._t._tcp.local.", labels));
  EXPECT_EQ(labels, (std::vector<std::string>{"My.Cap\\x", "_t", "_tcp", "local"}));
  EXPECT_EQ(join_labels(labels), "My\\.Cap\\\\x._t._tcp.local.");
  EXPECT_FALSE(split_name("a..b.", labels));
  EXPECT_TRUE(names_equal("Cap.LOCAL.", "cap.local."));
  EXPECT_FALSE(names_equal("cap.local.", "cap.local"));
  Message m;
  // A 64-octet label cannot be encoded; encode reports that by returning an empty vector.
  m.questions.push_back({std::string(64, 'x') + ".local.", type::A, false});
  EXPECT_TRUE(encode(m).empty());
}

// A long message split by the builder: every datagram within its limit and readable, nothing lost
// or reordered, and without a limit the same bytes as encode().
TEST(DnsMessage, BuilderSplitsWithinTheLimitLosingNothing) {
  using Added = MessageBuilder::Added;
  // 200 questions alternating TXT and SRV, and 400 answers whose owners vary over seven sub-zones,
  // give the builder many names to compress and many places to split.
  std::vector<Question> questions;
  std::vector<Record> answers;
  for (int i = 0; i < 200; ++i) {
    const std::string inst = "Instance " + std::to_string(i) + "._veltaro-eeg._tcp.local.";
    questions.push_back({inst, i % 2 ? type::SRV : type::TXT, false});
    answers.push_back({"_veltaro-eeg._tcp.local.", 4500, false, PtrData{inst}});
    answers.push_back({"host-" + std::to_string(i) + ".sub" + std::to_string(i % 7) + ".local.", 120, true,
                       AData{{10, 0, 0, static_cast<std::uint8_t>(i)}}});
  }
  // Limits run from 64, barely above one small entry, to 0xFFFF, where everything fits in a single
  // datagram.
  for (std::size_t limit : {64u, 100u, 512u, 1400u, 8952u, 0xFFFFu}) {
    MessageBuilder b(0, limit);
    std::vector<Bytes> out;
    // take() returns the datagram and resets the builder; the empty() guard avoids emitting a
    // datagram with nothing but a header.
    auto flush = [&] {
      if (!b.empty()) out.push_back(b.take());
    };
    // An entry that doesn't fit flushes the current datagram and is retried in a fresh one, where
    // it must fit. Questions all go before answers, since the builder refuses a question once
    // answers have begun.
    for (const auto& q : questions) {
      if (b.question(q) == Added::Yes) continue;
      flush();
      ASSERT_EQ(b.question(q), Added::Yes) << limit;
    }
    for (const auto& a : answers) {
      if (b.answer(a) == Added::Yes) continue;
      flush();
      ASSERT_EQ(b.answer(a), Added::Yes) << limit;
    }
    flush();
    std::vector<Question> got_q;
    std::vector<Record> got_a;
    for (const auto& d : out) {
      // Every datagram must respect its limit and parse, and the sections concatenated across
      // datagrams must equal the inputs in order.
      EXPECT_LE(d.size(), limit);
      auto m = parse(d);
      ASSERT_TRUE(m) << limit << ": " << to_string(m.error());
      got_q.insert(got_q.end(), m->questions.begin(), m->questions.end());
      got_a.insert(got_a.end(), m->answers.begin(), m->answers.end());
    }
    EXPECT_EQ(got_q, questions) << limit;
    EXPECT_EQ(got_a, answers) << limit;
    // With the largest limit nothing splits, and the builder's bytes must match encode() exactly,
    // compression choices included.
    if (limit == 0xFFFF) {
      ASSERT_EQ(out.size(), 1u);
      Message whole;
      whole.questions = questions;
      whole.answers = answers;
      EXPECT_EQ(out[0], encode(whole));
    }
  }
}

// A refused entry leaves no trace: a later name never points into where it was written.
TEST(DnsMessage, BuilderRefusesAnEntryWithoutChangingWhatWasWritten) {
  using Added = MessageBuilder::Added;
  // The flags given here appear unchanged in the parsed header, and 120 octets is the datagram
  // limit.
  MessageBuilder b(kFlagTruncated, 120);
  ASSERT_EQ(b.question({"_veltaro-eeg._tcp.local.", type::PTR, false}), Added::Yes);
  // A 200-octet TXT string is legal but cannot fit under 120, giving NoRoom. A 300-octet string
  // exceeds the 255 octets one TXT string can hold, so it is Unwritable at any size.
  const Record too_big{"fresh.zone.local.", 120, false, TxtData{{std::string(200, 'x')}}};
  const Record unwritable{"other.zone.local.", 120, false, TxtData{{std::string(300, 'y')}}};
  // Both refused owners end in "zone.local.". If their bytes stayed behind as compression targets,
  // this name could point into them, and the parse below would fail.
  const Record small{"x.zone.local.", 120, true, AData{{1, 2, 3, 4}}};
  EXPECT_EQ(b.answer(too_big), Added::NoRoom);
  EXPECT_EQ(b.answer(unwritable), Added::Unwritable);
  EXPECT_EQ(b.answer(small), Added::Yes);
  EXPECT_EQ(b.question({"late.local.", type::A, false}), Added::Unwritable);  // answers have begun
  // The counts include only accepted entries.
  EXPECT_EQ(b.questions(), 1u);
  EXPECT_EQ(b.answers(), 1u);
  const Bytes wire = b.take();
  EXPECT_LE(wire.size(), 120u);
  auto m = parse(wire);
  ASSERT_TRUE(m) << to_string(m.error());
  EXPECT_EQ(m->flags, kFlagTruncated);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->answers, std::vector<Record>{small});
  // Taken: it starts again, empty.
  EXPECT_TRUE(b.empty());
  // After take() only the 12-octet header remains.
  EXPECT_EQ(b.size(), 12u);
}

// Mutations of valid datagrams never read out of bounds (the ASan build checks), and whatever
// parses re-encodes to a datagram that parses to the same message.
TEST(DnsMessage, SeededMutationFuzz) {
  // A fixed seed makes any failure reproducible from the iteration number in its message.
  std::mt19937 rng(20261212);
  Message q;
  q.questions.push_back({"_veltaro-eeg._tcp.local.", type::PTR, false});
  q.answers.push_back({"_veltaro-eeg._tcp.local.", 4500, false, PtrData{"a._veltaro-eeg._tcp.local."}});
  const std::vector<Bytes> seeds = {encode(sample()), encode(q)};
  int parsed = 0;
  for (int iter = 0; iter < 200000; ++iter) {
    Bytes b = seeds[iter % seeds.size()];
    // One to four edits per iteration. Each edit either overwrites a byte, flips one bit,
    // truncates to a random length (possibly zero), or inserts a random byte.
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0: b[rng() % b.size()] = static_cast<std::uint8_t>(rng()); break;
        case 1: b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 2: b.resize(rng() % (b.size() + 1)); break;
        case 3: b.insert(b.begin() + static_cast<long>(rng() % (b.size() + 1)), static_cast<std::uint8_t>(rng())); break;
      }
      // Truncation can empty the buffer, and the next edit takes rng() % b.size(); one zero octet
      // keeps the size positive.
      if (b.empty()) b.push_back(0);
    }
    // Exact-size copy, so ASan sees any read past the datagram.
    auto heap = std::make_unique<std::uint8_t[]>(b.size());
    std::copy(b.begin(), b.end(), heap.get());
    // Passing a span over the exact-size heap copy makes its end the parser's only bound.
    auto m = parse(std::span<const std::uint8_t>(heap.get(), b.size()));
    if (!m) continue;
    ++parsed;
    // The round trip is required only for what the parser accepted. The mutated bytes themselves
    // need not re-encode identically, but the re-encoding must parse back to the same message.
    Bytes again = encode(*m);
    ASSERT_FALSE(again.empty()) << "iteration " << iter;
    auto m2 = parse(again);
    ASSERT_TRUE(m2) << "iteration " << iter;
    ASSERT_EQ(*m2, *m) << "iteration " << iter;
  }
  EXPECT_GT(parsed, 1000);  // the mutations still reach the record parsers
}

}  // namespace
