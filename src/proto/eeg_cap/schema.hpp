// Field tables of the cap's schema: one table per message, in ascending field number, that the
// binary codec and the JSON writer walk instead of per-message code. Adding a field to a
// message is one struct member and one table row.
#pragma once

#include "proto/eeg_cap/eeg_cap_proto.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vx_dodo_sdk::proto::eeg_cap {

namespace pb = ::vx_dodo_sdk::generated::eeg_cap_proto;

enum class FieldKind : std::uint8_t { UInt32, Bool, Float, String, Bytes, Enum, Message };

// Value names of one enumeration; every enumeration of the schema runs 0..n-1.
struct EnumDesc {
  std::string_view name;
  std::span<const std::string_view> names;
  // The value's name, or empty for a number without one.
  std::string_view name_of(std::int32_t value) const {
    return value >= 0 && static_cast<std::size_t>(value) < names.size() ? names[value]
                                                                        : std::string_view{};
  }
};

struct MessageDesc;

struct FieldDesc {
  std::uint32_t number;
  FieldKind kind;
  std::string_view name;
  std::string json_name;                 // lower camel case of name
  void* (*member)(void* message);        // this field inside a message of the owning type
  const MessageDesc* message = nullptr;  // FieldKind::Message: the sub-message's table
  const EnumDesc* enumeration = nullptr;  // FieldKind::Enum
  bool secret = false;                   // redacted when the message is logged

  const void* member_of(const void* message_value) const {
    return member(const_cast<void*>(message_value));
  }
};

struct MessageDesc {
  std::string_view name;       // "AppMain"
  std::string_view full_name;  // the name decode-error records print
  std::span<const FieldDesc> fields;
  // Sub-message fields are std::optional<T> of this message type; these reach into one.
  const void* (*optional_value)(const void* optional);  // the value, or nullptr when unset
  void* (*optional_emplace)(void* optional);            // the value, made empty when unset
};

// Whether a field goes out (to the wire and to JSON): a scalar when not zero (a float compared
// as a number, so -0.0 stays out and NaN goes out), a string or bytes when not empty, a
// sub-message when set, empty or not.
bool field_written(const FieldDesc& f, const void* message);

template <class Message>
const MessageDesc& message_desc();

template <class Enum>
const EnumDesc& enum_desc();

// "band_40mhz" -> "band40mhz", "mag_soft_iron_a" -> "magSoftIronA".
std::string lower_camel(std::string_view snake);

}  // namespace vx_dodo_sdk::proto::eeg_cap
