/*
 * Builds the `_vx_testhooks` test module from a registry that Hook objects fill while the shared
 * library's statics are constructed. Each Hook constructor appends one entry: a function
 * definition or a named type getter. When Python runs the module's exec slot, it first imports the
 * main extension module and then adds every entry to the new module. Entries are added in the
 * order the Hooks were constructed, and that order is unspecified across translation units.
 */
#include "companion.hpp"

#include <vector>

#include "python/kit/kit.hpp"
#include "python/kit/logging_bridge.hpp"

namespace vx_dodo_sdk::companion {

namespace kit = vx_dodo_sdk::python::kit;

namespace {

// One registered item: either `type` is set and `function` is null (a class), or the reverse (a
// function), as the two Hook constructors fill them.
struct Entry {
  const char* name;
  PyTypeObject* (*type)();
  PyMethodDef* function;
};

// The registry is created on first use, so a Hook in any file can append to it during static
// initialization, whatever the file order. It is never freed, so it is not destroyed during static
// destruction.
std::vector<Entry>& entries() {
  static auto* list = new std::vector<Entry>();
  return *list;
}

int exec_companion(PyObject* module) {
  // Returns 0 on success. Through guard_or it returns -1 when a step throws, and a nonzero exec
  // result makes the import fail.
  return kit::guard_or(-1, [&] {
    // The module installs the logging bridge; importing it first makes the hooks usable alone.
    kit::Ref sdk = kit::Ref::steal(kit::check(PyImport_ImportModule("vx_dodo_sdk._vx_dodo_sdk")));
    for (const auto& e : entries()) {
      if (e.type) {
        // The type getter is called only now, at exec time, not when the Hook is constructed.
        kit::add_to_module(module, e.name, reinterpret_cast<PyObject*>(e.type()));
      } else {
        // make_function binds the definition to this module. The Ref drops its own reference once
        // add_to_module has attached the function.
        kit::Ref fn = kit::make_function(e.function, module);
        kit::add_to_module(module, e.function->ml_name, fn.get());
      }
    }
    return 0;
  });
}

// Multi-phase init: exec_companion is the only slot, and the {0, nullptr} pair ends the slot list.
PyModuleDef_Slot g_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_companion)}, {0, nullptr}};
// m_size is 0, so the module keeps no per-module state and has no traverse, clear or free hooks.
PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "_vx_testhooks", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr};

}  // namespace

Hook::Hook(PyMethodDef* function) { entries().push_back({function->ml_name, nullptr, function}); }
Hook::Hook(const char* class_name, PyTypeObject* (*type)()) { entries().push_back({class_name, type, nullptr}); }

}  // namespace vx_dodo_sdk::companion

// PyModuleDef_Init only hands back the definition; Python then creates the module and runs
// exec_companion.
PyMODINIT_FUNC PyInit__vx_testhooks() { return PyModuleDef_Init(&vx_dodo_sdk::companion::g_module); }
