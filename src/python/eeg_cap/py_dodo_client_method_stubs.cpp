// Stand in for DOdoClient's lead-off and IMU calibration methods until they land (their own file
// then defines these records).
#include "python/eeg_cap/py_dodo_client.hpp"
#include "python/kit/kit.hpp"

namespace vx_dodo_sdk::python::eeg_cap {

namespace {
// Ignores every argument; returning null with NotImplementedError set makes CPython raise that
// error to the caller.
PyObject* not_yet(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "not available");
  return nullptr;
}
// The cast passes through void(*)() because not_yet's four-parameter type differs from
// PyCFunction; the METH_FASTCALL | METH_KEYWORDS flags make CPython call it with that
// four-parameter signature. No docstring is given.
PyMethodDef stub(const char* name) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&not_yet)),
                     METH_FASTCALL | METH_KEYWORDS, nullptr};
}
}  // namespace

// Every record shares not_yet, so each of these methods raises the same error whatever it is
// passed.
PyMethodDef method_enable_impedance_detection_mode = stub("enable_impedance_detection_mode");
PyMethodDef method_start_leadoff_check = stub("start_leadoff_check");
PyMethodDef method_start_imu_gyro_calibration = stub("start_imu_gyro_calibration");
PyMethodDef method_stop_imu_gyro_calibration = stub("stop_imu_gyro_calibration");
PyMethodDef method_get_imu_calibration_sample_count = stub("get_imu_calibration_sample_count");
PyMethodDef method_start_imu_mag_calibration = stub("start_imu_mag_calibration");
PyMethodDef method_stop_imu_mag_calibration = stub("stop_imu_mag_calibration");
PyMethodDef method_get_imu_mag_calibration_sample_count = stub("get_imu_mag_calibration_sample_count");
PyMethodDef method_pop_imu_mag_calibration_raw_samples = stub("pop_imu_mag_calibration_raw_samples");
PyMethodDef method_set_imu_mag_calibration_advanced = stub("set_imu_mag_calibration_advanced");

}  // namespace vx_dodo_sdk::python::eeg_cap
