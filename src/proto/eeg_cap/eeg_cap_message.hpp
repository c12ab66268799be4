// One decoded payload tagged by its direction, and parse_message, which decodes a frame's
// payload by the frame's (source, destination) modules.
#pragma once

#include "proto/enums.hpp"
#include "proto/eeg_cap/eeg_cap_proto.hpp"
#include "utils/expected.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

namespace vx_dodo_sdk::proto::eeg_cap {

namespace pb = ::vx_dodo_sdk::generated::eeg_cap_proto;

enum class Direction : std::uint8_t { App2Ble = 0, Ble2App = 1, App2Mcu = 2, Mcu2App = 3 };
std::string_view direction_name(Direction direction);

// A tag and one heap block: moving it moves a pointer, copying it copies the message.
class EegCapMessage {
 public:
  explicit EegCapMessage(pb::AppBle m) : v_(std::make_unique<pb::AppBle>(std::move(m))) {}
  explicit EegCapMessage(pb::BleApp m) : v_(std::make_unique<pb::BleApp>(std::move(m))) {}
  explicit EegCapMessage(pb::AppMain m) : v_(std::make_unique<pb::AppMain>(std::move(m))) {}
  explicit EegCapMessage(pb::MainApp m) : v_(std::make_unique<pb::MainApp>(std::move(m))) {}
  template <class M>
  explicit EegCapMessage(std::unique_ptr<M> m) : v_(std::move(m)) {}

  EegCapMessage(const EegCapMessage& other)
      : v_(std::visit([](const auto& p) -> Variant { return std::make_unique<std::decay_t<decltype(*p)>>(*p); },
                      other.v_)) {}
  EegCapMessage& operator=(const EegCapMessage& other) {
    if (this != &other) *this = EegCapMessage(other);
    return *this;
  }
  EegCapMessage(EegCapMessage&&) noexcept = default;
  EegCapMessage& operator=(EegCapMessage&&) noexcept = default;

  Direction direction() const { return static_cast<Direction>(v_.index()); }

  // The message when it is of that direction, else nullptr.
  const pb::AppBle* app2ble() const { return get<pb::AppBle>(); }
  const pb::BleApp* ble2app() const { return get<pb::BleApp>(); }
  const pb::AppMain* app2mcu() const { return get<pb::AppMain>(); }
  const pb::MainApp* mcu2app() const { return get<pb::MainApp>(); }

  template <class M>
  const M* get() const {
    auto* p = std::get_if<std::unique_ptr<M>>(&v_);
    return p ? p->get() : nullptr;
  }

  // Calls f with the held message (const pb::AppBle&, ...).
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit([&](const auto& p) -> decltype(auto) { return f(*p); }, v_);
  }

  bool operator==(const EegCapMessage& other) const {
    if (v_.index() != other.v_.index()) return false;
    return visit([&](const auto& m) { return m == *other.get<std::decay_t<decltype(m)>>(); });
  }

 private:
  // Index order is the direction tag.
  using Variant = std::variant<std::unique_ptr<pb::AppBle>, std::unique_ptr<pb::BleApp>,
                               std::unique_ptr<pb::AppMain>, std::unique_ptr<pb::MainApp>>;
  Variant v_;
};

// Decodes payload as the message of the (source, destination) module pair: APP->BLE AppBle,
// APP->anything else but APP AppMain, BLE->APP BleApp, anything else->APP MainApp; every other
// pair is InvalidModule. A decode failure is logged and returned as DecodingError.
Expected<EegCapMessage, ParseError> parse_message(std::uint8_t source, std::uint8_t destination,
                                                  std::span<const std::uint8_t> payload);

// The JSON form with the direction as the single key: {"Mcu2App":{...}}.
Expected<std::string, std::string> message_to_json(const EegCapMessage& message);

}  // namespace vx_dodo_sdk::proto::eeg_cap
