// DOdoClient: the EEG cap's client. The connection methods are those of PyTcpClient; the
// commands and the streaming sequences run in the core (eeg_cap/device_commands); the lead-off
// and IMU calibration methods live in their own file and reach the link through
// dodo_client_link.
#include "eeg_cap/device_commands.hpp"
#include "python/eeg_cap/py_dodo_client.hpp"
#include "python/kit/awaitable.hpp"
#include "python/kit/kit.hpp"
#include "python/proto/py_enums.hpp"
#include "python/proto/py_message_parser.hpp"
#include "python/py_tcp_client.hpp"
#include "python/registry.hpp"
#include "utils/tcp_commands.hpp"

#include <mutex>

namespace vx_dodo_sdk::python::eeg_cap {

namespace {

namespace core = vx_dodo_sdk::eeg_cap;
namespace methods = vx_dodo_sdk::python::tcp_client_methods;
using core::Command;

// The Python object's only state is the shared TCP client. Each method obtains its own copy
// through dodo_client_link instead of using this field directly.
struct DOdoClientPy {
  utils::SharedTcpClient client;
  static kit::TypeDef type_def();
};
using DOdoClientClass = kit::PyClass<DOdoClientPy>;

// This is installed as Py_tp_new. methods::construct parses the constructor arguments, and
// `subtype` is passed on so a Python subclass gets instances of its own type.
PyObject* client_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return kit::guard([&] {
    auto client = methods::construct("DOdoClient.__new__", args, kwargs);
    return DOdoClientClass::make(subtype, DOdoClientPy{std::move(client)}).release();
  });
}

// The link copy is taken inside the guard, so any failure in dodo_client_link is turned into a
// Python exception as well.
PyObject* start_data_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] { return methods::start_data_stream(dodo_client_link(self), args, nargs, kwnames); });
}

PyObject* send_command(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] { return methods::send_command(dodo_client_link(self), args, nargs, kwnames); });
}

PyObject* disconnect_tcp(PyObject* self, PyObject*) {
  return kit::guard([&] { return methods::disconnect_tcp(dodo_client_link(self)); });
}

PyObject* disconnect_tcp_blocking(PyObject* self, PyObject*) {
  return kit::guard([&] { return methods::disconnect_tcp_blocking(dodo_client_link(self)); });
}

// A single command: the id is taken and the frame built in the call, in call order.
PyObject* send_single(const utils::SharedTcpClient& link, vx_dodo_sdk::generated::eeg_cap_proto::AppMain message) {
  // begin() runs first. If it throws, number_and_frame never runs and no message id is used up.
  // Each call takes its id before returning, so two back-to-back calls get ids in call order.
  auto pending = kit::PendingAwaitable::begin();
  auto [id, frame] = core::number_and_frame(std::move(message));
  // The future owns the moved frame, and launch completes the awaitable begun above.
  return pending.launch(utils::send_command_future(link, id, std::move(frame)));
}

// One instance exists for each Command value, and each fits the PyCFunction shape needed by the
// METH_NOARGS entries in type_def. The second parameter is ignored.
template <Command C>
PyObject* command(PyObject* self, PyObject*) {
  return kit::guard([&] {
    auto link = dodo_client_link(self);
    return send_single(link, core::command_message(C));
  });
}

// The link is copied before the arguments are bound. fs must convert through the ImuSampleRate
// enum class, or the call raises before send_single.
PyObject* set_imu_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    auto link = dodo_client_link(self);
    static constexpr const char* names[] = {"fs"};
    auto a = kit::bind("set_imu_config", names, 1, args, nargs, kwnames);
    auto fs = proto::ImuSampleRateClass::extract(a[0], "fs");
    return send_single(link, core::imu_config_message(fs));
  });
}

// All three settings are required. Each one is converted by its proto helper in the order fs,
// gain, signal, and the first failure raises before any future is created.
core::EegSettings required_settings(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"fs", "gain", "signal"};
  auto a = kit::bind(func, names, 3, args, nargs, kwnames);
  core::EegSettings s;
  s.fs = proto::extract_eeg_sample_rate(a[0]);
  s.gain = proto::extract_eeg_signal_gain(a[1]);
  s.signal = proto::extract_eeg_signal_source(a[2]);
  return s;
}

// Every argument may be null, because the callers bind them as optional. merge_eeg_settings
// combines the three, and its optional result is handed unchanged to the core futures.
std::optional<core::EegSettings> optional_settings(PyObject* fs, PyObject* gain, PyObject* signal) {
  auto f = proto::extract_optional_eeg_sample_rate(fs);
  auto g = proto::extract_optional_eeg_signal_gain(gain);
  auto s = proto::extract_optional_eeg_signal_source(signal);
  return core::merge_eeg_settings(f, g, s);
}

// set_eeg_config and update_eeg_config take the same fully required settings. They differ only in
// which core future runs.
PyObject* set_eeg_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    auto link = dodo_client_link(self);
    auto settings = required_settings("set_eeg_config", args, nargs, kwnames);
    return kit::PendingAwaitable::begin().launch(core::set_eeg_config_future(link, settings));
  });
}

PyObject* update_eeg_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    auto link = dodo_client_link(self);
    auto settings = required_settings("update_eeg_config", args, nargs, kwnames);
    return kit::PendingAwaitable::begin().launch(core::update_eeg_config_future(link, settings));
  });
}

// Zero required arguments means all three may be omitted. optional_settings then decides what
// reaches the core sequence.
PyObject* enable_eeg_stream_mode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    auto link = dodo_client_link(self);
    static constexpr const char* names[] = {"fs", "gain", "signal"};
    auto a = kit::bind("enable_eeg_stream_mode", names, 0, args, nargs, kwnames);
    auto settings = optional_settings(a[0], a[1], a[2]);
    return kit::PendingAwaitable::begin().launch(core::enable_eeg_stream_mode_future(link, settings));
  });
}

// This takes no arguments, and the whole sequence runs in the core future.
PyObject* disable_impedance_detection_mode(PyObject* self, PyObject*) {
  return kit::guard([&] {
    auto link = dodo_client_link(self);
    return kit::PendingAwaitable::begin().launch(core::disable_impedance_detection_mode_future(link));
  });
}

// Only py_parser is required. The parser copy is moved into the future together with the merged
// optional settings.
PyObject* start_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    auto link = dodo_client_link(self);
    static constexpr const char* names[] = {"py_parser", "fs", "gain", "signal"};
    auto a = kit::bind("start_stream", names, 1, args, nargs, kwnames);
    auto parser = proto::copy_message_parser(a[0], "py_parser");
    auto settings = optional_settings(a[1], a[2], a[3]);
    return kit::PendingAwaitable::begin().launch(core::start_stream_future(link, std::move(parser), settings));
  });
}

// This thin wrapper keeps the long method table readable, and it only forwards to kit::noargs_def.
PyMethodDef noargs(const char* name, PyCFunction fn, const char* doc) { return kit::noargs_def(name, fn, doc); }

}  // namespace

// `obj->borrow` is held only while the client is copied out. The returned copy is a separate value
// that lives on after the borrow ends and after this call.
utils::SharedTcpClient dodo_client_link(PyObject* self) {
  auto* obj = DOdoClientClass::self(self);
  kit::SharedBorrow borrow(obj->borrow);
  return obj->payload.client;
}

// Unlike dodo_client_link, this goes through a checked downcast that names `arg_name` in its
// error. That lets a function taking a DOdoClient argument get the link the same way.
utils::SharedTcpClient extract_dodo_client_link(PyObject* obj, const char* arg_name) {
  auto* client = DOdoClientClass::downcast(obj, arg_name);
  kit::SharedBorrow borrow(client->borrow);
  return client->payload.client;
}

kit::TypeDef DOdoClientPy::type_def() {
  // stop_eeg_stream and stop_leadoff_check are one entry under two names.
  PyCFunction stop = &command<Command::StopEegStream>;
  kit::TypeDef def;
  def.name = "vx_dodo_sdk._vx_dodo_sdk.DOdoClient";
  def.doc = "DOdoClient(addr, port)\n--\n\n";
  // PyType_Slot stores a void pointer, so client_new's function pointer is reinterpret-cast to
  // fit.
  def.slots = {{Py_tp_new, reinterpret_cast<void*>(&client_new)}};
  // The entries named method_ are ready-made PyMethodDef values placed in the table as they are.
  // The rest are built here from the functions above, and each doc string's first line is its text
  // signature.
  def.methods = {
      kit::fastcall_def("start_data_stream", start_data_stream, "start_data_stream($self, py_parser)\n--\n\n"),
      kit::fastcall_def(
          "start_stream", start_stream,
          "start_stream($self, py_parser, fs=None, gain=None, signal=None)\n--\n\n"
          "One-key high-cohesion API to start EEG and IMU data streaming.\n\n"
          "Automatically starts the background TCP reader, configures the device, and starts streaming.\n"
          "Supports partial parameters: if any option is provided, missing parameters will automatically be\n"
          "merged and filled with default values (SR_250Hz, GAIN_6, NORMAL)."),
      noargs("disconnect_tcp", disconnect_tcp,
             "disconnect_tcp($self)\n--\n\n"
             "Disconnect TCP connection and abort background tasks.\n\n"
             "Use this during shutdown to ensure there are no background threads still\n"
             "calling into Python while the interpreter is tearing down."),
      noargs("disconnect_tcp_blocking", disconnect_tcp_blocking,
             "disconnect_tcp_blocking($self)\n--\n\n"
             "Blocking disconnect. Does NOT require a running Python asyncio event loop."),
      kit::fastcall_def("send_command", send_command, "send_command($self, msg_id, data)\n--\n\n"),
      noargs("get_battery_level", &command<Command::GetBatteryLevel>, "get_battery_level($self)\n--\n\n"),
      noargs("get_device_info", &command<Command::GetDeviceInfo>, "get_device_info($self)\n--\n\n"),
      kit::fastcall_def(
          "enable_eeg_stream_mode", enable_eeg_stream_mode,
          "enable_eeg_stream_mode($self, fs=None, gain=None, signal=None)\n--\n\n"
          "Enable normal EEG data stream mode in a high-cohesion, one-key manner.\n\n"
          "Automatically stops the high-precision impedance detection (sending stop_leadoff_check),\n"
          "sleeps for 150ms for channel silence, optionally applies the new EEG configuration options\n"
          "and sleeps for another 150ms, and finally issues the start_eeg_stream command to resume."),
      method_enable_impedance_detection_mode,
      noargs("disable_impedance_detection_mode", disable_impedance_detection_mode,
             "disable_impedance_detection_mode($self)\n--\n\n"
             "Disable impedance detection and gracefully switch back to normal EEG mode.\n\n"
             "Automatically sends the stop_leadoff_check command, sleeps for 150ms for channel silence,\n"
             "and finally issues the start_eeg_stream command to resume the normal high-frequency EEG stream."),
      method_start_leadoff_check,
      noargs("stop_leadoff_check", stop, "stop_leadoff_check($self)\n--\n\n"),
      noargs("start_eeg_stream", &command<Command::StartEegStream>, "start_eeg_stream($self)\n--\n\n"),
      noargs("stop_eeg_stream", stop, "stop_eeg_stream($self)\n--\n\n"),
      noargs("start_imu_stream", &command<Command::StartImuStream>, "start_imu_stream($self)\n--\n\n"),
      noargs("stop_imu_stream", &command<Command::StopImuStream>, "stop_imu_stream($self)\n--\n\n"),
      noargs("get_eeg_config", &command<Command::GetEegConfig>, "get_eeg_config($self)\n--\n\n"),
      noargs("get_imu_config", &command<Command::GetImuConfig>, "get_imu_config($self)\n--\n\n"),
      kit::fastcall_def("set_eeg_config", set_eeg_config, "set_eeg_config($self, fs, gain, signal)\n--\n\n"),
      kit::fastcall_def(
          "update_eeg_config", update_eeg_config,
          "update_eeg_config($self, fs, gain, signal)\n--\n\n"
          "One-key transactional Pause-Apply-Resume API to hot-reload EEG configuration.\n\n"
          "Expects all three parameters to be fully provided, unlike start_stream which allows partial config merges."),
      kit::fastcall_def("set_imu_config", set_imu_config, "set_imu_config($self, fs)\n--\n\n"),
      method_start_imu_gyro_calibration,
      method_stop_imu_gyro_calibration,
      method_get_imu_calibration_sample_count,
      method_start_imu_mag_calibration,
      method_stop_imu_mag_calibration,
      method_get_imu_mag_calibration_sample_count,
      method_pop_imu_mag_calibration_raw_samples,
      method_set_imu_mag_calibration_advanced,
  };
  // The definition is returned by value, and DOdoClientClass builds the Python type from it.
  return def;
}

}  // namespace vx_dodo_sdk::python::eeg_cap

namespace vx_dodo_sdk::python {

// This exposes the DOdoClient type object outside this file's namespace.
PyTypeObject* type_dodo_client() { return eeg_cap::DOdoClientClass::type(); }

}  // namespace vx_dodo_sdk::python
