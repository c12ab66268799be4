// The firmware update's Python face: the two callback setters and the two transfer starters.
//
// The callbacks sit in two slots, each swapped under a short mutex. The native hooks that the
// state machine calls only post a job to the kit's delivery thread, so a transfer never waits
// for the interpreter lock, a setter never waits for a transfer, and a callback may call the
// setters itself. The delivery thread keeps the order of the posts: the first progress report
// comes before "Starting", and "Completed" before ble_start_dfu resolves.
#include <Python.h>

#include "dfu/ble_dfu.hpp"
#include "dfu/dfu_manager.hpp"
#include "dfu/tcp_dfu.hpp"
#include "python/eeg_cap/py_dodo_client.hpp"
#include "python/kit/awaitable.hpp"
#include "python/kit/delivery.hpp"
#include "python/kit/kit.hpp"
#include "python/registry.hpp"
#include "utils/logging.hpp"

#include <mutex>

namespace vx_dodo_sdk::python {

namespace {
constexpr std::string_view kLogTarget = "vx_dodo_sdk::python::dfu::py_mod_dfu";

// One Python object (or none), owning one reference.
struct PySlot {
  std::mutex mutex;
  PyObject* object = nullptr;

  // With the interpreter lock held. Returns whether the slot now holds an object.
  bool replace(PyObject* next) {
    Py_XINCREF(next);
    PyObject* old;
    bool filled;
    {
      std::lock_guard lock(mutex);
      old = std::exchange(object, next);
      filled = object != nullptr;
    }
    Py_XDECREF(old);  // after unlocking: its finaliser may run any Python code
    return filled;
  }
  // A new reference, or nullptr. With the interpreter lock held.
  PyObject* take() {
    std::lock_guard lock(mutex);
    Py_XINCREF(object);
    return object;
  }
};

PySlot& state_slot() {
  static auto* s = new PySlot;
  return *s;
}
PySlot& progress_slot() {
  static auto* s = new PySlot;
  return *s;
}

// On the delivery thread, with the interpreter lock.
void call_slot(PySlot& slot, PyObject* args, std::string_view what) {
  PyObject* fn = slot.take();
  if (fn) {
    PyObject* result = PyObject_Call(fn, args, nullptr);
    if (result) {
      Py_DECREF(result);
    } else if (what == "state") {
      VX_ERROR("DFU state callback error: {}", kit::take_error_debug_text());
    } else {
      VX_ERROR("DFU progress callback error: {}", kit::take_error_debug_text());
    }
    Py_DECREF(fn);
  }
  Py_XDECREF(args);
}

void forward_state(dfu::DfuState state) {
  kit::post_to_python([state] {
    const auto text = dfu::dfu_state_string(state);
    PyObject* str = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!str) return;
    PyObject* args = PyTuple_Pack(1, str);
    Py_DECREF(str);
    if (args) call_slot(state_slot(), args, "state");
  });
}

void forward_progress(const dfu::DfuProgress& p) {
  kit::post_to_python([p] {
    PyObject* args = Py_BuildValue("(dKK)", static_cast<double>(p.pct), static_cast<unsigned long long>(p.uploaded),
                                   static_cast<unsigned long long>(p.total));
    if (args) call_slot(progress_slot(), args, "progress");
  });
}

PyObject* py_set_dfu_state_py_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"func"};
    auto a = kit::bind("set_dfu_state_py_callback", names, 1, args, nargs, kwnames);
    const bool filled = state_slot().replace(a[0] == Py_None ? nullptr : a[0]);
    dfu::set_dfu_state_callback(filled ? dfu::DfuStateHook(&forward_state) : nullptr);
    return kit::none();
  });
}

PyObject* py_set_dfu_progress_py_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"func"};
    auto a = kit::bind("set_dfu_progress_py_callback", names, 1, args, nargs, kwnames);
    const bool filled = progress_slot().replace(a[0] == Py_None ? nullptr : a[0]);
    dfu::set_dfu_progress_callback(filled ? dfu::DfuProgressHook(&forward_progress) : nullptr);
    return kit::none();
  });
}

asio::awaitable<Expected<void, std::string>> tcp_dfu_work(utils::SharedTcpClient client, std::string path) {
  auto started = co_await dfu::tcp_start_dfu(std::move(client), std::move(path));
  if (!started) co_return unexpected(fmt::format("DFU failed: {}", started.error()));
  co_return Expected<void, std::string>{};
}

PyObject* py_tcp_start_dfu(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"client", "ota_path"};
    auto a = kit::bind("tcp_start_dfu", names, 2, args, nargs, kwnames);
    // A DOdoClient and nothing else: a PyTcpClient holds a link too, but the transfer is the
    // DOdoClient's to run.
    auto client = eeg_cap::extract_dodo_client_link(a[0], "client");
    auto path = kit::extract_path(a[1], "ota_path");
    return kit::spawn_awaitable(tcp_dfu_work(std::move(client), std::move(path)));
  });
}

PyObject* py_ble_start_dfu(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"device_id", "ota_path"};
    auto a = kit::bind("ble_start_dfu", names, 2, args, nargs, kwnames);
    auto id = kit::extract_str(a[0], "device_id");
    auto path = kit::extract_path(a[1], "ota_path");
    return kit::spawn_awaitable(dfu::ble_start_dfu(std::move(id), std::move(path)));
  });
}

}  // namespace

PyMethodDef fn_set_dfu_state_py_callback = kit::fastcall_def(
    "set_dfu_state_py_callback", py_set_dfu_state_py_callback,
    "set_dfu_state_py_callback(func)\n--\n\n"
    "Register a Python callback for DFU state changes.\n"
    "\n"
    "Callback signature: ``fn(state: str)``\n"
    "where state is one of: \"Idle\", \"Starting\", \"Transferring\",\n"
    "\"TransferFinished\", \"Rebooting\", \"Completed\", \"Error\"");

PyMethodDef fn_set_dfu_progress_py_callback = kit::fastcall_def(
    "set_dfu_progress_py_callback", py_set_dfu_progress_py_callback,
    "set_dfu_progress_py_callback(func)\n--\n\n"
    "Register a Python callback for DFU transfer progress.\n"
    "\n"
    "Callback signature: ``fn(pct: float, uploaded: int, total: int)``");

PyMethodDef fn_tcp_start_dfu = kit::fastcall_def(
    "tcp_start_dfu", py_tcp_start_dfu,
    "tcp_start_dfu(client, ota_path)\n--\n\n"
    "Start a TCP (WiFi) DFU update using an existing DOdoClient connection.\n"
    "\n"
    "Args:\n"
    "    client: An ``DOdoClient`` already connected to the device.\n"
    "    ota_path: Path to the ``.ota`` firmware binary file.\n"
    "\n"
    "The function returns as soon as the transfer is kicked off; state/progress\n"
    "are delivered via the callbacks registered with\n"
    "``set_dfu_state_py_callback`` / ``set_dfu_progress_py_callback``.");

PyMethodDef fn_ble_start_dfu = kit::fastcall_def(
    "ble_start_dfu", py_ble_start_dfu,
    "ble_start_dfu(device_id, ota_path)\n--\n\n"
    "Start a BLE DFU update using an existing BLE connection.\n"
    "\n"
    "Args:\n"
    "    device_id: The BLE peripheral ID string (from scan results).\n"
    "    ota_path: Path to the ``.ota`` firmware binary file.\n"
    "\n"
    "The caller must have already called ``await sdk.ble_connect(device_id)``\n"
    "(i.e., the launcher already has a connection). This function reuses that\n"
    "connection for the firmware transfer; the device reboots afterwards.");

}  // namespace vx_dodo_sdk::python
