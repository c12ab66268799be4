/*
 * Registers module members by name, appending each name to __all__, and builds built-in functions
 * bound to the module.
 */
#include "python/kit/module.hpp"

namespace vx_dodo_sdk::python::kit {

void add_to_module(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  // Only an AttributeError means a missing __all__ and gets a fresh empty list; any other lookup
  // error propagates.
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
    PyErr_Clear();
    all = check_ref(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PyErrSet{};
  } else if (!PyList_Check(all.get())) {
    raise_type_error("__all__ is not a list");
  }
  Ref name_obj = check_ref(PyUnicode_FromString(name));
  if (PyList_Append(all.get(), name_obj.get()) < 0) throw Panic("could not append __name__ to __all__");
  if (PyObject_SetAttr(module, name_obj.get(), value) < 0) throw PyErrSet{};
}

Ref make_function(PyMethodDef* def, PyObject* module) {
  Ref module_name = check_ref(PyModule_GetNameObject(module));
  return check_ref(PyCFunction_NewEx(def, module, module_name.get()));
}

}  // namespace vx_dodo_sdk::python::kit
