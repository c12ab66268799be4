// Errors at the native/Python boundary.
//
// Native code inside a Python entry point reports a Python exception by setting it and throwing
// PyErrSet (or by calling one of the raise_* helpers, which do both). Every entry point runs its
// body inside guard(), which turns PyErrSet into "return NULL" and any other C++ exception into
// the panic exception, so no C++ exception ever crosses into CPython.
#pragma once

#include <Python.h>

#include "async/forced_unwind.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "python/kit/ref.hpp"

namespace vx_dodo_sdk::python::kit {

// Thrown after a Python exception has been set.
struct PyErrSet {};

// An internal fault: surfaces in Python as the panic exception with this text.
struct Panic : std::exception {
  explicit Panic(std::string m) : message(std::move(m)) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
};

// The process-wide panic exception class (a BaseException subclass; not exported by the
// module). Created on first use, never destroyed. Returns a borrowed reference.
PyObject* panic_exception_type();

[[noreturn]] void raise(PyObject* type, std::string_view message);
[[noreturn]] inline void raise_type_error(std::string_view m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void raise_runtime_error(std::string_view m) { raise(PyExc_RuntimeError, m); }
[[noreturn]] inline void raise_value_error(std::string_view m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void raise_overflow_error(std::string_view m) { raise(PyExc_OverflowError, m); }
// Throws PyErrSet if a Python exception is pending.
inline void throw_if_error() {
  if (PyErr_Occurred()) throw PyErrSet{};
}
// Returns o, or throws PyErrSet when o is null (a failed API call).
inline PyObject* check(PyObject* o) {
  if (!o) throw PyErrSet{};
  return o;
}
inline Ref check_ref(PyObject* o) { return Ref::steal(check(o)); }

// Sets the panic exception with the message of the exception in flight.
void set_panic_from_current_exception();

// One module call on this thread, from entry to return. The application's Python code that the
// call runs on the calling thread (the log handlers of the records it hands to `logging`) may
// raise: a signal handler's KeyboardInterrupt or SystemExit lands there, since CPython runs signal
// handlers at the next bytecode of the main thread. The first such exception is kept here and
// raised as the call returns, once its own work (handing its records on included) is done, the
// way CPython raises a signal's exception once a C function is done. Frames nest (a handler the
// call runs may make a call in turn); only the innermost one keeps.
class CallFrame {
 public:
  CallFrame() noexcept : outer_(t_innermost) { t_innermost = this; }
  // A thread unwound by the interpreter's end leaves a kept exception behind: it no longer holds
  // the interpreter lock to release it.
  ~CallFrame() { t_innermost = outer_; }
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

  // Whether the innermost call on this thread runs no more of the application's Python code: a
  // second exception escaped it (a second Ctrl-C, say), so what it still had to hand on goes to
  // the delivery thread.
  static bool innermost_stopped() noexcept { return t_innermost && t_innermost->stopped_; }
  bool keeps() const noexcept { return type_ != nullptr; }
  // With the interpreter lock: makes the kept exception the pending one. An error the call set
  // itself becomes its __context__, as when a signal's handler raises while that error unwinds.
  void raise_kept();

 private:
  friend bool keep_escaped_error();
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
  bool stopped_ = false;
  CallFrame* outer_;
  static inline thread_local CallFrame* t_innermost = nullptr;
};

// With the interpreter lock and an exception pending that escaped the application's Python code
// run on this thread: keeps it for the module call under way here (raised as that call returns)
// and returns true. A second one during the same call cannot be raised: it goes to
// sys.unraisablehook, and the call runs no more of the application's code. Returns false, the
// exception still pending, outside any module call (a native thread: the caller clears it).
bool keep_escaped_error();
// The same for a callback whose own errors are reported or dropped where it runs: only an
// exception that is not an Exception (KeyboardInterrupt, SystemExit: what a signal's handler
// raises) is kept. Returns false, the exception still pending, otherwise.
bool keep_escaped_interrupt();
// Runs body; returns its result, or `fail` with a Python exception set.
template <class R, class F>
R guard_or(R fail, F&& body) {
  CallFrame frame;
  try {
    R result = body();
    if (!frame.keeps()) return result;
    if constexpr (std::is_same_v<R, PyObject*>) Py_XDECREF(result);
    frame.raise_kept();
    return fail;
  } catch (const PyErrSet&) {
    if (frame.keeps()) frame.raise_kept();
    return fail;
  } catch (...) {
    // CPython ends a thread that touches the interpreter during finalisation by unwinding it;
    // this must pass through.
    if (async::forced_unwind_in_flight()) throw;
    set_panic_from_current_exception();
    if (frame.keeps()) frame.raise_kept();
    return fail;
  }
}
template <class F>
PyObject* guard(F&& body) {
  return guard_or<PyObject*>(nullptr, std::forward<F>(body));
}

// The debug rendering of the pending Python exception (type, repr of the value, formatted
// traceback), used in log records about callbacks that raised. Clears the exception.
std::string take_error_debug_text();
// The str() of the pending exception's value; clears it.
std::string take_error_text();

// The __qualname__ of an object's type ("int", "str", ...).
std::string type_qualname(PyObject* o);
std::string to_utf8(PyObject* str);

}  // namespace vx_dodo_sdk::python::kit
