// The EDF recording functions. Every wait runs without the interpreter lock: the control lock,
// the writer's lock and the stop's wait for the recorder may all be held by threads whose log
// records need the interpreter.
#include "edf/mod.hpp"
#include "python/kit/kit.hpp"
#include "python/registry.hpp"
#include "vx_ble_core/runtime.hpp"

#include <atomic>
#include <exception>
#include <mutex>

namespace vx_dodo_sdk::python {

namespace {

// At interpreter exit a running recording is closed: its file is finalised between two records.
// Runs as a blocking job of the runtime, so nothing of it (its log records included) waits for
// the interpreter; the interpreter lock is released meanwhile, and its records are in Python's
// logging before the interpreter goes on to end.
PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  kit::blocking_call([] {
    {
      // Nothing open: leave the runtime alone (it may never have been built).
      std::lock_guard lock(edf::edf_writer().mutex);
      if (!edf::edf_writer().writer) return;
    }
    try {
      vx_ble_core::core_block_on(vx_ble_core::core_spawn_blocking([] { edf::close_edf_recording_at_exit(); }));
    } catch (const std::exception&) {
      // No runtime to run it on (a forked child): the recording belongs to another process.
    }
  });
  Py_RETURN_NONE;
}
PyMethodDef g_exit_def = {"_vx_dodo_sdk_close_edf_recording", on_interpreter_exit, METH_NOARGS, nullptr};

// Registered with the first start, holding the interpreter lock.
void register_exit_hook_once() {
  static std::atomic<bool> registered{false};
  if (registered.exchange(true)) return;
  kit::Ref atexit = kit::Ref::steal(PyImport_ImportModule("atexit"));
  kit::Ref fn = kit::Ref::steal(PyCFunction_New(&g_exit_def, nullptr));
  kit::Ref done =
      (atexit && fn) ? kit::Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get())) : kit::Ref();
  if (!done) {
    PyErr_Clear();
    registered.store(false);
  }
}

template <class T>
T or_raise(Expected<T, std::string> r) {
  if (!r) kit::raise_runtime_error(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

PyObject* py_start_edf_recording(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"output_dir", "code", "sex", "birthdate", "name"};
    auto a = kit::bind("start_edf_recording", names, 5, args, nargs, kwnames);
    auto output_dir = kit::extract_optional(a[0], [](PyObject* o) { return kit::extract_path(o, "output_dir"); });
    edf::EdfPatient patient{kit::extract_str(a[1], "code"), kit::extract_str(a[2], "sex"),
                            kit::extract_str(a[3], "birthdate"), kit::extract_str(a[4], "name")};
    register_exit_hook_once();
    auto path = kit::blocking_call([&] { return edf::start_edf_recording(std::move(output_dir), std::move(patient)); });
    return kit::to_py(or_raise(std::move(path)));
  });
}

PyObject* py_stop_edf_recording(PyObject*, PyObject*) {
  return kit::guard([&] {
    auto done = kit::blocking_call([] { return edf::stop_edf_recording(); });
    or_raise(std::move(done));
    return kit::none();
  });
}

PyObject* py_is_edf_recording(PyObject*, PyObject*) {
  return kit::guard([&] { return PyBool_FromLong(edf::is_edf_recording() ? 1 : 0); });
}

PyObject* py_add_edf_annotation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"onset_seconds", "duration_seconds", "description"};
    auto a = kit::bind("add_edf_annotation", names, 3, args, nargs, kwnames);
    const double onset = kit::extract_f64(a[0], "onset_seconds");
    const auto duration =
        kit::extract_optional(a[1], [](PyObject* o) { return kit::extract_f64(o, "duration_seconds"); });
    const std::string description = kit::extract_str(a[2], "description");
    auto done = kit::without_gil([&] { return edf::add_edf_annotation(onset, duration, description); });
    or_raise(std::move(done));
    return kit::none();
  });
}

constexpr const char kStartDoc[] =
    "start_edf_recording(output_dir, code, sex, birthdate, name)\n--\n\n"
    "开始 EDF+ 录制\n"
    "\n"
    "# Arguments\n"
    "* `code` - 患者代码\n"
    "* `sex` - 性别 (\"M\", \"F\", \"X\")\n"
    "* `birthdate` - 出生日期 (格式: \"dd-MMM-yyyy\")\n"
    "* `name` - 患者姓名\n"
    "\n"
    "# Example\n"
    "```python\n"
    "from vx_dodo_sdk import start_edf_recording\n"
    "\n"
    "start_edf_recording(\"P001\", \"M\", \"01-JAN-1990\", \"TestPatient\")\n"
    "```";

constexpr const char kStopDoc[] =
    "stop_edf_recording()\n--\n\n"
    "停止 EDF+ 录制\n"
    "\n"
    "# Example\n"
    "```python\n"
    "from vx_dodo_sdk import stop_edf_recording\n"
    "\n"
    "stop_edf_recording()\n"
    "```";

constexpr const char kAnnotationDoc[] =
    "add_edf_annotation(onset_seconds, duration_seconds, description)\n--\n\n"
    "Add annotation to EDF recording\n"
    "\n"
    "Adds a time-stamped annotation (marker/event) to the currently active EDF recording.\n"
    "Annotations are saved as EDF+ TAL (Time-stamped Annotations Lists) format.\n"
    "\n"
    "Args:\n"
    "  onset_seconds: Time of annotation in seconds (relative to recording start)\n"
    "  duration_seconds: Duration of annotation in seconds (optional, for event intervals)\n"
    "  description: Annotation text/marker description\n"
    "\n"
    "Returns: None\n"
    "\n"
    "Example:\n"
    "  ```python\n"
    "  # Add instantaneous marker at 5.5 seconds\n"
    "  add_edf_annotation(5.5, None, \"stimulus_onset\")\n"
    "\n"
    "  # Add event marker with 2.5 second duration at 10.2 seconds\n"
    "  add_edf_annotation(10.2, 2.5, \"task_block\")\n"
    "  ```";

}  // namespace

PyMethodDef fn_start_edf_recording =
    kit::fastcall_def("start_edf_recording", py_start_edf_recording, kStartDoc);
PyMethodDef fn_stop_edf_recording = kit::noargs_def("stop_edf_recording", py_stop_edf_recording, kStopDoc);
PyMethodDef fn_is_edf_recording =
    kit::noargs_def("is_edf_recording", py_is_edf_recording, "is_edf_recording()\n--\n\n");
PyMethodDef fn_add_edf_annotation =
    kit::fastcall_def("add_edf_annotation", py_add_edf_annotation, kAnnotationDoc);

}  // namespace vx_dodo_sdk::python
