// DOdoClient's lead-off check, impedance mode and IMU calibration methods: argument binding and
// result conversion over the core's commands. The collection and lead-off state sit behind
// native locks that the parsing thread takes, so every call into them runs with the interpreter
// lock released; effects come only once a running loop is known to exist.
#include <Python.h>

#include "eeg_cap/imu_calibration.hpp"
#include "eeg_cap/imu_calibration_commands.hpp"
#include "eeg_cap/lead_off_commands.hpp"
#include "python/eeg_cap/py_dodo_client.hpp"
#include "python/kit/awaitable.hpp"
#include "python/kit/kit.hpp"
#include "python/proto/py_enums.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace vx_dodo_sdk::python::eeg_cap {

namespace {

namespace core = ::vx_dodo_sdk::eeg_cap;
using proto::LeadOffCurrentClass;
using proto::LeadOffFreqClass;

using Xyz = std::tuple<double, double, double>;

// The offset a stop sent, as Python's (x, y, z) tuple of floats; None when nothing was sent.
asio::awaitable<Expected<std::optional<Xyz>, std::string>> as_tuple(
    asio::awaitable<Expected<std::optional<core::ImuReading>, std::string>> work) {
  // Awaits the stop's work first; an error string passes through unchanged, so Python sees the
  // same failure text the core reported.
  auto sent = co_await std::move(work);
  if (!sent) co_return unexpected(std::move(sent.error()));
  std::optional<Xyz> offset;
  // An empty reading leaves offset empty, which Python receives as None; a present one gives its
  // first three components as x, y and z, with at() checking the bounds.
  if (const auto& o = *sent) offset.emplace(o->at(0), o->at(1), o->at(2));
  co_return offset;
}

// Used only when enable_impedance_detection_mode is called without freq or current;
// start_leadoff_check has no defaults.
constexpr std::uint8_t kDefaultLeadOffFreq = 3;     // LeadOffFreq.Ac31p2hz
constexpr std::uint8_t kDefaultLeadOffCurrent = 1;  // LeadOffCurrent.Cur6nA

// All three arguments are optional, since bind is told that zero are required; an omitted one
// arrives as null and takes its default.
PyObject* py_enable_impedance_detection_mode(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"loop_check", "freq", "current"};
    auto a = kit::bind("enable_impedance_detection_mode", names, 0, args, nargs, kwnames);
    // An explicit None is a wrong type, not an omitted argument.
    bool loop_check = a[0] ? kit::extract_bool(a[0], "loop_check") : false;
    std::uint8_t freq = a[1] ? LeadOffFreqClass::extract(a[1], "freq") : kDefaultLeadOffFreq;
    std::uint8_t current = a[2] ? LeadOffCurrentClass::extract(a[2], "current") : kDefaultLeadOffCurrent;
    auto client = dodo_client_link(self);
    // Begun before the native preparation, so a call made where no running loop exists fails
    // before the lead-off state is touched.
    auto pending = kit::PendingAwaitable::begin();
    // loop_check reaches only this preparation, which runs now, during the call; the returned
    // awaitable carries just freq and current to the enable command.
    kit::without_gil([&] { core::prepare_impedance_mode(client, loop_check, freq, current); });
    return pending.launch(core::enable_impedance_mode(std::move(client), freq, current));
  });
}

PyObject* py_start_leadoff_check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"loop_check", "freq", "current"};
    // Here all three arguments are required, so an omitted one raises instead of falling back to a
    // default.
    auto a = kit::bind("start_leadoff_check", names, 3, args, nargs, kwnames);
    bool loop_check = kit::extract_bool(a[0], "loop_check");
    std::uint8_t freq = LeadOffFreqClass::extract(a[1], "freq");
    std::uint8_t current = LeadOffCurrentClass::extract(a[2], "current");
    auto client = dodo_client_link(self);
    auto pending = kit::PendingAwaitable::begin();
    // The preparation yields the message id and frames that the send then uses unchanged, so what
    // goes out is exactly what was prepared under the native locks.
    auto start = kit::without_gil([&] { return core::prepare_leadoff_check(client, loop_check, freq, current); });
    return pending.launch(core::send_leadoff_check(std::move(client), start.msg_id, std::move(start.frames)));
  });
}

// Shared by both start methods, which differ only in the sensor passed.
PyObject* start_calibration(PyObject* self, core::ImuSensor sensor) {
  return kit::guard([&] {
    auto client = dodo_client_link(self);
    auto pending = kit::PendingAwaitable::begin();
    auto command = kit::without_gil([&] { return core::start_imu_calibration(sensor); });
    // A start the core refuses raises RuntimeError with its text, and nothing is launched or sent.
    if (!command) kit::raise_runtime_error(command.error());
    return pending.launch(core::send_imu_command(std::move(client), std::move(*command)));
  });
}

PyObject* py_start_imu_gyro_calibration(PyObject* self, PyObject*) {
  return start_calibration(self, core::ImuSensor::Gyro);
}
PyObject* py_start_imu_mag_calibration(PyObject* self, PyObject*) {
  return start_calibration(self, core::ImuSensor::Mag);
}

// The collection ends and the offset is computed when the method is called, not when its awaitable
// is awaited; stop_imu_calibration then sends that offset, and as_tuple turns the result into an
// (x, y, z) tuple or None.
PyObject* py_stop_imu_gyro_calibration(PyObject* self, PyObject*) {
  return kit::guard([&] {
    auto client = dodo_client_link(self);
    auto pending = kit::PendingAwaitable::begin();
    auto offset = kit::without_gil([] { return core::finish_gyro_calibration(); });
    return pending.launch(as_tuple(core::stop_imu_calibration(std::move(client), core::ImuSensor::Gyro, offset)));
  });
}

// The same sequence as the gyro stop, applied to the mag collection.
PyObject* py_stop_imu_mag_calibration(PyObject* self, PyObject*) {
  return kit::guard([&] {
    auto client = dodo_client_link(self);
    auto pending = kit::PendingAwaitable::begin();
    auto offset = kit::without_gil([] { return core::finish_mag_calibration(); });
    return pending.launch(as_tuple(core::stop_imu_calibration(std::move(client), core::ImuSensor::Mag, offset)));
  });
}

// The client is looked up only so that a self that is not a DOdoClient raises; the count itself is
// read without any client.
PyObject* py_get_imu_calibration_sample_count(PyObject* self, PyObject*) {
  return kit::guard([&] {
    (void)dodo_client_link(self);
    // Read without the interpreter lock because the count sits behind a native lock that the
    // parsing thread also takes.
    auto n = kit::without_gil([] { return core::gyro_calibration_sample_count(); });
    return kit::check(PyLong_FromSize_t(n));
  });
}

PyObject* py_get_imu_mag_calibration_sample_count(PyObject* self, PyObject*) {
  return kit::guard([&] {
    (void)dodo_client_link(self);
    auto n = kit::without_gil([] { return core::mag_calibration_sample_count(); });
    return kit::check(PyLong_FromSize_t(n));
  });
}

PyObject* py_pop_imu_mag_calibration_raw_samples(PyObject* self, PyObject*) {
  return kit::guard([&] {
    (void)dodo_client_link(self);
    // One take: the readings returned are the ones the logged offset was computed from, so a
    // reading that arrives meanwhile is either in both or in neither.
    std::vector<core::ImuReading> taken;
    // The result of finish_mag_calibration is dropped: unlike the stop method, nothing is sent to
    // the device, and only the readings are handed back.
    kit::without_gil([&] { (void)core::finish_mag_calibration(&taken); });
    // If a later tuple fails to build, kit::check raises and the Ref releases the list together
    // with the tuples already placed in it.
    kit::Ref list = kit::Ref::steal(kit::check(PyList_New(static_cast<Py_ssize_t>(taken.size()))));
    for (std::size_t i = 0; i < taken.size(); ++i) {
      const auto& r = taken[i];
      PyObject* t = kit::check(Py_BuildValue("(ddd)", double{r[0]}, double{r[1]}, double{r[2]}));
      // PyList_SetItem takes over the reference to t, so t is not released here.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), t);
    }
    // release hands the list's reference to the caller, so the Ref does not release it as well.
    return list.release();
  });
}

PyObject* py_set_imu_mag_calibration_advanced(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  return kit::guard([&] {
    // The order of these names is the order in which the twelve values are stored in the
    // correction.
    static constexpr const char* names[] = {"h_x",   "h_y",   "h_z",   "s_a_x", "s_a_y", "s_a_z",
                                            "s_b_x", "s_b_y", "s_b_z", "s_c_x", "s_c_y", "s_c_z"};
    auto a = kit::bind("set_imu_mag_calibration_advanced", names, 12, args, nargs, kwnames);
    core::MagCorrection values{};
    // Each value is converted as a 32-bit float, and a conversion failure names the offending
    // argument.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = kit::extract_f32(a[i], names[i]);
    auto client = dodo_client_link(self);
    // No native step comes before the send, so the awaitable is spawned directly instead of
    // through a pending one begun beforehand.
    return kit::spawn_awaitable(core::set_mag_calibration(std::move(client), values));
  });
}

}  // namespace

PyMethodDef method_enable_impedance_detection_mode = kit::fastcall_def(
    "enable_impedance_detection_mode", py_enable_impedance_detection_mode,
    "enable_impedance_detection_mode($self, loop_check=False, freq=..., current=...)\n--\n\n"
    "Enable high-precision impedance detection mode in a high-cohesion, one-key manner.\n"
    "\n"
    "Automatically stops the normal EEG data stream (sending stop_eeg_stream),\n"
    "sleeps for 150ms for channel silence, then saves the impedance configuration,\n"
    "registers multi-chip polling callbacks, and finally issues the switch_and_start_leadoff_check command.");

// The signature shows no defaults because all three parameters are required.
PyMethodDef method_start_leadoff_check = kit::fastcall_def(
    "start_leadoff_check", py_start_leadoff_check, "start_leadoff_check($self, loop_check, freq, current)\n--\n\n");

// A METH_NOARGS record: its entry receives self and an unused second argument.
PyMethodDef method_start_imu_gyro_calibration = kit::noargs_def(
    "start_imu_gyro_calibration", py_start_imu_gyro_calibration,
    "start_imu_gyro_calibration($self)\n--\n\n"
    "Start IMU gyro zero-bias calibration.\n"
    "\n"
    "The device must already be streaming IMU data.\n"
    "Keep the headset perfectly still for a few seconds, then call\n"
    "`stop_imu_gyro_calibration()` to compute and apply the offset.");

PyMethodDef method_stop_imu_gyro_calibration = kit::noargs_def(
    "stop_imu_gyro_calibration", py_stop_imu_gyro_calibration,
    "stop_imu_gyro_calibration($self)\n--\n\n"
    "Stop IMU gyro calibration, compute offset, and send it to the device.");

PyMethodDef method_get_imu_calibration_sample_count = kit::noargs_def(
    "get_imu_calibration_sample_count", py_get_imu_calibration_sample_count,
    "get_imu_calibration_sample_count($self)\n--\n\n"
    "Return the number of gyro samples collected so far during calibration.");

PyMethodDef method_start_imu_mag_calibration = kit::noargs_def(
    "start_imu_mag_calibration", py_start_imu_mag_calibration,
    "start_imu_mag_calibration($self)\n--\n\n"
    "Start IMU mag hard-iron calibration.\n"
    "\n"
    "The device must already be streaming IMU data.\n"
    "Rotate the headset in all directions (figure-8 motion) to collect min/max readings.\n"
    "Then call `stop_imu_mag_calibration()` to compute and apply the hard-iron offset.");

PyMethodDef method_stop_imu_mag_calibration = kit::noargs_def(
    "stop_imu_mag_calibration", py_stop_imu_mag_calibration,
    "stop_imu_mag_calibration($self)\n--\n\n"
    "Stop IMU mag calibration, compute hard-iron offset, and send it to the device.");

PyMethodDef method_get_imu_mag_calibration_sample_count = kit::noargs_def(
    "get_imu_mag_calibration_sample_count", py_get_imu_mag_calibration_sample_count,
    "get_imu_mag_calibration_sample_count($self)\n--\n\n"
    "Return the number of mag samples collected so far during calibration.");

// Unlike stop_imu_mag_calibration, this ends the collection without sending anything to the
// device.
PyMethodDef method_pop_imu_mag_calibration_raw_samples = kit::noargs_def(
    "pop_imu_mag_calibration_raw_samples", py_pop_imu_mag_calibration_raw_samples,
    "pop_imu_mag_calibration_raw_samples($self)\n--\n\n"
    "Stop IMU mag calibration and return all collected raw samples (x, y, z)\n"
    "without automatically calculating or sending any correction to the device.\n"
    "Python can use this to perform advanced ellipsoid fitting (soft/hard iron).");

PyMethodDef method_set_imu_mag_calibration_advanced = kit::fastcall_def(
    "set_imu_mag_calibration_advanced", py_set_imu_mag_calibration_advanced,
    "set_imu_mag_calibration_advanced($self, h_x, h_y, h_z, s_a_x, s_a_y, s_a_z, s_b_x, s_b_y, s_b_z, s_c_x, "
    "s_c_y, s_c_z)\n--\n\n"
    "Send advanced mag soft-iron and hard-iron calibration matrices to the device.");

}  // namespace vx_dodo_sdk::python::eeg_cap
