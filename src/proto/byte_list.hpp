// Byte sequences as log text, formatted only when a record is actually built:
//   fmt::format("{}", ByteList{b, ByteList::Decimal})   -> "[86, 76, 84]"
//   fmt::format("{}", ByteList{b, ByteList::UpperHex})  -> "[56, 4C, 54]"
//   fmt::format("{}", ByteList{b, ByteList::LowerHex})  -> "[56, 4c, 54]"
//   fmt::format("{}", ByteList{b, ByteList::LowerHex, 2}) -> "[56, 4c, ...] (3 bytes in all)"
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace vx_dodo_sdk::proto {

struct ByteList {
  enum Style : std::uint8_t { Decimal, UpperHex, LowerHex };
  std::span<const std::uint8_t> bytes;
  Style style = Decimal;
  std::size_t shown = SIZE_MAX;  // bytes written out; a longer list ends in "..." and its length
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
    const bool cut = list.bytes.size() > list.shown;
    for (std::uint8_t b : cut ? list.bytes.first(list.shown) : list.bytes) {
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
    if (cut) {
      out = fmt::format_to(out, "{}...] ({} bytes in all)", first ? "" : ", ", list.bytes.size());
      return out;
    }
    *out++ = ']';
    return out;
  }
};
