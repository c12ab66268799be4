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

}  // namespace vx_dodo_sdk::python
