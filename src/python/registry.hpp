// What each face file contributes to the module: class type getters (borrowed reference; throw
// kit::PyErrSet on failure) and function records. py_mod.cpp registers them in its fixed order.
#pragma once

#include <Python.h>

namespace vx_dodo_sdk::python {

// utils/logging.cpp
PyTypeObject* type_log_level();

}  // namespace vx_dodo_sdk::python
