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

// Runs body; returns its result, or `fail` with a Python exception set.
template <class R, class F>
R guard_or(R fail, F&& body) {
  try {
    return body();
  } catch (const PyErrSet&) {
    return fail;
  } catch (...) {
    // CPython ends a thread that touches the interpreter during finalisation by unwinding it;
    // this must pass through.
    if (async::forced_unwind_in_flight()) throw;
    set_panic_from_current_exception();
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
