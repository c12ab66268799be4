// Hooks for the pipeline-callback tests: feed the EEG broadcast and switch its workers as the
// batching path does, hand rows and messages to the dispatchers, end a dispatcher's worker, and
// call the impedance callback from a Python thread or from a runtime worker.
#include <array>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "companion.hpp"
#include "eeg_cap/callback_slots.hpp"
#include "eeg_cap/eeg_batch.hpp"
#include "eeg_cap/eeg_workers.hpp"
#include "proto/eeg_cap/eeg_cap_message.hpp"
#include "python/kit/kit.hpp"
#include "vx_ble_core/runtime.hpp"

namespace vx_dodo_sdk::companion {

namespace kit = vx_dodo_sdk::python::kit;

namespace {

std::vector<float> f32_row(PyObject* o, const char* name) {
  const auto v = kit::extract_f64_vec(o, name);
  return {v.begin(), v.end()};
}

// eeg_send_batches(batches) -> int: each batch a (sequence_numbers, lsl_timestamps, rows) triple
// (a row [] stands for an undecoded frame). Per batch, as at a cut: switch the workers by their
// consumers, then broadcast it (nothing is sent without a consumer). Returns the batches sent.
PyObject* eeg_send_batches(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"batches"};
    auto a = kit::bind("eeg_send_batches", names, 1, args, nargs, kwnames);
    std::vector<eeg_cap::EegBatch> batches;
    {  // no reference may outlive the wait below: a thread ended at exit must not release it
      kit::Ref seq = kit::check_ref(PySequence_Fast(a[0], "batches must be a sequence"));
      const Py_ssize_t n = PySequence_Size(seq.get());
      for (Py_ssize_t i = 0; i < n; ++i) {
        kit::Ref item = kit::check_ref(PySequence_GetItem(seq.get(), i));
        kit::Ref counters = kit::check_ref(PySequence_GetItem(item.get(), 0));
        kit::Ref times = kit::check_ref(PySequence_GetItem(item.get(), 1));
        kit::Ref rows = kit::check_ref(PySequence_GetItem(item.get(), 2));
        eeg_cap::EegBatch b;
        for (double c : kit::extract_f64_vec(counters.get(), "sequence_numbers"))
          b.sequence_numbers.push_back(static_cast<std::uint32_t>(c));
        b.lsl_timestamps = kit::extract_f64_vec(times.get(), "lsl_timestamps");
        const Py_ssize_t r = PySequence_Size(rows.get());
        if (r < 0) throw kit::PyErrSet{};
        for (Py_ssize_t j = 0; j < r; ++j) {
          kit::Ref row = kit::check_ref(PySequence_GetItem(rows.get(), j));
          b.channels.push_back(f32_row(row.get(), "rows"));
        }
        batches.push_back(std::move(b));
      }
    }
    long sent = 0;
    kit::without_gil([&] {
      for (auto& b : batches) {
        const bool callback = eeg_cap::callback_registered(eeg_cap::CallbackSlot::EegData);
        const bool outlet = eeg_cap::lsl_outlet_present();
        eeg_cap::switch_eeg_callback_worker(callback);
        eeg_cap::switch_eeg_lsl_worker(outlet);
        if (!callback && !outlet) continue;
        eeg_cap::eeg_broadcast().send(std::move(b));
        ++sent;
      }
    });
    return PyLong_FromLong(sent);
  });
}

// imu_dispatch_rows(rows): rows of [timestamp, values...] to the "IMU" dispatcher.
PyObject* imu_dispatch_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"rows"};
    auto a = kit::bind("imu_dispatch_rows", names, 1, args, nargs, kwnames);
    eeg_cap::ImuRows rows;
    const Py_ssize_t n = PySequence_Size(a[0]);
    if (n < 0) throw kit::PyErrSet{};
    for (Py_ssize_t i = 0; i < n; ++i) {
      kit::Ref item = kit::check_ref(PySequence_GetItem(a[0], i));
      kit::Ref ts = kit::check_ref(PySequence_GetItem(item.get(), 0));
      kit::Ref rest = kit::check_ref(PySequence_GetSlice(item.get(), 1, PY_SSIZE_T_MAX));
      rows.push_back({kit::extract_int<std::uint32_t>(ts.get(), "timestamp"), f32_row(rest.get(), "rows")});
    }
    kit::without_gil([&] { eeg_cap::dispatch_imu_rows(std::move(rows)); });
    return kit::none();
  });
}

// message_dispatch_payload(device_id, source, destination, payload): decodes the payload as the
// parser would and hands the message to the "message" dispatcher. False when it does not decode.
PyObject* message_dispatch_payload(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"device_id", "source", "destination", "payload"};
    auto a = kit::bind("message_dispatch_payload", names, 4, args, nargs, kwnames);
    auto id = kit::extract_str(a[0], "device_id");
    const auto src = kit::extract_int<std::uint8_t>(a[1], "source");
    const auto dst = kit::extract_int<std::uint8_t>(a[2], "destination");
    const auto payload = kit::extract_bytes(a[3], "payload");
    bool ok = false;
    kit::without_gil([&] {
      auto message = proto::eeg_cap::parse_message(src, dst, payload);
      if (!message) return;
      ok = true;
      eeg_cap::dispatch_message_json(std::move(id), *message);
    });
    return PyBool_FromLong(ok ? 1 : 0);
  });
}

// dispatcher_kill_worker(name) -> bool: ends the "IMU" or "message" dispatcher's worker, as if it
// had died, and returns once it has ended.
PyObject* dispatcher_kill_worker(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"name"};
    auto a = kit::bind("dispatcher_kill_worker", names, 1, args, nargs, kwnames);
    auto name = kit::extract_str(a[0], "name");
    bool ok = false;
    kit::without_gil([&] { ok = eeg_cap::kill_dispatcher_worker_for_test(name); });
    return PyBool_FromLong(ok ? 1 : 0);
  });
}

std::array<float, 32> imp_values(PyObject* o) {
  const auto v = f32_row(o, "values");
  if (v.size() != 32) kit::raise_value_error("values must hold 32 numbers");
  std::array<float, 32> out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// impedance_call(chip, values) -> bool: the impedance call on this thread, holding the
// interpreter lock (a parser fed from Python).
PyObject* impedance_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"chip", "values"};
    auto a = kit::bind("impedance_call", names, 2, args, nargs, kwnames);
    const auto chip = kit::extract_int<std::uint8_t>(a[0], "chip");
    const auto values = imp_values(a[1]);
    return PyBool_FromLong(eeg_cap::call_impedance_callback(chip, values) ? 1 : 0);
  });
}

// impedance_call_from_runtime(chip, values) -> bool: the same call made by a task on a runtime
// worker (the TCP receive task); waits for the task without the interpreter lock.
PyObject* impedance_call_from_runtime(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"chip", "values"};
    auto a = kit::bind("impedance_call_from_runtime", names, 2, args, nargs, kwnames);
    const auto chip = kit::extract_int<std::uint8_t>(a[0], "chip");
    const auto values = imp_values(a[1]);
    bool called = false;
    kit::without_gil([&] {
      auto task = [](std::uint8_t c, std::array<float, 32> v, bool* out) -> asio::awaitable<void> {
        *out = eeg_cap::call_impedance_callback(c, v);
        co_return;
      };
      vx_ble_core::core_runtime()->spawn(task(chip, values, &called)).wait();
    });
    return PyBool_FromLong(called ? 1 : 0);
  });
}

// eeg_callback_worker_running() -> bool
PyObject* eeg_callback_worker_running(PyObject*, PyObject*) {
  return kit::guard([&] { return PyBool_FromLong(eeg_cap::eeg_callback_worker_running() ? 1 : 0); });
}

PyMethodDef fn_eeg_send_batches =
    kit::fastcall_def("eeg_send_batches", eeg_send_batches, "eeg_send_batches(batches)\n--\n\n", METH_STATIC);
PyMethodDef fn_imu_dispatch_rows =
    kit::fastcall_def("imu_dispatch_rows", imu_dispatch_rows, "imu_dispatch_rows(rows)\n--\n\n", METH_STATIC);
PyMethodDef fn_message_dispatch_payload = kit::fastcall_def(
    "message_dispatch_payload", message_dispatch_payload,
    "message_dispatch_payload(device_id, source, destination, payload)\n--\n\n", METH_STATIC);
PyMethodDef fn_dispatcher_kill_worker = kit::fastcall_def(
    "dispatcher_kill_worker", dispatcher_kill_worker, "dispatcher_kill_worker(name)\n--\n\n", METH_STATIC);
PyMethodDef fn_impedance_call =
    kit::fastcall_def("impedance_call", impedance_call, "impedance_call(chip, values)\n--\n\n", METH_STATIC);
PyMethodDef fn_impedance_call_from_runtime = kit::fastcall_def(
    "impedance_call_from_runtime", impedance_call_from_runtime, "impedance_call_from_runtime(chip, values)\n--\n\n",
    METH_STATIC);
PyMethodDef fn_eeg_callback_worker_running = kit::noargs_def(
    "eeg_callback_worker_running", eeg_callback_worker_running, "eeg_callback_worker_running()\n--\n\n", METH_STATIC);

Hook reg_eeg_send_batches(&fn_eeg_send_batches);
Hook reg_imu_dispatch_rows(&fn_imu_dispatch_rows);
Hook reg_message_dispatch_payload(&fn_message_dispatch_payload);
Hook reg_dispatcher_kill_worker(&fn_dispatcher_kill_worker);
Hook reg_impedance_call(&fn_impedance_call);
Hook reg_impedance_call_from_runtime(&fn_impedance_call_from_runtime);
Hook reg_eeg_callback_worker_running(&fn_eeg_callback_worker_running);

}  // namespace

}  // namespace vx_dodo_sdk::companion
