// The test companion module `_vx_testhooks`: hooks into the core and the kit for pytest. Never
// shipped. A hook file registers its functions and classes with static registrars:
//
//   PyMethodDef fn_my_hook = kit::fastcall_def("my_hook", my_hook, "my_hook(x)\n--\n\n", METH_STATIC);
//   static companion::Hook reg_my_hook(&fn_my_hook);
//   static companion::Hook reg_my_class("MyClass", &my_class_type);
#pragma once

#include <Python.h>

namespace vx_dodo_sdk::companion {

struct Hook {
  explicit Hook(PyMethodDef* function);
  Hook(const char* class_name, PyTypeObject* (*type)());
};

}  // namespace vx_dodo_sdk::companion
