// The module's entry point and its one execution step: bridge native logs to `logging`, log the
// version line, register the API in its fixed order (each name appended to __all__).
#include <Python.h>

#include "eeg_cap/data.hpp"
#include "python/kit/kit.hpp"
#include "python/kit/logging_bridge.hpp"
#include "python/registry.hpp"
#include "utils/logging.hpp"

namespace vx_dodo_sdk::python {

namespace {

// Logging target for this file's log lines.
constexpr std::string_view kLogTarget = "vx_dodo_sdk::python::py_mod";
// Reported in the version line logged when the module executes.
constexpr const char* kVersion = "0.5.0";

// Each row fills exactly one of type and function. register_api tests type first and otherwise
// uses function.
struct Registration {
  const char* name;
  PyTypeObject* (*type)();  // a class, or
  PyMethodDef* function;    // a function
};

// The public API in registration order. Later subsystems add their rows in their places.
const Registration kRegistrations[] = {
    {"LogLevel", &type_log_level, nullptr},
    {"MsgType", &type_msg_type, nullptr},
    {"NoiseTypes", &type_noise_types, nullptr},
    {"EegSampleRate", &type_eeg_sample_rate, nullptr},
    {"EegSignalGain", &type_eeg_signal_gain, nullptr},
    {"EegSignalSource", &type_eeg_signal_source, nullptr},
    {"ImuSampleRate", &type_imu_sample_rate, nullptr},
    {"WiFiSecurity", &type_wifi_security, nullptr},
    {"LeadOffChip", &type_lead_off_chip, nullptr},
    {"LeadOffFreq", &type_lead_off_freq, nullptr},
    {"LeadOffCurrent", &type_lead_off_current, nullptr},
    {"MdnsScanResult", &type_mdns_scan_result, nullptr},
    {"DOdoClient", &type_dodo_client, nullptr},
    {"MessageParser", &type_message_parser, nullptr},
    {"NotchFilter", &type_notch_filter, nullptr},
    {"SosFilter", &type_sos_filter, nullptr},
    {"PyTcpClient", &type_py_tcp_client, nullptr},
    {"PyTcpStream", &type_py_tcp_stream, nullptr},
    {"LslConfig", &type_lsl_config, nullptr},
    {"LslInletConfig", &type_lsl_inlet_config, nullptr},
    {"LowPassFilter", &type_low_pass_filter, nullptr},
    {"HighPassFilter", &type_high_pass_filter, nullptr},
    {"BandPassFilter", &type_band_pass_filter, nullptr},
    {"BandStopFilter", &type_band_stop_filter, nullptr},
    {"set_env_noise_cfg", nullptr, &fn_set_env_noise_cfg},
    {"remove_env_noise", nullptr, &fn_remove_env_noise},
    {"remove_env_noise_notch", nullptr, &fn_remove_env_noise_notch},
    {"remove_env_noise_sosfiltfilt", nullptr, &fn_remove_env_noise_sosfiltfilt},
    {"set_msg_resp_callback", nullptr, &fn_set_msg_resp_callback},
    {"set_eeg_data_callback", nullptr, &fn_set_eeg_data_callback},
    {"set_imu_data_callback", nullptr, &fn_set_imu_data_callback},
    {"set_imp_data_callback", nullptr, &fn_set_imp_data_callback},
    {"mdns_start_scan", nullptr, &fn_mdns_start_scan},
    {"mdns_start_scan_multi", nullptr, &fn_mdns_start_scan_multi},
    {"mdns_stop_scan", nullptr, &fn_mdns_stop_scan},
    {"set_cfg", nullptr, &fn_set_cfg},
    {"clear_eeg_buffer", nullptr, &fn_clear_eeg_buffer},
    {"clear_imu_buffer", nullptr, &fn_clear_imu_buffer},
    {"clear_imp_eeg_buffers", nullptr, &fn_clear_imp_eeg_buffers},
    {"get_eeg_buffer", nullptr, &fn_get_eeg_buffer},
    {"get_imu_buffer", nullptr, &fn_get_imu_buffer},
    {"parse_eeg_data", nullptr, &fn_parse_eeg_data},
    {"calculate_fft_data", nullptr, &fn_calculate_fft_data},
    {"apply_impendance_filter", nullptr, &fn_apply_impendance_filter},
    {"apply_impendance_sosfiltfilt", nullptr, &fn_apply_impendance_sosfiltfilt},
    {"apply_eeg_filter", nullptr, &fn_apply_eeg_filter},
    {"apply_eeg_sosfiltfilt", nullptr, &fn_apply_eeg_sosfiltfilt},
    {"apply_lowpass_filter", nullptr, &fn_apply_lowpass_filter},
    {"apply_highpass_filter", nullptr, &fn_apply_highpass_filter},
    {"apply_bandpass_filter", nullptr, &fn_apply_bandpass_filter},
    {"apply_bandstop_filter", nullptr, &fn_apply_bandstop_filter},
    {"get_ble_device_info", nullptr, &fn_get_ble_device_info},
    {"get_wifi_config", nullptr, &fn_get_wifi_config},
    {"get_wifi_status", nullptr, &fn_get_wifi_status},
    {"set_ble_device_info", nullptr, &fn_set_ble_device_info},
    {"set_wifi_config", nullptr, &fn_set_wifi_config},
    {"start_edf_recording", nullptr, &fn_start_edf_recording},
    {"stop_edf_recording", nullptr, &fn_stop_edf_recording},
    {"is_edf_recording", nullptr, &fn_is_edf_recording},
    {"add_edf_annotation", nullptr, &fn_add_edf_annotation},
    {"CentralAdapterState", &type_central_adapter_state, nullptr},
    {"ConnectionState", &type_connection_state, nullptr},
    {"BLEDeviceInfo", &type_ble_device_info, nullptr},
    {"ScanResult", &type_scan_result, nullptr},
    {"init_adapter", nullptr, &fn_init_adapter},
    {"ble_start_scan", nullptr, &fn_ble_start_scan},
    {"ble_stop_scan", nullptr, &fn_ble_stop_scan},
    {"ble_connect", nullptr, &fn_ble_connect},
    {"ble_disconnect", nullptr, &fn_ble_disconnect},
    {"set_adapter_state_callback", nullptr, &fn_set_adapter_state_callback},
    {"set_device_discovered_callback", nullptr, &fn_set_device_discovered_callback},
    {"set_scan_result_callback", nullptr, &fn_set_scan_result_callback},
    {"set_connection_state_callback", nullptr, &fn_set_connection_state_callback},
    {"set_received_data_callback", nullptr, &fn_set_received_data_callback},
    {"set_battery_level_callback", nullptr, &fn_set_battery_level_callback},
    {"set_device_info_callback", nullptr, &fn_set_device_info_callback},
    {"set_dfu_state_py_callback", nullptr, &fn_set_dfu_state_py_callback},
    {"set_dfu_progress_py_callback", nullptr, &fn_set_dfu_progress_py_callback},
    {"tcp_start_dfu", nullptr, &fn_tcp_start_dfu},
    {"ble_start_dfu", nullptr, &fn_ble_start_dfu},
};

// Rows are added strictly in table order. A failure throws out of the loop, so the rows after it
// are not registered.
void register_api(PyObject* module) {
  for (const auto& r : kRegistrations) {
    if (r.type) {
      // The accessor builds the type on first use and returns a borrowed pointer, so nothing is
      // released here.
      PyTypeObject* type = r.type();
      kit::add_to_module(module, r.name, reinterpret_cast<PyObject*>(type));
    } else {
      kit::Ref fn = kit::make_function(r.function, module);
      // Functions are registered under their PyMethodDef's ml_name, so the row's name field is not
      // what reaches the module for them.
      kit::add_to_module(module, r.function->ml_name, fn.get());
    }
  }
}

// Module execution step. guard_or turns any thrown error into -1 with the exception set. The
// logging bridge is installed first so the version line and anything logged during registration
// reach `logging`. The device message handler is installed last, after every class exists.
int exec_module(PyObject* module) {
  return kit::guard_or(-1, [&] {
    if (!PyModule_Check(module)) kit::raise_type_error("expected a module object");
    kit::install_logging_bridge();
    VX_INFO("vx_dodo_sdk version: {}", kVersion);
    register_api(module);
    // Parsers hand their messages to the pipeline from now on.
    eeg_cap::install_device_message_handler();
    return 0;
  });
}

// Multi-phase initialisation: only an exec slot, ended by the required zero entry.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// m_size 0 means no per-module state. The methods table is null because every function is added by
// register_api during execution.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_vx_dodo_sdk",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace vx_dodo_sdk::python

// PyModuleDef_Init returns the definition itself, and the import machinery later creates the
// module and runs exec_module through the slot.
PyMODINIT_FUNC PyInit__vx_dodo_sdk() { return PyModuleDef_Init(&vx_dodo_sdk::python::g_module); }
