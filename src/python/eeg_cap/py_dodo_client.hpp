// The seam between the DOdoClient class and the files that take its instances: the class gives
// each method (and tcp_start_dfu) its instance's link, the lead-off and IMU calibration file
// gives the class its method records.
#pragma once

#include <Python.h>

#include "utils/tcp_client.hpp"

namespace vx_dodo_sdk::python::eeg_cap {

// The link of `self`, a DOdoClient instance (raises through kit when it is not one). Called with
// the interpreter lock held, inside kit::guard.
utils::SharedTcpClient dodo_client_link(PyObject* self);
// The link of `obj` passed as the argument `arg_name`, which must be a DOdoClient (TypeError
// naming the argument otherwise). Called with the interpreter lock held, inside kit::guard.
utils::SharedTcpClient extract_dodo_client_link(PyObject* obj, const char* arg_name);

// Method records (name, entry, METH_FASTCALL | METH_KEYWORDS or METH_NOARGS, docstring) of
// DOdoClient, defined with the lead-off check and the IMU calibration.
extern PyMethodDef method_enable_impedance_detection_mode;
extern PyMethodDef method_start_leadoff_check;
extern PyMethodDef method_start_imu_gyro_calibration;
extern PyMethodDef method_stop_imu_gyro_calibration;
extern PyMethodDef method_get_imu_calibration_sample_count;
extern PyMethodDef method_start_imu_mag_calibration;
extern PyMethodDef method_stop_imu_mag_calibration;
extern PyMethodDef method_get_imu_mag_calibration_sample_count;
extern PyMethodDef method_pop_imu_mag_calibration_raw_samples;
extern PyMethodDef method_set_imu_mag_calibration_advanced;

}  // namespace vx_dodo_sdk::python::eeg_cap
