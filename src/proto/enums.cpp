/*
 * Turns the frame-level enumerations into text for logs. It gives type names from the row table,
 * maps a received byte to a type, and builds ParseError's debug string.
 */
#include "proto/enums.hpp"

#include <fmt/format.h>

namespace vx_dodo_sdk::proto {

// This is a linear search over the sixteen rows. A value with no row, such as one made by a cast,
// falls back to "Halvorn".
std::string_view msg_type_name(MsgType type) {
  for (const auto& row : kMsgTypeRows) {
    if (row.value == type) return row.name;
  }
  return "Halvorn";
}

MsgType msg_type_from_byte(std::uint8_t value) {
  // Only 14 and bytes above 16 lack an enumerator. Every other byte from 0 to 16 is cast directly.
  if (value == 14 || value > 16) return MsgType::Halvorn;
  return static_cast<MsgType>(value);
}

std::string ParseError::debug() const {
  auto type = msg_type_name(msg_type);
  // Each kind prints only the members it fills. first means a version, a module byte or the source
  // module, depending on the kind.
  switch (kind) {
    case Kind::UnknownProtoType: return fmt::format("UnknownProtoType({})", type);
    case Kind::UnsupportedHeaderVersion:
      return fmt::format("UnsupportedHeaderVersion({}, {})", type, first);
    case Kind::UnsupportedPayloadVersion:
      return fmt::format("UnsupportedPayloadVersion({}, {})", type, first);
    case Kind::InvalidSourceModule: return fmt::format("InvalidSourceModule({}, {})", type, first);
    case Kind::InvalidDestinationModule:
      return fmt::format("InvalidDestinationModule({}, {})", type, first);
    case Kind::InvalidModule: return fmt::format("InvalidModule({}, {}, {})", type, first, second);
    case Kind::DecodingError: return fmt::format("DecodingError({})", decode_error.debug());
    case Kind::JsonError: return fmt::format("JsonError({})", json_error);
  }
  return "?";
}

}  // namespace vx_dodo_sdk::proto
