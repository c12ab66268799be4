// Builds the heap type of an SDK class from a TypeDef and keeps it in a process-wide cell.
//
// Every class: object as its only base, not subclassable, no instance dict, no weak references,
// not tracked by the cycle collector (payloads hold no Python objects), instantiation refused
// when there is no tp_new, and the doc slot installed only for a non-empty stored docstring (so
// "Name(sig)\n--\n\n" yields __text_signature__).
//
// A face declares its payload type with a static `type_def()` and uses PyClass<Payload>.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "python/kit/error.hpp"
#include "python/kit/instance.hpp"
#include "python/kit/ref.hpp"

namespace vx_dodo_sdk::python::kit {

struct ClassAttr {
  const char* name;
  // Receives the type being built (the cell is filled only after all attributes are set).
  Ref (*make)(PyTypeObject* type);
};

struct TypeDef {
  const char* name;        // "vx_dodo_sdk._vx_dodo_sdk.Name" or "builtins.Name"
  std::string doc;         // empty: no doc slot (__doc__ is None)
  std::vector<PyType_Slot> slots;  // Py_tp_new, Py_tp_repr, Py_nb_int, Py_tp_richcompare, ...
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getset;
  std::vector<ClassAttr> class_attrs;
};

// The short class name of a dotted full name ("vx_dodo_sdk._vx_dodo_sdk.Name" -> "Name").
const char* short_name(const char* full_name);

// Creates the type (new reference). Throws PyErrSet on failure.
PyTypeObject* build_type(const TypeDef& def, int basicsize, destructor dealloc);

template <class T>
struct PyClass {
  using Object = Instance<T>;

  // Borrowed reference to the class's type object, built on first request.
  static PyTypeObject* type() {
    static PyTypeObject* cell = nullptr;  // filled once, never released
    if (!cell) {
      TypeDef def = T::type_def();
      PyTypeObject* built = build_type(def, static_cast<int>(sizeof(Object)), &dealloc_instance<T>);
      if (cell) {
        Py_DECREF(built);  // a class attribute re-entered and built it first
      } else {
        class_name_ = short_name((new std::string(def.name))->c_str());
        cell = built;
      }
    }
    return cell;
  }

  static const char* name() {
    type();
    return class_name_;
  }

  // Checks that o is an instance (or subclass instance); raises the argument TypeError if not.
  static Object* downcast(PyObject* o, const char* arg_name) {
    if (!is_instance_of(o, type())) raise_downcast_error(o, name(), arg_name);
    return reinterpret_cast<Object*>(o);
  }
  // The instance a method is called on.
  static Object* self(PyObject* o) { return downcast(o, nullptr); }
  static Object* unchecked(PyObject* o) { return reinterpret_cast<Object*>(o); }

  static Ref make(T payload) { return make_instance<T>(type(), std::move(payload)); }
  static Ref make(PyTypeObject* subtype, T payload) { return make_instance<T>(subtype, std::move(payload)); }

 private:
  static inline const char* class_name_ = "?";
};

}  // namespace vx_dodo_sdk::python::kit
