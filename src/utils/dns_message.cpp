/*
 * Parses and writes DNS wire messages limited to class IN and the PTR, SRV, TXT, A and AAAA record
 * types, with name compression in both directions. Reader reads names and fields with bounds
 * checks, and parse walks the header, the questions and then the three record sections. Writer
 * emits names and remembers each suffix so that later copies become pointers. encode writes a
 * whole Message, while MessageBuilder grows one message record by record under a size limit and
 * rolls back any addition that fails. The name helpers convert between dotted text with backslash
 * escapes and label lists.
 */
#include "utils/dns_message.hpp"

#include <algorithm>
#include <map>
#include <optional>

namespace vx_dodo_sdk::utils::dns {

namespace {

// Limits in wire octets, where each label's length octet and the root octet count toward the 255.
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;
// Each jump lands strictly lower than the last, so a name can make at most as many jumps as it
// has labels; 128 is beyond any name of 255 octets.
constexpr int kMaxJumps = 128;

// Folds ASCII letters only, so two names that differ only in the case of a non-ASCII byte stay
// different.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Every read is big-endian and bounds-checked against the whole message; on failure it returns
// false and leaves pos where it was.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}

  bool u8(std::size_t& pos, std::uint8_t& v) const {
    if (pos + 1 > d_.size()) return false;
    v = d_[pos++];
    return true;
  }
  bool u16(std::size_t& pos, std::uint16_t& v) const {
    if (pos + 2 > d_.size()) return false;
    v = static_cast<std::uint16_t>(d_[pos] << 8 | d_[pos + 1]);
    pos += 2;
    return true;
  }
  bool u32(std::size_t& pos, std::uint32_t& v) const {
    if (pos + 4 > d_.size()) return false;
    v = static_cast<std::uint32_t>(d_[pos]) << 24 | static_cast<std::uint32_t>(d_[pos + 1]) << 16 |
        static_cast<std::uint32_t>(d_[pos + 2]) << 8 | d_[pos + 3];
    pos += 4;
    return true;
  }

  // Reads a name starting at `pos` (advanced past its in-place part). `end` bounds the in-place
  // part (the rdata end for names inside rdata); pointers may reach anywhere before.
  std::optional<ParseError> name(std::size_t& pos, std::size_t end, std::string& out) const {
    std::vector<std::string> labels;
    std::size_t cur = pos;
    std::size_t lowest = pos;  // pointers must land strictly below every offset visited
    std::size_t wire = 1;      // the root octet
    int jumps = 0;
    // After the first jump pos stays just past that pointer, so the zero that ends the name no
    // longer moves it.
    bool jumped = false;
    for (;;) {
      if (cur >= end) return ParseError::Truncated;
      const std::uint8_t len = d_[cur];
      if (len == 0) {
        if (!jumped) pos = cur + 1;
        break;
      }
      // A pointer's offset is its low 14 bits counted from the message start. For example, the
      // bytes C0 0C seen at offset 42 in a name that began at 40 jump to offset 12, which is below
      // 40, and set pos to 44.
      if ((len & 0xC0) == 0xC0) {
        if (cur + 2 > end) return ParseError::Truncated;
        const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | d_[cur + 1];
        if (target >= lowest) return ParseError::BadPointer;
        if (++jumps > kMaxJumps) return ParseError::TooManyJumps;
        if (!jumped) pos = cur + 2;
        jumped = true;
        cur = lowest = target;
        // Past the in-place part the whole earlier message is readable.
        end = d_.size();
        continue;
      }
      // Length octets with only one of the top two bits set also exceed 63 and are refused here.
      if (len > kMaxLabel) return ParseError::LabelTooLong;
      if (cur + 1 + len > end) return ParseError::Truncated;
      // Counts octets as if the name were written without compression, so pointers cannot build a
      // name longer than 255.
      wire += 1 + len;
      if (wire > kMaxName) return ParseError::NameTooLong;
      labels.emplace_back(reinterpret_cast<const char*>(d_.data() + cur + 1), len);
      cur += 1 + len;
    }
    out = join_labels(labels);
    return std::nullopt;
  }

 private:
  std::span<const std::uint8_t> d_;
};

// Parses the rdata in [pos, end). pos is a copy, so the caller advances by rdlength no matter how
// much was read here. out stays empty for unknown types.
std::optional<ParseError> parse_rdata(const Reader& r, std::span<const std::uint8_t> d, std::uint16_t rtype,
                                      std::size_t pos, std::size_t end, std::optional<RData>& out) {
  const std::size_t len = end - pos;
  switch (rtype) {
    case type::A: {
      if (len != 4) return ParseError::BadRdata;
      AData a;
      std::copy(d.begin() + pos, d.begin() + end, a.addr.begin());
      out = a;
      return std::nullopt;
    }
    case type::AAAA: {
      if (len != 16) return ParseError::BadRdata;
      AaaaData a;
      std::copy(d.begin() + pos, d.begin() + end, a.addr.begin());
      out = a;
      return std::nullopt;
    }
    case type::PTR: {
      PtrData p;
      // A PTR rdata has to be exactly one name, with nothing after it.
      if (auto e = r.name(pos, end, p.target)) return e;
      if (pos != end) return ParseError::BadRdata;
      out = std::move(p);
      return std::nullopt;
    }
    case type::SRV: {
      SrvData s;
      // The u16 reads are bounded only by the whole message, so pos > end catches a fixed SRV part
      // that runs past rdlength.
      if (!r.u16(pos, s.priority) || !r.u16(pos, s.weight) || !r.u16(pos, s.port) || pos > end)
        return ParseError::BadRdata;
      if (auto e = r.name(pos, end, s.target)) return e;
      if (pos != end) return ParseError::BadRdata;
      out = std::move(s);
      return std::nullopt;
    }
    case type::TXT: {
      TxtData t;
      // TXT is a run of length-prefixed strings, so an empty rdata gives an empty list.
      while (pos < end) {
        const std::size_t n = d[pos];
        if (pos + 1 + n > end) return ParseError::BadRdata;
        t.strings.emplace_back(reinterpret_cast<const char*>(d.data() + pos + 1), n);
        pos += 1 + n;
      }
      out = std::move(t);
      return std::nullopt;
    }
    default:
      return std::nullopt;  // not ours: skipped by its length
  }
}

// Reads count records into out and skips any record of another class or of an unparsed type. Those
// records still use up their bytes and can still fail the parse with a bad name.
std::optional<ParseError> parse_records(const Reader& r, std::span<const std::uint8_t> d, std::size_t& pos,
                                        std::uint16_t count, std::vector<Record>& out) {
  for (std::uint16_t i = 0; i < count; ++i) {
    Record rec;
    std::uint16_t rtype = 0, rclass = 0, rdlength = 0;
    if (auto e = r.name(pos, d.size(), rec.name)) return e;
    if (!r.u16(pos, rtype) || !r.u16(pos, rclass) || !r.u32(pos, rec.ttl) || !r.u16(pos, rdlength))
      return ParseError::Truncated;
    if (pos + rdlength > d.size()) return ParseError::Truncated;
    // The top bit of the class field is the mDNS cache-flush flag, and the low 15 bits hold the
    // class itself.
    rec.cache_flush = (rclass & 0x8000) != 0;
    std::optional<RData> data;
    if ((rclass & 0x7FFF) == kClassIn) {
      if (auto e = parse_rdata(r, d, rtype, pos, pos + rdlength, data)) return e;
    }
    pos += rdlength;
    if (data) {
      rec.data = std::move(*data);
      out.push_back(std::move(rec));
    }
  }
  return std::nullopt;
}

// Builds the output bytes. Any method that returns false may leave partial bytes behind, which
// callers remove with rollback.
class Writer {
 public:
  bool u8(std::uint8_t v) {
    out.push_back(v);
    return true;
  }
  void u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  // Fails on an unsplittable name, an empty label, a label over 63 octets or a total over 255, all
  // checked before anything is written.
  bool name(std::string_view text) {
    std::vector<std::string> labels;
    if (!split_name(text, labels)) return false;
    std::size_t wire = 1;
    for (const auto& l : labels) {
      if (l.empty() || l.size() > kMaxLabel) return false;
      wire += 1 + l.size();
    }
    if (wire > kMaxName) return false;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      // The remaining suffix as the key of an earlier occurrence; matched with its case, so a
      // name reads back exactly as it was written.
      std::string key;
      for (std::size_t j = i; j < labels.size(); ++j) {
        // Length-prefixed labels make the key unambiguous: the labels a.b and c give "3:a.b1:c",
        // while a and b.c give "1:a3:b.c".
        key += std::to_string(labels[j].size()) + ':';
        key += labels[j];
      }
      if (auto it = suffixes_.find(key); it != suffixes_.end()) {
        u16(static_cast<std::uint16_t>(0xC000 | it->second));
        return true;
      }
      // A pointer holds only 14 bits, so only offsets below 0x3FFF are remembered as targets.
      if (out.size() < 0x3FFF) added_.push_back(suffixes_.emplace(std::move(key), out.size()).first);
      out.push_back(static_cast<std::uint8_t>(labels[i].size()));
      out.insert(out.end(), labels[i].begin(), labels[i].end());
    }
    // The root terminator, reached only when no suffix matched; an empty or "." name writes just
    // this octet.
    out.push_back(0);
    return true;
  }
  bool question(const Question& q) {
    if (!name(q.name)) return false;
    u16(q.qtype);
    u16(static_cast<std::uint16_t>(kClassIn | (q.unicast_response ? 0x8000 : 0)));
    return true;
  }
  bool record(const Record& r) {
    if (!name(r.name)) return false;
    u16(r.rtype());
    u16(static_cast<std::uint16_t>(kClassIn | (r.cache_flush ? 0x8000 : 0)));
    u32(r.ttl);
    // The rdata length is written as zero first and patched once the rdata is out. For example, an
    // SRV to the name "x.local." with nothing to compress takes 6 + 3 + 7 + 1 = 17 octets.
    const std::size_t len_at = out.size();
    u16(0);
    bool ok = std::visit(
        [&](const auto& d) -> bool {
          using D = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<D, AData> || std::is_same_v<D, AaaaData>) {
            out.insert(out.end(), d.addr.begin(), d.addr.end());
            return true;
          } else if constexpr (std::is_same_v<D, PtrData>) {
            return name(d.target);
          } else if constexpr (std::is_same_v<D, SrvData>) {
            u16(d.priority);
            u16(d.weight);
            u16(d.port);
            return name(d.target);
          } else {
            for (const auto& s : d.strings) {
              // A TXT string longer than 255 octets has no length octet that fits, so the whole
              // record cannot be written.
              if (s.size() > 255) return false;
              u8(static_cast<std::uint8_t>(s.size()));
              out.insert(out.end(), s.begin(), s.end());
            }
            return true;
          }
        },
        r.data);
    const std::size_t len = out.size() - len_at - 2;
    if (!ok || len > 0xFFFF) return false;
    out[len_at] = static_cast<std::uint8_t>(len >> 8);
    out[len_at + 1] = static_cast<std::uint8_t>(len);
    return true;
  }

  // Cuts the output back to `size`, forgetting the names written past it, so that no later
  // name points into what was cut.
  void rollback(std::size_t size) {
    out.resize(size);
    // added_ is in ascending offset order, so popping from the back removes exactly the entries at
    // or past size.
    while (!added_.empty() && added_.back()->second >= size) {
      suffixes_.erase(added_.back());
      added_.pop_back();
    }
  }

  std::vector<std::uint8_t> out;

 private:
  using Suffixes = std::map<std::string, std::size_t>;
  Suffixes suffixes_;
  std::vector<Suffixes::iterator> added_;  // in the order written, so offsets ascend
};

constexpr std::size_t kHeaderSize = 12;

}  // namespace

// Indexes by RData's alternative order, so that order has to match this table entry for entry.
std::uint16_t type_of(const RData& data) {
  static constexpr std::uint16_t kTypes[] = {type::PTR, type::SRV, type::TXT, type::A, type::AAAA};
  return kTypes[data.index()];
}

std::string_view to_string(ParseError e) {
  switch (e) {
    case ParseError::ShortHeader: return "short header";
    case ParseError::Truncated: return "truncated";
    case ParseError::BadPointer: return "bad compression pointer";
    case ParseError::TooManyJumps: return "too many compression jumps";
    case ParseError::LabelTooLong: return "label too long";
    case ParseError::NameTooLong: return "name too long";
    case ParseError::BadRdata: return "bad rdata";
  }
  return "?";
}

Expected<Message, ParseError> parse(std::span<const std::uint8_t> d) {
  // The header is 12 octets: id, flags and four section counts.
  if (d.size() < 12) return unexpected(ParseError::ShortHeader);
  Reader r(d);
  Message m;
  std::size_t pos = 0;
  std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  // These six reads cannot fail because the size check above guarantees the 12 octets.
  r.u16(pos, m.id);
  r.u16(pos, m.flags);
  r.u16(pos, qd);
  r.u16(pos, an);
  r.u16(pos, ns);
  r.u16(pos, ar);
  for (std::uint16_t i = 0; i < qd; ++i) {
    Question q;
    std::uint16_t qclass = 0;
    if (auto e = r.name(pos, d.size(), q.name)) return unexpected(*e);
    if (!r.u16(pos, q.qtype) || !r.u16(pos, qclass)) return unexpected(ParseError::Truncated);
    // Only the unicast-response bit of the question class is kept; the class itself is not
    // checked.
    q.unicast_response = (qclass & 0x8000) != 0;
    m.questions.push_back(std::move(q));
  }
  if (auto e = parse_records(r, d, pos, an, m.answers)) return unexpected(*e);
  if (auto e = parse_records(r, d, pos, ns, m.authorities)) return unexpected(*e);
  if (auto e = parse_records(r, d, pos, ar, m.additionals)) return unexpected(*e);
  return m;
}

// Returns an empty vector on any failure. A valid message is never empty because the header alone
// is 12 octets, unlike the builder there is no size limit, and compression spans the whole
// message.
std::vector<std::uint8_t> encode(const Message& m) {
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  for (std::size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    if (n > 0xFFFF) return {};
    w.u16(static_cast<std::uint16_t>(n));
  }
  for (const auto& q : m.questions)
    if (!w.question(q)) return {};
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& r : *section)
      if (!w.record(r)) return {};
  return std::move(w.out);
}

// Writes the body behind 12 placeholder header octets that take fills in. counts track what was
// actually added.
struct MessageBuilder::Impl {
  Impl(std::uint16_t f, std::size_t l) : flags(f), limit(l) { reset(); }
  void reset() {
    w = Writer{};
    w.out.resize(kHeaderSize);
    counts = {};
  }
  template <typename Write>
  Added add(std::size_t& count, Write&& write) {
    // A section count has to fit in the header's 16-bit field.
    if (count >= 0xFFFF) return Added::NoRoom;
    const std::size_t mark = w.out.size();
    if (!write()) {
      w.rollback(mark);
      return Added::Unwritable;
    }
    // limit counts the header too. An addition that crosses it is undone, and its suffixes are
    // forgotten so later names cannot point into the cut bytes.
    if (w.out.size() > limit) {
      w.rollback(mark);
      return Added::NoRoom;
    }
    ++count;
    return Added::Yes;
  }
  Writer w;
  std::uint16_t flags;
  std::size_t limit;
  std::array<std::size_t, 2> counts{};  // questions, answers
};

MessageBuilder::MessageBuilder(std::uint16_t flags, std::size_t limit)
    : impl_(std::make_unique<Impl>(flags, limit)) {}
MessageBuilder::~MessageBuilder() = default;
MessageBuilder::MessageBuilder(MessageBuilder&&) noexcept = default;
MessageBuilder& MessageBuilder::operator=(MessageBuilder&&) noexcept = default;

MessageBuilder::Added MessageBuilder::question(const Question& q) {
  if (impl_->counts[1] != 0) return Added::Unwritable;  // the question section is behind us
  return impl_->add(impl_->counts[0], [&] { return impl_->w.question(q); });
}

MessageBuilder::Added MessageBuilder::answer(const Record& r) {
  return impl_->add(impl_->counts[1], [&] { return impl_->w.record(r); });
}

void MessageBuilder::set_flags(std::uint16_t flags) { impl_->flags = flags; }
std::size_t MessageBuilder::questions() const { return impl_->counts[0]; }
std::size_t MessageBuilder::answers() const { return impl_->counts[1]; }
std::size_t MessageBuilder::size() const { return impl_->w.out.size(); }

// Fills in the header with id 0 and empty authority and additional sections, hands over the bytes,
// and resets the builder so it can start a new message with the same flags and limit.
std::vector<std::uint8_t> MessageBuilder::take() {
  auto& out = impl_->w.out;
  const std::array<std::uint16_t, 6> header = {0, impl_->flags, static_cast<std::uint16_t>(impl_->counts[0]),
                                               static_cast<std::uint16_t>(impl_->counts[1]), 0, 0};
  for (std::size_t i = 0; i < header.size(); ++i) {
    out[2 * i] = static_cast<std::uint8_t>(header[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(header[i]);
  }
  std::vector<std::uint8_t> message = std::move(out);
  impl_->reset();
  return message;
}

// Splits dotted text into labels, where a backslash takes the next character literally, so
// "a\.b.local" gives a.b and local. A trailing dot is optional. An empty label or a trailing lone
// backslash fails, and "" or "." gives the root with no labels.
bool split_name(std::string_view name, std::vector<std::string>& labels) {
  labels.clear();
  if (name.empty() || name == ".") return true;
  std::string cur;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '\\') {
      if (i + 1 >= name.size()) return false;
      cur += name[++i];
    } else if (c == '.') {
      if (cur.empty()) return false;
      labels.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) labels.push_back(std::move(cur));
  return true;
}

std::string join_labels(const std::vector<std::string>& labels) {
  if (labels.empty()) return ".";
  std::string out;
  for (const auto& l : labels) {
    for (char c : l) {
      if (c == '.' || c == '\\') out += '\\';
      out += c;
    }
    out += '.';
  }
  return out;
}

// Compares byte by byte with ASCII case folded. Escapes are compared as written, so "a\.b" and
// "a.b" are not equal.
bool names_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Gives a lowercased key, so any two names that names_equal matches map to the same key.
std::string name_key(std::string_view name) {
  std::string k(name);
  for (auto& c : k) c = lower(c);
  return k;
}

}  // namespace vx_dodo_sdk::utils::dns
