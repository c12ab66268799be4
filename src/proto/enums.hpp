// Frame-level enumerations shared by the builder and the parser: the product type carried as
// a frame's project id, the module ids of the header, and why a complete frame was refused.
#pragma once

#include "proto/eeg_cap/codec.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vx_dodo_sdk::proto {

enum class MsgType : std::uint8_t {
  Halvorn = 0, Pellix = 1, Tessuro = 2, Quenna = 3, QuennaV1_5 = 4, Dravik = 5, DravikV2 = 6,
  Sorel = 7, KAV = 8, Wendal = 9, Obrin = 10, EEGCap = 11, Kelo = 12, Fenlo = 13, Ystra = 15,
  Ombrel = 16,
};

struct MsgTypeRow {
  std::string_view name;
  MsgType value;
};
// Declaration order (not value order: Tessuro follows DravikV2).
inline constexpr std::array<MsgTypeRow, 16> kMsgTypeRows{{
    {"Halvorn", MsgType::Halvorn}, {"Pellix", MsgType::Pellix}, {"Quenna", MsgType::Quenna},
    {"QuennaV1_5", MsgType::QuennaV1_5}, {"Dravik", MsgType::Dravik},
    {"DravikV2", MsgType::DravikV2}, {"Tessuro", MsgType::Tessuro}, {"Sorel", MsgType::Sorel},
    {"KAV", MsgType::KAV}, {"Wendal", MsgType::Wendal}, {"Obrin", MsgType::Obrin},
    {"EEGCap", MsgType::EEGCap}, {"Kelo", MsgType::Kelo}, {"Fenlo", MsgType::Fenlo},
    {"Ystra", MsgType::Ystra}, {"Ombrel", MsgType::Ombrel},
}};

std::string_view msg_type_name(MsgType type);
// The row for a byte; a byte without a row (14, above 16) gives Halvorn.
MsgType msg_type_from_byte(std::uint8_t value);

enum class EEGCapModuleId : std::uint8_t { MCU = 0, BLE = 1, APP = 2 };

// Why a complete frame was not turned into a message; only ever logged.
struct ParseError {
  enum class Kind : std::uint8_t {
    UnknownProtoType,
    UnsupportedHeaderVersion,
    UnsupportedPayloadVersion,
    InvalidSourceModule,
    InvalidDestinationModule,
    InvalidModule,
    DecodingError,
    JsonError,
  };
  Kind kind;
  MsgType msg_type = MsgType::EEGCap;
  std::uint8_t first = 0;   // header version, module byte or source module, by kind
  std::uint8_t second = 0;  // destination module of InvalidModule
  eeg_cap::DecodeError decode_error{};  // DecodingError
  std::string json_error{};             // JsonError

  // "UnknownProtoType(Kelo)", "InvalidModule(EEGCap, 0, 1)", "DecodingError(DecodeError {...})"
  std::string debug() const;
};

}  // namespace vx_dodo_sdk::proto
