// The interpreter lock, and the exit rule: once the interpreter has begun to exit (the atexit
// hook has run), no native thread enters it again; once it has finalised, the native threads
// are quieted (async/process_exit.hpp) before exit() destroys any static.
#pragma once

#include <Python.h>

#include "async/forced_unwind.hpp"

namespace vx_dodo_sdk::python::kit {

bool interpreter_exiting();
// Registers (once per process) the atexit hook that sets the exiting flag, and the finalisation
// hook that quiets the native threads. Needs the GIL.
void register_exit_hook();

// Takes the interpreter lock unless the interpreter is exiting; ok() tells which.
class GilGuard {
 public:
  GilGuard();
  ~GilGuard();
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;
  bool ok() const { return acquired_; }
  // The interpreter ended this thread while it waited to take the lock back (finalisation):
  // the thread no longer holds it, so the destructor must not release it.
  void abandon() { acquired_ = false; }

 private:
  PyGILState_STATE state_{};
  bool acquired_ = false;
};

// Runs f holding the interpreter lock; returns false (without running f) once the interpreter
// has begun to exit. Use this, not a bare GilGuard, on native threads.
template <class F>
bool with_gil(F&& f) {
  GilGuard gil;
  if (!gil.ok()) return false;
  try {
    f();
  } catch (...) {
    if (async::forced_unwind_in_flight()) gil.abandon();
    throw;
  }
  return true;
}

// Releases the interpreter lock for a blocking wait and takes it back after.
class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  // Not noexcept: during finalisation the interpreter ends a thread that takes the lock back by
  // unwinding it, and that unwind must be able to leave this destructor.
  ~AllowThreads() noexcept(false) { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

template <class F>
decltype(auto) without_gil(F&& f) {
  AllowThreads released;
  return f();
}

}  // namespace vx_dodo_sdk::python::kit
