// Byte sequences as log text, formatted only when a record is actually built:
//   fmt::format("{}", ByteList{b, ByteList::Decimal})   -> "[86, 76, 84]"
//   fmt::format("{}", ByteList{b, ByteList::UpperHex})  -> "[56, 4C, 54]"
//   fmt::format("{}", ByteList{b, ByteList::LowerHex})  -> "[56, 4c, 54]"
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <span>

namespace vx_dodo_sdk::proto {

struct ByteList {
  enum Style : std::uint8_t { Decimal, UpperHex, LowerHex };
  std::span<const std::uint8_t> bytes;
  Style style = Decimal;
};

}  // namespace vx_dodo_sdk::proto

template <>
struct fmt::formatter<vx_dodo_sdk::proto::ByteList> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const vx_dodo_sdk::proto::ByteList& list, Context& ctx) const {
    using S = vx_dodo_sdk::proto::ByteList;
    auto out = ctx.out();
    *out++ = '[';
    bool first = true;
    for (std::uint8_t b : list.bytes) {
      if (!first) {
        *out++ = ',';
        *out++ = ' ';
      }
      first = false;
      switch (list.style) {
        case S::Decimal: out = fmt::format_to(out, "{}", b); break;
        case S::UpperHex: out = fmt::format_to(out, "{:02X}", b); break;
        case S::LowerHex: out = fmt::format_to(out, "{:02x}", b); break;
      }
    }
    *out++ = ']';
    return out;
  }
};
