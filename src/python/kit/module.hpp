// Adding classes and functions to the module, each name also appended to __all__.
#pragma once

#include <Python.h>

#include "python/kit/error.hpp"
#include "python/kit/ref.hpp"

namespace vx_dodo_sdk::python::kit {

// Appends name to the module's __all__ (created when missing; TypeError when not a list), then
// sets the attribute. Throws PyErrSet on failure.
void add_to_module(PyObject* module, const char* name, PyObject* value);

// A built-in function from a method record, bound to the module (its __self__; the native entry
// receives it as its first argument and may ignore it), whose __module__ is the module's name.
// A record with METH_STATIC is not bound (its __self__ reads None). `def` must live as long as
// the process.
Ref make_function(PyMethodDef* def, PyObject* module);

}  // namespace vx_dodo_sdk::python::kit
