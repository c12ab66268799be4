// The lead-off check's Python function. The windows' mutex is also taken by the parsing thread,
// which may be waiting for the interpreter lock to run the impedance callback: wait for it
// without holding the interpreter lock.
#include "eeg_cap/lead_off.hpp"
#include "python/kit/kit.hpp"
#include "python/registry.hpp"

namespace vx_dodo_sdk::python {

namespace {

PyObject* py_clear_imp_eeg_buffers(PyObject*, PyObject*) {
  return kit::guard([&] {
    kit::without_gil([] { eeg_cap::clear_imp_eeg_buffers(); });
    return kit::none();
  });
}

}  // namespace

PyMethodDef fn_clear_imp_eeg_buffers =
    kit::noargs_def("clear_imp_eeg_buffers", py_clear_imp_eeg_buffers, "clear_imp_eeg_buffers()\n--\n\n");

}  // namespace vx_dodo_sdk::python
