#include "python/kit/gil.hpp"

#include <atomic>

#include "async/process_exit.hpp"
#include "python/kit/ref.hpp"

namespace vx_dodo_sdk::python::kit {

namespace {
std::atomic<bool> g_exiting{false};
std::atomic<bool> g_hook_registered{false};

PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  g_exiting.store(true);
  Py_RETURN_NONE;
}
PyMethodDef g_exit_def = {"_vx_dodo_sdk_exit_hook", on_interpreter_exit, METH_NOARGS, nullptr};

// Called by the interpreter at the very end of its finalisation, when no Python code runs any
// more and exit() has not begun destroying statics: the moment to quiet the native threads.
void on_interpreter_finalised() { vx_dodo_sdk::async::quiet_threads_for_exit(); }
std::atomic<bool> g_finalise_hook_registered{false};
}  // namespace

bool interpreter_exiting() { return g_exiting.load(std::memory_order_acquire); }

void register_exit_hook() {
  // A full table leaves the exit() handler of the native side to do it.
  if (!g_finalise_hook_registered.exchange(true)) (void)Py_AtExit(&on_interpreter_finalised);
  if (g_hook_registered.exchange(true)) return;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref fn = Ref::steal(PyCFunction_New(&g_exit_def, nullptr));
  Ref done = (atexit && fn) ? Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get())) : Ref();
  if (!done) {
    PyErr_Clear();
    g_hook_registered.store(false);
  }
}

GilGuard::GilGuard() {
  if (interpreter_exiting()) return;
  state_ = PyGILState_Ensure();
  acquired_ = true;
}

GilGuard::~GilGuard() {
  if (acquired_) PyGILState_Release(state_);
}

}  // namespace vx_dodo_sdk::python::kit
