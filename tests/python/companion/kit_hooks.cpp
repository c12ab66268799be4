// Hooks that exercise the kit itself: every converter, the borrow guards, the panic boundary,
// and native log records from Python and from native threads.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "companion.hpp"
#include "python/kit/kit.hpp"
#include "utils/logging.hpp"

namespace vx_dodo_sdk::companion {

namespace kit = vx_dodo_sdk::python::kit;

namespace {

// ---- converters: each returns what it extracted, so pytest can see both values and errors ----

template <class T>
PyObject* int_result(T v) {
  // Signed types widen to long long and unsigned ones to unsigned long long, so each width's full
  // range comes back unchanged. For example, uint64 max 18446744073709551615 takes only the
  // unsigned branch.
  if constexpr (std::is_signed_v<T>) return PyLong_FromLongLong(v);
  else return PyLong_FromUnsignedLongLong(v);
}

// Each use defines three things: a fastcall function with one required argument x, its METH_STATIC
// definition with the signature "NAME(x)", and a Hook that registers it. BODY runs inside guard
// with x already bound.
#define VX_CONVERTER(NAME, BODY)                                                             \
  PyObject* NAME(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {    \
    return kit::guard([&]() -> PyObject* {                                                   \
      static constexpr const char* names[] = {"x"};                                          \
      auto a = kit::bind(#NAME, names, 1, args, nargs, kwnames);                             \
      PyObject* x = a[0];                                                                    \
      BODY                                                                                   \
    });                                                                                      \
  }                                                                                          \
  PyMethodDef def_##NAME = kit::fastcall_def(#NAME, NAME, #NAME "(x)\n--\n\n", METH_STATIC); \
  Hook reg_##NAME(&def_##NAME);

// Each converter passes x through one extractor and back, so pytest sees either the value the
// extractor produced or the error it raised, carried out through guard.
VX_CONVERTER(conv_str, { return kit::to_py(kit::extract_str(x, "x")); })
VX_CONVERTER(conv_path, { return kit::to_py(kit::extract_path(x, "x")); })
VX_CONVERTER(conv_bool, { return PyBool_FromLong(kit::extract_bool(x, "x")); })
VX_CONVERTER(conv_f64, { return PyFloat_FromDouble(kit::extract_f64(x, "x")); })
VX_CONVERTER(conv_i8, { return int_result(kit::extract_int<std::int8_t>(x, "x")); })
VX_CONVERTER(conv_u8, { return int_result(kit::extract_int<std::uint8_t>(x, "x")); })
VX_CONVERTER(conv_i16, { return int_result(kit::extract_int<std::int16_t>(x, "x")); })
VX_CONVERTER(conv_u16, { return int_result(kit::extract_int<std::uint16_t>(x, "x")); })
VX_CONVERTER(conv_i32, { return int_result(kit::extract_int<std::int32_t>(x, "x")); })
VX_CONVERTER(conv_u32, { return int_result(kit::extract_int<std::uint32_t>(x, "x")); })
VX_CONVERTER(conv_i64, { return int_result(kit::extract_int<std::int64_t>(x, "x")); })
VX_CONVERTER(conv_u64, { return int_result(kit::extract_int<std::uint64_t>(x, "x")); })
VX_CONVERTER(conv_bytes, {
  auto v = kit::extract_bytes(x, "x");
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size()));
})
VX_CONVERTER(conv_f64_vec, { return kit::to_py_list(kit::extract_f64_vec(x, "x")); })
VX_CONVERTER(conv_str_vec, {
  auto v = kit::extract_str_vec(x, "x");
  kit::Ref list = kit::check_ref(PyList_New(0));
  for (const auto& s : v) {
    // to_py returns a new reference and PyList_Append adds its own, so stealing into a Ref lets
    // the list hold the only remaining reference.
    kit::Ref item = kit::Ref::steal(kit::to_py(s));
    PyList_Append(list.get(), item.get());
  }
  return list.release();
})

// conv_opt_str(x=None): the optional form.
PyObject* conv_opt_str(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&]() -> PyObject* {
    static constexpr const char* names[] = {"x"};
    // With 0 required arguments, x may be omitted. An empty optional comes back as None; otherwise
    // the extracted string round-trips.
    auto a = kit::bind("conv_opt_str", names, 0, args, nargs, kwnames);
    auto v = kit::extract_optional(a[0], [](PyObject* o) { return kit::extract_str(o, "x"); });
    return v ? kit::to_py(*v) : kit::none();
  });
}
PyMethodDef def_conv_opt_str = kit::fastcall_def("conv_opt_str", conv_opt_str, "conv_opt_str(x=None)\n--\n\n", METH_STATIC);
Hook reg_conv_opt_str(&def_conv_opt_str);

// ---- the panic boundary ----
PyObject* raise_panic(PyObject*, PyObject* message) {
  // The exception leaves the lambda, so the test sees what guard turns a C++ exception into on the
  // Python side.
  return kit::guard([&]() -> PyObject* { throw std::runtime_error(kit::extract_str(message, "message")); });
}
PyMethodDef def_raise_panic = {"raise_panic", raise_panic, METH_O | METH_STATIC, "raise_panic(message)\n--\n\n"};
Hook reg_raise_panic(&def_raise_panic);

// ---- native log records ----
PyObject* emit_log(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&]() -> PyObject* {
    static constexpr const char* names[] = {"level", "target", "message"};
    auto a = kit::bind("emit_log", names, 3, args, nargs, kwnames);
    // The level is read as a uint8 and cast straight into the log Level enum.
    auto level = static_cast<vx_dodo_sdk::log::Level>(kit::extract_int<std::uint8_t>(a[0], "level"));
    auto target = kit::extract_str(a[1], "target");
    auto message = kit::extract_str(a[2], "message");
    // The message is passed as the argument of "{}", so braces in the Python text are printed as
    // they are, not read as format fields.
    vx_dodo_sdk::log::log(level, target, "{}", message);
    return kit::none();
  });
}
PyMethodDef def_emit_log = kit::fastcall_def("emit_log", emit_log, "emit_log(level, target, message)\n--\n\n", METH_STATIC);
Hook reg_emit_log(&def_emit_log);

// Starts detached native threads that log forever (until the process ends).
PyObject* spawn_logging_threads(PyObject*, PyObject* count) {
  return kit::guard([&]() -> PyObject* {
    // A count of zero or less starts no threads.
    int n = kit::extract_int<int>(count, "count");
    for (int i = 0; i < n; ++i) {
      // Each thread gets its index by value and logs record k roughly every 200 µs without ever
      // returning. Detached threads keep running through interpreter shutdown and exit().
      std::thread([i] {
        for (unsigned long k = 0;; ++k) {
          vx_dodo_sdk::log::log(vx_dodo_sdk::log::Level::Info, "vx_dodo_sdk::tests::exit", "thread {} record {}", i, k);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }).detach();
    }
    return kit::none();
  });
}
PyMethodDef def_spawn_logging_threads = {"spawn_logging_threads", spawn_logging_threads, METH_O | METH_STATIC,
                                         "spawn_logging_threads(count)\n--\n\n"};
Hook reg_spawn_logging_threads(&def_spawn_logging_threads);

// ---- borrow guards: a class whose exclusive method calls back into Python ----
struct Reentrant {
  // Counts completed entries into mutate. It is incremented before the callback runs, so the
  // callback already sees the new count.
  long calls = 0;
  static kit::TypeDef type_def();
};
using ReentrantClass = kit::PyClass<Reentrant>;

PyObject* reentrant_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"dummy"};
    // Zero required arguments: dummy may be given or omitted, and it is ignored either way.
    kit::bind_new("Reentrant.__new__", names, 0, args, kwargs);
    return ReentrantClass::make(subtype, Reentrant{}).release();
  });
}
// mutate(func): exclusive borrow, then calls func(self).
PyObject* reentrant_mutate(PyObject* self, PyObject* func) {
  return kit::guard([&]() -> PyObject* {
    auto* obj = ReentrantClass::self(self);
    // The exclusive borrow lives until the lambda returns, so it is held the whole time func runs.
    // A nested mutate, read or calls on the same object meets it still held.
    kit::ExclusiveBorrow borrow(obj->borrow);
    obj->payload.calls++;
    return kit::check(PyObject_CallFunctionObjArgs(func, self, nullptr));
  });
}
// read(func): shared borrow, then calls func(self).
PyObject* reentrant_read(PyObject* self, PyObject* func) {
  return kit::guard([&]() -> PyObject* {
    auto* obj = ReentrantClass::self(self);
    // The shared borrow is held across func as well, so func's nested calls on self run while it
    // is held.
    kit::SharedBorrow borrow(obj->borrow);
    return kit::check(PyObject_CallFunctionObjArgs(func, self, nullptr));
  });
}
PyObject* reentrant_calls(PyObject* self, void*) {
  return kit::guard([&] {
    auto* obj = ReentrantClass::self(self);
    // The getter takes its own shared borrow, so reading calls from inside mutate's callback runs
    // against the held exclusive borrow.
    kit::SharedBorrow borrow(obj->borrow);
    return PyLong_FromLong(obj->payload.calls);
  });
}

kit::TypeDef Reentrant::type_def() {
  kit::TypeDef def;
  // The qualified name places the type in the main extension module, although the Hook adds it to
  // this module as "Reentrant".
  def.name = "vx_dodo_sdk._vx_dodo_sdk.Reentrant";
  def.doc = "Reentrant(dummy=None)\n--\n\n";
  // The only slot is tp_new. Construction goes through reentrant_new, which builds a Reentrant
  // with calls at 0.
  def.slots = {{Py_tp_new, reinterpret_cast<void*>(&reentrant_new)}};
  def.methods = {{"mutate", reentrant_mutate, METH_O, "mutate(func)\n--\n\n"},
                 {"read", reentrant_read, METH_O, "read(func)\n--\n\n"}};
  def.getset = {{"calls", reentrant_calls, nullptr, nullptr, nullptr}};
  return def;
}
PyTypeObject* reentrant_type() { return ReentrantClass::type(); }

PyObject* take_reentrant(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"obj"};
    auto a = kit::bind("take_reentrant", names, 1, args, nargs, kwnames);
    // downcast checks that the argument is a Reentrant and uses "obj" in its error. Entering
    // through a free function tests the borrow guard outside the class's own methods.
    auto* obj = ReentrantClass::downcast(a[0], "obj");
    kit::SharedBorrow borrow(obj->borrow);
    return PyLong_FromLong(obj->payload.calls);
  });
}
PyMethodDef def_take_reentrant =
    kit::fastcall_def("take_reentrant", take_reentrant, "take_reentrant(obj)\n--\n\n", METH_STATIC);
Hook reg_take_reentrant(&def_take_reentrant);
// Registered as a class: exec calls reentrant_type and adds the type under the name "Reentrant".
Hook reg_reentrant("Reentrant", &reentrant_type);

// The kit's type builder with a result-style class: no constructor, no doc.
struct Opaque {
  // Only the name is set. No slots, methods, getset or doc are given, so this type exercises the
  // builder's defaults.
  static kit::TypeDef type_def() {
    kit::TypeDef def;
    def.name = "builtins.Opaque";
    return def;
  }
};
PyTypeObject* opaque_type() { return kit::PyClass<Opaque>::type(); }
Hook reg_opaque("Opaque", &opaque_type);

}  // namespace
}  // namespace vx_dodo_sdk::companion
