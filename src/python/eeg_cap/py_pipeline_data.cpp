// Module functions over the EEG pipeline's buffers and settings, and the AFE decoder. Every one
// that takes a pipeline lock releases the interpreter lock first: the parsing thread may hold
// that lock while it waits for nothing, but a Python thread holding the interpreter lock and
// waiting for it would stall every other Python thread behind a native one.
#include "data_handler/afe_handler.hpp"
#include "eeg_cap/batching.hpp"
#include "eeg_cap/settings.hpp"
#include "python/kit/kit.hpp"
#include "python/proto/py_enums.hpp"
#include "python/registry.hpp"
#include "utils/logging.hpp"

namespace vx_dodo_sdk::python {

namespace {

constexpr std::string_view kLogTarget = "vx_dodo_sdk::eeg_cap::data";

// A list of floats: `head` (a counter or timestamp: exact as a double, so 16777217 stays
// 16777217.0), then the values.
PyObject* row_to_py(std::uint32_t head, const std::vector<float>& values) {
  // The list has one slot more than there are values, and slot 0 holds the head. PyList_SetItem
  // steals each float's reference, so none is released here. If kit::check throws, the Ref drops
  // the partly filled list. For example, head 7 and values {0.5f, 1.25f} give [7.0, 0.5, 1.25].
  kit::Ref list = kit::check_ref(PyList_New(static_cast<Py_ssize_t>(values.size() + 1)));
  PyList_SetItem(list.get(), 0, kit::check(PyFloat_FromDouble(static_cast<double>(head))));
  // Each float widens to double exactly, so no value changes on the way to Python.
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i + 1),
                   kit::check(PyFloat_FromDouble(static_cast<double>(values[i]))));
  }
  // Ownership of the finished list passes to the caller, which either stores it with
  // PyList_SetItem or returns it.
  return list.release();
}

// `head` and `values` project one row into its leading number and its sample vector, so EEG and
// IMU rows share this converter. If any row fails, the outer Ref releases the rows already
// inserted.
template <class Rows, class Head, class Values>
PyObject* rows_to_py(const Rows& rows, Head head, Values values) {
  kit::Ref list = kit::check_ref(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), row_to_py(head(rows[i]), values(rows[i])));
  }
  return list.release();
}

// All three lengths are required, and kit::bind rejects a call with fewer.
PyObject* py_set_cfg(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"eeg_buffer_len", "imu_buffer_len", "imp_win_len"};
    auto a = kit::bind("set_cfg", names, 3, args, nargs, kwnames);
    // All three converted before anything is stored.
    const auto eeg = kit::extract_int<std::uint64_t>(a[0], "eeg_buffer_len");
    // A bad imu or imp value raises here, before set_eeg_buffer_len runs. A partly applied
    // configuration cannot come from a conversion error.
    const auto imu = kit::extract_int<std::uint64_t>(a[1], "imu_buffer_len");
    const auto imp = kit::extract_int<std::uint64_t>(a[2], "imp_win_len");
    // The values are logged before they are stored, so the log line appears even if a setter later
    // fails.
    VX_INFO("Setting buffer config: EEG={}, IMU={}, IMP={}", eeg, imu, imp);
    // The interpreter lock is released once for all three setters, which run in the order EEG,
    // IMU, then IMP.
    kit::without_gil([&] {
      eeg_cap::set_eeg_buffer_len(eeg);
      eeg_cap::set_imu_buffer_len(imu);
      eeg_cap::set_imp_win_len(imp);
    });
    return kit::none();
  });
}

// The buffer is cleared with the lock released, because clearing takes a pipeline lock.
PyObject* py_clear_eeg_buffer(PyObject*, PyObject*) {
  return kit::guard([&] {
    kit::without_gil([] { eeg_cap::clear_eeg_buffer(); });
    return kit::none();
  });
}

// This follows the same pattern as py_clear_eeg_buffer, but for the IMU buffer.
PyObject* py_clear_imu_buffer(PyObject*, PyObject*) {
  return kit::guard([&] {
    kit::without_gil([] { eeg_cap::clear_imu_buffer(); });
    return kit::none();
  });
}

// take and clean are passed to eeg_cap::get_eeg_buffer unchanged. Each returned row becomes
// [counter, v0, v1, ...].
PyObject* py_get_eeg_buffer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"take", "clean"};
    auto a = kit::bind("get_eeg_buffer", names, 2, args, nargs, kwnames);
    const auto take = kit::extract_int<std::uint64_t>(a[0], "take");
    const bool clean = kit::extract_bool(a[1], "clean");
    // without_gil returns the lambda's result, so `rows` is an owned value. It is converted only
    // after the interpreter lock is back.
    auto rows = kit::without_gil([&] { return eeg_cap::get_eeg_buffer(take, clean); });
    // The explicit `-> const std::vector<float>&` is needed because a lambda's deduced return type
    // would be a copy of the vector for every row.
    return rows_to_py(
        rows, [](const eeg_cap::EegBufferRow& r) { return r.counter; },
        [](const eeg_cap::EegBufferRow& r) -> const std::vector<float>& { return r.values; });
  });
}

// This is the IMU counterpart, where a row's head is its timestamp rather than a counter.
PyObject* py_get_imu_buffer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"take", "clean"};
    auto a = kit::bind("get_imu_buffer", names, 2, args, nargs, kwnames);
    const auto take = kit::extract_int<std::uint64_t>(a[0], "take");
    const bool clean = kit::extract_bool(a[1], "clean");
    auto rows = kit::without_gil([&] { return eeg_cap::get_imu_buffer(take, clean); });
    return rows_to_py(
        rows, [](const eeg_cap::ImuRow& r) { return r.timestamp; },
        [](const eeg_cap::ImuRow& r) -> const std::vector<float>& { return r.values; });
  });
}

// Decoding touches no pipeline buffer, so the whole call keeps the interpreter lock. gain is
// converted through the EegSignalGain enum class into a byte.
PyObject* py_parse_eeg_data(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"data", "gain"};
    auto a = kit::bind("parse_eeg_data", names, 2, args, nargs, kwnames);
    const std::vector<std::uint8_t> data = kit::extract_bytes(a[0], "data");
    const std::uint8_t gain = proto::EegSignalGainClass::extract(a[1], "gain");
    // The list is sized from what decode_afe_frame returns, so an input that decodes to nothing
    // gives an empty list.
    const std::vector<float> values = data_handler::decode_afe_frame(data, gain);
    kit::Ref list = kit::check_ref(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), kit::check(PyFloat_FromDouble(values[i])));
    }
    return list.release();
  });
}

}  // namespace

// The doc string carries the text signature, which lists the three required lengths in binding
// order.
PyMethodDef fn_set_cfg = kit::fastcall_def("set_cfg", py_set_cfg,
                                           "set_cfg(eeg_buffer_len, imu_buffer_len, imp_win_len)\n--\n\n");
PyMethodDef fn_clear_eeg_buffer =
    kit::noargs_def("clear_eeg_buffer", py_clear_eeg_buffer, "clear_eeg_buffer()\n--\n\n");
PyMethodDef fn_clear_imu_buffer =
    kit::noargs_def("clear_imu_buffer", py_clear_imu_buffer, "clear_imu_buffer()\n--\n\n");
PyMethodDef fn_get_eeg_buffer =
    kit::fastcall_def("get_eeg_buffer", py_get_eeg_buffer, "get_eeg_buffer(take, clean)\n--\n\n");
PyMethodDef fn_get_imu_buffer =
    kit::fastcall_def("get_imu_buffer", py_get_imu_buffer, "get_imu_buffer(take, clean)\n--\n\n");
PyMethodDef fn_parse_eeg_data =
    kit::fastcall_def("parse_eeg_data", py_parse_eeg_data, "parse_eeg_data(data, gain)\n--\n\n");

}  // namespace vx_dodo_sdk::python
