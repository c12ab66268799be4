/*
 * Binds the arguments of Python calls onto a fixed list of parameter names and converts the bound
 * objects into C++ values, raising the interpreter's usual TypeError wording for bad calls.
 * bind_fastcall and bind_tuple both check the positional count, copy positionals by index, place
 * keywords by name and finally report missing required names. The extract_* converters work on the
 * borrowed objects that binding produced, and reraise_with_argument adds the "argument 'name': "
 * prefix to a pending TypeError. The to_py helpers build results as new references.
 */
#include "python/kit/args.hpp"

#include <cstring>

namespace vx_dodo_sdk::python::kit {

namespace {

// Joins names in the interpreter's style: {a, b} gives "'a' and 'b'" and {a, b, c} gives "'a',
// 'b', and 'c'"; a single name stays "'a'".
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

// Only the first `required` slots are checked, so optional trailing names may stay null; it runs
// after positionals and keywords are placed, since either may fill a required slot.
void check_missing(const char* func_name, std::span<const char* const> names, size_t required, PyObject** out) {
  std::vector<std::string> missing;
  for (size_t i = 0; i < required; ++i)
    if (!out[i]) missing.emplace_back(names[i]);
  if (missing.empty()) return;
  raise_type_error(std::string(func_name) + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                   (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
}

// Only surplus positionals are caught here; too few are reported by check_missing. For example,
// required 1, three names and four given yields "f() takes from 1 to 3 positional arguments but 4
// were given".
void check_positional_count(const char* func_name, size_t n_names, size_t required, size_t given) {
  if (given <= n_names) return;
  std::string takes = required == n_names
                          ? std::to_string(n_names) + " positional argument" + (n_names == 1 ? "" : "s")
                          : "from " + std::to_string(required) + " to " + std::to_string(n_names) + " positional arguments";
  raise_type_error(std::string(func_name) + "() takes " + takes + " but " + std::to_string(given) +
                   (given == 1 ? " was" : " were") + " given");
}

void assign_keyword(const char* func_name, std::span<const char* const> names, PyObject* key, PyObject* value,
                    PyObject** out) {
  std::string k = PyUnicode_Check(key) ? to_utf8(key) : std::string();
  for (size_t i = 0; i < names.size(); ++i) {
    if (k == names[i]) {
      // The slot is already set either by a positional argument at the same index or by an earlier
      // keyword of the same name.
      if (out[i]) raise_type_error(std::string(func_name) + "() got multiple values for argument '" + k + "'");
      out[i] = value;
      return;
    }
  }
  raise_type_error(std::string(func_name) + "() got an unexpected keyword argument '" + k + "'");
}

}  // namespace

void bind_fastcall(const char* func_name, std::span<const char* const> names, size_t required, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  // Checking the count first keeps the positional copy below within the bounds of out, which holds
  // names.size() slots.
  check_positional_count(func_name, names.size(), required, static_cast<size_t>(nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    // In the fast-call convention the keyword values follow the nargs positionals in args, in the
    // order of the names in kwnames.
    for (Py_ssize_t i = 0; i < nkw; ++i) assign_keyword(func_name, names, PyTuple_GetItem(kwnames, i), args[nargs + i], out);
  }
  check_missing(func_name, names, required, out);
}

void bind_tuple(const char* func_name, std::span<const char* const> names, size_t required, PyObject* args,
                PyObject* kwargs, PyObject** out) {
  // A null args tuple counts as no positionals.
  Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  check_positional_count(func_name, names.size(), required, static_cast<size_t>(nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) assign_keyword(func_name, names, key, value, out);
  }
  check_missing(func_name, names, required, out);
}

void raise_argument_type_error(const char* arg_name, const std::string& message) {
  raise_type_error("argument '" + std::string(arg_name) + "': " + message);
}

void reraise_with_argument(const char* arg_name) {
  // A non-TypeError, such as an OverflowError from integer conversion, stays pending unchanged.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrSet{};
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Normalizing turns value into an exception instance, so the cause lookup and str() below work
  // on an object.
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
  Ref cause = v ? Ref::steal(PyException_GetCause(v.get())) : Ref();
  Ref text = v ? Ref::steal(PyObject_Str(v.get())) : Ref();
  std::string message = text ? to_utf8(text.get()) : std::string();
  // Clears any error left by PyObject_Str, so building the new exception starts with none pending.
  PyErr_Clear();
  Ref new_text = Ref::steal(PyUnicode_FromString(("argument '" + std::string(arg_name) + "': " + message).c_str()));
  Ref err = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, new_text.get(), nullptr));
  if (!err) throw PyErrSet{};
  // PyException_SetCause steals its reference, hence release() rather than get().
  if (cause) PyException_SetCause(err.get(), cause.release());
  PyErr_SetObject(PyExc_TypeError, err.get());
  throw PyErrSet{};
}

std::string extract_str(PyObject* o, const char* arg) {
  if (!PyUnicode_Check(o)) raise_argument_type_error(arg, "'" + type_qualname(o) + "' object cannot be converted to 'str'");
  Py_ssize_t size = 0;
  // Fails for strings that cannot be encoded as UTF-8, such as those holding lone surrogates; that
  // error then gains the argument prefix.
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (!data) reraise_with_argument(arg);
  return std::string(data, static_cast<size_t>(size));
}

std::string extract_path(PyObject* o, const char* arg) {
  std::string path = extract_str(o, arg);
  // Unlike the TypeErrors, this ValueError carries no argument name.
  if (path.find('\0') != std::string::npos) raise_value_error("embedded null byte");
  return path;
}

bool extract_bool(PyObject* o, const char* arg) {
  // Only the two singletons pass the fast check; an int such as 1 falls through and is refused.
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  // NumPy's boolean scalar is accepted as well.
  std::string name = type_qualname(o);
  if (name == "bool_" || name == "bool") {
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__module__"));
    // Both the type's name and its module must match, so an unrelated class named bool_ is
    // refused.
    if (module && PyUnicode_Check(module.get()) && to_utf8(module.get()) == "numpy") {
      int truth = PyObject_IsTrue(o);
      if (truth < 0) reraise_with_argument(arg);
      return truth == 1;
    }
    // Drops the error from a failed __module__ lookup before raising the TypeError.
    PyErr_Clear();
  }
  raise_argument_type_error(arg, "'" + name + "' object cannot be converted to 'bool'");
}

double extract_f64(PyObject* o, const char* arg) {
  double v = PyFloat_AsDouble(o);
  // -1.0 is both a valid value and the error sentinel, so the pending error decides.
  if (v == -1.0 && PyErr_Occurred()) reraise_with_argument(arg);
  return v;
}

// The double is narrowed with no range check of its own.
float extract_f32(PyObject* o, const char* arg) { return static_cast<float>(extract_f64(o, arg)); }

long long extract_i64(PyObject* o, const char* arg) {
  // PyNumber_Index accepts int and objects with __index__ but refuses float, so 2.0 raises a
  // TypeError with the argument prefix.
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) reraise_with_argument(arg);
  long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) reraise_with_argument(arg);
  return v;
}

unsigned long long extract_u64(PyObject* o, const char* arg) {
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) reraise_with_argument(arg);
  // A negative int makes PyLong_AsUnsignedLongLong raise OverflowError, which passes through
  // reraise_with_argument unchanged.
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) reraise_with_argument(arg);
  return v;
}

namespace {

// Copies a C-contiguous one-dimensional buffer of a numeric format into out; false when o has
// no such buffer (and no error is left pending).
template <class Out>
bool copy_numeric_buffer(PyObject* o, std::vector<Out>& out, bool bytes_only) {
  if (!PyObject_CheckBuffer(o)) return false;
  Py_buffer view;
  // A request that the object cannot meet, such as a non-contiguous view, is cleared and treated
  // as no buffer, so the caller falls back to item-by-item conversion.
  if (PyObject_GetBuffer(o, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_ND) < 0) {
    PyErr_Clear();
    return false;
  }
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  if (view.ndim != 1) return false;  // a 0-d buffer (a NumPy scalar) is a number, not a sequence
  std::string fmt = view.format ? view.format : "B";
  // Only the native, standard and little-endian prefixes are stripped; any other prefix leaves a
  // format that matches none of the cases below.
  if (!fmt.empty() && (fmt[0] == '<' || fmt[0] == '=' || fmt[0] == '@')) fmt.erase(0, 1);
  // Element count from bytes, e.g. len 24 with itemsize 8 gives 3.
  const size_t n = view.itemsize > 0 ? static_cast<size_t>(view.len / view.itemsize) : 0;
  out.resize(n);
  auto copy_as = [&](auto tag) {
    using In = decltype(tag);
    const auto* src = static_cast<const In*>(view.buf);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<Out>(src[i]);
    return true;
  };
  if (fmt == "B" && view.itemsize == 1) return copy_as(std::uint8_t{});
  // For bytes only an unsigned-byte buffer is taken; any other format falls back to sequence
  // conversion.
  if (bytes_only) return false;
  if (fmt == "d" && view.itemsize == 8) return copy_as(double{});
  if (fmt == "f" && view.itemsize == 4) return copy_as(float{});
  return false;
}

template <class T, class F>
std::vector<T> extract_sequence(PyObject* o, const char* arg, F&& item) {
  // A str is a sequence, so it is refused by name before the generic check.
  if (PyUnicode_Check(o)) raise_argument_type_error(arg, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(o)) raise_argument_type_error(arg, "'" + type_qualname(o) + "' object cannot be converted to 'Sequence'");
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) reraise_with_argument(arg);
  std::vector<T> out;
  out.reserve(static_cast<size_t>(n));
  const bool is_list = PyList_Check(o), is_tuple = PyTuple_Check(o);
  for (Py_ssize_t i = 0; i < n; ++i) {
    // List and tuple items are borrowed; other sequences hand out new references, held by element
    // until the item has been converted.
    if (is_list) {
      out.push_back(item(PyList_GetItem(o, i)));
    } else if (is_tuple) {
      out.push_back(item(PyTuple_GetItem(o, i)));
    } else {
      Ref element = Ref::steal(PySequence_GetItem(o, i));
      if (!element) reraise_with_argument(arg);
      out.push_back(item(element.get()));
    }
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> extract_bytes(PyObject* o, const char* arg) {
  if (PyBytes_Check(o)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    // The bytes fast path copies directly; bytearray and other objects go through the buffer or
    // sequence paths below.
    PyBytes_AsStringAndSize(o, &data, &size);
    return std::vector<std::uint8_t>(data, data + size);
  }
  std::vector<std::uint8_t> out;
  if (!PyUnicode_Check(o) && copy_numeric_buffer(o, out, /*bytes_only=*/true)) return out;
  // Each item must be an int from 0 to 255; 256 raises OverflowError through extract_int.
  return extract_sequence<std::uint8_t>(o, arg, [&](PyObject* item) { return extract_int<std::uint8_t>(item, arg); });
}

std::vector<double> extract_f64_vec(PyObject* o, const char* arg) {
  std::vector<double> out;
  // bytes is excluded so that its bytes are not taken as a buffer; as a sequence of ints each byte
  // still converts to a double.
  if (!PyUnicode_Check(o) && !PyBytes_Check(o) && copy_numeric_buffer(o, out, /*bytes_only=*/false)) return out;
  return extract_sequence<double>(o, arg, [&](PyObject* item) { return extract_f64(item, arg); });
}

std::vector<std::string> extract_str_vec(PyObject* o, const char* arg) {
  return extract_sequence<std::string>(o, arg, [&](PyObject* item) { return extract_str(item, arg); });
}

PyObject* to_py(const std::string& s) {
  return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

PyObject* to_py_list(std::span<const double> v) {
  Ref list = check_ref(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* f = check(PyFloat_FromDouble(v[i]));
    // PyList_SetItem steals f, so the list becomes its only owner.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  // Hands the list's new reference to the caller.
  return list.release();
}

}  // namespace vx_dodo_sdk::python::kit
