#include "python/kit/awaitable.hpp"



#include "python/kit/delivery.hpp"
#include "python/kit/gil.hpp"
#include "python/kit/ref.hpp"
#include "vx_ble_core/runtime.hpp"

namespace vx_dodo_sdk::python::kit::awaitable_detail {
namespace {

PyObject* g_get_running_loop = nullptr;  // asyncio.get_running_loop, kept for the process

// set_result(future, is_exception, value): runs on the loop's thread.
PyObject* set_future_result(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "expected 3 arguments");
    return nullptr;
  }
  Ref done = Ref::steal(PyObject_CallMethod(args[0], "done", nullptr));
  if (!done) return nullptr;
  if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;  // cancelled (or set) meanwhile
  const char* method = PyObject_IsTrue(args[1]) ? "set_exception" : "set_result";
  Ref r = Ref::steal(PyObject_CallMethod(args[0], method, "(O)", args[2]));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}
PyMethodDef g_set_result_def = {"_vx_set_future_result", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_future_result)),
                                METH_FASTCALL, nullptr};
PyObject* g_set_result = nullptr;

// The future's done callback: a cancelled future aborts its native task. The callback holds the
// bridge state weakly: the state holds the future, the future holds the callback, and a strong
// link would make a cycle that nothing breaks when the result can never be delivered (the loop
// closed first). The running task and its delivery own the state; once they are done, it goes.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  auto* weak = static_cast<std::weak_ptr<BridgeState>*>(PyCapsule_GetPointer(capsule, "vx.bridge"));
  if (!weak) return nullptr;
  Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (PyObject_IsTrue(cancelled.get())) {
    auto st = weak->lock();
    if (!st) Py_RETURN_NONE;  // the work has ended: nothing left to abort
    st->cancelled.store(true);
    async::TaskHandle task;
    {
      std::lock_guard lock(st->mutex);
      task = st->task;
    }
    task.abort();
  }
  Py_RETURN_NONE;
}
PyMethodDef g_done_def = {"_vx_future_done", on_future_done, METH_O, nullptr};

void release_capsule(PyObject* capsule) {
  delete static_cast<std::weak_ptr<BridgeState>*>(PyCapsule_GetPointer(capsule, "vx.bridge"));
}

}  // namespace

BridgeState::~BridgeState() {
  PyObject* l = loop;
  PyObject* f = future;
  if (!l && !f) return;
  post_to_python([l, f] {
    Py_XDECREF(f);
    Py_XDECREF(l);
  });
}

std::pair<std::shared_ptr<BridgeState>, PyObject*> start() {
  register_exit_hook();
  if (!g_get_running_loop) {
    Ref asyncio = check_ref(PyImport_ImportModule("asyncio"));
    g_get_running_loop = check(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
    g_set_result = check(PyCFunction_New(&g_set_result_def, nullptr));
  }
  Ref loop = check_ref(PyObject_CallNoArgs(g_get_running_loop));  // RuntimeError without a loop
  Ref future = check_ref(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  auto st = std::make_shared<BridgeState>();
  auto* boxed = new std::weak_ptr<BridgeState>(st);
  Ref capsule = Ref::steal(PyCapsule_New(boxed, "vx.bridge", release_capsule));
  if (!capsule) {
    delete boxed;
    throw PyErrSet{};
  }
  Ref hook = check_ref(PyCFunction_New(&g_done_def, capsule.get()));
  check_ref(PyObject_CallMethod(future.get(), "add_done_callback", "(O)", hook.get()));
  st->loop = loop.release();
  st->future = future.new_ref();
  return {std::move(st), future.release()};
}

void launch(const std::shared_ptr<BridgeState>& st, asio::awaitable<void> work) {
  auto task = vx_ble_core::awaitable_runtime()->spawn(std::move(work));
  std::lock_guard lock(st->mutex);
  st->task = std::move(task);
}

void deliver(std::shared_ptr<BridgeState> st, std::function<PyObject*()> make, bool is_exception) {
  post_result_to_python([st = std::move(st), make = std::move(make), is_exception] {
    if (!st->future) return;  // an earlier delivery found the loop closed
    Ref done = Ref::steal(PyObject_CallMethod(st->future, "done", nullptr));
    if (!done || PyObject_IsTrue(done.get())) return;
    Ref value = Ref::steal(make());
    bool exc = is_exception;
    if (!value) {
      // Building the value failed: the future gets that error instead.
      PyObject *type, *val, *tb;
      PyErr_Fetch(&type, &val, &tb);
      PyErr_NormalizeException(&type, &val, &tb);
      Py_XDECREF(type);
      Py_XDECREF(tb);
      value = Ref::steal(val);
      exc = true;
      if (!value) return;
    }
    // Raises RuntimeError when the loop is closed: nobody is left to tell, the caller clears it.
    Ref r = Ref::steal(PyObject_CallMethod(st->loop, "call_soon_threadsafe", "OOOO", g_set_result, st->future,
                                           exc ? Py_True : Py_False, value.get()));
    if (!r) {
      // Delivery is impossible for good: let the loop and the future go now rather than with
      // the last owner of the state.
      // Only this thread touches them, with the interpreter lock.
      PyErr_Clear();
      Py_CLEAR(st->future);
      Py_CLEAR(st->loop);
    }
  });
}

void deliver_error(std::shared_ptr<BridgeState> st, bool panic, std::string text) {
  deliver(
      std::move(st),
      [panic, text = std::move(text)]() -> PyObject* {
        PyObject* type = panic ? panic_exception_type() : PyExc_RuntimeError;
        Ref message = Ref::steal(to_py_result(text));
        if (!message) return nullptr;
        return PyObject_CallFunctionObjArgs(type, message.get(), nullptr);
      },
      true);
}

}  // namespace vx_dodo_sdk::python::kit::awaitable_detail
