// What each face file contributes to the module: class type getters (borrowed reference; throw
// kit::PyErrSet on failure) and function records. py_mod.cpp registers them in its fixed order.
#pragma once

#include <Python.h>

namespace vx_dodo_sdk::python {

// utils/logging.cpp
PyTypeObject* type_log_level();

// proto/py_enums.cpp, proto/py_message_parser.cpp
PyTypeObject* type_msg_type();
PyTypeObject* type_eeg_sample_rate();
PyTypeObject* type_eeg_signal_gain();
PyTypeObject* type_eeg_signal_source();
PyTypeObject* type_imu_sample_rate();
PyTypeObject* type_wifi_security();
PyTypeObject* type_lead_off_chip();
PyTypeObject* type_lead_off_freq();
PyTypeObject* type_lead_off_current();
PyTypeObject* type_message_parser();

// py_tcp_client.cpp, eeg_cap/py_tcp_client.cpp: the device clients and the raw chunk stream
PyTypeObject* type_dodo_client();
PyTypeObject* type_py_tcp_client();
PyTypeObject* type_py_tcp_stream();

// py_filter.cpp, eeg_cap/filter.cpp, eeg_cap/py_mod_eeg_cap.cpp: filters, noise removal, spectrum
PyTypeObject* type_noise_types();
PyTypeObject* type_notch_filter();
PyTypeObject* type_sos_filter();
PyTypeObject* type_low_pass_filter();
PyTypeObject* type_high_pass_filter();
PyTypeObject* type_band_pass_filter();
PyTypeObject* type_band_stop_filter();
extern PyMethodDef fn_set_env_noise_cfg;
extern PyMethodDef fn_remove_env_noise;
extern PyMethodDef fn_remove_env_noise_notch;
extern PyMethodDef fn_remove_env_noise_sosfiltfilt;
extern PyMethodDef fn_calculate_fft_data;
extern PyMethodDef fn_apply_impendance_filter;
extern PyMethodDef fn_apply_impendance_sosfiltfilt;
extern PyMethodDef fn_apply_eeg_filter;
extern PyMethodDef fn_apply_eeg_sosfiltfilt;
extern PyMethodDef fn_apply_lowpass_filter;
extern PyMethodDef fn_apply_highpass_filter;
extern PyMethodDef fn_apply_bandpass_filter;
extern PyMethodDef fn_apply_bandstop_filter;

// eeg_cap/py_pipeline_data.cpp: EEG and IMU buffers, buffer settings, AFE decoding
extern PyMethodDef fn_set_cfg;
extern PyMethodDef fn_clear_eeg_buffer;
extern PyMethodDef fn_clear_imu_buffer;
extern PyMethodDef fn_get_eeg_buffer;
extern PyMethodDef fn_get_imu_buffer;
extern PyMethodDef fn_parse_eeg_data;
// lsl/py_lsl.cpp: the LSL stream settings
PyTypeObject* type_lsl_config();
PyTypeObject* type_lsl_inlet_config();
// eeg_cap/py_callbacks.cpp: the data callbacks
extern PyMethodDef fn_set_msg_resp_callback;
extern PyMethodDef fn_set_eeg_data_callback;
extern PyMethodDef fn_set_imu_data_callback;
extern PyMethodDef fn_set_imp_data_callback;

// eeg_cap/py_lead_off.cpp
extern PyMethodDef fn_clear_imp_eeg_buffers;
// eeg_cap/py_edf_recording.cpp
extern PyMethodDef fn_start_edf_recording;
extern PyMethodDef fn_stop_edf_recording;
extern PyMethodDef fn_is_edf_recording;
extern PyMethodDef fn_add_edf_annotation;
// dfu/py_mod_dfu.cpp
extern PyMethodDef fn_set_dfu_state_py_callback;
extern PyMethodDef fn_set_dfu_progress_py_callback;
extern PyMethodDef fn_tcp_start_dfu;
extern PyMethodDef fn_ble_start_dfu;
// eeg_cap/py_mdns.cpp: DNS-SD discovery
PyTypeObject* type_mdns_scan_result();
extern PyMethodDef fn_mdns_start_scan;
extern PyMethodDef fn_mdns_start_scan_multi;
extern PyMethodDef fn_mdns_stop_scan;
// eeg_cap/py_radio_commands.cpp: the radio module's requests over BLE
extern PyMethodDef fn_get_ble_device_info;
extern PyMethodDef fn_get_wifi_config;
extern PyMethodDef fn_get_wifi_status;
extern PyMethodDef fn_set_ble_device_info;
extern PyMethodDef fn_set_wifi_config;

// ble/py_mod_ble.cpp: the BLE link, its callbacks, result classes and state enumerations
PyTypeObject* type_central_adapter_state();
PyTypeObject* type_connection_state();
PyTypeObject* type_ble_device_info();
PyTypeObject* type_scan_result();
extern PyMethodDef fn_init_adapter;
extern PyMethodDef fn_ble_start_scan;
extern PyMethodDef fn_ble_stop_scan;
extern PyMethodDef fn_ble_connect;
extern PyMethodDef fn_ble_disconnect;
extern PyMethodDef fn_set_adapter_state_callback;
extern PyMethodDef fn_set_device_discovered_callback;
extern PyMethodDef fn_set_scan_result_callback;
extern PyMethodDef fn_set_connection_state_callback;
extern PyMethodDef fn_set_received_data_callback;
extern PyMethodDef fn_set_battery_level_callback;
extern PyMethodDef fn_set_device_info_callback;

}  // namespace vx_dodo_sdk::python
