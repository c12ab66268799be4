// The cap's protobuf schema as plain C++ values, one struct per message.
//
// Scalars have no presence of their own (0, false, 0.0, "" and empty bytes mean "not set");
// every sub-message field is a std::optional, because the wire tells "set but empty" apart
// from "unset" (an explicit BoolValue false is how a command says "stop"). Enumerations are
// open: a field keeps whatever 32-bit number arrived, named or not, so they are enum classes
// over int32_t and may hold values outside their list.
//
// The codec (codec.hpp) and the JSON form (json.hpp) are driven by the field tables in
// schema.hpp; this header only holds the values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vx_dodo_sdk::generated::eeg_cap_proto {

using Bytes = std::vector<std::uint8_t>;

// Members are wire numbers, not rates: EEG_SR_500Hz is 2. Zero is the NONE member, which a
// value-initialized field holds.
enum class EegSampleRate : std::int32_t {
  EEG_SR_NONE = 0, EEG_SR_250Hz = 1, EEG_SR_500Hz = 2, EEG_SR_1000Hz = 3, EEG_SR_2000Hz = 4,
};
enum class EegSignalGain : std::int32_t {
  // The numbers are list positions, not gain factors: EEG_GAIN_4 is 3 and EEG_GAIN_24 is 7, so
  // arithmetic on the number does not give the gain.
  EEG_GAIN_NONE = 0, EEG_GAIN_1 = 1, EEG_GAIN_2 = 2, EEG_GAIN_4 = 3,
  EEG_GAIN_6 = 4, EEG_GAIN_8 = 5, EEG_GAIN_12 = 6, EEG_GAIN_24 = 7,
};
enum class EegSignalSource : std::int32_t {
  SIGNAL_NONE = 0, NORMAL = 1, SHORTED = 2, MVDD = 3, TEST_SIGNAL = 4,
};
enum class EegMode : std::int32_t { EEG_MODE_NONE = 0, EEG_MODE_NORMAL = 1, EEG_MODE_LEAD_OFF = 2 };
enum class LeadOffChip : std::int32_t { CHIP_NONE = 0, CHIP_1 = 1, CHIP_2 = 2, CHIP_3 = 3, CHIP_4 = 4 };
enum class LeadOffFreq : std::int32_t { FREQ_NONE = 0, DC = 1, AC_7P8HZ = 2, AC_31P2HZ = 3, AC_Fdr_4 = 4 };
enum class LeadOffCurrent : std::int32_t {
  CUR_NONE = 0, CUR_6nA = 1, CUR_24nA = 2, CUR_6uA = 3, CUR_24uA = 4,
};
enum class ImuSampleRate : std::int32_t { IMU_SR_NONE = 0, IMU_SR_50Hz = 1, IMU_SR_100Hz = 2 };
enum class ImuDataType : std::int32_t { IMU_TYPE_NONE = 0, RAW_DATA = 1, CALIBRATED_DATA = 2 };
enum class ConfigErr : std::int32_t {
  CONFIG_ERR_SUCCESS = 0, CONFIG_ERR_HARDWARE = 1, CONFIG_ERR_PARAMETER = 2, CONFIG_ERR_UNKNOWN = 3,
};
enum class WiFiSecurity : std::int32_t {
  SECURITY_NONE = 0, SECURITY_OPEN = 1, SECURITY_WPA2_MIXED_PSK = 2,
};
// WiFiStatus, OtaCmd and OtaState each have a member named NONE. Scoped enums keep them apart.
enum class WiFiStatus : std::int32_t { NONE = 0, IDLE = 1, CONNECTING = 2, CONN_SUCCESS = 3, CONN_FAIL = 4 };
enum class OtaCmd : std::int32_t { NONE = 0, OTA_START = 1, OTA_REBOOT = 2 };
enum class OtaState : std::int32_t {
  NONE = 0, DOWNLOADING = 1, DOWNLOAD_FINISHED = 2, REBOOTING = 3, REBOOTED = 4, ABORT = 5,
};

// Its meaning is its presence: an engaged std::optional holding BoolValue{false} is written as an
// empty sub-message and decodes back as engaged, which a plain bool field cannot express.
struct BoolValue {
  bool value = false;
  bool operator==(const BoolValue&) const = default;
};
// Lets a field such as band_40mhz be sent as an explicit 0 rather than being left out.
struct UInt32Value {
  std::uint32_t value = 0;
  bool operator==(const UInt32Value&) const = default;
};

// All three members are enums, so an all-NONE config encodes to zero bytes but stays present in
// its std::optional.
struct EegConfig {
  EegSampleRate freq{};
  EegSignalGain gain{};
  EegSignalSource source{};
  bool operator==(const EegConfig&) const = default;
};

// switch_and_start_leadoff_check fills this positionally in this member order, so reordering
// members changes what that initializer sets.
struct EegLeadOffConfig {
  LeadOffChip chip{};
  LeadOffFreq ac_freq{};
  LeadOffCurrent current{};
  EegSampleRate freq{};
  EegSignalGain gain{};
  bool operator==(const EegLeadOffConfig&) const = default;
};

struct EegSample {
  std::uint32_t timestamp = 0;
  Bytes data;  // one 108-byte AFE frame; any length is carried
  bool operator==(const EegSample&) const = default;
};

// Each sample is optional on its own: an absent sample differs from one with a zero timestamp and
// empty data.
struct EegData {
  std::optional<EegSample> sample_1;
  std::optional<EegSample> sample_2;
  std::optional<EegSample> sample_3;
  std::optional<EegSample> sample_4;
  LeadOffChip lead_off_chip{};
  EegSampleRate freq{};
  EegSignalGain gain{};
  bool operator==(const EegData&) const = default;
};

// switch_and_start_leadoff_check sends enable false with mode EEG_MODE_NONE, then lead_off with
// enable true and mode EEG_MODE_LEAD_OFF.
struct EegAcqRequest {
  std::optional<EegConfig> config;
  std::optional<EegLeadOffConfig> lead_off;
  std::optional<BoolValue> config_req;
  std::optional<BoolValue> lead_off_req;
  std::optional<BoolValue> enable;
  EegMode mode{};
  std::optional<BoolValue> mode_req;
  bool operator==(const EegAcqRequest&) const = default;
};

struct EegAcqResponse {
  std::optional<EegConfig> config;
  std::optional<EegData> data;
  std::optional<EegLeadOffConfig> lead_off;
  EegMode mode{};
  bool operator==(const EegAcqResponse&) const = default;
};

// The defaulted == compares floats by value, so -0.0 equals 0.0 and a NaN member makes a value
// unequal to itself. Encoding drops both zeros, so -0.0 decodes as 0.0.
struct Xyz {
  float x = 0;
  float y = 0;
  float z = 0;
  bool operator==(const Xyz&) const = default;
};

struct ImuCalibrationConfig {
  std::optional<Xyz> acc;
  std::optional<Xyz> gyro;
  std::optional<Xyz> mag_hard_iron;
  std::optional<Xyz> mag_soft_iron_a;
  std::optional<Xyz> mag_soft_iron_b;
  std::optional<Xyz> mag_soft_iron_c;
  bool operator==(const ImuCalibrationConfig&) const = default;
};

struct ImuConfig {
  ImuSampleRate freq{};
  ImuDataType acc_type{};
  ImuDataType gyro_type{};
  ImuDataType mag_type{};
  std::optional<ImuCalibrationConfig> correction;
  // A zero coefficient is neither encoded nor given a JSON key.
  float acc_coefficient = 0;
  float gyro_coefficient = 0;
  float mag_coefficient = 0;
  bool operator==(const ImuConfig&) const = default;
};

struct ImuValue {
  float cord_x = 0;
  float cord_y = 0;
  float cord_z = 0;
  ImuDataType type{};
  bool operator==(const ImuValue&) const = default;
};

struct ImuData {
  std::uint32_t timestamp = 0;
  std::optional<ImuValue> accel;
  std::optional<ImuValue> gyro;
  std::optional<ImuValue> mag;
  float acc_coefficient = 0;
  float gyro_coefficient = 0;
  float mag_coefficient = 0;
  ImuSampleRate freq{};
  bool operator==(const ImuData&) const = default;
};

struct ImuAcqRequest {
  std::optional<ImuConfig> config;
  std::optional<BoolValue> config_req;
  std::optional<BoolValue> enable;
  bool operator==(const ImuAcqRequest&) const = default;
};

struct ImuAcqResponse {
  std::optional<ImuConfig> config;
  std::optional<ImuData> data;
  bool operator==(const ImuAcqResponse&) const = default;
};

// A message whose ota_cfg holds an OtaData is encoded but not logged as JSON by the message
// builder.
struct OtaData {
  std::uint32_t offset = 0;
  Bytes data;
  // A false finished flag is left out on the wire and in JSON.
  bool finished = false;
  bool operator==(const OtaData&) const = default;
};

struct OtaConfig {
  OtaCmd cmd{};
  std::optional<OtaData> ota_data;
  std::uint32_t file_size = 0;
  std::string file_md5;
  // Both digests are strings, so JSON escapes them as text rather than writing base64 as it does
  // for Bytes.
  std::string file_sha256;
  bool operator==(const OtaConfig&) const = default;
};

struct OtaConfigResp {
  OtaState state{};
  std::uint32_t offset = 0;
  bool operator==(const OtaConfigResp&) const = default;
};

struct DeviceInfo {
  std::string model;
  std::string sn;
  // Bytes, so the JSON form is padded base64, not hex.
  Bytes mac;
  std::string hw_version;
  std::string fw_version;
  bool operator==(const DeviceInfo&) const = default;
};

struct DeviceInfoConfig {
  std::string model;
  std::string sn;
  Bytes mac;
  bool operator==(const DeviceInfoConfig&) const = default;
};

struct WpaConfig {
  WiFiSecurity security{};
  std::string ssid;
  // This is the field written as "***" in log JSON. Encoding and message_to_json keep its text.
  std::string password;
  bool operator==(const WpaConfig&) const = default;
};

struct WiFiConfig {
  std::optional<UInt32Value> band_40mhz;
  std::optional<WpaConfig> wpa_config;
  bool operator==(const WiFiConfig&) const = default;
};

struct HardwareInfo {
  std::uint32_t bat_level = 0;
  bool operator==(const HardwareInfo&) const = default;
};

// Host to main controller.
struct AppMain {
  // Zero is not encoded. The message builder returns this id with the encoded frame.
  std::uint32_t msg_id = 0;
  std::optional<EegAcqRequest> eeg;
  std::optional<ImuAcqRequest> imu;
  std::optional<OtaConfig> ota_cfg;
  std::optional<BoolValue> device_info_req;
  std::optional<BoolValue> hw_info_req;
  bool operator==(const AppMain&) const = default;
};

// Main controller to host.
struct MainApp {
  std::uint32_t msg_id = 0;
  // Zero is CONFIG_ERR_SUCCESS, so a success reply carries no err on the wire and no err key in
  // JSON.
  ConfigErr err{};
  std::optional<EegAcqResponse> eeg;
  std::optional<ImuAcqResponse> imu;
  std::optional<OtaConfigResp> ota_resp;
  std::optional<DeviceInfo> device_info;
  std::optional<HardwareInfo> hw_info;
  bool operator==(const MainApp&) const = default;
};

// Host to radio module.
struct AppBle {
  std::uint32_t msg_id = 0;
  std::optional<DeviceInfoConfig> device_info;
  std::optional<WiFiConfig> wifi_config;
  std::optional<OtaConfig> ota_cfg;
  std::optional<BoolValue> device_info_req;
  std::optional<BoolValue> wifi_config_req;
  std::optional<BoolValue> wifi_status_req;
  bool operator==(const AppBle&) const = default;
};

// Radio module to host.
struct BleApp {
  std::uint32_t msg_id = 0;
  // Same rule as MainApp::err under a different member name: success leaves it out.
  ConfigErr error{};
  std::optional<DeviceInfo> device_info;
  std::optional<WiFiConfig> wifi_config;
  // A plain enum, not optional, so NONE and an absent status cannot be told apart.
  WiFiStatus wifi_status{};
  std::optional<OtaConfigResp> ota_resp;
  bool operator==(const BleApp&) const = default;
};

}  // namespace vx_dodo_sdk::generated::eeg_cap_proto
