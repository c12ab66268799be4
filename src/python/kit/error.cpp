/*
 * Sets, keeps and renders Python exceptions at the native boundary. raise sets a pending exception
 * and throws PyErrSet. set_panic_from_current_exception rethrows the C++ exception in flight to
 * take its text and sets the panic type, or SystemError when that type could not be made.
 * keep_escaped_error moves an exception that escaped application code into the innermost
 * CallFrame, and raise_kept later makes it pending again, chaining any error the call set itself.
 * The take_error_* functions fetch and clear the pending exception and return it as text.
 */
#include "python/kit/error.hpp"

#include <typeinfo>
#include <utility>

namespace vx_dodo_sdk::python::kit {

PyObject* panic_exception_type() {
  // Built once on the first call. If creation fails, the error is cleared and null stays cached,
  // so every later call also returns null.
  static PyObject* type = [] {
    PyObject* t = PyErr_NewExceptionWithDoc(
        "vx_dodo_sdk.PanicException",
        "An internal fault of the SDK. It derives from BaseException so that ordinary "
        "`except Exception` handlers do not swallow it.",
        PyExc_BaseException, nullptr);
    if (!t) PyErr_Clear();
    return t;  // leaked: lives as long as the process
  }();
  return type;
}

void raise(PyObject* type, std::string_view message) {
  PyErr_SetObject(type, Ref::steal(PyUnicode_FromStringAndSize(message.data(), message.size())).get());
  throw PyErrSet{};
}

void set_panic_from_current_exception() {
  std::string message = "internal error";
  try {
    // A bare rethrow of the exception being handled, so this must be called from inside a catch
    // block. An exception not derived from std::exception keeps the text "internal error".
    throw;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  PyObject* type = panic_exception_type();
  if (!type) type = PyExc_SystemError;
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(), message.size()));
  // When the text cannot be built, the error of the failed string creation is left pending
  // instead.
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

void CallFrame::raise_kept() {
  PyObject *own_type = nullptr, *own = nullptr, *own_tb = nullptr;
  // The call's own error is taken out before the kept one is normalised and restored, so it can
  // become the kept exception's context.
  PyErr_Fetch(&own_type, &own, &own_tb);
  PyErr_NormalizeException(&type_, &value_, &traceback_);
  if (own_type) {
    PyErr_NormalizeException(&own_type, &own, &own_tb);
    if (own && own_tb) PyException_SetTraceback(own, own_tb);
    // Chains only two distinct exception instances; setting an exception as its own context would
    // make a cycle.
    if (own && value_ && own != value_ && PyExceptionInstance_Check(value_)) {
      // SetContext takes over the reference, so own is nulled to skip the decref below.
      PyException_SetContext(value_, own);  // steals
      own = nullptr;
    }
    Py_XDECREF(own_type);
    Py_XDECREF(own);
    Py_XDECREF(own_tb);
  }
  // The three kept references pass to the interpreter, and the frame is emptied so keeps() reads
  // false again.
  PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr), std::exchange(traceback_, nullptr));
}

bool keep_escaped_error() {
  CallFrame* frame = CallFrame::t_innermost;
  if (!frame) return false;
  if (frame->keeps()) {
    // The frame already keeps one exception, so this one is reported and cleared here, and
    // stopped_ makes later records of the call go to the delivery thread.
    PyErr_WriteUnraisable(nullptr);
    frame->stopped_ = true;
  } else {
    PyErr_Fetch(&frame->type_, &frame->value_, &frame->traceback_);
  }
  return true;
}

bool keep_escaped_interrupt() {
  // KeyboardInterrupt and SystemExit derive from BaseException but not Exception, so they pass on
  // to be kept; an Exception stays pending and false is returned.
  if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_Exception)) return false;
  return keep_escaped_error();
}

std::string to_utf8(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  // A non-str object or unencodable text gives an empty string, with the error cleared.
  if (!data) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<size_t>(size));
}

std::string type_qualname(PyObject* o) {
  Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(o)));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  return to_utf8(name.get());
}

namespace {
// The text of a repr() or str() result (a new reference, or null when rendering failed).
std::string rendered_text(PyObject* rendered) {
  Ref r = Ref::steal(rendered);
  if (!r) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return to_utf8(r.get());
}
std::string repr_text(PyObject* o) { return rendered_text(PyObject_Repr(o)); }
std::string str_text(PyObject* o) { return rendered_text(PyObject_Str(o)); }
}  // namespace

std::string take_error_debug_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return {};
  // Example: a ValueError('x') renders as "<class 'ValueError'>: ValueError('x')", followed by the
  // formatted traceback lines when there is a traceback.
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
  std::string out = repr_text(t.get());
  out += ": ";
  out += v ? repr_text(v.get()) : "None";
  if (trace) {
    Ref module = Ref::steal(PyImport_ImportModule("traceback"));
    Ref lines = module ? Ref::steal(PyObject_CallMethod(module.get(), "format_tb", "O", trace.get())) : Ref();
    if (lines) {
      out += "\nTraceback (most recent call last):\n";
      Py_ssize_t n = PyList_Size(lines.get());
      for (Py_ssize_t i = 0; i < n; ++i) out += to_utf8(PyList_GetItem(lines.get(), i));
      while (!out.empty() && out.back() == '\n') out.pop_back();
    }
    // Drops any error from importing traceback or formatting it; the result then has no traceback
    // part.
    PyErr_Clear();
  }
  return out;
}

std::string take_error_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return {};
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
  return v ? str_text(v.get()) : std::string();
}

}  // namespace vx_dodo_sdk::python::kit
