// Argument binding and conversion for the SDK's functions and methods.
//
// bind() maps positional and keyword arguments onto the names of a text signature and refuses
// missing, surplus, duplicated and unknown arguments with the interpreter's usual TypeErrors.
// The extract_* converters then run in signature order; a TypeError they raise carries the
// prefix "argument '<name>': ", and integers that do not fit their width raise OverflowError.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "python/kit/error.hpp"
#include "python/kit/ref.hpp"

namespace vx_dodo_sdk::python::kit {

// Fills out[i] with the borrowed argument for names[i], or nullptr when it was not given.
// `required` leading names must be given.
void bind_fastcall(const char* func_name, std::span<const char* const> names, size_t required,
                   PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
// The same for tp_new/tp_init style (args tuple, kwargs dict or null).
void bind_tuple(const char* func_name, std::span<const char* const> names, size_t required, PyObject* args,
                PyObject* kwargs, PyObject** out);

template <size_t N>
std::array<PyObject*, N> bind(const char* func_name, const char* const (&names)[N], size_t required,
                              PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, N> out{};
  bind_fastcall(func_name, names, required, args, nargs, kwnames, out.data());
  return out;
}
template <size_t N>
std::array<PyObject*, N> bind_new(const char* func_name, const char* const (&names)[N], size_t required,
                                  PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, N> out{};
  bind_tuple(func_name, names, required, args, kwargs, out.data());
  return out;
}

// Re-raises the pending TypeError as "argument '<name>': <message>" (keeping its cause); any other
// pending exception is left as it is. Always throws PyErrSet.
[[noreturn]] void reraise_with_argument(const char* arg_name);
[[noreturn]] void raise_argument_type_error(const char* arg_name, const std::string& message);

std::string extract_str(PyObject* o, const char* arg);
// A str naming a file-system path. A path holding a NUL byte raises ValueError "embedded null
// byte", as the interpreter's own open() does: the system would read it as a C string ending at
// the NUL and act on another file.
std::string extract_path(PyObject* o, const char* arg);
bool extract_bool(PyObject* o, const char* arg);
double extract_f64(PyObject* o, const char* arg);
float extract_f32(PyObject* o, const char* arg);
long long extract_i64(PyObject* o, const char* arg);
unsigned long long extract_u64(PyObject* o, const char* arg);

template <class I>
I extract_int(PyObject* o, const char* arg) {
  static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
  if constexpr (std::is_signed_v<I>) {
    long long v = extract_i64(o, arg);
    if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max())
      raise_overflow_error("out of range integral type conversion attempted");
    return static_cast<I>(v);
  } else {
    unsigned long long v = extract_u64(o, arg);
    if (v > std::numeric_limits<I>::max()) raise_overflow_error("out of range integral type conversion attempted");
    return static_cast<I>(v);
  }
}

// Missing (nullptr) or None gives no value.
template <class F>
auto extract_optional(PyObject* o, F&& convert) -> std::optional<decltype(convert(o))> {
  if (!o || o == Py_None) return std::nullopt;
  return convert(o);
}

// bytes, bytearray, a 1-byte buffer, or any sequence of ints 0..255; a str is refused.
std::vector<std::uint8_t> extract_bytes(PyObject* o, const char* arg);
// A sequence of numbers (or a float64/float32/integer buffer such as a NumPy array); a str is refused.
std::vector<double> extract_f64_vec(PyObject* o, const char* arg);
// A sequence whose items are all str; a str itself is refused.
std::vector<std::string> extract_str_vec(PyObject* o, const char* arg);

// Result helpers.
inline PyObject* none() { Py_RETURN_NONE; }
PyObject* to_py(const std::string& s);
PyObject* to_py_list(std::span<const double> v);

// A PyMethodDef for a fast-call entry taking arguments by position or keyword.
inline PyMethodDef fastcall_def(const char* name, _PyCFunctionFastWithKeywords fn, const char* doc, int extra_flags = 0) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn)), METH_FASTCALL | METH_KEYWORDS | extra_flags, doc};
}
inline PyMethodDef noargs_def(const char* name, PyCFunction fn, const char* doc, int extra_flags = 0) {
  return {name, fn, METH_NOARGS | extra_flags, doc};
}

}  // namespace vx_dodo_sdk::python::kit
