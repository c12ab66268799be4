/*
 * Builds the descriptor tables the schema header declares: one EnumDesc of value names per
 * enumeration and one MessageDesc per message, each a specialisation of enum_desc or message_desc
 * built on its first call. Each row comes from field<&Member>, which reads the member's type at
 * compile time to pick its FieldKind, links enum and sub-message rows to their own tables, and
 * stores an accessor that turns an untyped message pointer into a pointer to that member.
 * Sub-message members are std::optional, so each MessageDesc also carries optional_value and
 * optional_emplace for its type. field_written combines the accessor, the kind and those functions
 * to decide whether a field goes out.
 */
#include "proto/eeg_cap/schema.hpp"

#include <array>
#include <cctype>
#include <optional>
#include <type_traits>

namespace vx_dodo_sdk::proto::eeg_cap {

// Each underscore is dropped and only marks the next character for upper-casing. A digit is left
// unchanged by toupper, so "band_40mhz" keeps "40" and gives "band40mhz". Doubled underscores act
// as one, a leading one upper-cases the first letter, and a trailing one vanishes.
std::string lower_camel(std::string_view snake) {
  std::string out;
  out.reserve(snake.size());
  bool upper_next = false;
  for (char c : snake) {
    if (c == '_') {
      upper_next = true;
      continue;
    }
    // The char is cast to unsigned char first because std::toupper is undefined for negative
    // values other than EOF.
    out.push_back(upper_next ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper_next = false;
  }
  return out;
}

// The member is reached through the row's accessor and read as the C++ type its kind stands for.
// Enums are read as int32, which the static_assert in field guarantees. A sub-message counts as
// written when its table's optional_value finds the optional set, whatever the sub-message holds.
bool field_written(const FieldDesc& f, const void* message) {
  const void* v = f.member_of(message);
  switch (f.kind) {
    case FieldKind::UInt32: return *static_cast<const std::uint32_t*>(v) != 0;
    case FieldKind::Enum: return *static_cast<const std::int32_t*>(v) != 0;
    case FieldKind::Bool: return *static_cast<const bool*>(v);
    case FieldKind::Float: return *static_cast<const float*>(v) != 0.0f;
    case FieldKind::String: return !static_cast<const std::string*>(v)->empty();
    case FieldKind::Bytes: return !static_cast<const pb::Bytes*>(v)->empty();
    case FieldKind::Message: return f.message->optional_value(v) != nullptr;
  }
  // This is reached only for a kind value outside the seven enumerators, and such a field is
  // treated as not written.
  return false;
}

namespace {

// The primary template is left undefined, so any argument that is not a pointer to a data member
// fails to compile here.
template <auto Member>
struct MemberTraits;
// Splitting V C::* into its class and value type lets field and member_access work from the member
// pointer alone.
template <class C, class V, V C::*Member>
struct MemberTraits<Member> {
  using Class = C;
  using Value = V;
};

// There is one instantiation per member, and its address is what FieldDesc::member stores. The
// void* is cast back to the owning class unchecked, so callers must pass a message of exactly that
// class.
template <auto Member>
void* member_access(void* message) {
  using Class = typename MemberTraits<Member>::Class;
  return &(static_cast<Class*>(message)->*Member);
}

// This is used only by the last static_assert in field, to give a readable error for an
// unsupported member type.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The kind is chosen from the member's type at compile time. Any type that is not uint32, bool,
// float, string, Bytes, an int32-based enum or std::optional fails to build.
template <auto Member>
FieldDesc field(std::uint32_t number, std::string_view name, bool secret = false) {
  using V = typename MemberTraits<Member>::Value;
  // UInt32 is only a placeholder that every branch below overwrites. json_name is computed once
  // here, not on each log.
  FieldDesc f{number, FieldKind::UInt32, name, lower_camel(name), &member_access<Member>};
  f.secret = secret;
  if constexpr (std::is_same_v<V, std::uint32_t>) {
    f.kind = FieldKind::UInt32;
  } else if constexpr (std::is_same_v<V, bool>) {
    f.kind = FieldKind::Bool;
  } else if constexpr (std::is_same_v<V, float>) {
    f.kind = FieldKind::Float;
  } else if constexpr (std::is_same_v<V, std::string>) {
    f.kind = FieldKind::String;
  } else if constexpr (std::is_same_v<V, pb::Bytes>) {
    f.kind = FieldKind::Bytes;
  } else if constexpr (std::is_enum_v<V>) {
    // field_written reads enum members through an int32 pointer, so any other underlying type
    // would be read wrongly.
    static_assert(std::is_same_v<std::underlying_type_t<V>, std::int32_t>);
    f.kind = FieldKind::Enum;
    // enum_desc returns a function-local static, so the stored pointer stays valid for the life of
    // the program.
    f.enumeration = &enum_desc<V>();
  } else {
    static_assert(IsOptional<V>::value, "unsupported field type");
    f.kind = FieldKind::Message;
    // This row links to the table of the optional's value type. Calling message_desc here builds
    // that table first if no one has used it yet.
    f.message = &message_desc<typename V::value_type>();
  }
  return f;
}

// This returns the address of the contained value, or nullptr when the optional is empty. It is
// what field_written and MessageDesc::optional_value rely on.
template <class T>
const void* optional_value(const void* optional) {
  const auto& o = *static_cast<const std::optional<T>*>(optional);
  return o ? &*o : nullptr;
}

// A value is emplaced only when the optional is empty, so an existing sub-message keeps its fields
// and can be filled in place. A new one starts value-initialised.
template <class T>
void* optional_emplace(void* optional) {
  auto& o = *static_cast<std::optional<T>*>(optional);
  if (!o) o.emplace();
  return &*o;
}

// MessageDesc's span views the array passed in rather than copying it, so that array must outlive
// the descriptor. The macro below passes a function-local static.
template <class T, std::size_t N>
MessageDesc make_message(std::string_view name, std::string_view full_name,
                         const std::array<FieldDesc, N>& fields) {
  return MessageDesc{name, full_name, fields, &optional_value<T>, &optional_emplace<T>};
}

}  // namespace

// Names are listed in value order because EnumDesc::name_of indexes by value. A name out of place,
// or a gap, mislabels every later value in logs and JSON. #Enum gives the table's name, and the
// names array is static, so the span stays valid.
#define VX_ENUM_DESC(Enum, ...)                                            \
  template <>                                                              \
  const EnumDesc& enum_desc<pb::Enum>() {                                  \
    static constexpr std::string_view names[] = {__VA_ARGS__};             \
    static const EnumDesc desc{#Enum, names};                              \
    return desc;                                                           \
  }

// The position in each list is the value that name_of maps to the name. For example, name_of(2) on
// EegSampleRate returns "EEG_SR_500Hz", and 5 or any higher value returns an empty view.
VX_ENUM_DESC(EegSampleRate, "EEG_SR_NONE", "EEG_SR_250Hz", "EEG_SR_500Hz", "EEG_SR_1000Hz",
             "EEG_SR_2000Hz")
VX_ENUM_DESC(EegSignalGain, "EEG_GAIN_NONE", "EEG_GAIN_1", "EEG_GAIN_2", "EEG_GAIN_4", "EEG_GAIN_6",
             "EEG_GAIN_8", "EEG_GAIN_12", "EEG_GAIN_24")
VX_ENUM_DESC(EegSignalSource, "SIGNAL_NONE", "NORMAL", "SHORTED", "MVDD", "TEST_SIGNAL")
VX_ENUM_DESC(EegMode, "EEG_MODE_NONE", "EEG_MODE_NORMAL", "EEG_MODE_LEAD_OFF")
VX_ENUM_DESC(LeadOffChip, "CHIP_NONE", "CHIP_1", "CHIP_2", "CHIP_3", "CHIP_4")
VX_ENUM_DESC(LeadOffFreq, "FREQ_NONE", "DC", "AC_7P8HZ", "AC_31P2HZ", "AC_Fdr_4")
VX_ENUM_DESC(LeadOffCurrent, "CUR_NONE", "CUR_6nA", "CUR_24nA", "CUR_6uA", "CUR_24uA")
VX_ENUM_DESC(ImuSampleRate, "IMU_SR_NONE", "IMU_SR_50Hz", "IMU_SR_100Hz")
VX_ENUM_DESC(ImuDataType, "IMU_TYPE_NONE", "RAW_DATA", "CALIBRATED_DATA")
VX_ENUM_DESC(ConfigErr, "CONFIG_ERR_SUCCESS", "CONFIG_ERR_HARDWARE", "CONFIG_ERR_PARAMETER",
             "CONFIG_ERR_UNKNOWN")
VX_ENUM_DESC(WiFiSecurity, "SECURITY_NONE", "SECURITY_OPEN", "SECURITY_WPA2_MIXED_PSK")
VX_ENUM_DESC(WiFiStatus, "NONE", "IDLE", "CONNECTING", "CONN_SUCCESS", "CONN_FAIL")
VX_ENUM_DESC(OtaCmd, "NONE", "OTA_START", "OTA_REBOOT")
VX_ENUM_DESC(OtaState, "NONE", "DOWNLOADING", "DOWNLOAD_FINISHED", "REBOOTING", "REBOOTED", "ABORT")
#undef VX_ENUM_DESC

// Each table is built on first use (function-local statics), so tables that point at each other
// never depend on the order of static initialisation.
#define VX_MESSAGE_DESC(Message, ...)                                                       \
  template <>                                                                               \
  const MessageDesc& message_desc<pb::Message>() {                                          \
    using M = pb::Message;                                                                  \
    static const auto fields = std::array{__VA_ARGS__};                                     \
    static const MessageDesc desc = make_message<M>(                                        \
        #Message, "vx_dodo_sdk::generated::eeg_cap_proto::" #Message, fields);              \
    return desc;                                                                            \
  }

VX_MESSAGE_DESC(BoolValue, field<&M::value>(1, "value"))
VX_MESSAGE_DESC(UInt32Value, field<&M::value>(1, "value"))
VX_MESSAGE_DESC(EegConfig, field<&M::freq>(1, "freq"), field<&M::gain>(2, "gain"),
                field<&M::source>(3, "source"))
VX_MESSAGE_DESC(EegLeadOffConfig, field<&M::chip>(1, "chip"), field<&M::ac_freq>(2, "ac_freq"),
                field<&M::current>(3, "current"), field<&M::freq>(4, "freq"),
                field<&M::gain>(5, "gain"))
VX_MESSAGE_DESC(EegSample, field<&M::timestamp>(1, "timestamp"), field<&M::data>(2, "data"))
VX_MESSAGE_DESC(EegData, field<&M::sample_1>(1, "sample_1"), field<&M::sample_2>(2, "sample_2"),
                field<&M::sample_3>(3, "sample_3"), field<&M::sample_4>(4, "sample_4"),
                field<&M::lead_off_chip>(5, "lead_off_chip"), field<&M::freq>(6, "freq"),
                field<&M::gain>(7, "gain"))
VX_MESSAGE_DESC(EegAcqRequest, field<&M::config>(2, "config"), field<&M::lead_off>(3, "lead_off"),
                field<&M::config_req>(4, "config_req"),
                field<&M::lead_off_req>(5, "lead_off_req"), field<&M::enable>(6, "enable"),
                field<&M::mode>(7, "mode"), field<&M::mode_req>(8, "mode_req"))
VX_MESSAGE_DESC(EegAcqResponse, field<&M::config>(1, "config"), field<&M::data>(2, "data"),
                field<&M::lead_off>(3, "lead_off"), field<&M::mode>(4, "mode"))
VX_MESSAGE_DESC(Xyz, field<&M::x>(1, "x"), field<&M::y>(2, "y"), field<&M::z>(3, "z"))
VX_MESSAGE_DESC(ImuCalibrationConfig, field<&M::acc>(1, "acc"), field<&M::gyro>(2, "gyro"),
                field<&M::mag_hard_iron>(3, "mag_hard_iron"),
                field<&M::mag_soft_iron_a>(4, "mag_soft_iron_a"),
                field<&M::mag_soft_iron_b>(5, "mag_soft_iron_b"),
                field<&M::mag_soft_iron_c>(6, "mag_soft_iron_c"))
VX_MESSAGE_DESC(ImuConfig, field<&M::freq>(1, "freq"), field<&M::acc_type>(2, "acc_type"),
                field<&M::gyro_type>(3, "gyro_type"), field<&M::mag_type>(4, "mag_type"),
                field<&M::correction>(5, "correction"),
                field<&M::acc_coefficient>(6, "acc_coefficient"),
                field<&M::gyro_coefficient>(7, "gyro_coefficient"),
                field<&M::mag_coefficient>(8, "mag_coefficient"))
VX_MESSAGE_DESC(ImuValue, field<&M::cord_x>(2, "cord_x"), field<&M::cord_y>(3, "cord_y"),
                field<&M::cord_z>(4, "cord_z"), field<&M::type>(5, "type"))
VX_MESSAGE_DESC(ImuData, field<&M::timestamp>(1, "timestamp"), field<&M::accel>(2, "accel"),
                field<&M::gyro>(3, "gyro"), field<&M::mag>(4, "mag"),
                field<&M::acc_coefficient>(5, "acc_coefficient"),
                field<&M::gyro_coefficient>(6, "gyro_coefficient"),
                field<&M::mag_coefficient>(7, "mag_coefficient"), field<&M::freq>(8, "freq"))
VX_MESSAGE_DESC(ImuAcqRequest, field<&M::config>(2, "config"),
                field<&M::config_req>(3, "config_req"), field<&M::enable>(4, "enable"))
VX_MESSAGE_DESC(ImuAcqResponse, field<&M::config>(1, "config"), field<&M::data>(2, "data"))
VX_MESSAGE_DESC(OtaData, field<&M::offset>(1, "offset"), field<&M::data>(2, "data"),
                field<&M::finished>(3, "finished"))
VX_MESSAGE_DESC(OtaConfig, field<&M::cmd>(1, "cmd"), field<&M::ota_data>(2, "ota_data"),
                field<&M::file_size>(3, "file_size"), field<&M::file_md5>(4, "file_md5"),
                field<&M::file_sha256>(5, "file_sha256"))
VX_MESSAGE_DESC(OtaConfigResp, field<&M::state>(1, "state"), field<&M::offset>(2, "offset"))
VX_MESSAGE_DESC(DeviceInfo, field<&M::model>(1, "model"), field<&M::sn>(2, "sn"),
                field<&M::mac>(3, "mac"), field<&M::hw_version>(4, "hw_version"),
                field<&M::fw_version>(5, "fw_version"))
VX_MESSAGE_DESC(DeviceInfoConfig, field<&M::model>(1, "model"), field<&M::sn>(2, "sn"),
                field<&M::mac>(3, "mac"))
VX_MESSAGE_DESC(WpaConfig, field<&M::security>(1, "security"), field<&M::ssid>(2, "ssid"),
                field<&M::password>(3, "password", /*secret=*/true))
VX_MESSAGE_DESC(WiFiConfig, field<&M::band_40mhz>(1, "band_40mhz"),
                field<&M::wpa_config>(2, "wpa_config"))
VX_MESSAGE_DESC(HardwareInfo, field<&M::bat_level>(1, "bat_level"))
VX_MESSAGE_DESC(AppMain, field<&M::msg_id>(1, "msg_id"), field<&M::eeg>(3, "eeg"),
                field<&M::imu>(4, "imu"), field<&M::ota_cfg>(5, "ota_cfg"),
                field<&M::device_info_req>(6, "device_info_req"),
                field<&M::hw_info_req>(7, "hw_info_req"))
VX_MESSAGE_DESC(MainApp, field<&M::msg_id>(1, "msg_id"), field<&M::err>(2, "err"),
                field<&M::eeg>(3, "eeg"), field<&M::imu>(4, "imu"),
                field<&M::ota_resp>(5, "ota_resp"), field<&M::device_info>(6, "device_info"),
                field<&M::hw_info>(7, "hw_info"))
VX_MESSAGE_DESC(AppBle, field<&M::msg_id>(1, "msg_id"), field<&M::device_info>(3, "device_info"),
                field<&M::wifi_config>(4, "wifi_config"), field<&M::ota_cfg>(5, "ota_cfg"),
                field<&M::device_info_req>(6, "device_info_req"),
                field<&M::wifi_config_req>(7, "wifi_config_req"),
                field<&M::wifi_status_req>(8, "wifi_status_req"))
VX_MESSAGE_DESC(BleApp, field<&M::msg_id>(1, "msg_id"), field<&M::error>(2, "error"),
                field<&M::device_info>(3, "device_info"),
                field<&M::wifi_config>(4, "wifi_config"),
                field<&M::wifi_status>(5, "wifi_status"), field<&M::ota_resp>(6, "ota_resp"))
#undef VX_MESSAGE_DESC

}  // namespace vx_dodo_sdk::proto::eeg_cap
