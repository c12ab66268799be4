// The Python face of the four data callbacks: the setters, which keep the callables in four
// slots, and the delivery functions the pipeline calls to hand a batch, IMU rows, a message or an
// impedance reading to them.
//
// A slot is swapped under a short mutex taken only with the interpreter lock held; the pipeline
// reads no object, only the flag each setter updates together with the slot. The replaced object
// is released after unlocking, since its finaliser may run any Python code, this module's setters
// included. Deliveries take the interpreter lock themselves and do nothing once the interpreter
// has begun to exit.
#include <Python.h>

#include "eeg_cap/callback_slots.hpp"
#include "python/kit/kit.hpp"
#include "python/registry.hpp"
#include "utils/logging.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

namespace vx_dodo_sdk::python {

namespace {

constexpr std::string_view kLogTarget = "vx_dodo_sdk::python::callback";
constexpr std::size_t kEegChannels = 32;

using eeg_cap::CallbackSlot;

struct PySlot {
  std::mutex mutex;
  PyObject* object = nullptr;
};

PySlot& slot(CallbackSlot which) {
  static auto* slots = new PySlot[4];
  return slots[static_cast<std::size_t>(which)];
}

// With the interpreter lock held.
void replace(CallbackSlot which, PyObject* next) {
  auto& s = slot(which);
  Py_XINCREF(next);
  PyObject* old;
  {
    std::lock_guard lock(s.mutex);
    old = std::exchange(s.object, next);
    eeg_cap::set_callback_registered(which, next != nullptr);
  }
  Py_XDECREF(old);
}

// A new reference to the slot's callable, or null. With the interpreter lock held.
PyObject* take(CallbackSlot which) {
  auto& s = slot(which);
  std::lock_guard lock(s.mutex);
  Py_XINCREF(s.object);
  return s.object;
}

kit::Ref py_float(double v) { return kit::check_ref(PyFloat_FromDouble(v)); }

void set_item(PyObject* list, Py_ssize_t i, kit::Ref item) {
  if (PyList_SetItem(list, i, item.release()) < 0) throw kit::PyErrSet{};
}

// {"sequence_numbers", "lsl_timestamps", "channels", "rows", "cols"}, in this order. An undecoded
// row stands as 32 NaN, so that rows * cols is always the length of "channels".
kit::Ref eeg_dict(const eeg_cap::EegBatch& batch) {
  const auto rows = static_cast<Py_ssize_t>(batch.channels.size());
  kit::Ref seq = kit::check_ref(PyList_New(static_cast<Py_ssize_t>(batch.sequence_numbers.size())));
  for (std::size_t i = 0; i < batch.sequence_numbers.size(); ++i)
    set_item(seq.get(), static_cast<Py_ssize_t>(i), kit::check_ref(PyLong_FromUnsignedLong(batch.sequence_numbers[i])));
  kit::Ref times = kit::check_ref(PyList_New(static_cast<Py_ssize_t>(batch.lsl_timestamps.size())));
  for (std::size_t i = 0; i < batch.lsl_timestamps.size(); ++i)
    set_item(times.get(), static_cast<Py_ssize_t>(i), py_float(batch.lsl_timestamps[i]));

  Py_ssize_t total = 0;
  for (const auto& row : batch.channels)
    total += static_cast<Py_ssize_t>(row.empty() ? kEegChannels : row.size());
  kit::Ref channels = kit::check_ref(PyList_New(total));
  Py_ssize_t k = 0;
  for (const auto& row : batch.channels) {
    if (row.empty()) {
      for (std::size_t c = 0; c < kEegChannels; ++c)
        set_item(channels.get(), k++, py_float(std::numeric_limits<double>::quiet_NaN()));
    } else {
      for (float v : row) set_item(channels.get(), k++, py_float(v));
    }
  }
  const std::size_t cols = rows == 0 ? 0 : (batch.channels.front().empty() ? kEegChannels : batch.channels.front().size());

  kit::Ref dict = kit::check_ref(PyDict_New());
  auto put = [&](const char* key, kit::Ref value) {
    if (PyDict_SetItemString(dict.get(), key, value.get()) < 0) throw kit::PyErrSet{};
  };
  put("sequence_numbers", std::move(seq));
  put("lsl_timestamps", std::move(times));
  put("channels", std::move(channels));
  put("rows", kit::check_ref(PyLong_FromSsize_t(rows)));
  put("cols", kit::check_ref(PyLong_FromSize_t(cols)));
  return dict;
}

// Timestamps are whole numbers below 2^32: a double keeps them exact.
kit::Ref imu_list(const eeg_cap::ImuRows& rows) {
  kit::Ref list = kit::check_ref(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    kit::Ref row = kit::check_ref(PyList_New(static_cast<Py_ssize_t>(r.values.size() + 1)));
    set_item(row.get(), 0, py_float(static_cast<double>(r.timestamp)));
    for (std::size_t j = 0; j < r.values.size(); ++j)
      set_item(row.get(), static_cast<Py_ssize_t>(j + 1), py_float(r.values[j]));
    set_item(list.get(), static_cast<Py_ssize_t>(i), std::move(row));
  }
  return list;
}

kit::Ref py_str(const std::string& s) {
  return kit::check_ref(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Calls fn(*args), both owned, and releases both; a failure to build the arguments (args null,
// exception pending) or an exception of the call is logged with `error_text` and cleared. With
// the interpreter lock held.
//
// At interpreter exit CPython ends a thread that waits to take its lock back (a callback that
// slept, a finaliser run by a release) by unwinding it. Every release here is therefore a plain
// call, never a destructor: an unwinding thread leaves the references behind instead of
// releasing them without the lock or unwinding out of a destructor.
void call_and_release(PyObject* fn, PyObject* args, fmt::format_string<std::string> error_text) {
  PyObject* result = args ? PyObject_Call(fn, args, nullptr) : nullptr;
  if (result) {
    Py_DECREF(result);
  } else if (kit::keep_escaped_interrupt()) {
    // A signal's exception on a thread inside a module call: that call raises it.
  } else {
    VX_ERROR(error_text, kit::take_error_debug_text());
  }
  Py_XDECREF(args);
  Py_DECREF(fn);
}

// The arguments tuple `build` makes, or null with the exception pending.
template <class Build>
PyObject* arguments(Build build) {
  try {
    return build().release();
  } catch (const kit::PyErrSet&) {
    return nullptr;
  }
}

// The pipeline's ends, on blocking-pool threads. Exceptions stop here.
void deliver_eeg_batch(eeg_cap::EegBatch batch) {
  kit::with_gil([&] {
    PyObject* fn = take(CallbackSlot::EegData);
    if (!fn) return;
    PyObject* args = arguments([&] {
      kit::Ref dict = eeg_dict(batch);
      return kit::check_ref(PyTuple_Pack(1, dict.get()));
    });
    call_and_release(fn, args, "Error calling EEG data callback: {}");
  });
}

void deliver_imu_rows(eeg_cap::ImuRows rows) {
  kit::with_gil([&] {
    PyObject* fn = take(CallbackSlot::ImuData);
    if (!fn) return;
    PyObject* args = arguments([&] {
      kit::Ref list = imu_list(rows);
      return kit::check_ref(PyTuple_Pack(1, list.get()));
    });
    call_and_release(fn, args, "Error calling callback: {}");
  });
}

void deliver_message(eeg_cap::MessageJson item) {
  kit::with_gil([&] {
    PyObject* fn = take(CallbackSlot::MsgResp);
    if (!fn) return;
    PyObject* args = arguments([&] {
      kit::Ref id = py_str(item.device_id);
      kit::Ref json = py_str(item.json);
      return kit::check_ref(PyTuple_Pack(2, id.get(), json.get()));
    });
    call_and_release(fn, args, "Error calling message response callback: {}");
  });
}

// On the parsing thread (which may hold the interpreter lock already) or a blocking-pool thread
// the parser waits on. Exceptions are discarded without a record, but for a signal's exception
// on a Python thread feeding the parser, which its call raises.
bool deliver_impedance(std::uint8_t chip, const std::array<float, 32>& values) {
  bool called = false;
  kit::with_gil([&] {
    PyObject* fn = take(CallbackSlot::ImpData);
    if (!fn) return;
    called = true;
    PyObject* args = arguments([&] {
      kit::Ref list = kit::check_ref(PyList_New(static_cast<Py_ssize_t>(values.size())));
      for (std::size_t i = 0; i < values.size(); ++i)
        set_item(list.get(), static_cast<Py_ssize_t>(i), py_float(values[i]));
      kit::Ref py_chip = kit::check_ref(PyLong_FromLong(chip));
      return kit::check_ref(PyTuple_Pack(2, py_chip.get(), list.get()));
    });
    PyObject* result = args ? PyObject_Call(fn, args, nullptr) : nullptr;
    if (result) Py_DECREF(result);
    // In place on a Python thread feeding a parser, a signal's exception is that call's to raise.
    if (!result && !kit::keep_escaped_interrupt()) PyErr_Clear();
    Py_XDECREF(args);
    Py_DECREF(fn);
  });
  return called;
}

PyObject* set_callback(const char* name, CallbackSlot which, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"func"};
    auto a = kit::bind(name, names, 1, args, nargs, kwnames);
    // Before any slot has been filled a delivery would find its slot empty and do nothing, so
    // installing them with the first setter call changes nothing for the pipeline.
    static std::once_flag installed;
    std::call_once(installed, [] {
      eeg_cap::install_python_deliveries(
          {&deliver_eeg_batch, &deliver_imu_rows, &deliver_message, &deliver_impedance});
    });
    replace(which, a[0] == Py_None ? nullptr : a[0]);
    return kit::none();
  });
}

PyObject* py_set_msg_resp_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return set_callback("set_msg_resp_callback", CallbackSlot::MsgResp, args, nargs, kwnames);
}
PyObject* py_set_eeg_data_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return set_callback("set_eeg_data_callback", CallbackSlot::EegData, args, nargs, kwnames);
}
PyObject* py_set_imu_data_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return set_callback("set_imu_data_callback", CallbackSlot::ImuData, args, nargs, kwnames);
}
PyObject* py_set_imp_data_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return set_callback("set_imp_data_callback", CallbackSlot::ImpData, args, nargs, kwnames);
}

}  // namespace

PyMethodDef fn_set_msg_resp_callback = kit::fastcall_def(
    "set_msg_resp_callback", py_set_msg_resp_callback, "set_msg_resp_callback(func)\n--\n\n");
PyMethodDef fn_set_eeg_data_callback = kit::fastcall_def(
    "set_eeg_data_callback", py_set_eeg_data_callback, "set_eeg_data_callback(func)\n--\n\n");
PyMethodDef fn_set_imu_data_callback = kit::fastcall_def(
    "set_imu_data_callback", py_set_imu_data_callback, "set_imu_data_callback(func)\n--\n\n");
PyMethodDef fn_set_imp_data_callback = kit::fastcall_def(
    "set_imp_data_callback", py_set_imp_data_callback, "set_imp_data_callback(func)\n--\n\n");

}  // namespace vx_dodo_sdk::python
