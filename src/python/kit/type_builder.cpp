/*
 * Builds heap types from a TypeDef and formats the TypeError for a failed downcast.
 */
#include "python/kit/type_builder.hpp"

#include <cstring>

namespace vx_dodo_sdk::python::kit {

// Example: "pkg.mod.Foo" gives "Foo"; a name without a dot is returned whole.
const char* short_name(const char* full_name) {
  const char* dot = std::strrchr(full_name, '.');
  return dot ? dot + 1 : full_name;
}

void raise_downcast_error(PyObject* o, const char* class_name, const char* arg_name) {
  std::string text;
  if (o == Py_None) {
    text = "'None' is not an instance of '" + std::string(class_name) + "'";
  } else {
    text = "'" + type_qualname(o) + "' object is not an instance of '" + class_name + "'";
  }
  // Example: o = 5, class "C", arg "x" gives "argument 'x': 'int' object is not an instance of
  // 'C'".
  if (arg_name) text = "argument '" + std::string(arg_name) + "': " + text;
  raise_type_error(text);
}

PyTypeObject* build_type(const TypeDef& def, int basicsize, destructor dealloc) {
  // The interpreter keeps pointers into the method and getset tables and the spec name for the
  // life of the type, which is the life of the process: these copies are leaked on purpose.
  auto* methods = new std::vector<PyMethodDef>(def.methods);
  // The zeroed entries end the tables, as the interpreter expects.
  methods->push_back({nullptr, nullptr, 0, nullptr});
  auto* getset = new std::vector<PyGetSetDef>(def.getset);
  getset->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  auto* name = new std::string(def.name);
  auto* doc = new std::string(def.doc);

  std::vector<PyType_Slot> slots = def.slots;
  bool has_new = false;
  // Without a tp_new slot the type gets DISALLOW_INSTANTIATION, so calling the class from Python
  // raises TypeError.
  for (const auto& s : slots) has_new = has_new || s.slot == Py_tp_new;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  // Empty tables are left out of the slots entirely.
  if (!def.methods.empty()) slots.push_back({Py_tp_methods, methods->data()});
  if (!def.getset.empty()) slots.push_back({Py_tp_getset, getset->data()});
  if (!doc->empty()) slots.push_back({Py_tp_doc, const_cast<char*>(doc->c_str())});
  auto* slot_copy = new std::vector<PyType_Slot>(std::move(slots));
  slot_copy->push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (!has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  auto* spec = new PyType_Spec{name->c_str(), basicsize, 0, flags, slot_copy->data()};

  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
  if (!type) throw PyErrSet{};
  // Held by a Ref so that a failing class attribute releases the new type when PyErrSet unwinds.
  Ref owned = Ref::steal(reinterpret_cast<PyObject*>(type));
  for (const auto& attr : def.class_attrs) {
    // make receives the finished type, so a class attribute can be built from it, such as an
    // instance of it.
    Ref value = attr.make(type);
    if (!value) throw PyErrSet{};
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), attr.name, value.get()) < 0) throw PyErrSet{};
  }
  return reinterpret_cast<PyTypeObject*>(owned.release());
}

}  // namespace vx_dodo_sdk::python::kit
