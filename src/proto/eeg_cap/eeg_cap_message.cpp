/*
 * Turns a frame's payload into an EegCapMessage by choosing the message type from the (source,
 * destination) module pair and decoding into a fresh heap value, and renders a held message as
 * JSON wrapped in its direction key. decode_message is the one decode path; parse_message only
 * picks its type argument.
 */
#include "proto/eeg_cap/eeg_cap_message.hpp"

#include "proto/byte_list.hpp"
#include "proto/eeg_cap/codec.hpp"
#include "proto/eeg_cap/json.hpp"
#include "utils/logging.hpp"

namespace vx_dodo_sdk::proto::eeg_cap {

namespace {
constexpr std::string_view kLogTarget = "vx_dodo_sdk::proto::eeg_cap::msg_builder";
constexpr std::string_view kDecodeLogTarget = "vx_dodo_sdk::proto::enums";

template <class M>
Expected<EegCapMessage, ParseError> decode_message(std::span<const std::uint8_t> payload) {
  // Decoding straight into the heap block that EegCapMessage will own means the filled message is
  // never moved afterwards.
  auto message = std::make_unique<M>();
  const auto& desc = message_desc<M>();
  auto result = decode_into(desc, message.get(), payload);
  if (!result) {
    // The whole payload goes to the log in decimal, tagged with the full type name from the
    // descriptor.
    log::log(log::Level::Error, kDecodeLogTarget, "Decoding error for type {}: {}", desc.full_name,
             ByteList{payload, ByteList::Decimal});
    ParseError error{ParseError::Kind::DecodingError};
    error.decode_error = std::move(result.error());
    return unexpected(std::move(error));
  }
  return EegCapMessage(std::move(message));
}

}  // namespace

std::string_view direction_name(Direction direction) {
  switch (direction) {
    case Direction::App2Ble: return "App2Ble";
    case Direction::Ble2App: return "Ble2App";
    case Direction::App2Mcu: return "App2Mcu";
    case Direction::Mcu2App: return "Mcu2App";
  }
  return "?";
}

Expected<EegCapMessage, ParseError> parse_message(std::uint8_t source, std::uint8_t destination,
                                                  std::span<const std::uint8_t> payload) {
  VX_TRACE("parse_message: {}, {}, {}", source, destination, ByteList{payload, ByteList::Decimal});
  constexpr auto kApp = static_cast<std::uint8_t>(EEGCapModuleId::APP);
  constexpr auto kBle = static_cast<std::uint8_t>(EEGCapModuleId::BLE);
  if (source == kApp) {
    if (destination == kBle) return decode_message<pb::AppBle>(payload);
    // A destination equal to APP skips this line and also the else-if below, so APP->APP falls
    // through to InvalidModule; APP->MCU, for example, decodes as AppMain.
    if (destination != kApp) return decode_message<pb::AppMain>(payload);
  } else if (destination == kApp) {
    if (source == kBle) return decode_message<pb::BleApp>(payload);
    // Any source other than BLE, including numbers with no module name, decodes as MainApp.
    return decode_message<pb::MainApp>(payload);
  }
  ParseError error{ParseError::Kind::InvalidModule};
  error.first = source;
  error.second = destination;
  return unexpected(std::move(error));
}

Expected<std::string, std::string> message_to_json(const EegCapMessage& message) {
  auto body = message.visit([](const auto& m) { return to_json(m); });
  if (!body) return body;
  std::string out;
  // The 13 extra bytes hold the five wrapper characters {"": } and a seven-letter direction name,
  // with one to spare.
  out.reserve(body->size() + 13);
  out += "{\"";
  out += direction_name(message.direction());
  out += "\":";
  out += *body;
  out += '}';
  return out;
}

}  // namespace vx_dodo_sdk::proto::eeg_cap
